// Single-channel filter elements.
#include "nxdsp/filters.h"

#include <cmath>
#include <cstring>

#include "nxdsp/vec.h"

namespace {

// Implements the single-channel filter elements: delay line, FIR, decimator, interpolator, biquad
// cascade and parallel second-order sections. Each creator requests its memory in the same way
// during a sizing pass but fills in the object only outside one; an init, bind or set call then
// supplies lengths or coefficients, and an ops table leads callers to the matching reset and
// process functions. Signal history stays in the object between blocks, so blocks must arrive in
// order. The accumulate argument selects overwriting (0) or adding (1), and with 2 no filter that
// is set up writes output. FIR, decimator, interpolator and cascade refer to their coefficients
// through pointers, so those must outlive the filter's use of them.
void write_or_add(float* out, const float* src, uint32_t n, float gain, int32_t accumulate) {
  if (accumulate == 0) {
    nxdsp_vec_scale_copy(out, src, n, gain);
  } else if (accumulate == 1) {
    if (nxdsp_is_unity(gain)) {
      nxdsp_vec_add(out, src, n);
    } else {
      for (uint32_t i = 0; i < n; ++i) out[i] += src[i] * gain;
    }
  }
}

// The cast is valid only because the nxdsp_filter base lies at the very start of each filter
// object, and because an object's ops table holds only functions written for its own type.
template <typename T>
T* as(nxdsp_filter* f) {
  return reinterpret_cast<T*>(f);
}

// --- delay line ---

int32_t delay_type_id() { return NXDSP_TYPE_DELAY; }

// reset_done records that nothing was processed since the last clearing, so repeated resets skip
// the cost of zeroing the buffer. Delay and gain settings survive a reset.
int32_t delay_reset(nxdsp_filter* self) {
  nxdsp_delay_line* d = as<nxdsp_delay_line>(self);
  if (!d->reset_done) {
    if (d->buffer && d->length > 0) nxdsp_vec_zero(d->buffer, static_cast<uint32_t>(d->length));
    d->write_index = 0;
    d->reset_done = true;
  }
  return 0;
}

// Either pointer may be null. With null out the block is only stored; with null in nothing is
// stored, and the call reads back the latest frames already in the ring, seen through the delay. A
// store followed by such a read of equal length therefore gives the output of one ordinary call.
void delay_process(nxdsp_filter* self, nxdsp_status*, const float* in, float* out, uint32_t frames,
                   int32_t accumulate) {
  nxdsp_delay_line* d = as<nxdsp_delay_line>(self);
  d->reset_done = false;
  const int32_t L = d->length;
  // A line without a buffer acts as a plain gain. Null input then counts as silence: it clears out
  // in mode 0 and adds nothing in mode 1.
  if (L == 0 || !d->buffer) {
    if (!out) return;
    if (in) {
      write_or_add(out, in, frames, d->gain, accumulate);
    } else if (accumulate == 0) {
      nxdsp_vec_zero(out, frames);
    }
    return;
  }
  const int32_t delay = d->delay;
  // Adding L first keeps the dividend from going negative, since the delay never exceeds the
  // length. With L = 12, write_index = 2 and delay = 4, reading starts at index 10.
  int64_t r = (static_cast<int64_t>(L) + d->write_index - delay) % L;
  // Steps back by one block, because the samples to read are already stored. In the example above,
  // 4 frames move the start from 10 to 6. The remainder can be negative in C++, hence the second
  // addition of L.
  if (!in) r = ((r - static_cast<int64_t>(frames)) % L + L) % L;
  uint64_t n = frames;
  while (n > 0) {
    // A chunk ends where the read position or the write position reaches the end of the ring, and
    // is no longer than the delay, so that it never reads samples this same chunk stores. With L =
    // 12, write_index = 10, delay = 4 and 6 frames, the chunks are 2 and then 4 samples.
    uint64_t g = n < static_cast<uint64_t>(L - r) ? n : static_cast<uint64_t>(L - r);
    if (in) {
      const uint64_t room = static_cast<uint64_t>(L - d->write_index);
      if (room < g) g = room;
      if (delay > 0 && static_cast<uint64_t>(delay) < g) g = static_cast<uint64_t>(delay);
      // Stored before the output is written, so that in == out works; the chunk read
      // below never overlaps the chunk stored here.
      std::memcpy(d->buffer + d->write_index, in, g * sizeof(float));
    }
    // At zero delay the input is used directly, yet it was still stored above, so a delay set
    // later finds its history in place.
    const float* src = (delay > 0 || !in) ? d->buffer + r : in;
    // In modes other than 0 and 1 write_or_add leaves out untouched, while the history still
    // advances.
    if (out) {
      write_or_add(out, src, static_cast<uint32_t>(g), d->gain, accumulate);
      out += g;
    }
    if (in) {
      d->write_index = static_cast<int32_t>((d->write_index + g) % static_cast<uint64_t>(L));
      in += g;
    }
    r = static_cast<int64_t>((static_cast<uint64_t>(r) + g) % static_cast<uint64_t>(L));
    n -= g;
  }
}

const nxdsp_filter_ops delay_ops = {delay_type_id, delay_reset, delay_process};

}  // namespace

