// Loader entry points, lane rules and the filter cache.
#include "qvdsp_rt/loader.h"

#include <cstddef>
#include <cstring>

qvdsp_status qvdsp_loader_host_set_commit_callback(qvdsp_loader_host* host, qvdsp_commit_callback fn, void* user) {
  if (!host || !fn) return QVDSP_INVALID_ARGUMENT;
  host->commit_callback = fn;
  host->commit_user = user;
  return QVDSP_SUCCESS;
}

uint64_t qvdsp_loader_gather(void* item, uint64_t item_size, uint64_t* filled, const uint8_t* data, uint64_t size) {
  if (!item || !filled || *filled >= item_size || !data) return 0;
  const uint64_t need = item_size - *filled;
  const uint64_t n = size < need ? size : need;
  std::memcpy(static_cast<uint8_t*>(item) + *filled, data, n);
  *filled += n;
  return n;
}

bool qvdsp_loader_all_finite(const void* values, uint64_t count) {
  if (!values) return count == 0;
  const auto* bytes = static_cast<const uint8_t*>(values);
  // A value is NaN or infinite exactly when its exponent bits are all set. The bits are
  // gathered without a branch per value, so the pass over a cell's taps stays cheap.
  uint32_t bad = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * i, sizeof w);
    bad |= static_cast<uint32_t>((w & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

qvdsp_status qvdsp_filter_loader_write(qvdsp_filter_loader* loader, const void* data, uint64_t size,
                                       uint64_t* consumed) {
  if (!loader || !consumed || (!data && size != 0)) return QVDSP_INVALID_ARGUMENT;
  *consumed = 0;
  uint64_t taken = 0;
  const qvdsp_status st = loader->ops->write(loader, static_cast<const uint8_t*>(data), size, &taken);
  *consumed = data ? taken : 0;
  return st;
}

qvdsp_status qvdsp_filter_loader_commit(qvdsp_filter_loader* loader) {
  if (!loader) return QVDSP_INVALID_ARGUMENT;
  const qvdsp_status st = loader->ops->commit(loader);
  if (st == QVDSP_SUCCESS && loader->instance && loader->instance->commit_callback)
    loader->instance->commit_callback(loader->instance->commit_user, loader->type, &loader->metadata);
  return st;
}

qvdsp_status qvdsp_filter_loader_cancel(qvdsp_filter_loader* loader) {
  if (!loader) return QVDSP_INVALID_ARGUMENT;
  return loader->ops->cancel(loader);
}

qvdsp_status qvdsp_filter_loader_invalidate(qvdsp_filter_loader* loader) {
  if (!loader) return QVDSP_INVALID_ARGUMENT;
  if (!loader->ops->invalidate) return QVDSP_LOAD_NOT_SUPPORTED;
  return loader->ops->invalidate(loader);
}

// --- lane rules ---

namespace {

// Whether something still to be taken up would change which lane the load may write: a
// commit's lane not yet brought in, or (one lane) a request other than a fade-in waiting
// on the muted lane (which cannot start while the lane is lent).
bool in_the_way(nxdsp_xfade* x) {
  if (!x->started.load(std::memory_order_acquire)) return false;
  if (nxdsp_xfade_switch_pending(x)) return true;
  const int32_t request = nxdsp_xfade_get_request(x);
  if (request == NXDSP_XFADE_REQUEST_NONE) return false;
  if (x->num_lanes == 2) return request == NXDSP_XFADE_REQUEST_SWITCH;
  return !(request == NXDSP_XFADE_REQUEST_FADE_IN && nxdsp_xfade_get_state(x) == NXDSP_XFADE_MUTED);
}

void give_back(qvdsp_lane_load* lane) {
  if (!lane->fixed) return;
  lane->fixed = false;
  if (lane->group && lane->group->xfade) nxdsp_xfade_give_back(lane->group->xfade, lane->lane);
}

}  // namespace

qvdsp_status qvdsp_lane_open(qvdsp_loader_host* host, int32_t group_number, qvdsp_lane_load* lane) {
  if (!host || !lane || group_number < 0 || group_number >= static_cast<int32_t>(QVDSP_NUM_LOADER_TYPES)) return QVDSP_GENERAL_FAILURE;
  qvdsp_group* group = host->groups[group_number];
  if (!group || !group->xfade) return QVDSP_GENERAL_FAILURE;
  qvdsp_lane_release(lane);  // an earlier load of this loader that was never ended
  lane->group = group;
  if (host->num_lanes == 1) qvdsp_group_resume(group, false);
  lane->muting = false;
  lane->fixed = false;
  if (host->num_lanes == 1) {
    int32_t flag = 0;
    nxdsp_xfade_is_muting(group->xfade, &flag);
    lane->muting = flag != 0;
  }
  // A request still pending (a commit or an enable that no block has taken up yet) is no
  // reason to refuse the load: the preparation is asked for again at the writes, until
  // the switch can take it.
  nxdsp_xfade_prepare_load(group->xfade);
  lane->lane = nxdsp_xfade_get_load_lane(group->xfade);
  return lane->lane < 0 ? QVDSP_GENERAL_FAILURE : QVDSP_SUCCESS;
}

bool qvdsp_lane_ready(qvdsp_lane_load* lane) {
  if (!lane || !lane->group || !lane->group->xfade) return false;
  if (lane->fixed) return true;
  nxdsp_xfade* x = lane->group->xfade;
  // The request before the state: the audio thread clears a request only after it has
  // published the state the request leads to, so a request seen as gone is seen acted on.
  const bool waiting = in_the_way(x);
  int32_t ready = 0;
  if (waiting || nxdsp_xfade_is_ready(x, &ready) != NXDSP_OK || ready == 0) {
    // One lane still playing or coming in: its fade-out is asked for once nothing else is
    // pending (a load that arrives during a fade-in is taken when the fade turns round).
    nxdsp_xfade_prepare_load(x);
    return false;
  }
  const int32_t now = nxdsp_xfade_get_load_lane(x);
  NXDSP_XFADE_SEAM(x, now, NXDSP_XFADE_SEAM_LOOKED);
  if (now < 0 || nxdsp_xfade_lend(x, now) != NXDSP_OK) return false;
  // Lent: the audio thread cannot bring the lane in any more. It is the load lane still
  // unless the switch moved on between the look and the loan (a crossfade ended).
  if (nxdsp_xfade_get_load_lane(x) != now) {
    nxdsp_xfade_give_back(x, now);
    return false;
  }
  lane->lane = now;
  lane->fixed = true;
  return true;
}

void qvdsp_lane_touch(qvdsp_lane_load* lane) {
  if (lane && lane->group && lane->fixed) qvdsp_group_set_lane_filled(lane->group, lane->lane, false);
}

qvdsp_status qvdsp_lane_commit(qvdsp_lane_load* lane) {
  if (!lane || !lane->group || !lane->group->xfade) return QVDSP_GENERAL_FAILURE;
  nxdsp_xfade* x = lane->group->xfade;
  qvdsp_group_set_lane_filled(lane->group, lane->lane, true);
  const bool one = x->num_lanes == 1;
  const bool enabled = qvdsp_group_is_enabled(lane->group);
  const int32_t loaded = lane->lane;
  give_back(lane);
  if (!one) {
    nxdsp_xfade_want_lane(x, loaded);
    // Muted while the group is on (a fade-in dropped because the lane was empty): the
    // loaded lane fades in once it is the active one. Before the first block the group's
    // own update does it.
    if (enabled && x->started.load(std::memory_order_acquire) && nxdsp_xfade_get_state(x) == NXDSP_XFADE_MUTED &&
        nxdsp_xfade_get_request(x) == NXDSP_XFADE_REQUEST_NONE)
      nxdsp_xfade_set_muted(x, 0);
    return QVDSP_SUCCESS;
  }
  // One lane: it fades back in when the group is (still) switched on. A request already
  // pending is a fade-in on its way or the group's own fade-out, which its next enable
  // undoes; a group that waited for a filter is brought in by its own update.
  // A group switched off and on again before its update saw it stays "on": it is told to
  // bring the filled lane back once the fade-out of this load is over.
  if (enabled) nxdsp_xfade_request_switch(x);
  qvdsp_group_resume(lane->group, true);
  return QVDSP_SUCCESS;
}

void qvdsp_lane_release(qvdsp_lane_load* lane) {
  if (lane) give_back(lane);
}

// --- filter cache ---

namespace {

qvdsp_filter_cache* from_replay(qvdsp_filter_loader* l) {
  return reinterpret_cast<qvdsp_filter_cache*>(reinterpret_cast<uint8_t*>(l) - offsetof(qvdsp_filter_cache, replay));
}

qvdsp_filter_cache* from_write_through(qvdsp_filter_loader* l) {
  return reinterpret_cast<qvdsp_filter_cache*>(reinterpret_cast<uint8_t*>(l) -
                                               offsetof(qvdsp_filter_cache, write_through));
}

qvdsp_status replay_write(qvdsp_filter_loader* self, const uint8_t*, uint64_t, uint64_t* consumed) {
  qvdsp_filter_cache* fc = from_replay(self);
  *consumed = 0;
  uint64_t size = 0;
  const int32_t rc = nxdsp_cache_get_entry_size(fc->cache, fc->slot, &size);
  if (rc != NXDSP_OK) {
    QVDSP_LOG_AT(QVDSP_LOG_WARN, "nxdsp_cache_get_entry_size failed with error code: %d", rc);
    size = 0;
  }
  qvdsp_status last = QVDSP_GENERAL_FAILURE;
  while (fc->offset < size) {
    if (fc->position >= fc->staged) {
      const uint64_t left = size - fc->read_offset;
      const uint64_t want = left < uint64_t{QVDSP_CACHE_STAGING_SIZE} ? left : uint64_t{QVDSP_CACHE_STAGING_SIZE};
      uint64_t done = 0;
      const int32_t read = nxdsp_cache_read_data(fc->cache, fc->slot, fc->read_offset, fc->staging, want, &done);
      if (read == static_cast<int32_t>(NXDSP_BUSY)) return QVDSP_LOAD_NOT_READY;
      if (read != NXDSP_OK) return read;
      if (done == 0) break;
      fc->staged = static_cast<uint32_t>(done);
      fc->position = 0;
      fc->read_offset += done;
    }
    uint64_t taken = 0;
    last = fc->real->ops->write(fc->real, fc->staging + fc->position, fc->staged - fc->position, &taken);
    fc->position += static_cast<uint32_t>(taken);
    fc->offset += taken;
    *consumed += taken;
    if (last != QVDSP_LOAD_MORE) return last;
  }
  return last;
}

qvdsp_status replay_commit(qvdsp_filter_loader* self) {
  qvdsp_filter_cache* fc = from_replay(self);
  return fc->real->ops->commit(fc->real);
}

qvdsp_status replay_cancel(qvdsp_filter_loader* self) {
  qvdsp_filter_cache* fc = from_replay(self);
  return fc->real->ops->cancel(fc->real);
}

qvdsp_status replay_invalidate(qvdsp_filter_loader* self) {
  qvdsp_filter_cache* fc = from_replay(self);
  return static_cast<qvdsp_status>(nxdsp_cache_invalidate(fc->cache, fc->id));
}

// Stores what the staging buffer still holds. 0, QVDSP_LOAD_NOT_READY (busy), or
// QVDSP_INVALID_ARGUMENT after a storage failure.
qvdsp_status flush_staging(qvdsp_filter_cache* fc) {
  while (fc->position < fc->staged) {
    uint64_t done = 0;
    const int32_t rc = nxdsp_cache_write_data(fc->cache, fc->slot, fc->offset, fc->staging + fc->position,
                                              fc->staged - fc->position, &done);
    fc->position += static_cast<uint32_t>(done);
    fc->offset += done;
    if (rc == static_cast<int32_t>(NXDSP_BUSY) || (rc == NXDSP_OK && done == 0)) return QVDSP_LOAD_NOT_READY;
    if (rc != NXDSP_OK) {
      QVDSP_LOG_AT(QVDSP_LOG_WARN, "nxdsp_cache_write_data() returns %i", rc);
      return QVDSP_INVALID_ARGUMENT;
    }
  }
  fc->staged = fc->position = 0;
  return QVDSP_SUCCESS;
}

void stage(qvdsp_filter_cache* fc, const uint8_t* data, uint64_t n) {
  std::memcpy(fc->staging, data, n);
  fc->staged = static_cast<uint32_t>(n);
  fc->position = 0;
}

qvdsp_status write_through_write(qvdsp_filter_loader* self, const uint8_t* data, uint64_t size, uint64_t* consumed) {
  qvdsp_filter_cache* fc = from_write_through(self);
  *consumed = 0;
  const qvdsp_status flushed = flush_staging(fc);
  if (flushed != QVDSP_SUCCESS) return flushed;
  if (fc->real_ready) {
    if (size == 0) {
      fc->real_ready = false;
      return QVDSP_READY_TO_COMMIT;
    }
    QVDSP_LOG_AT(QVDSP_LOG_ERROR, "size!=0 detected in write_to_cache()");
    return QVDSP_INVALID_ARGUMENT;
  }
  // Never offer more than the staging buffer holds, so that whatever the storage cannot
  // take now always fits there.
  const uint64_t offered = size < uint64_t{QVDSP_CACHE_STAGING_SIZE} ? size : uint64_t{QVDSP_CACHE_STAGING_SIZE};
  uint64_t taken = 0;
  const qvdsp_status answer = fc->real->ops->write(fc->real, data, offered, &taken);
  *consumed = taken;
  if (taken == 0) return answer;
  if (answer == QVDSP_READY_TO_COMMIT) fc->real_ready = true;
  uint64_t done = 0;
  const int32_t rc = nxdsp_cache_write_data(fc->cache, fc->slot, fc->offset, data, taken, &done);
  fc->offset += done;
  if (rc == NXDSP_OK && done == taken) return answer;
  if (rc == NXDSP_OK || (rc == static_cast<int32_t>(NXDSP_BUSY) && done == 0)) {
    stage(fc, data + done, taken - done);
    return QVDSP_LOAD_MORE;
  }
  QVDSP_LOG_AT(QVDSP_LOG_ERROR, "nxdsp_cache_write_data() returns %i after %llu of %llu bytes", rc,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(taken));
  return QVDSP_INVALID_ARGUMENT;
}

qvdsp_status write_through_commit(qvdsp_filter_loader* self) {
  qvdsp_filter_cache* fc = from_write_through(self);
  const qvdsp_status flushed = flush_staging(fc);
  if (flushed != QVDSP_SUCCESS) return flushed;
  if (!fc->finished) {
    const qvdsp_status st = fc->real->ops->commit(fc->real);
    if (st != QVDSP_SUCCESS) return st;
    fc->finished = true;
  }
  const int32_t rc = nxdsp_cache_finish_entry(fc->cache, fc->slot);
  if (rc == static_cast<int32_t>(NXDSP_BUSY)) return QVDSP_LOAD_NOT_READY;
  return rc == NXDSP_OK ? QVDSP_SUCCESS : rc;
}

void forget_entry(qvdsp_filter_cache* fc) {
  // The entry stays invalid with its id; a later load of the same filter takes the slot again.
  fc->cache->checksum = -1;
  fc->cache->written = 0;
  fc->staged = fc->position = 0;
}

qvdsp_status write_through_cancel(qvdsp_filter_loader* self) {
  qvdsp_filter_cache* fc = from_write_through(self);
  forget_entry(fc);
  return fc->real->ops->cancel(fc->real);
}

qvdsp_status write_through_invalidate(qvdsp_filter_loader*) { return QVDSP_SUCCESS; }

const qvdsp_filter_loader_ops replay_ops = {replay_write, replay_commit, replay_cancel, replay_invalidate};
const qvdsp_filter_loader_ops write_through_ops = {write_through_write, write_through_commit, write_through_cancel,
                                                   write_through_invalidate};

}  // namespace

void qvdsp_filter_cache_create(nxdsp_allocator* a, qvdsp_filter_cache** out, int32_t bank, int32_t slots,
                               uint64_t max_size, qvdsp_cache_storage_hook storage_hook, void* storage_arg) {
  qvdsp_filter_cache* fc =
      static_cast<qvdsp_filter_cache*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_filter_cache)));
  nxdsp_cache* cache = nullptr;
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  nxdsp_cache_create(a, &cache, bank, slots, max_size, storage_hook, storage_arg);
  nxdsp_scratch_pop(a, &area);
  if (fc && !nxdsp_allocator_is_sizing(a)) {
    fc->replay.ops = &replay_ops;
    fc->write_through.ops = &write_through_ops;
    fc->cache = cache;
    fc->slot = -1;
  }
  if (out) *out = fc;
}

