// Filter loaders: the common head every loader kind shares, the entry points that drive
// them (write, commit, cancel, invalidate), the lane rules against a group's crossfade
// switch, and the filter cache that replays a blob already seen.
//
// A blob arrives in chunks of any size on a control thread; a loader takes bytes item by
// item (qvdsp_loader_gather) into the lane of its group that is not playing, and commit
// hands the switch to the audio thread through the crossfade request. A write never
// touches a lane the audio thread plays: while the group's switch is not ready the write
// answers QVDSP_LOAD_NOT_READY and takes nothing. One load per loader at a time.
//
// The host (qvdsp_loader_host) is the part of a runtime instance that loaders use: its
// lane count, its groups by number and its commit callback.
#pragma once

#include <cstdint>

#include "nxdsp/cache.h"
#include "qvdsp_rt/qvdsp.h"
#include "qvdsp_rt/topology.h"

typedef uint32_t qvdsp_filter_loader_type;

enum : uint32_t {
  QVDSP_LOADER_BASS_CONTROL = 0,  // "bc"
  QVDSP_LOADER_ROOM_CORRECTION = 1,  // "rc"
  QVDSP_LOADER_SUB_SAMPLER = 2,  // "ss"
  QVDSP_NUM_LOADER_TYPES = 3,
};

typedef void (*qvdsp_commit_callback)(void* user, uint32_t type, const qvdsp_filter_metadata* metadata);

struct qvdsp_loader_host {
  int32_t num_lanes;
  // Largest latency word a room-correction blob may carry, in samples at the processing
  // rate; 0: not bounded (a host without a sub-sampler).
  int32_t max_filter_latency;
  qvdsp_group* groups[QVDSP_NUM_LOADER_TYPES];  // by group number (= loader type)
  qvdsp_commit_callback commit_callback;
  void* commit_user;
};

// 0x7003 for a null host or callback.
qvdsp_status qvdsp_loader_host_set_commit_callback(qvdsp_loader_host* host, qvdsp_commit_callback fn, void* user);

struct qvdsp_filter_loader;

struct qvdsp_filter_loader_ops {
  qvdsp_status (*write)(qvdsp_filter_loader* loader, const uint8_t* data, uint64_t size, uint64_t* consumed);
  qvdsp_status (*commit)(qvdsp_filter_loader* loader);
  qvdsp_status (*cancel)(qvdsp_filter_loader* loader);
  qvdsp_status (*invalidate)(qvdsp_filter_loader* loader);  // null for plain loaders
};

// The common head; a loader kind embeds it as its first member.
struct qvdsp_filter_loader {
  const qvdsp_filter_loader_ops* ops;
  qvdsp_loader_host* instance;
  uint32_t type;
  qvdsp_filter_metadata metadata;
};

// Copies into `item` the smaller of `size` and the bytes the item still needs
// (item_size - *filled), advances *filled and returns the bytes taken. The item is
// complete when *filled == item_size.
uint64_t qvdsp_loader_gather(void* item, uint64_t item_size, uint64_t* filled, const uint8_t* data, uint64_t size);

// Whether every one of `count` f32 values (as a blob carries them, any alignment) is
// finite. Every loader refuses a blob with a NaN or an infinite coefficient as a whole,
// before the coefficient reaches a processor: one such word would put NaN or full-scale
// noise on every output the filter feeds. Finite values of any size pass.
bool qvdsp_loader_all_finite(const void* values, uint64_t count);

qvdsp_status qvdsp_filter_loader_write(qvdsp_filter_loader* loader, const void* data, uint64_t size,
                                       uint64_t* consumed);
// On success calls the host's commit callback with the loader's type and metadata.
qvdsp_status qvdsp_filter_loader_commit(qvdsp_filter_loader* loader);
qvdsp_status qvdsp_filter_loader_cancel(qvdsp_filter_loader* loader);
qvdsp_status qvdsp_filter_loader_invalidate(qvdsp_filter_loader* loader);

// Lane rules, used by every loader kind. A load writes only a lane its group's switch has
// lent it (nxdsp_xfade_lend): from the first write the switch allowed until the commit or
// cancel gives it back, the audio thread neither plays nor resets that lane.
struct qvdsp_lane_load {
  qvdsp_group* group;
  int32_t lane;  // the lane written by this load
  bool muting;   // one lane: the group was already muted or fading out at open (diagnostic)
  bool fixed;    // the lane is lent to this load (from the first write the switch allowed)
};