void nxdsp_delay_line_create(nxdsp_allocator* a, nxdsp_delay_line** out, int32_t max_delay, int32_t block_size) {
  if (max_delay < 0) max_delay = 0;
  if (block_size < 0) block_size = 0;
  nxdsp_delay_line* d =
      static_cast<nxdsp_delay_line*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_delay_line)));
  float* buffer = max_delay > 0 ? static_cast<float*>(nxdsp_alloc_persistent_zeroed(
                                      a, static_cast<size_t>(max_delay) + static_cast<size_t>(block_size), sizeof(float)))
                                : nullptr;
  // During a sizing pass only the requests above matter, so the record is left unwritten.
  if (d && !nxdsp_allocator_is_sizing(a)) {
    d->base.ops = &delay_ops;
    d->buffer = buffer;
    // The block_size samples beyond the longest delay keep a block of up to that size from
    // overwriting old samples it has yet to read. If the buffer could not be had, length 0 turns
    // the line into a plain gain.
    d->length = buffer ? max_delay + block_size : 0;
    d->max_delay = max_delay;
    d->gain = 1.0f;
    d->created_max_delay = max_delay;
    d->created_block_size = block_size;
  }
  if (out) *out = d;
}

// Sets the line up again within the created memory, clears it, and returns delay to 0 and gain to
// 1, so nxdsp_delay_line_set_delay has to follow.
int32_t nxdsp_delay_line_init(nxdsp_delay_line* line, int32_t max_delay, int32_t block_size) {
  if (!line || max_delay < 0 || block_size < 0 || max_delay > line->created_max_delay) return NXDSP_INVALID_ARGUMENT;
  if (max_delay > 0) {
    // Only the sum has to fit, so a shorter delay can make room for a larger block: a line created
    // for 10 + 4 samples accepts 8 + 6 but not 10 + 6. The sums are taken in 64 bits so that they
    // cannot overflow.
    if (!line->buffer ||
        static_cast<int64_t>(max_delay) + block_size > static_cast<int64_t>(line->created_max_delay) +
                                                           line->created_block_size)
      return NXDSP_INVALID_ARGUMENT;
    line->length = max_delay + block_size;
    nxdsp_vec_zero(line->buffer, static_cast<uint32_t>(line->length));
  } else {
    line->length = 0;
  }
  line->write_index = 0;
  line->delay = 0;
  line->max_delay = max_delay;
  line->gain = 1.0f;
  line->reset_done = true;
  return NXDSP_OK;
}

// No samples move: the next block derives its read position from the new delay, so the output
// jumps there at once, without a fade.
int32_t nxdsp_delay_line_set_delay(nxdsp_delay_line* line, int32_t delay) {
  if (!line || delay < 0 || delay > line->max_delay) return NXDSP_INVALID_ARGUMENT;
  line->delay = delay;
  return NXDSP_OK;
}

int32_t nxdsp_delay_line_get_delay(const nxdsp_delay_line* line, int32_t* out) {
  if (!line || !out) return NXDSP_INVALID_ARGUMENT;
  *out = line->delay;
  return NXDSP_OK;
}

int32_t nxdsp_delay_line_get_max_delay(const nxdsp_delay_line* line) { return line ? line->max_delay : 0; }

// The gain is applied on reading, not on storing, so a change also affects samples that are
// already in the line.
int32_t nxdsp_delay_line_set_gain(nxdsp_delay_line* line, float gain) {
  if (!line) return NXDSP_INVALID_ARGUMENT;
  line->gain = gain;
  return NXDSP_OK;
}

int32_t nxdsp_delay_line_get_gain(const nxdsp_delay_line* line, float* out) {
  if (!line || !out) return NXDSP_INVALID_ARGUMENT;
  *out = line->gain;
  return NXDSP_OK;
}

// --- FIR ---

void nxdsp_fir_state_create(nxdsp_allocator* a, nxdsp_fir_state** out, int32_t max_taps) {
  if (max_taps < 0) max_taps = 0;
  nxdsp_fir_state* s = static_cast<nxdsp_fir_state*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fir_state)));
  float* c = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(max_taps), sizeof(float)));
  if (s && !nxdsp_allocator_is_sizing(a)) {
    s->coefficients = c;
    s->max_taps = max_taps;
    s->length = 0;
  }
  if (out) *out = s;
}

