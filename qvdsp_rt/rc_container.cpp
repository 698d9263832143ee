/*
 * Wraps a room-correction processor in a container that forwards latency, reset and process to it
 * and adds an atomic latency word, and gives the loaders their common steps on two such
 * containers. A loader is bound to a host and its lanes, opens a lane, checks the latency word,
 * touches the target before altering it and stores the word at commit.
 */
#include "qvdsp_rt/rc_container.h"

#include <cstdint>

#include "nxdsp/fir_convolver.h"

namespace {

// The latency check logs under the source the FIIR loader has always logged it from.
constexpr const char* kSource = "externals/nxdsp/qvdsp_rt/src/fiir/fiir_rc_load_filter";

// The cast relies on the processor record sitting at the start of the container; a member placed
// before base would break the forwarding calls below.
qvdsp_rc_container* as_container(nxdsp_processor* p) { return reinterpret_cast<qvdsp_rc_container*>(p); }
int32_t container_type_id() { return NXDSP_TYPE_RC_CONTAINER; }
int32_t container_latency(nxdsp_processor* self) { return nxdsp_processor_latency(as_container(self)->inner); }
int32_t container_reset(nxdsp_processor* self) { return nxdsp_processor_reset(as_container(self)->inner); }
void container_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                       float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_processor_process(as_container(self)->inner, status, in, num_in, out, num_out, frames, accumulate);
}
const nxdsp_processor_ops container_ops = {container_type_id, container_latency, container_reset,
                                           container_process};

}  // namespace

void qvdsp_rc_container_create(nxdsp_allocator* a, qvdsp_rc_container** out, nxdsp_processor* inner) {
  if (out) *out = nullptr;
  qvdsp_rc_container* c = static_cast<qvdsp_rc_container*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_rc_container)));
  // The allocation comes before this test so that the sizing pass counts it. *out stays null on
  // each early return.
  if (nxdsp_allocator_is_sizing(a) || !c) return;
  if (!inner) {
    nxdsp_report_error(a, "RC container without a processor");
    return;
  }
  c->base.ops = &container_ops;
  c->inner = inner;
  c->delay.store(0, std::memory_order_relaxed);
  if (out) *out = c;
}

void qvdsp_rc_loader_bind(qvdsp_filter_loader* head, qvdsp_rc_container* lanes[2], qvdsp_loader_host* host,
                          qvdsp_rc_container* lane0, qvdsp_rc_container* lane1) {
  head->instance = host;
  lanes[0] = lane0;
  lanes[1] = lane1;
}

qvdsp_status qvdsp_rc_loader_begin_open(qvdsp_filter_loader* head, qvdsp_rc_container* const lanes[2],
                                        qvdsp_lane_load* lane, const qvdsp_filter_metadata* metadata) {
  if (!head->instance || !lanes[0]) return QVDSP_NOT_IMPLEMENTED;
  const qvdsp_status st = qvdsp_lane_open(head->instance, QVDSP_GROUP_ROOM_CORRECTION, lane);
  if (st != QVDSP_SUCCESS) return st;
  // Copied after the lane is granted, so a refused open leaves the loader's earlier metadata as it
  // was.
  head->metadata = *metadata;
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_rc_check_latency(const qvdsp_loader_host* host, uint32_t latency) {
  // The container keeps the word as a signed sample count: a host without a bound still
  // refuses words that count would turn negative.
  const int32_t bound = host && host->max_filter_latency > 0 ? host->max_filter_latency : INT32_MAX;
  // Without a host bound, 2147483647 passes and 2147483648 is refused, as the cast in
  // qvdsp_rc_set_latency could not keep it positive.
  if (latency > static_cast<uint32_t>(bound)) {
    qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__, "Filter latency %u above %d", latency,
              bound);
    return QVDSP_LOAD_NOT_SUPPORTED;
  }
  return QVDSP_SUCCESS;
}

void qvdsp_rc_touch(qvdsp_lane_load* lane, qvdsp_rc_container* target) {
  qvdsp_lane_touch(lane);
  if (target && lane && lane->fixed) target->delay.store(0, std::memory_order_relaxed);
}

void qvdsp_rc_set_latency(qvdsp_rc_container* target, uint32_t latency) {
  if (target) target->delay.store(static_cast<int32_t>(latency), std::memory_order_relaxed);
}

void qvdsp_rc_take_up_commit(nxdsp_processor* convolver) {
  if (!convolver || nxdsp_processor_type(convolver) != NXDSP_TYPE_FIR_CONVOLVER) return;
  nxdsp_router* router = reinterpret_cast<nxdsp_fir_convolver*>(convolver)->router;
  if (!router || !router->swap_pending.load(std::memory_order_acquire)) return;
  nxdsp_status s;
  nxdsp_status_init(&s);
  // Zero frames and no channels: no sample is read or written, and the call just gives the router
  // its turn to take the waiting table.
  nxdsp_processor_process(&router->base, &s, nullptr, 0, nullptr, 0, 0, 1);
}
