// The steps that the forms of the "rc" loader take alike, written once: binding, opening
// and checking limits (FIIR, DRFIR, MRFIR), creation and the checks at the start of every
// write (DRFIR, MRFIR; the FIIR loader keeps two buffers and refuses writes after its blob
// is complete).
//
// The loader records name the members these templates use the same way (`head`, `lanes`,
// `lane`, `target`, `filled`, `state`, `created`, `limits`); each loader keeps its own
// items, counters and commit. Control thread only, like the loaders themselves.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/status.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/rc_container.h"

namespace qvdsp_rc {

template <class Loader>
void bind(Loader* l, qvdsp_loader_host* host, qvdsp_rc_container* lane0, qvdsp_rc_container* lane1) {
  if (l) qvdsp_rc_loader_bind(&l->head, l->lanes, host, lane0, lane1);
}

// Takes the room-correction group's idle lane and starts the blob again from its header:
// no target yet, nothing gathered, the loader's own counters cleared by `restart`.
template <class Loader, class Restart>
int32_t open(Loader* l, const qvdsp_filter_metadata* metadata, qvdsp_filter_cache* cache, qvdsp_filter_loader** out,
             int32_t header_state, Restart restart) {
  if (!l || !metadata || !out) return QVDSP_INVALID_ARGUMENT;
  const qvdsp_status st = qvdsp_rc_loader_begin_open(&l->head, l->lanes, &l->lane, metadata);
  if (st != QVDSP_SUCCESS) return st;
  l->target = nullptr;
  l->filled = 0;
  restart(l);
  l->state = header_state;
  return qvdsp_loader_open_cached(cache, out, &l->head);
}

// Creation: a record and its work buffer, both sized by the limits, which `valid` checks
// first ("<what> loader: invalid limits" on the allocator otherwise). Returns the record
// with `created` and `limits` set and the buffer in *buffer, or null (also while sizing).
template <class Loader, class Limits>
Loader* create(nxdsp_allocator* a, const Limits* limits, bool (*valid)(const Limits&), size_t buffer_floats,
               const char* what, float** buffer) {
  if (!limits || !valid(*limits)) {
    nxdsp_report_error(a, "%s loader: invalid limits", what);
    return nullptr;
  }
  auto* l = static_cast<Loader*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(Loader)));
  *buffer = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, buffer_floats, sizeof(float)));
  if (nxdsp_allocator_is_sizing(a) || !l || !*buffer) return nullptr;
  l->head.type = QVDSP_LOADER_ROOM_CORRECTION;
  l->created = *limits;
  l->limits = *limits;
  return l;
}

// The limits of a later init: valid, and within what the record was created for (`fits`),
// since its buffers were sized then.
template <class Loader, class Limits>
int32_t set_limits(Loader* l, const Limits* limits, bool (*valid)(const Limits&),
                   bool (*fits)(const Loader&, const Limits&)) {
  if (!l || !limits || !valid(*limits) || !fits(*l, *limits)) return NXDSP_INVALID_ARGUMENT;
  l->limits = *limits;
  return NXDSP_OK;
}

// The start of every write: nothing after a commit or cancel, "ready" again once the blob
// is complete, and nothing until the lane may be written. QVDSP_LOAD_MORE when the write
// goes on; then *target is the container the load writes (the one it settled on, or, at
// its first write, the lane's container, which the caller makes the target once it has
// opened it).
template <class Loader>
qvdsp_status begin_write(Loader* l, int32_t idle_state, int32_t complete_state, qvdsp_rc_container** target) {
  if (l->state == idle_state) return QVDSP_GENERAL_FAILURE;
  if (l->state == complete_state) return QVDSP_READY_TO_COMMIT;
  if (!qvdsp_lane_ready(&l->lane)) return QVDSP_LOAD_NOT_READY;
  *target = l->target ? l->target : l->lanes[l->lane.lane == 1 ? 1 : 0];
  return *target ? QVDSP_LOAD_MORE : QVDSP_GENERAL_FAILURE;
}

}  // namespace qvdsp_rc
