#include "qvdsp_rt/aligned_bypass.h"

#include <cmath>
#include <cstring>

#include "nxdsp/vec.h"

namespace {

constexpr float kPi = 3.1415927f;

qvdsp_aligned_bypass* as_bypass(nxdsp_processor* p) { return reinterpret_cast<qvdsp_aligned_bypass*>(p); }

int32_t bypass_type_id() { return NXDSP_TYPE_PASS_THROUGH; }

int32_t target_of(const qvdsp_aligned_bypass* b, int32_t c) {
  int64_t d = b->base_delay;
  if (b->follow) d += b->follow(b->follow_context, c);
  if (d < 0) d = 0;
  if (d > b->capacity) d = b->capacity;
  return static_cast<int32_t>(d);
}

// The figure a switch warms the bypass up for: the longest delay it is about to take.
int32_t bypass_latency(nxdsp_processor* self) {
  const qvdsp_aligned_bypass* b = as_bypass(self);
  int32_t latency = b->channels > 0 ? 0 : b->base_delay;
  for (int32_t c = 0; c < b->channels; ++c) {
    const int32_t t = target_of(b, c);
    if (t > latency) latency = t;
  }
  return latency;
}

// The history is not cleared here: a switch resets the bypass on the audio thread, and the
// rings of a sub-sampled path reach megabytes. What was written before the reset is never
// read (see `silent`).
int32_t bypass_reset(nxdsp_processor* self) {
  qvdsp_aligned_bypass* b = as_bypass(self);
  b->write = 0;
  b->filled = 0;
  for (int32_t c = 0; c < b->channels; ++c) {
    b->delay[c] = b->from[c] = target_of(b, c);
    b->position[c] = b->fade_len;
  }
  return NXDSP_OK;
}

// n samples of the ring from `start` (wrapped) into dst, or added to it.
void read_ring(float* __restrict dst, const float* __restrict ring, int32_t len, int32_t start, int32_t n, bool add) {
  while (n > 0) {
    const int32_t take = n < len - start ? n : len - start;
    if (add) {
      nxdsp_vec_add(dst, ring + start, static_cast<uint32_t>(take));
    } else {
      std::memcpy(dst, ring + start, static_cast<size_t>(take) * sizeof(float));
    }
    dst += take;
    n -= take;
    start = 0;
  }
}

// How many of a block's first outputs read, at `delay`, before the reset: those play
// silence. `filled` samples were written since the reset before this block.
int32_t silent(int32_t delay, int32_t filled, int32_t count) {
  const int32_t z = delay - filled;
  return z <= 0 ? 0 : z < count ? z : count;
}

int32_t wrap(int32_t position, int32_t len) {
  position %= len;
  return position < 0 ? position + len : position;
}

void bypass_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                    float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  qvdsp_aligned_bypass* b = as_bypass(self);
  if (accumulate != 0 && accumulate != 1) return;
  if (frames > static_cast<uint32_t>(b->max_block)) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  int32_t n = num_in < num_out ? num_in : num_out;
  if (n > b->channels) n = b->channels;
  if (n < 0) n = 0;
  const int32_t len = b->ring_len;
  const int32_t count = static_cast<int32_t>(frames);
  const int32_t filled = b->filled;
  for (int32_t c = 0; c < n; ++c) {
    float* ring = b->rings[c];
    // The block goes into the history first: `in` and `out` may be one buffer.
    int32_t at = b->write;
    for (int32_t done = 0; done < count;) {
      const int32_t take = count - done < len - at ? count - done : len - at;
      if (in && in[c]) {
        std::memcpy(ring + at, in[c] + done, static_cast<size_t>(take) * sizeof(float));
      } else {
        std::memset(ring + at, 0, static_cast<size_t>(take) * sizeof(float));
      }
      done += take;
      at = 0;
    }
    if (b->position[c] >= b->fade_len) {
      const int32_t t = target_of(b, c);
      if (t != b->delay[c]) {
        b->from[c] = b->delay[c];
        b->delay[c] = t;
        b->position[c] = 0;
      }
    }
    float* dst = out[c];
    if (!dst) continue;
    if (b->position[c] >= b->fade_len) {
      const int32_t z = silent(b->delay[c], filled, count);
      for (int32_t i = 0; i < z; ++i) dst[i] = accumulate == 1 ? dst[i] + 0.0f : 0.0f;
      read_ring(dst + z, ring, len, wrap(b->write - b->delay[c] + z, len), count - z, accumulate == 1);
      continue;
    }
    // A change of delay under way: the old delay fades out as the new one fades in.
    const int32_t old_start = b->write - b->from[c];
    const int32_t new_start = b->write - b->delay[c];
    const int32_t old_silent = silent(b->from[c], filled, count);
    const int32_t new_silent = silent(b->delay[c], filled, count);
    for (int32_t i = 0; i < count; ++i) {
      float g = 1.0f;
      if (b->position[c] < b->fade_len) g = b->curve[b->position[c]++];
      const float now = i < new_silent ? 0.0f : ring[wrap(new_start + i, len)];
      const float before = i < old_silent ? 0.0f : ring[wrap(old_start + i, len)];
      const float v = now * g + before * (1.0f - g);
      dst[i] = accumulate == 1 ? dst[i] + v : v;
    }
  }
  // A channel left out of the call keeps time with silence, not with what its ring held
  // before.
  for (int32_t c = n; c < b->channels; ++c) {
    int32_t at = b->write;
    for (int32_t done = 0; done < count;) {
      const int32_t take = count - done < len - at ? count - done : len - at;
      std::memset(b->rings[c] + at, 0, static_cast<size_t>(take) * sizeof(float));
      done += take;
      at = 0;
    }
  }
  b->write = wrap(b->write + count, len);
  b->filled = filled + count < len ? filled + count : len;
  if (accumulate == 0 && out)
    for (int32_t c = n; c < num_out; ++c)
      if (out[c]) nxdsp_vec_zero(out[c], frames);
}