// The taps are stored last to first, so {1, 2, 3} becomes {3, 2, 1} and lines up with a history
// that runs from oldest to newest sample. A filter bound to this state uses the new taps from its
// next block, but nxdsp_fir_bind computed its history_length from the old count, so a changed
// count calls for another bind.
int32_t nxdsp_fir_state_set(nxdsp_fir_state* state, const float* taps, int32_t count) {
  if (!state || count < 0 || count > state->max_taps || (count > 0 && !taps)) return NXDSP_INVALID_ARGUMENT;
  for (int32_t i = 0; i < count; ++i) state->coefficients[count - 1 - i] = taps[i];
  state->length = count;
  return NXDSP_OK;
}

int32_t nxdsp_fir_state_set_f16(nxdsp_fir_state* state, const uint16_t* taps, int32_t count) {
  if (!state || count < 0 || count > state->max_taps || (count > 0 && !taps)) return NXDSP_INVALID_ARGUMENT;
  for (int32_t i = 0; i < count; ++i) state->coefficients[count - 1 - i] = nxdsp_float_from_half(taps[i]);
  state->length = count;
  return NXDSP_OK;
}

// One float more than the taps - 1 old samples and block_size new ones that fir_process lays out;
// it also keeps the length from going negative at zero taps.
int32_t nxdsp_fir_buffer_length(int32_t taps, int32_t block_size) { return taps + block_size; }

namespace {

int32_t fir_type_id() { return NXDSP_TYPE_FIR; }

// Clears whichever history is bound, including one the caller supplied. A filter created as shared
// has none until it is bound and reports NXDSP_BAD_STATE.
int32_t fir_reset(nxdsp_filter* self) {
  nxdsp_fir* f = as<nxdsp_fir>(self);
  if (!f->history) return NXDSP_BAD_STATE;
  if (f->history_length > 0) nxdsp_vec_zero(f->history, static_cast<uint32_t>(f->history_length));
  return 0;
}

void fir_process(nxdsp_filter* self, nxdsp_status* status, const float* in, float* out, uint32_t frames,
                 int32_t accumulate) {
  nxdsp_fir* f = as<nxdsp_fir>(self);
  if (!f->state || !f->history) {
    nxdsp_vec_zero(out, frames);
    return;
  }
  if (frames > static_cast<uint32_t>(f->block_size)) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  // Returns before the input is copied, so in these modes the history does not advance, unlike in
  // the delay line.
  if (accumulate != 0 && accumulate != 1) return;
  const uint32_t taps = static_cast<uint32_t>(f->state->length);
  // The state may have been given more taps since the bind. The filter knows the size of its own
  // history only; for a supplied one the caller answers.
  if (f->history == f->own_history && f->state->length > f->max_taps) {
    NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
    return;
  }
  // Must precede the copy below, where taps - 1 is unsigned and would wrap around at zero.
  if (taps == 0) {
    if (accumulate == 0) nxdsp_vec_zero(out, frames);
    return;
  }
  float* x = f->history;
  // The first taps - 1 floats hold the end of the earlier input and the new block goes right
  // behind them. With 4 taps and 3 frames, x[0..2] is old and x[3..5] new; afterwards x[3..5]
  // moves to the front for the next call.
  std::memcpy(x + taps - 1, in, frames * sizeof(float));
  // The kernel overwrites its destination, so adding needs a detour through scratch.
  float* dst = accumulate == 0 ? out : f->scratch;
  nxdsp_get_fused_kernels()->fir(dst, f->state->coefficients, x, taps, frames);
  // Source and destination overlap whenever frames is less than taps - 1, hence memmove.
  std::memmove(x, x + frames, (taps - 1) * sizeof(float));
  if (accumulate == 1) nxdsp_vec_add(out, f->scratch, frames);
}

const nxdsp_filter_ops fir_ops = {fir_type_id, fir_reset, fir_process};

}  // namespace

// A shared filter gets no history of its own and cannot be bound without one from the caller. The
// scratch block carries nothing from one call to the next.
void nxdsp_fir_create(nxdsp_allocator* a, nxdsp_fir** out, int32_t max_taps, int32_t block_size, bool shared) {
  if (max_taps < 0) max_taps = 0;
  if (block_size < 0) block_size = 0;
  nxdsp_fir* f = static_cast<nxdsp_fir*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fir)));
  float* history = shared ? nullptr
                          : static_cast<float*>(nxdsp_alloc_persistent_zeroed(
                                a, static_cast<size_t>(nxdsp_fir_buffer_length(max_taps, block_size)), sizeof(float)));
  float* scratch = static_cast<float*>(nxdsp_alloc_scratch(a, static_cast<size_t>(block_size), sizeof(float)));
  if (f && !nxdsp_allocator_is_sizing(a)) {
    f->base.ops = &fir_ops;
    f->own_history = history;
    f->history = history;
    f->scratch = scratch;
    f->max_taps = max_taps;
    f->block_size = block_size;
  }
  if (out) *out = f;
}