qvdsp_status qvdsp_filter_cache_init(qvdsp_filter_cache* fc, int32_t slots, uint64_t max_size) {
  if (!fc || !fc->cache) return QVDSP_INVALID_ARGUMENT;
  return nxdsp_cache_init(fc->cache, slots, max_size, nullptr, nullptr);
}

int32_t qvdsp_cache_get_loader(qvdsp_filter_cache* fc, qvdsp_filter_loader** loader, qvdsp_filter_loader* real) {
  if (!loader || !real) return QVDSP_INVALID_ARGUMENT;
  if (!fc || !fc->cache) {
    *loader = real;
    return QVDSP_SUCCESS;
  }
  const uint64_t id = real->metadata.filter_id;
  if (id == 0) {
    QVDSP_LOG_AT(QVDSP_LOG_ERROR, "id==0 detected in qvdsp_cache_get_loader()");
    return NXDSP_ERROR;
  }
  int32_t slot = nxdsp_cache_find(fc->cache, id);
  qvdsp_filter_loader* handed = nullptr;
  int32_t answer = QVDSP_SUCCESS;
  if (slot >= 0) {
    handed = &fc->replay;
    answer = QVDSP_CACHE_HIT;
  } else {
    slot = nxdsp_cache_allocate(fc->cache, id);
    if (slot < 0) {
      QVDSP_LOG_AT(QVDSP_LOG_ERROR, "idx < 0 detected in qvdsp_cache_get_loader()");
      return NXDSP_ERROR;
    }
    handed = &fc->write_through;
  }
  fc->staged = fc->position = 0;
  fc->real_ready = false;
  fc->finished = false;
  fc->offset = fc->read_offset = 0;
  fc->real = real;
  fc->slot = slot;
  fc->id = id;
  fc->cache->checksum = -1;  // a new entry, whatever an earlier load left open
  fc->cache->written = 0;
  handed->instance = real->instance;
  handed->type = real->type;
  handed->metadata = real->metadata;
  *loader = handed;
  return answer;
}

