// FIIR room correction: the room-correction container that each lane of the
// room-correction group holds, its FIIR processor (per channel a FIR part followed by
// parallel second-order sections), and the FIIR form of the "rc" loader.
//
// The loader writes into the container of the lane that is not playing, one item of the
// blob per write, and hands the lane to the audio thread at commit. Channels may arrive in
// any order; channels of the lane that the blob leaves out are cleared at commit, so no
// part of an earlier filter plays under the new one. A refused item leaves the playing
// filter as it was; only cancel follows. A cancel after cells were written leaves that lane
// cleared (silent, and able to play), since the old filter there is no longer whole.
// Nothing here allocates after creation.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/fiir.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/qvdsp.h"

// The room-correction container (type 1007): latency, reset and process are the inner
// processor's; `delay` is the latency word of the filter committed into it (0 while it
// holds none). The loader that has the lane writes it, at its commit or when it begins to
// rewrite the lane; any thread reads it for qvdsp_get_latency, and the group's bypass and
// the full-rate band follow it on the audio thread.
struct qvdsp_rc_container {
  nxdsp_processor base;
  std::atomic<int32_t> delay;
  nxdsp_processor* inner;
};

// A load's checks of the common header's latency word and its marks on the lane:
// QVDSP_LOAD_NOT_SUPPORTED for a word beyond the host's bound (what the group's bypass and
// the sub-sampler's full-rate bank can delay); 0 otherwise.
qvdsp_status qvdsp_rc_check_latency(const qvdsp_loader_host* host, uint32_t latency);
// Before the load first alters the lane: it counts as empty, with no latency word.
void qvdsp_rc_touch(qvdsp_lane_load* lane, qvdsp_rc_container* target);
// At commit: the lane carries the committed blob's latency word.
void qvdsp_rc_set_latency(qvdsp_rc_container* target, uint32_t latency);

enum { QVDSP_RC_MAX_WARM_UP_FADES = 25 };

// Wraps `inner` (creation failures are recorded on the allocator).
void qvdsp_rc_container_create(nxdsp_allocator* allocator, qvdsp_rc_container** container, nxdsp_processor* inner);
// The crossfade's take-over of the room-correction group: `to` (the lane coming in)
// continues the signal state of `from` (the lane that plays), so its first audible block
// is already its filter's steady output, or is after the *warm_up samples it sets (at most
// QVDSP_RC_MAX_WARM_UP_FADES fades of the main graph `context`, about half a second).
// NXDSP_NOT_AVAILABLE for processors that cannot (they are warmed up instead). With `from`
// null, `to` comes in reset (faded in from the bypass or silence, or beside a lane it could
// not take over from) and *warm_up is its filter's whole memory, within the same bound.
// Audio thread only.
int32_t qvdsp_rc_take_history(void* context, nxdsp_processor* to, nxdsp_processor* from, int32_t* warm_up);

// Shared by the three room-correction loaders (FIIR, DRFIR, MRFIR): binding the host and
// the two lanes, and the first step of opening: a bound loader takes the room-correction
// group's idle lane and keeps the metadata. QVDSP_NOT_IMPLEMENTED while unbound.
void qvdsp_rc_loader_bind(qvdsp_filter_loader* head, qvdsp_rc_container* lanes[2], qvdsp_loader_host* host,
                          qvdsp_rc_container* lane0, qvdsp_rc_container* lane1);
qvdsp_status qvdsp_rc_loader_begin_open(qvdsp_filter_loader* head, qvdsp_rc_container* const lanes[2],
                                        qvdsp_lane_load* lane, const qvdsp_filter_metadata* metadata);
// Takes up, on the control thread, a route table that a time-domain convolver's last commit
// left for its next block: a lane of a muted group is never processed, so without this a
// second load into it would find the table still handed over. Only for a convolver of a
// lane that the load holds (no audio block runs it); any other processor is left alone.
void qvdsp_rc_take_up_commit(nxdsp_processor* convolver);

// The FIIR room-correction processor (type 1008).
struct qvdsp_fiir_rc_processor {
  nxdsp_processor base;
  nxdsp_fiir* inner;
  int32_t max_taps;
  int32_t max_sections;
  int32_t num_channels;
};

// "samplerate (%d) not supported" on the allocator for a rate or block size the runtime
// does not support.
void qvdsp_fiir_rc_processor_create(nxdsp_allocator* allocator, qvdsp_fiir_rc_processor** processor,
                                    const qvdsp_config* config, int32_t channels, int32_t sample_rate,
                                    int32_t block_size);
int32_t qvdsp_fiir_rc_processor_configure(qvdsp_fiir_rc_processor* processor, const qvdsp_config* config,
                                          int32_t channels, int32_t sample_rate, int32_t block_size);
// `sections`: nsos x {a1, a2, b0, b1}.
int32_t qvdsp_fiir_rc_processor_set_cell(qvdsp_fiir_rc_processor* processor, int32_t channel, const float* taps,
                                         int32_t ntaps, const float* sections, int32_t nsos);
int32_t qvdsp_fiir_rc_processor_commit(qvdsp_fiir_rc_processor* processor);

struct qvdsp_fiir_limits {
  int32_t max_taps;
  int32_t max_sections;
};

enum : int32_t {
  QVDSP_FIIR_LOAD_IDLE = 0,
  QVDSP_FIIR_LOAD_HEADER,
  QVDSP_FIIR_LOAD_CELL_HEADER,
  QVDSP_FIIR_LOAD_TAPS,
  QVDSP_FIIR_LOAD_SECTIONS,
  QVDSP_FIIR_LOAD_COMPLETE,
};

enum { QVDSP_FIIR_MAX_CELLS = 64 };

struct qvdsp_fiir_loader {
  qvdsp_filter_loader head;
  int32_t state;
  uint64_t filled;
  uint32_t header[4];       // version, type, latency, number of cells
  int32_t cell_header[3];   // channel, ntaps, nsos
  uint64_t channel_mask;
  float* taps;              // max_taps floats
  float* sections;          // max_sections x 4 floats
  qvdsp_fiir_limits created;
  qvdsp_fiir_limits limits;
  qvdsp_rc_container* lanes[2];  // inner: qvdsp_fiir_rc_processor
  qvdsp_rc_container* target;
  qvdsp_lane_load lane;
};

void qvdsp_fiir_loader_create(nxdsp_allocator* allocator, qvdsp_fiir_loader** loader, const qvdsp_fiir_limits* limits);
// Limits above those of creation: NXDSP_INVALID_ARGUMENT.
int32_t qvdsp_fiir_loader_set_limits(qvdsp_fiir_loader* loader, const qvdsp_fiir_limits* limits);
// Binds the loader to its host and the containers of the room-correction group's lanes.
void qvdsp_fiir_loader_bind(qvdsp_fiir_loader* loader, qvdsp_loader_host* host, qvdsp_rc_container* lane0,
                            qvdsp_rc_container* lane1);
// Opens a load into the idle lane (lane failures as they come), then the cache step (null
// cache: no cache).
int32_t qvdsp_fiir_loader_open(qvdsp_fiir_loader* loader, const qvdsp_filter_metadata* metadata,
                               qvdsp_filter_cache* cache, qvdsp_filter_loader** out);
qvdsp_status qvdsp_fiir_loader_write(qvdsp_filter_loader* loader, const uint8_t* data, uint64_t size,
                                     uint64_t* consumed);
qvdsp_status qvdsp_fiir_loader_commit(qvdsp_filter_loader* loader);
qvdsp_status qvdsp_fiir_loader_cancel(qvdsp_filter_loader* loader);