// A supplied history takes precedence over the filter's own one. Neither is cleared here, so a
// filter can change taps and carry on with the input it has; call reset for a start from silence.
int32_t nxdsp_fir_bind(nxdsp_fir* fir, const nxdsp_fir_state* state, int32_t block_size, float* history) {
  if (!fir || !state || block_size < 0 || block_size > fir->block_size) return NXDSP_INVALID_ARGUMENT;
  if (history) {
    fir->history = history;
  } else if (fir->own_history) {
    if (state->length > fir->max_taps) return NXDSP_INVALID_ARGUMENT;
    fir->history = fir->own_history;
  } else {
    return NXDSP_INVALID_ARGUMENT;
  }
  fir->state = state;
  fir->history_length = state->length + block_size;
  return NXDSP_OK;
}

// --- coefficient buffer ---

void nxdsp_sample_buffer_create(nxdsp_allocator* a, nxdsp_sample_buffer** out, int32_t taps, int32_t factor) {
  if (taps < 0) taps = 0;
  // Room is rounded up to whole groups of factor taps, as nxdsp_sample_buffer_set pads to the same
  // multiple: 10 taps at factor 4 need 12 floats.
  const int32_t room = nxdsp_round_up(taps, factor > 0 ? factor : 1);
  nxdsp_sample_buffer* b =
      static_cast<nxdsp_sample_buffer*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_sample_buffer)));
  float* data = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(room), sizeof(float)));
  if (b && !nxdsp_allocator_is_sizing(a)) {
    b->data = data;
    b->capacity = data ? room : 0;
    b->factor = factor;
    b->length = 0;
  }
  if (out) *out = b;
}

int32_t nxdsp_sample_buffer_set(nxdsp_sample_buffer* buffer, const float* taps, int32_t count, int32_t factor) {
  if (!buffer || count < 0 || factor <= 0 || !nxdsp_is_pow2(static_cast<uint32_t>(factor)))
    return NXDSP_INVALID_ARGUMENT;
  const int32_t length = nxdsp_round_up(count, factor);
  if (length > buffer->capacity) return NXDSP_INVALID_ARGUMENT;
  const int32_t zeros = length - count;
  // Because the taps are reversed, zeros at the front lengthen the end of the response and add no
  // delay. Taps {1, 2, 3} at factor 2 are stored as {0, 3, 2, 1}. Null taps give a silent filter
  // of the requested length.
  for (int32_t i = 0; i < zeros; ++i) buffer->data[i] = 0.0f;
  for (int32_t i = 0; i < count; ++i) buffer->data[zeros + i] = taps ? taps[count - 1 - i] : 0.0f;
  buffer->length = length;
  buffer->factor = factor;
  return NXDSP_OK;
}

// The copy shares the sample memory with the original. A later set on the original changes the
// values seen through the view, but not the view's length or factor.
int32_t nxdsp_sample_buffer_view(const nxdsp_sample_buffer* buffer, nxdsp_sample_buffer* view) {
  if (!buffer || !view) return NXDSP_INVALID_ARGUMENT;
  *view = *buffer;
  return NXDSP_OK;
}

// --- decimator ---

namespace {

int32_t decimator_type_id() { return NXDSP_TYPE_FIR_DECIMATOR; }

int32_t decimator_reset(nxdsp_filter* self) {
  nxdsp_fir_decimator* d = as<nxdsp_fir_decimator>(self);
  if (d->history && d->history_length > 0) nxdsp_vec_zero(d->history, static_cast<uint32_t>(d->history_length));
  return 0;
}

void decimator_process(nxdsp_filter* self, nxdsp_status* status, const float* in, float* out, uint32_t frames,
                       int32_t accumulate) {
  nxdsp_fir_decimator* d = as<nxdsp_fir_decimator>(self);
  const int32_t D = d->factor;
  // frames counts input samples and must be a multiple of the factor, so that each block yields a
  // whole number of outputs and the next one starts at the same phase.
  if (D <= 0 || !nxdsp_is_pow2(static_cast<uint32_t>(D)) || frames % static_cast<uint32_t>(D) != 0) {
    NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
    return;
  }
  if (accumulate == 2) return;
  if (frames > static_cast<uint32_t>(d->block_size)) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  const uint32_t count_out = frames / static_cast<uint32_t>(D);
  const uint32_t L = static_cast<uint32_t>(d->length);
  // Also keeps L - 1 below from wrapping around at zero.
  if (L == 0 || !d->coefficients) {
    if (accumulate != 1) nxdsp_vec_zero(out, count_out);
    return;
  }
  float* x = d->history;
  // Same layout as in fir_process: L - 1 old samples, then the block. With factor 4, 8 frames give
  // 2 outputs, and the history still moves on by all 8 input samples.
  std::memcpy(x + L - 1, in, frames * sizeof(float));
  float* dst = accumulate == 1 ? d->scratch : out;
  nxdsp_get_fused_kernels()->fir_decimate(dst, d->coefficients, x, L, static_cast<uint32_t>(D), count_out);
  std::memmove(x, x + frames, (L - 1) * sizeof(float));
  if (accumulate == 1) nxdsp_vec_add(out, d->scratch, count_out);
}

const nxdsp_filter_ops decimator_ops = {decimator_type_id, decimator_reset, decimator_process};

// The factor is tested before the remainder is taken, which rules out a division by zero.
bool block_aligned(int32_t factor, int32_t block_size) {
  return factor > 0 && nxdsp_is_pow2(static_cast<uint32_t>(factor)) && block_size >= 0 && block_size % factor == 0;
}

}  // namespace

