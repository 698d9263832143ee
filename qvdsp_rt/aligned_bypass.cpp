#include "qvdsp_rt/aligned_bypass.h"

#include <cstring>

#include "nxdsp/vec.h"

namespace {

qvdsp_aligned_bypass* as_bypass(nxdsp_processor* p) { return reinterpret_cast<qvdsp_aligned_bypass*>(p); }

int32_t bypass_type_id() { return NXDSP_TYPE_PASS_THROUGH; }

int32_t bypass_latency(nxdsp_processor* self) { return as_bypass(self)->delay; }

int32_t bypass_reset(nxdsp_processor* self) {
  qvdsp_aligned_bypass* b = as_bypass(self);
  for (int32_t c = 0; c < b->channels; ++c)
    if (b->delay > 0) std::memset(b->history[c], 0, static_cast<size_t>(b->delay) * sizeof(float));
  return NXDSP_OK;
}

void put(float* dst, const float* src, uint32_t n, bool add) {
  if (n == 0) return;
  if (add) {
    nxdsp_vec_add(dst, src, n);
  } else {
    std::memcpy(dst, src, n * sizeof(float));
  }
}

// One channel: out = the history followed by the input, of which the last `delay`
// samples become the new history. `in` and `out` are distinct buffers.
void delay_channel(float* __restrict history, uint32_t delay, const float* __restrict in, float* __restrict out,
                   uint32_t frames, bool add) {
  if (frames >= delay) {
    put(out, history, delay, add);
    put(out + delay, in, frames - delay, add);
    if (delay > 0) std::memcpy(history, in + (frames - delay), delay * sizeof(float));
    return;
  }
  put(out, history, frames, add);
  std::memmove(history, history + frames, (delay - frames) * sizeof(float));
  std::memcpy(history + (delay - frames), in, frames * sizeof(float));
}

void bypass_process(nxdsp_processor* self, nxdsp_status*, const float* const* in, int32_t num_in,
                    float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  qvdsp_aligned_bypass* b = as_bypass(self);
  if (accumulate != 0 && accumulate != 1) return;
  int32_t n = num_in < num_out ? num_in : num_out;
  if (n > b->channels) n = b->channels;
  if (n < 0) n = 0;
  const uint32_t delay = static_cast<uint32_t>(b->delay);
  for (int32_t c = 0; c < n; ++c) delay_channel(b->history[c], delay, in[c], out[c], frames, accumulate == 1);
  if (accumulate == 0)
    for (int32_t c = n; c < num_out; ++c) nxdsp_vec_zero(out[c], frames);
}

const nxdsp_processor_ops kBypassOps = {bypass_type_id, bypass_latency, bypass_reset, bypass_process};

}  // namespace

void qvdsp_aligned_bypass_create(nxdsp_allocator* a, qvdsp_aligned_bypass** out, int32_t channels,
                                 int32_t capacity) {
  if (out) *out = nullptr;
  if (channels < 0 || capacity < 0) {
    nxdsp_report_error(a, "Bypass: invalid arguments");
    return;
  }
  auto* b = static_cast<qvdsp_aligned_bypass*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_aligned_bypass)));
  auto** history = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, channels > 0 ? channels : 1, sizeof(float*)));
  const size_t line = capacity > 0 ? static_cast<size_t>(capacity) : 1;
  float* lines = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, (channels > 0 ? channels : 1) * line, sizeof(float)));
  if (nxdsp_allocator_is_sizing(a) || !b || !history || !lines || !nxdsp_allocator_ok(a)) return;
  b->base.ops = &kBypassOps;
  b->channels = channels;
  b->capacity = capacity;
  b->delay = 0;
  b->history = history;
  for (int32_t c = 0; c < channels; ++c) history[c] = lines + static_cast<size_t>(c) * line;
  if (out) *out = b;
}

int32_t qvdsp_aligned_bypass_set_delay(qvdsp_aligned_bypass* b, int32_t delay) {
  if (!b || delay < 0 || delay > b->capacity) return NXDSP_INVALID_ARGUMENT;
  b->delay = delay;
  return bypass_reset(&b->base);
}
