// A stand-in processor for switch and framing tests: every output sample is
// `value + gain * input` (inputs beyond the outputs ignored), with a chosen latency, and it
// counts its calls. Built through the library's allocators by a factory.
#pragma once

#include <cstdint>
#include <new>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"

namespace nxdsp_test {

struct DummyLane {
  nxdsp_processor base;
  float value;
  float gain;
  int32_t latency;
  int32_t resets;
  int32_t calls;
  uint32_t last_frames;
  uint64_t frames_total;
  // A plain field that a loader writes while the lane is idle; `process` reads it. Used to
  // let the thread sanitizer check the hand-over between control and audio thread.
  float coefficient;
};

struct DummySettings {
  float value = 0.0f;
  float gain = 0.0f;
  int32_t latency = 0;
  DummyLane* made = nullptr;  // set by the placing pass
};

inline int32_t dummy_type() { return 9999; }
inline int32_t dummy_latency(nxdsp_processor* p) { return reinterpret_cast<DummyLane*>(p)->latency; }
inline int32_t dummy_reset(nxdsp_processor* p) {
  ++reinterpret_cast<DummyLane*>(p)->resets;
  return 0;
}
inline void dummy_process(nxdsp_processor* p, nxdsp_status*, const float* const* in, int32_t num_in, float* const* out,
                          int32_t num_out, uint32_t frames, int32_t accumulate) {
  auto* d = reinterpret_cast<DummyLane*>(p);
  ++d->calls;
  d->last_frames = frames;
  d->frames_total += frames;
  const float k = d->coefficient;
  for (int32_t c = 0; c < num_out; ++c) {
    if (!out[c]) continue;
    const float* x = (in && c < num_in) ? in[c] : nullptr;
    for (uint32_t i = 0; i < frames; ++i) {
      const float v = d->value * k + d->gain * (x ? x[i] : 0.0f);
      if (accumulate == 0) out[c][i] = v;
      else if (accumulate == 1) out[c][i] += v;
    }
  }
}

inline const nxdsp_processor_ops* dummy_ops() {
  static const nxdsp_processor_ops ops = {dummy_type, dummy_latency, dummy_reset, dummy_process};
  return &ops;
}

inline void make_dummy(nxdsp_allocator* a, nxdsp_processor** slot, DummySettings* settings) {
  void* mem = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(DummyLane));
  if (nxdsp_allocator_is_sizing(a) || !mem) {
    *slot = nullptr;
    return;
  }
  auto* d = new (mem) DummyLane();
  d->base.ops = dummy_ops();
  d->value = settings->value;
  d->gain = settings->gain;
  d->latency = settings->latency;
  d->coefficient = 1.0f;
  settings->made = d;
  *slot = &d->base;
}

}  // namespace nxdsp_test