void nxdsp_fir_decimate_create(nxdsp_allocator* a, nxdsp_fir_decimator** out, int32_t taps, int32_t factor,
                               int32_t block_size) {
  // Refuses before anything is requested from the allocator, so a sizing pass and the real pass
  // make the same requests.
  if (!block_aligned(factor, block_size)) {
    nxdsp_report_error(a, "Decimate: Block size not aligned");
    if (out) *out = nullptr;
    return;
  }
  if (taps < 0) taps = 0;
  const int32_t L = nxdsp_round_up(taps, factor);
  nxdsp_fir_decimator* d =
      static_cast<nxdsp_fir_decimator*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fir_decimator)));
  float* history = static_cast<float*>(
      nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(block_size) + static_cast<size_t>(L), sizeof(float)));
  float* scratch = static_cast<float*>(nxdsp_alloc_scratch(a, static_cast<size_t>(block_size / factor), sizeof(float)));
  if (d && !nxdsp_allocator_is_sizing(a)) {
    d->base.ops = &decimator_ops;
    d->history = history;
    d->scratch = scratch;
    d->factor = factor;
    d->max_length = L;
    d->block_size = block_size;
  }
  if (out) *out = d;
}

int32_t nxdsp_fir_decimate_init(nxdsp_fir_decimator* d, const nxdsp_sample_buffer* coefficients, int32_t block_size) {
  if (!d || !coefficients || block_size < 0 || block_size > d->block_size || coefficients->length > d->max_length ||
      !block_aligned(coefficients->factor, block_size))
    return NXDSP_INVALID_ARGUMENT;
  // The sample memory is borrowed while length and factor are copied. After the buffer is set to
  // another length or factor, this init has to run again; it also clears the history.
  d->coefficients = coefficients->data;
  d->length = coefficients->length;
  d->factor = coefficients->factor;
  d->history_length = block_size + d->length;
  if (d->history_length > 0) nxdsp_vec_zero(d->history, static_cast<uint32_t>(d->history_length));
  return NXDSP_OK;
}

// --- interpolator ---

namespace {

int32_t interpolator_type_id() { return NXDSP_TYPE_FIR_INTERPOLATOR; }

int32_t interpolator_reset(nxdsp_filter* self) {
  nxdsp_fir_interpolator* p = as<nxdsp_fir_interpolator>(self);
  if (p->history && p->history_length > 0) nxdsp_vec_zero(p->history, static_cast<uint32_t>(p->history_length));
  return 0;
}

void interpolator_process(nxdsp_filter* self, nxdsp_status* status, const float* in, float* out, uint32_t frames,
                          int32_t accumulate) {
  nxdsp_fir_interpolator* p = as<nxdsp_fir_interpolator>(self);
  if (accumulate == 2) return;
  if (frames > static_cast<uint32_t>(p->block_size)) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  const uint32_t D = static_cast<uint32_t>(p->factor);
  // sub_length is the number of taps for each of the D output phases: 8 taps at factor 4 leave 2
  // per phase. Only S - 1 old input samples are therefore kept, and 3 frames produce 12 outputs.
  const uint32_t S = static_cast<uint32_t>(p->sub_length);
  if (S == 0 || !p->coefficients) {
    if (accumulate != 1) nxdsp_vec_zero(out, frames * D);
    return;
  }
  float* x = p->history;
  std::memmove(x + S - 1, in, frames * sizeof(float));
  float* dst = accumulate == 1 ? p->scratch : out;
  nxdsp_get_fused_kernels()->fir_interpolate(dst, p->coefficients, x, S, D, frames);
  std::memmove(x, x + frames, (S - 1) * sizeof(float));
  if (accumulate == 1) nxdsp_vec_add(out, p->scratch, frames * D);
}

const nxdsp_filter_ops interpolator_ops = {interpolator_type_id, interpolator_reset, interpolator_process};

}  // namespace