int32_t qvdsp_loader_open_cached(qvdsp_filter_cache* fc, qvdsp_filter_loader** loader, qvdsp_filter_loader* real) {
  if (!loader || !real) return QVDSP_INVALID_ARGUMENT;
  if (!fc || real->metadata.ignore_cache) {
    *loader = real;
    return QVDSP_SUCCESS;
  }
  return qvdsp_cache_get_loader(fc, loader, real);
}

qvdsp_status qvdsp_filter_cache_validate(qvdsp_filter_cache* fc) {
  if (!fc || !fc->cache) return QVDSP_LOAD_NOT_SUPPORTED;
  return nxdsp_cache_validate(fc->cache) == NXDSP_OK ? QVDSP_SUCCESS : QVDSP_GENERAL_FAILURE;
}

qvdsp_status qvdsp_filter_cache_get_num_entries(qvdsp_filter_cache* fc, int32_t* n) {
  if (!fc || !fc->cache) return QVDSP_LOAD_NOT_SUPPORTED;
  if (!n) return QVDSP_INVALID_ARGUMENT;
  return nxdsp_cache_get_num_entries(fc->cache, n) == NXDSP_OK ? QVDSP_SUCCESS : QVDSP_GENERAL_FAILURE;
}

qvdsp_status qvdsp_filter_cache_store(qvdsp_filter_cache* fc, int32_t slot, uint64_t id, const void* data,
                                      uint64_t size) {
  if (!fc || !fc->cache) return QVDSP_LOAD_NOT_SUPPORTED;
  if (!data && size) return QVDSP_INVALID_ARGUMENT;
  int32_t rc = nxdsp_cache_set_header(fc->cache, slot, id, size);
  if (rc != NXDSP_OK) return rc;
  fc->cache->checksum = -1;
  fc->cache->written = 0;
  uint64_t done = 0;
  if (size) {
    rc = nxdsp_cache_write_data(fc->cache, slot, 0, data, size, &done);
    if (rc != NXDSP_OK) return rc;
    if (done != size) return QVDSP_GENERAL_FAILURE;
  }
  rc = nxdsp_cache_finish_entry(fc->cache, slot);
  return rc;
}