// At open: gives back a lane an earlier, unended load of this loader still borrowed, notes
// whether a one-lane group is already muting, prepares the switch (one lane: requests its
// fade-out) and picks the target lane. A switch busy with another request does not refuse
// the load: the preparation is asked for again at the writes.
// QVDSP_GENERAL_FAILURE when there is no such group.
qvdsp_status qvdsp_lane_open(qvdsp_loader_host* host, int32_t group_number, qvdsp_lane_load* lane);
// At every write: whether the target lane is this load's to write. The first time the
// switch lets it (one lane: muted; two lanes: no commit still to be taken up), the load
// borrows the lane and keeps it until commit or cancel; while it may not, a one-lane switch
// is asked again to fade out. A fade-in that an enable asks for meanwhile waits for the
// lane's return.
bool qvdsp_lane_ready(qvdsp_lane_load* lane);
// Before the load first alters its lane (after qvdsp_lane_ready allowed it): from then on
// the group counts the lane as empty, and never fades it in, until a commit fills it. A
// load refused before it altered anything leaves the lane's filter playable.
void qvdsp_lane_touch(qvdsp_lane_load* lane);
// At commit, after the new data is in place: counts the lane as filled, gives it back and
// makes it audible: two lanes, the switch is told to bring it in (a crossfade, or at once
// while muted or while its path does not play), whatever else is pending; one lane, a
// fade-in when the group is switched on. Never refused once the data is in place.
qvdsp_status qvdsp_lane_commit(qvdsp_lane_load* lane);
// Gives back the lane of a load that ends without a commit (cancel, a refused commit),
// after the last write to it. Harmless when nothing is lent. One lane: the group stays
// muted (its empty state) until the next commit or a change of its enable switch.
void qvdsp_lane_release(qvdsp_lane_load* lane);

// The filter cache of one loader type.
constexpr uint32_t QVDSP_CACHE_STAGING_SIZE = 2048;

struct qvdsp_filter_cache {
  qvdsp_filter_loader replay;         // handed out on a hit
  qvdsp_filter_loader write_through;  // handed out on a miss
  qvdsp_filter_loader* real;
  nxdsp_cache* cache;
  uint8_t staging[QVDSP_CACHE_STAGING_SIZE];
  uint32_t staged;    // bytes in the staging buffer
  uint32_t position;  // bytes of it already used (replay: fed; write-through: stored)
  bool real_ready;
  bool finished;
  int32_t slot;
  uint64_t offset;       // bytes of the entry stored (write-through) or fed (replay)
  uint64_t read_offset;  // replay: bytes of the entry read into staging
  uint64_t id;
};

// `storage_hook` null = in-memory storage in region `bank`.
void qvdsp_filter_cache_create(nxdsp_allocator* a, qvdsp_filter_cache** out, int32_t bank, int32_t slots,
                               uint64_t max_size, qvdsp_cache_storage_hook storage_hook, void* storage_arg);
qvdsp_status qvdsp_filter_cache_init(qvdsp_filter_cache* fc, int32_t slots, uint64_t max_size);
// The cache step of an open: hands out the real loader (no cache), the replay loader
// (QVDSP_CACHE_HIT) or the write-through loader (0); NXDSP_ERROR for filter id 0 or when no
// slot can be had.
int32_t qvdsp_cache_get_loader(qvdsp_filter_cache* fc, qvdsp_filter_loader** loader, qvdsp_filter_loader* real);
// The cache step as the openers run it: skipped without a cache or with `ignore_cache`.
int32_t qvdsp_loader_open_cached(qvdsp_filter_cache* fc, qvdsp_filter_loader** loader, qvdsp_filter_loader* real);
qvdsp_status qvdsp_filter_cache_validate(qvdsp_filter_cache* fc);
qvdsp_status qvdsp_filter_cache_get_num_entries(qvdsp_filter_cache* fc, int32_t* n);
// Writes a whole entry: header, data, seal.
qvdsp_status qvdsp_filter_cache_store(qvdsp_filter_cache* fc, int32_t slot, uint64_t id, const void* data,
                                      uint64_t size);