void nxdsp_fir_interpolate_create(nxdsp_allocator* a, nxdsp_fir_interpolator** out, int32_t taps, int32_t factor,
                                  int32_t block_size) {
  if (factor <= 0 || !nxdsp_is_pow2(static_cast<uint32_t>(factor)) || block_size < 0) {
    nxdsp_report_error(a, "Interpolate: factor not a power of 2");
    if (out) *out = nullptr;
    return;
  }
  if (taps < 0) taps = 0;
  const int32_t L = nxdsp_round_up(taps, factor);
  nxdsp_fir_interpolator* p =
      static_cast<nxdsp_fir_interpolator*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fir_interpolator)));
  // The history is counted in input samples, so it needs only L / factor taps' worth besides the
  // block, while scratch must hold the block_size * factor output samples.
  float* history = static_cast<float*>(nxdsp_alloc_persistent_zeroed(
      a, static_cast<size_t>(block_size) + static_cast<size_t>(L / factor), sizeof(float)));
  float* scratch = static_cast<float*>(
      nxdsp_alloc_scratch(a, static_cast<size_t>(block_size) * static_cast<size_t>(factor), sizeof(float)));
  if (p && !nxdsp_allocator_is_sizing(a)) {
    p->base.ops = &interpolator_ops;
    p->history = history;
    p->scratch = scratch;
    p->factor = factor;
    p->max_length = L;
    p->block_size = block_size;
  }
  if (out) *out = p;
}

int32_t nxdsp_fir_interpolate_init(nxdsp_fir_interpolator* p, const nxdsp_sample_buffer* coefficients,
                                   int32_t block_size) {
  // The factor must equal the created one, because history and scratch were sized by it.
  if (!p || !coefficients || block_size < 0 || block_size > p->block_size || coefficients->length > p->max_length ||
      coefficients->factor <= 0 || !nxdsp_is_pow2(static_cast<uint32_t>(coefficients->factor)) ||
      coefficients->factor != p->factor)
    return NXDSP_INVALID_ARGUMENT;
  p->coefficients = coefficients->data;
  p->length = coefficients->length;
  p->factor = coefficients->factor;
  // Divides without remainder, since nxdsp_sample_buffer_set pads the length to a multiple of the
  // factor.
  p->sub_length = p->length / p->factor;
  p->history_length = block_size + p->sub_length;
  if (p->history_length > 0) nxdsp_vec_zero(p->history, static_cast<uint32_t>(p->history_length));
  return NXDSP_OK;
}

// --- biquad bank ---

namespace {

// Stores one {a1, a2, b0, b1, b2} section; returns its output gain (b0, or 1 when b0 is 0).
float store_section(nxdsp_biquad_bank* bank, int32_t index, const float* s) {
  // Feedback terms are stored negated and the numerator is divided by b0. For {-0.5, 0.25, 2, 1,
  // 0.5} the stored values are {0.5, -0.25, 0.5, 0.25, 1} with gain 2. The fifth value is the
  // remaining leading coefficient and doubles as a marker: 0 means that b0 was 0 and b1 and b2 are
  // kept undivided.
  float* c = bank->sections + 5 * index;
  const float a1 = s[0], a2 = s[1], b0 = s[2], b1 = s[3], b2 = s[4];
  c[0] = -a1;
  c[1] = -a2;
  bank->gains[index] = b0;
  if (b0 != 0.0f) {
    c[2] = b1 / b0;
    c[3] = b2 / b0;
    c[4] = 1.0f;
    return b0;
  }
  c[2] = b1;
  c[3] = b2;
  c[4] = 0.0f;
  return 1.0f;
}

// gains holds 0 for a section whose b0 is 0; multiplying by that would silence the whole cascade,
// so such a section counts as 1.
float output_gain(const nxdsp_biquad_bank* bank, int32_t index) {
  return bank->sections[5 * index + 4] != 0.0f ? bank->gains[index] : 1.0f;
}

}  // namespace

void nxdsp_biquad_bank_create(nxdsp_allocator* a, nxdsp_biquad_bank** out, int32_t capacity) {
  if (capacity < 0) capacity = 0;
  nxdsp_biquad_bank* b =
      static_cast<nxdsp_biquad_bank*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_biquad_bank)));
  float* sections = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, 5 * static_cast<size_t>(capacity), sizeof(float)));
  float* gains = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(capacity), sizeof(float)));
  if (b && !nxdsp_allocator_is_sizing(a)) {
    b->sections = sections;
    b->gains = gains;
    b->capacity = capacity;
    b->count = 0;
    b->total_gain = 1.0f;
  }
  if (out) *out = b;
}

// Pulling b0 out of every section leaves one product, total_gain, for the cascade to apply. Null
// sections fill the bank with pass-through sections.
int32_t nxdsp_biquad_bank_set(nxdsp_biquad_bank* bank, const float* sections, int32_t count) {
  if (!bank || count < 0 || count > bank->capacity) return NXDSP_INVALID_ARGUMENT;
  bank->count = count;
  bank->total_gain = 1.0f;
  for (int32_t i = 0; i < count; ++i) {
    if (sections) {
      bank->total_gain *= store_section(bank, i, sections + NXDSP_BIQUAD_COEFFS * i);
    } else {
      const float pass[5] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
      store_section(bank, i, pass);
    }
  }
  return NXDSP_OK;
}