const nxdsp_processor_ops kBypassOps = {bypass_type_id, bypass_latency, bypass_reset, bypass_process};

}  // namespace

void qvdsp_aligned_bypass_create(nxdsp_allocator* a, qvdsp_aligned_bypass** out, int32_t channels, int32_t capacity,
                                 int32_t block_size, int32_t fade_length) {
  if (out) *out = nullptr;
  if (channels < 0 || capacity < 0 || block_size < 1 || fade_length < 0) {
    nxdsp_report_error(a, "Bypass: invalid arguments");
    return;
  }
  const int32_t slots = channels > 0 ? channels : 1;
  const size_t len = static_cast<size_t>(capacity) + static_cast<size_t>(block_size);
  auto* b = static_cast<qvdsp_aligned_bypass*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_aligned_bypass)));
  auto** rings = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, slots, sizeof(float*)));
  float* lines = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, slots * len, sizeof(float)));
  auto* state = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, 3 * static_cast<size_t>(slots), sizeof(int32_t)));
  float* curve = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, fade_length > 0 ? fade_length : 1, sizeof(float)));
  if (nxdsp_allocator_is_sizing(a) || !b || !rings || !lines || !state || !curve || !nxdsp_allocator_ok(a)) return;
  b->base.ops = &kBypassOps;
  b->channels = channels;
  b->capacity = capacity;
  b->ring_len = static_cast<int32_t>(len);
  b->max_block = block_size;
  b->fade_len = fade_length;
  b->curve = curve;
  for (int32_t i = 0; i < fade_length; ++i)
    curve[i] = (1.0f - std::cos(static_cast<float>(i) * kPi / static_cast<float>(fade_length))) / 2.0f;
  b->rings = rings;
  for (int32_t c = 0; c < channels; ++c) rings[c] = lines + static_cast<size_t>(c) * len;
  b->delay = state;
  b->from = state + slots;
  b->position = state + 2 * slots;
  bypass_reset(&b->base);
  if (out) *out = b;
}

int32_t qvdsp_aligned_bypass_set_delay(qvdsp_aligned_bypass* b, int32_t delay) {
  if (!b || delay < 0 || delay > b->capacity) return NXDSP_INVALID_ARGUMENT;
  b->base_delay = delay;
  return bypass_reset(&b->base);
}

void qvdsp_aligned_bypass_follow(qvdsp_aligned_bypass* b, qvdsp_delay_follow_fn follow, void* context) {
  if (!b) return;
  b->follow = follow;
  b->follow_context = context;
  bypass_reset(&b->base);
}

int32_t qvdsp_aligned_bypass_target(const qvdsp_aligned_bypass* b, int32_t channel) {
  return b ? target_of(b, channel) : 0;
}