int32_t nxdsp_biquad_bank_set_section(nxdsp_biquad_bank* bank, const float* section, int32_t index) {
  if (!bank || !section || index < 0 || index >= bank->count) return NXDSP_INVALID_ARGUMENT;
  store_section(bank, index, section);
  // The product is rebuilt from all sections, so replacing one whose gain is tiny needs no
  // division and repeated edits gather no rounding error.
  float total = 1.0f;
  for (int32_t i = 0; i < bank->count; ++i) total *= output_gain(bank, i);
  bank->total_gain = total;
  return NXDSP_OK;
}

int32_t nxdsp_biquad_bank_get_count(const nxdsp_biquad_bank* bank, int32_t* out) {
  if (!bank || !out) return NXDSP_INVALID_ARGUMENT;
  *out = bank->count;
  return NXDSP_OK;
}

// With gain_out the numerator comes back divided by b0 and the gain separately; without it the
// gain is multiplied in again. A section given as b = {2, 1, 0.5} reads as {1, 0.5, 0.25} with
// gain 2, or as {2, 1, 0.5}.
int32_t nxdsp_biquad_bank_get_section(const nxdsp_biquad_bank* bank, int32_t index, float* out, float* gain_out) {
  if (!bank || !out || index < 0 || index >= bank->count) return NXDSP_INVALID_ARGUMENT;
  const float* c = bank->sections + 5 * index;
  const float g = bank->gains[index];
  out[0] = -c[0];
  out[1] = -c[1];
  if (c[4] == 0.0f) {
    // b0 = 0: the numerator is stored as it was given.
    out[2] = 0.0f;
    out[3] = c[2];
    out[4] = c[3];
    if (gain_out) *gain_out = 1.0f;
    return NXDSP_OK;
  }
  if (gain_out) {
    out[2] = 1.0f;
    out[3] = c[2];
    out[4] = c[3];
    *gain_out = g;
  } else {
    out[2] = g;
    out[3] = g * c[2];
    out[4] = g * c[3];
  }
  return NXDSP_OK;
}

// Magnitude of the larger root of z^2 + a1 z + a2. A complex pair has the product a2, so each root
// has magnitude sqrt(a2). For real roots, a1 = -0.9 and a2 = 0.2 give (0.9 + 0.1) / 2 = 0.5.
double nxdsp_pole_radius(double a1, double a2) {
  const double disc = a1 * a1 - 4.0 * a2;
  return disc < 0.0 ? std::sqrt(a2) : (std::fabs(a1) + std::sqrt(disc)) / 2.0;
}

// Finds the smallest n with radius^n <= level: 0.5 and 1e-9 give 29.9, rounded up to 30. The
// negated test also catches NaN, and decays beyond 1e7 samples count as never ending (-1), which
// keeps the cast in range.
int32_t nxdsp_decay_samples(double radius, double level) {
  if (!(radius < 1.0)) return -1;
  if (radius <= 0.0) return 0;
  const double n = std::ceil(std::log(level) / std::log(radius));
  return n > 1e7 ? -1 : static_cast<int32_t>(n);
}

// Works on a section in the {a1, a2, b0, b1, b2} order that callers pass in, not on the form the
// bank stores. Only the numerator changes, so the poles stay put.
void nxdsp_biquad_scale(float* section, float x) {
  if (!section) return;
  section[2] *= x;
  section[3] *= x;
  section[4] *= x;
}

// --- IIR filter ---

namespace {

int32_t iir_type_id() { return NXDSP_TYPE_IIR; }

// Each section has two state values. The sign of offset is left as it is.
int32_t iir_reset(nxdsp_filter* self) {
  nxdsp_iir_filter* f = as<nxdsp_iir_filter>(self);
  const int32_t count = f->bank ? f->bank->count : 0;
  if (count > 0 && count <= f->capacity) nxdsp_vec_zero(f->state, 2 * static_cast<uint32_t>(count));
  return 0;
}

void iir_process(nxdsp_filter* self, nxdsp_status* status, const float* in, float* out, uint32_t frames,
                 int32_t accumulate) {
  nxdsp_iir_filter* f = as<nxdsp_iir_filter>(self);
  if (!f->bank) {
    if (accumulate == 0) nxdsp_vec_zero(out, frames);
    return;
  }
  // Checked at every block because the bank is only referenced and may have been given more
  // sections than state exists for since the bind.
  if (f->bank->count > f->capacity) {
    NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
    return;
  }
  if (accumulate != 0 && accumulate != 1) return;
  nxdsp_get_fused_kernels()->biquad_cascade(out, in, frames, f->bank->sections, static_cast<uint32_t>(f->bank->count),
                                            f->state, f->offset, f->bank->total_gain, accumulate);
  // The sign flips from block to block, so the offset does not act as a steady constant on the
  // recursive sections.
  f->offset = -f->offset;
}

const nxdsp_filter_ops iir_ops = {iir_type_id, iir_reset, iir_process};

}  // namespace

void nxdsp_iir_filter_create(nxdsp_allocator* a, nxdsp_iir_filter** out, int32_t capacity) {
  if (capacity < 0) capacity = 0;
  nxdsp_iir_filter* f = static_cast<nxdsp_iir_filter*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_iir_filter)));
  float* state = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, 2 * static_cast<size_t>(capacity), sizeof(float)));
  if (f && !nxdsp_allocator_is_sizing(a)) {
    f->base.ops = &iir_ops;
    f->state = state;
    f->capacity = capacity;
    f->offset = NXDSP_IIR_OFFSET;
  }
  if (out) *out = f;
}

// Starts the cascade from rest. Later changes to the bank take effect on the next block without a
// new bind and keep the running state.
int32_t nxdsp_iir_filter_bind(nxdsp_iir_filter* filter, const nxdsp_biquad_bank* bank) {
  if (!filter || !bank || bank->count > filter->capacity) return NXDSP_INVALID_ARGUMENT;
  filter->bank = bank;
  filter->offset = NXDSP_IIR_OFFSET;
  if (bank->count > 0) nxdsp_vec_zero(filter->state, 2 * static_cast<uint32_t>(bank->count));
  return NXDSP_OK;
}

// --- parallel sections ---

namespace {

int32_t parallel_type_id() { return NXDSP_TYPE_PARALLEL_IIR; }

int32_t parallel_reset(nxdsp_filter* self) {
  nxdsp_parallel_iir* p = as<nxdsp_parallel_iir>(self);
  for (int32_t i = 0; i < p->count; ++i) {
    p->sections[i].s1 = 0.0f;
    p->sections[i].s2 = 0.0f;
  }
  return 0;
}

void parallel_process(nxdsp_filter* self, nxdsp_status*, const float* in, float* out, uint32_t frames,
                      int32_t accumulate) {
  nxdsp_parallel_iir* p = as<nxdsp_parallel_iir>(self);
  if (accumulate != 0 && accumulate != 1) return;
  const float offset = p->offset;
  for (uint32_t i = 0; i < frames; ++i) {
    // All sections receive this same input, and their outputs are summed. in[i] is read before
    // out[i] is written, so in and out may be the same buffer.
    const float u = in[i] + offset;
    float sum = 0.0f;
    for (int32_t k = 0; k < p->count; ++k) {
      nxdsp_parallel_section& s = p->sections[k];
      // The order matters: y needs the old s1, and the new s1 needs the s2 of the previous sample.
      // s2 holds +a2 * y and is subtracted one sample later. Leaving the offset aside, an impulse
      // through b0 = 1, a1 = -0.5 and zeros elsewhere gives 1, 0.5, 0.25.
      const float y = s.b0 * u + s.s1;
      s.s1 = s.b1 * u - s.a1 * y - s.s2;
      s.s2 = s.a2 * y;
      sum += y;
    }
    if (accumulate == 0) {
      out[i] = sum;
    } else {
      out[i] += sum;
    }
  }
  p->offset = -offset;
}

const nxdsp_filter_ops parallel_ops = {parallel_type_id, parallel_reset, parallel_process};

}  // namespace

void nxdsp_parallel_iir_create(nxdsp_allocator* a, nxdsp_parallel_iir** out, int32_t capacity) {
  if (capacity < 0) capacity = 0;
  nxdsp_parallel_iir* p =
      static_cast<nxdsp_parallel_iir*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_parallel_iir)));
  nxdsp_parallel_section* sections = static_cast<nxdsp_parallel_section*>(
      nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(capacity), sizeof(nxdsp_parallel_section)));
  if (p && !nxdsp_allocator_is_sizing(a)) {
    p->base.ops = &parallel_ops;
    p->sections = sections;
    p->capacity = capacity;
    p->offset = NXDSP_IIR_OFFSET;
  }
  if (out) *out = p;
}

// Copies the coefficients and puts every section at rest, so a set during playback drops the
// ringing tail. nxdsp_fiir_take_history restores states and offset afterwards where the sections
// match. A count of 0 with null sections empties the bank, which then outputs silence.
int32_t nxdsp_parallel_iir_set(nxdsp_parallel_iir* bank, const float* sections, int32_t count) {
  if (!bank || count < 0 || count > bank->capacity || (count > 0 && !sections)) return NXDSP_INVALID_ARGUMENT;
  bank->count = count;
  bank->offset = NXDSP_IIR_OFFSET;
  for (int32_t i = 0; i < count; ++i) {
    const float* s = sections + NXDSP_PARALLEL_COEFFS * i;
    bank->sections[i] = nxdsp_parallel_section{s[0], s[1], s[2], s[3], 0.0f, 0.0f};
  }
  return NXDSP_OK;
}
