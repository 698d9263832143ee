// Partitioned frequency-domain convolver: uniform partitions, overlap-save, bank switching.
#include "nxdsp/fdl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "nxdsp/vec.h"
#include "qvdsp_log/qvdsp_log.h"

namespace {

typedef float v4f __attribute__((vector_size(16), aligned(4)));

inline v4f load4(const float* p) { return *reinterpret_cast<const v4f*>(p); }
inline void store4(float* p, v4f v) { *reinterpret_cast<v4f*>(p) = v; }

// ---- helpers ----------------------------------------------------------------------------

int32_t round8(int32_t v) { return (v + 7) & ~7; }

bool is_pow2(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Lane shuffles use __builtin_shufflevector, which both GCC (12 on) and clang take.
inline v4f reverse4(v4f a) { return __builtin_shufflevector(a, a, 3, 2, 1, 0); }

// Interleaved half spectrum (bins values) -> split slot, for the filter spectra; the
// padding is zeroed. Four bins per step with generic vector shuffles.
void split(float* __restrict slot, const float* __restrict spectrum, int32_t bins, int32_t pad) {
  float* im = slot + pad;
  int32_t k = 0;
  for (; k + 4 <= bins; k += 4) {
    const v4f a = load4(spectrum + 2 * k), b = load4(spectrum + 2 * k + 4);
    store4(slot + k, __builtin_shufflevector(a, b, 0, 2, 4, 6));
    store4(im + k, __builtin_shufflevector(a, b, 1, 3, 5, 7));
  }
  for (; k < bins; ++k) {
    slot[k] = spectrum[2 * k];
    im[k] = spectrum[2 * k + 1];
  }
  for (; k < pad; ++k) {
    slot[k] = 0.0f;
    im[k] = 0.0f;
  }
}

// The input and output transforms run as complex transforms of half the size over the
// samples taken in pairs (x[2n] + i x[2n+1]); the step between that half-size spectrum Z and
// the real signal's half spectrum X is done here, four bins at a time, straight into and
// out of the split layout (W = e^(-2 pi i / N), M = N / 2):
//   X[k] = (Z[k] + Z*[M-k]) / 2 + W^k (Z[k] - Z*[M-k]) (-i / 2),
//   Z'[k] = (X[k] + X*[M-k]) + i (X[k] - X*[M-k]) W^-k, whose inverse is N times the signal
// (the convention of an unscaled real inverse transform).
void unpack_forward(float* __restrict slot, const float* __restrict z, const float* __restrict wr,
                    const float* __restrict wi, int32_t m, int32_t pad) {
  float* im = slot + pad;
  slot[0] = z[0] + z[1];
  im[0] = 0.0f;
  slot[m] = z[0] - z[1];
  im[m] = 0.0f;
  const v4f half = {0.5f, 0.5f, 0.5f, 0.5f};
  int32_t k = 1;
  for (; k + 3 <= m - 1; k += 4) {
    const v4f a0 = load4(z + 2 * k), a1 = load4(z + 2 * k + 4);
    const v4f ar = __builtin_shufflevector(a0, a1, 0, 2, 4, 6);
    const v4f ai = __builtin_shufflevector(a0, a1, 1, 3, 5, 7);
    const int32_t j = m - k - 3;  // Z[m-k-3] .. Z[m-k], reversed below
    const v4f b0 = load4(z + 2 * j), b1 = load4(z + 2 * j + 4);
    const v4f br = reverse4(__builtin_shufflevector(b0, b1, 0, 2, 4, 6));
    const v4f bi = -reverse4(__builtin_shufflevector(b0, b1, 1, 3, 5, 7));
    const v4f fer = (ar + br) * half, fei = (ai + bi) * half;
    const v4f for_ = (ai - bi) * half, foi = (br - ar) * half;
    const v4f w_r = load4(wr + k), w_i = load4(wi + k);
    store4(slot + k, fer + (w_r * for_ - w_i * foi));
    store4(im + k, fei + (w_r * foi + w_i * for_));
  }
  for (; k < m; ++k) {
    const float ar = z[2 * k], ai = z[2 * k + 1];
    const float br = z[2 * (m - k)], bi = -z[2 * (m - k) + 1];
    const float fer = (ar + br) * 0.5f, fei = (ai + bi) * 0.5f;
    const float for_ = (ai - bi) * 0.5f, foi = (br - ar) * 0.5f;
    slot[k] = fer + (wr[k] * for_ - wi[k] * foi);
    im[k] = fei + (wr[k] * foi + wi[k] * for_);
  }
  for (k = m + 1; k < pad; ++k) {
    slot[k] = 0.0f;
    im[k] = 0.0f;
  }
}

void pack_inverse(float* __restrict z, const float* __restrict slot, const float* __restrict wr,
                  const float* __restrict wi, int32_t m, int32_t pad) {
  const float* im = slot + pad;
  int32_t k = 0;
  for (; k + 3 <= m - 1; k += 4) {
    const v4f ar = load4(slot + k), ai = load4(im + k);
    const int32_t j = m - k - 3;  // X[m-k-3] .. X[m-k], reversed
    const v4f br = reverse4(load4(slot + j));
    const v4f bi = -reverse4(load4(im + j));
    const v4f sr = ar + br, si = ai + bi;
    const v4f dr = ar - br, di = ai - bi;
    const v4f w_r = load4(wr + k), w_i = load4(wi + k);
    const v4f er = dr * w_r + di * w_i, ei = di * w_r - dr * w_i;  // times conj(W^k)
    const v4f zr = sr - ei, zi = si + er;
    store4(z + 2 * k, __builtin_shufflevector(zr, zi, 0, 4, 1, 5));
    store4(z + 2 * k + 4, __builtin_shufflevector(zr, zi, 2, 6, 3, 7));
  }
  for (; k < m; ++k) {
    const float ar = slot[k], ai = im[k];
    const float br = slot[m - k], bi = -im[m - k];
    const float sr = ar + br, si = ai + bi, dr = ar - br, di = ai - bi;
    const float er = dr * wr[k] + di * wi[k], ei = di * wr[k] - dr * wi[k];
    z[2 * k] = sr - ei;
    z[2 * k + 1] = si + er;
  }
}

int32_t bank_of(uint32_t flags) { return (flags & NXDSP_FDL_ACTIVE_BANK) ? 1 : 0; }

nxdsp_fdl* as_fdl(void* p) { return static_cast<nxdsp_fdl*>(p); }

void clear_bank(nxdsp_fdl* f, nxdsp_fdl_bank* bank) {
  bank->count = 0;
  bank->input_mask = 0;
  bank->output_mask = 0;
  for (int32_t o = 0; o < f->created.num_outputs; ++o) bank->inputs_of_output[o] = 0;
  for (int32_t i = 0; i < f->created.num_inputs; ++i) bank->input_len[i] = 0;
  for (int32_t c = 0; c < f->created.max_cells; ++c) bank->cells[c].num_partitions = 0;
}

// Starts a load unless one is in progress: takes back a pending switch and, with one
// bank, the filter itself, in one atomic step against the audio thread's bank switch.
void start_load(nxdsp_fdl* f) {
  uint32_t flags = f->flags.load(std::memory_order_acquire);
  if (flags & NXDSP_FDL_LOADING) return;
  uint32_t next;
  do {
    next = (flags & ~NXDSP_FDL_SWITCH_PENDING) | NXDSP_FDL_LOADING;
    if (f->bank_count == 1) next &= ~NXDSP_FDL_HAS_FILTER;
  } while (!f->flags.compare_exchange_weak(flags, next, std::memory_order_acq_rel, std::memory_order_acquire));
  f->load_bank = f->bank_count == 2 ? 1 - bank_of(next) : 0;
  f->load_failed = false;
  clear_bank(f, &f->banks[f->load_bank]);
}

void abandon_load(nxdsp_fdl* f) {
  uint32_t flags = f->flags.load(std::memory_order_acquire);
  uint32_t next;
  do {
    next = flags & ~(NXDSP_FDL_SWITCH_PENDING | NXDSP_FDL_LOADING);
    if (f->bank_count == 1) next &= ~NXDSP_FDL_HAS_FILTER;
  } while (!f->flags.compare_exchange_weak(flags, next, std::memory_order_acq_rel, std::memory_order_acquire));
  f->load_failed = false;
}

// Fills coeff_work from the taps of one partition.
typedef void (*tap_reader)(float* dst, const void* taps, int32_t first, int32_t count);

void read_f32(float* dst, const void* taps, int32_t first, int32_t count) {
  std::memcpy(dst, static_cast<const float*>(taps) + first, count * sizeof(float));
}

void read_f16(float* dst, const void* taps, int32_t first, int32_t count) {
  const uint16_t* t = static_cast<const uint16_t*>(taps) + first;
  for (int32_t i = 0; i < count; ++i) dst[i] = nxdsp_float_from_half(t[i]);
}

int32_t add_cell(nxdsp_fdl* f, int32_t in, int32_t out, const void* taps, int32_t count, tap_reader read) {
  if (!f || in < 0 || out < 0 || in >= f->num_inputs || out >= f->num_outputs || !taps) {
    return NXDSP_INVALID_ARGUMENT;
  }
  // Limits of the allocated spectra: more taps than configured would need partitions that
  // do not exist.
  const int32_t head_taps = f->tail_block > 0 ? std::min(count, 2 * f->tail_block) : count;
  const int32_t n = nxdsp_fdl_partition_count(f->fft_size, head_taps);
  const int32_t tail_n = f->tail_block > 0 ? (count - head_taps + f->tail_block - 1) / f->tail_block : 0;
  if (count < 1 || count > f->max_taps || n > f->partitions || tail_n > f->tail_partitions) {
    return NXDSP_INVALID_ARGUMENT;
  }
  start_load(f);
  nxdsp_fdl_bank* bank = &f->banks[f->load_bank];
  if (bank->count >= f->max_cells) return NXDSP_INVALID_ARGUMENT;
  nxdsp_fdl_cell* cell;
  if (f->one_to_one) {
    if (in != out) {
      QVDSP_LOG_AT(QVDSP_LOG_ERROR, "in_idx (%d) does not match out_idx (%d) for siso filter", in, out);
      return NXDSP_ERROR;
    }
    // Placed by channel: cells may come in any order and leave gaps.
    cell = &bank->cells[in];
    if (cell->num_partitions > 0) return NXDSP_INVALID_ARGUMENT;
  } else {
    if (bank->inputs_of_output[out] & (1ull << in)) return NXDSP_INVALID_ARGUMENT;
    cell = &bank->cells[bank->count];
  }
  const int32_t block = f->block_size;
  cell->in = in;
  cell->out = out;
  cell->num_partitions = n;
  cell->tail_partitions = tail_n;
  ++bank->count;
  bank->input_mask |= 1ull << in;
  bank->output_mask |= 1ull << out;
  bank->inputs_of_output[out] |= 1ull << in;
  for (int32_t k = 0; k < n + tail_n; ++k) {
    const bool tail = k >= n;
    const int32_t size = tail ? f->tail_block : block;
    const int32_t first = tail ? head_taps + (k - n) * size : k * block;
    const int32_t take = std::min(size, count - first);
    read(f->coeff_work, taps, first, take);
    std::memset(f->coeff_work + take, 0, (2 * size - take) * sizeof(float));
    const int32_t r = nxdsp_fft_rforward(tail ? f->tail_fft_coeffs : f->fft_coeffs, f->coeff_work, f->coeff_spectrum);
    if (r != 0) {
      QVDSP_LOG_AT(QVDSP_LOG_WARN, "nxdsp_fft_rforward returned error code: %d", r);
      // The cell would play garbage: the load fails at its commit.
      f->load_failed = true;
      return r;
    }
    float* slot = tail ? cell->spectra + static_cast<size_t>(f->partitions) * f->slot_floats +
                             static_cast<size_t>(k - n) * f->tail_slot_floats
                       : cell->spectra + static_cast<size_t>(k) * f->slot_floats;
    if (tail)
      split(slot, f->coeff_spectrum, size + 1, f->tail_bins_padded);
    else
      split(slot, f->coeff_spectrum, f->bins, f->bins_padded);
  }
  return NXDSP_OK;
}

// How a convolver of transform size n, up to max_taps taps and tail partitions of
// tail_block (0: none) partitions its filters. A tail that no filter would reach is none.
struct partition_shape {
  int32_t partitions;  // of B
  int32_t tail_block;
  int32_t tail_partitions;
};

partition_shape shape_of(int32_t n, int32_t max_taps, int32_t tail_block) {
  if (tail_block > 0 && max_taps > 2 * tail_block) {
    return {nxdsp_fdl_partition_count(n, 2 * tail_block), tail_block,
            (max_taps - 2 * tail_block + tail_block - 1) / tail_block};
  }
  return {nxdsp_fdl_partition_count(n, max_taps), 0, 0};
}

// What the creator refuses of a configuration's shape (its transform size, filter length
// and tail), in the order it checks them; the channel figures are checked apart.
enum class shape_fault { none, tail, no_partitions, too_many_partitions, fft_size };

shape_fault shape_refusal(const nxdsp_fdl_config* config, const partition_shape& shape) {
  const int32_t n = config->fft_size;
  if (config->tail_block != 0 && (!is_pow2(config->tail_block) || config->tail_block < n)) return shape_fault::tail;
  if (shape.partitions == 0) return shape_fault::no_partitions;
  if (shape.partitions > NXDSP_FDL_MAX_PARTITIONS || shape.tail_partitions > NXDSP_FDL_MAX_PARTITIONS)
    return shape_fault::too_many_partitions;
  if (!is_pow2(n) || n < 2) return shape_fault::fft_size;
  return shape_fault::none;
}

// ---- processing -------------------------------------------------------------------------

// While two convolvers share rings they are given the same inputs at every block, and each
// writes the same spectra into the same slots: the one that runs second in a block finds
// input i's spectra of that block there already (the other's stamp on the input is of
// this block) and only moves its own view on. Both count the blocks since they began to
// share; the counts and stamps are the audio thread's alone.
bool taken_by_peer(const nxdsp_fdl* f, int32_t i) {
  const nxdsp_fdl* p = f->peer;
  return p && p->share_blocks == f->share_blocks && p->inputs[i].share_stamp == f->share_blocks;
}

// Transforms the next block of input i into its ring (`found`: the peer sharing it has)
// and returns the newest slot.
int32_t transform_input(nxdsp_fdl* f, nxdsp_status* s, int32_t i, const float* src, bool found) {
  nxdsp_fdl_input* input = &f->inputs[i];
  const int32_t block = f->block_size;
  float* prev = f->previous + static_cast<size_t>(i) * block;
  const int32_t slot = input->pos;
  if (!found) {
    std::memcpy(f->time_work, prev, block * sizeof(float));
    if (src)
      std::memcpy(f->time_work + block, src, block * sizeof(float));
    else
      std::memset(f->time_work + block, 0, block * sizeof(float));
    const int32_t r = nxdsp_fft_complex(f->fft_input, f->time_work, f->spec_work);
    if (r != 0) {
      NXDSP_FAIL(s, static_cast<uint32_t>(r));
      return 0;
    }
    unpack_forward(input->ring + static_cast<size_t>(slot) * f->slot_floats, f->spec_work, f->twiddle_re,
                   f->twiddle_im, block, f->bins_padded);
  }
  if (src)
    std::memcpy(prev, src, block * sizeof(float));
  else
    std::memset(prev, 0, block * sizeof(float));
  input->share_stamp = f->share_blocks;
  input->pos = slot - 1 < 0 ? input->len - 1 : slot - 1;
  if (input->filled < input->len) ++input->filled;
  return slot;
}

// Appends the (partition, spectrum) pairs of one cell at `m`, leaving out the slots written
// before the history started; returns the new count.
int32_t gather(nxdsp_fdl* f, const nxdsp_fdl_cell* cell, int32_t m) {
  const nxdsp_fdl_input* input = &f->inputs[cell->in];
  const int32_t len = input->len;
  const int32_t newest = (input->pos + 1) % len;
  const int32_t reach = std::min(cell->num_partitions, input->filled);
  for (int32_t k = 0; k < reach; ++k) {
    const float* x = input->ring + static_cast<size_t>((newest + k) % len) * f->slot_floats;
    f->pair_h[m] = cell->spectra + static_cast<size_t>(k) * f->slot_floats;
    f->pair_x[m] = x;
    ++m;
  }
  return m;
}

// ---- tail partitions ---------------------------------------------------------------------

int32_t tail_periods(const nxdsp_fdl* f) { return f->tail_block / f->block_size; }

// Channel ch's block count over three of its periods.
int32_t tail_clock_of(const nxdsp_fdl* f, int32_t ch) {
  const int32_t periods = tail_periods(f);
  return (f->tail_clock + (f->one_to_one ? ch % periods : 0)) % (3 * periods);
}
int32_t tail_phase_of(const nxdsp_fdl* f, int32_t ch) { return tail_clock_of(f, ch) % tail_periods(f); }
int32_t tail_third_of(const nxdsp_fdl* f, int32_t ch) { return tail_clock_of(f, ch) / tail_periods(f); }

// The tail partitions of a cell whose sums the block at `phase` of a period runs.
int32_t chunk_start(const nxdsp_fdl* f, const nxdsp_fdl_cell* cell, int32_t phase) {
  return phase * cell->tail_partitions / tail_periods(f);
}

// In the first block of a period: input i's last 2L samples (zeros before its history
// started) into the newest slot of its tail ring (`found`: the peer sharing it has).
void transform_tail(nxdsp_fdl* f, nxdsp_status* s, int32_t i, bool found) {
  nxdsp_fdl_input* input = &f->inputs[i];
  if (found) {
    input->tail_pos = input->tail_pos - 1 < 0 ? input->tail_len - 1 : input->tail_pos - 1;
    if (input->tail_filled < input->tail_len) ++input->tail_filled;
    return;
  }
  const int32_t l = f->tail_block;
  const size_t bytes = static_cast<size_t>(l) * sizeof(float);
  const int32_t third = tail_third_of(f, i);
  std::memcpy(f->tail_work, input->tail_time + static_cast<size_t>((third + 1) % 3) * l, bytes);
  std::memcpy(f->tail_work + l, input->tail_time + static_cast<size_t>((third + 2) % 3) * l, bytes);
  const int32_t silent = 2 * l - std::min(input->heard, 2 * l);
  if (silent > 0) std::memset(f->tail_work, 0, static_cast<size_t>(silent) * sizeof(float));
  const int32_t r = nxdsp_fft_complex(f->tail_fft_input, f->tail_work, f->tail_spec);
  if (r != 0) {
    NXDSP_FAIL(s, static_cast<uint32_t>(r));
    return;
  }
  const int32_t slot = input->tail_pos;
  unpack_forward(input->tail_ring + static_cast<size_t>(slot) * f->tail_slot_floats, f->tail_spec,
                 f->tail_twiddle_re, f->tail_twiddle_im, l, f->tail_bins_padded);
  input->tail_pos = slot - 1 < 0 ? input->tail_len - 1 : slot - 1;
  if (input->tail_filled < input->tail_len) ++input->tail_filled;
}

// The tail's side of an input's block: the period's transform first (it reads the two
// thirds before the one this block writes), then the block's samples.
void take_tail_input(nxdsp_fdl* f, nxdsp_status* s, int32_t i, const float* src, bool found) {
  if (f->tail_block == 0) return;
  const int32_t phase = tail_phase_of(f, i);
  if (phase == 0) {
    transform_tail(f, s, i, found);
    if (s->code) return;
  }
  nxdsp_fdl_input* input = &f->inputs[i];
  float* at = input->tail_time + static_cast<size_t>(tail_third_of(f, i)) * f->tail_block +
              static_cast<size_t>(phase) * f->block_size;
  // Found, the same samples are in that place already.
  if (!found && src)
    std::memcpy(at, src, static_cast<size_t>(f->block_size) * sizeof(float));
  else if (!found)
    std::memset(at, 0, static_cast<size_t>(f->block_size) * sizeof(float));
  input->heard = std::min(input->heard + f->block_size, 3 * f->tail_block);
}

// Appends the pairs of a cell's tail partitions [first, end) at `m`: the spectrum of the
// L-block `offset` + k before the newest for partition k, leaving out blocks from before
// the history started.
int32_t gather_tail(nxdsp_fdl* f, const nxdsp_fdl_cell* cell, int32_t first, int32_t end, int32_t offset, int32_t m) {
  const nxdsp_fdl_input* input = &f->inputs[cell->in];
  const int32_t len = input->tail_len;
  const int32_t newest = (input->tail_pos + 1) % len;
  const int32_t reach = std::min(end, input->tail_filled - offset);
  const float* h = cell->spectra + static_cast<size_t>(f->partitions) * f->slot_floats;
  for (int32_t k = first; k < reach; ++k) {
    f->pair_h[m] = h + static_cast<size_t>(k) * f->tail_slot_floats;
    f->pair_x[m] = input->tail_ring + static_cast<size_t>((newest + k + offset) % len) * f->tail_slot_floats;
    ++m;
  }
  return m;
}

bool has_tail(const nxdsp_fdl_cell* cells, int32_t count) {
  for (int32_t c = 0; c < count; ++c) {
    if (cells[c].tail_partitions > 0) return true;
  }
  return false;
}

// The sums of output o's tail spectrum into its period's output.
void tail_inverse(nxdsp_fdl* f, nxdsp_status* s, int32_t o) {
  const int32_t l = f->tail_block;
  pack_inverse(f->tail_spec, f->tail_acc + static_cast<size_t>(o) * f->tail_slot_floats, f->tail_twiddle_re,
               f->tail_twiddle_im, l, f->tail_bins_padded);
  const int32_t r = nxdsp_fft_complex(f->tail_fft_inverse, f->tail_spec, f->tail_work);
  if (r != 0) {
    NXDSP_FAIL(s, static_cast<uint32_t>(r));
    return;
  }
  std::memcpy(f->tail_out + static_cast<size_t>(o) * l, f->tail_work + l, static_cast<size_t>(l) * sizeof(float));
}

// After a take-over: this period's output of output o's tail, and the sums its earlier
// blocks would have run, from the history taken over.
void rebuild_tail(nxdsp_fdl* f, nxdsp_status* s, const nxdsp_fdl_cell* cells, int32_t count, int32_t o) {
  float* acc = f->tail_acc + static_cast<size_t>(o) * f->tail_slot_floats;
  int32_t m = 0;
  for (int32_t c = 0; c < count; ++c) m = gather_tail(f, &cells[c], 0, cells[c].tail_partitions, 1, m);
  f->mac(acc, f->pair_h, f->pair_x, m, f->tail_bins_padded, true);
  tail_inverse(f, s, o);
  if (s->code) return;
  m = 0;
  const int32_t phase = tail_phase_of(f, o);
  for (int32_t c = 0; c < count; ++c) m = gather_tail(f, &cells[c], 0, chunk_start(f, &cells[c], phase), 0, m);
  f->mac(acc, f->pair_h, f->pair_x, m, f->tail_bins_padded, true);
}

// This block's share of output o's tail sums (cells: the cells of that output).
void run_tail(nxdsp_fdl* f, nxdsp_status* s, const nxdsp_fdl_cell* cells, int32_t count, int32_t o) {
  if (f->tail_rebuild) {
    rebuild_tail(f, s, cells, count, o);
    if (s->code) return;
  }
  const int32_t phase = tail_phase_of(f, o);
  int32_t m = 0;
  for (int32_t c = 0; c < count; ++c)
    m = gather_tail(f, &cells[c], chunk_start(f, &cells[c], phase), chunk_start(f, &cells[c], phase + 1), 0, m);
  // Sums of earlier blocks of the period from before the view started again are not this
  // view's (or are of silence).
  const bool set = phase == 0 || !(f->tail_run >= phase || f->tail_rebuild);
  if (m > 0 || set)
    f->mac(f->tail_acc + static_cast<size_t>(o) * f->tail_slot_floats, f->pair_h, f->pair_x, m, f->tail_bins_padded,
           set);
}

// The unheard first block after a take-over, which runs no head partitions: at a period's
// start output o's tail sums begin here as in any block, so that the next period's tail
// output holds; later in a period they lack the earlier blocks' sums anyway, which the
// take-over's settle counts.
void run_tail_unheard(nxdsp_fdl* f, nxdsp_status* s, const nxdsp_fdl_cell* cells, int32_t count, int32_t o) {
  if (tail_phase_of(f, o) != 0) return;
  run_tail(f, s, cells, count, o);
  if (s->code == 0 && tail_periods(f) == 1) tail_inverse(f, s, o);
}

// The end of a block: the next block's place in the period.
void advance_tail(nxdsp_fdl* f) {
  if (f->tail_block == 0) return;
  const int32_t periods = tail_periods(f);
  f->tail_run = f->tail_rebuild ? periods : std::min(f->tail_run + 1, periods);
  f->tail_rebuild = false;
  f->tail_clock = (f->tail_clock + 1) % (3 * periods);
}

// This convolver's view of the tail starts empty, at a period's start.
// The view starting again also ends an unheard take-over's first block: the next block is
// heard whole.
void restart_tail(nxdsp_fdl* f) {
  f->tail_clock = 0;
  f->tail_run = 0;
  f->tail_rebuild = false;
  f->first_block_unheard = false;
}

void restart_tail_input(nxdsp_fdl* f, nxdsp_fdl_input* input) {
  input->tail_pos = 0;
  input->tail_len = f->tail_partitions + 1;
  input->tail_filled = 0;
  input->heard = 0;
}

// Output o's block (tail >= 0: with output o's tail, whose cells ran this block's sums).
void deliver(nxdsp_fdl* f, nxdsp_status* s, float* dst, int32_t accumulate, int32_t tail = -1) {
  pack_inverse(f->spec_work, f->accumulator, f->twiddle_re, f->twiddle_im, f->block_size, f->bins_padded);
  const int32_t r = nxdsp_fft_complex(f->fft_inverse, f->spec_work, f->time_work);
  if (r != 0) {
    NXDSP_FAIL(s, static_cast<uint32_t>(r));
    return;
  }
  float* y = f->time_work + f->block_size;
  if (tail >= 0) {
    // The tail's output of this period is added before the period's last block replaces it
    // with the next one's.
    const int32_t phase = tail_phase_of(f, tail);
    if (f->tail_run > phase || f->tail_rebuild)
      nxdsp_vec_add(y, f->tail_out + static_cast<size_t>(tail) * f->tail_block + static_cast<size_t>(phase) * f->block_size,
                    static_cast<uint32_t>(f->block_size));
    if (phase == tail_periods(f) - 1) {
      tail_inverse(f, s, tail);
      if (s->code) return;
    }
  }
  if (!dst) return;
  if (accumulate == 0) {
    std::memcpy(dst, y, f->block_size * sizeof(float));
  } else if (accumulate == 1) {
    nxdsp_vec_add(dst, y, static_cast<uint32_t>(f->block_size));
  }
}

void zero_output(nxdsp_fdl* f, float* dst) {
  if (dst) std::memset(dst, 0, f->block_size * sizeof(float));
}

// The audio thread's side of a commit. Returns the flags to process with.
uint32_t take_switch(nxdsp_fdl* f, uint32_t flags) {
  bool switched = false;
  while (flags & NXDSP_FDL_SWITCH_PENDING) {
    uint32_t next = flags & ~NXDSP_FDL_SWITCH_PENDING;
    if (f->bank_count == 2) next ^= NXDSP_FDL_ACTIVE_BANK;
    if (f->flags.compare_exchange_weak(flags, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      flags = next;
      switched = true;
      break;
    }
  }
  if (switched) {
    for (int32_t i = 0; i < f->num_inputs; ++i) {
      nxdsp_fdl_input* input = &f->inputs[i];
      // The whole ring, whatever the bank's cells need: a lane brought in later can take
      // over this history for a longer filter (nxdsp_fdl_take_history).
      input->len = f->partitions;
      input->pos = 0;
      input->filled = 0;
      restart_tail_input(f, input);
    }
    restart_tail(f);
    f->stale = true;
  }
  return flags;
}

void use_memory(nxdsp_fdl* f, float* memory) {
  f->ring_memory = memory;
  for (int32_t i = 0; i < f->created.num_inputs; ++i) {
    nxdsp_fdl_input* input = &f->inputs[i];
    input->ring = memory + static_cast<size_t>(i) * f->ring_stride;
    input->tail_ring = input->ring + f->tail_ring_offset;
    input->tail_time = input->ring + f->tail_time_offset;
  }
}

// Stops sharing: the peer keeps the memory both use, and this convolver moves to the pair's
// other one (its own if the shared memory is the peer's; else the peer's, which becomes its
// own). Its history is gone.
void leave_shared(nxdsp_fdl* f) {
  nxdsp_fdl* peer = f->peer;
  if (!peer) return;
  float* shared = f->ring_memory;
  if (f->held_memory != shared) {
    use_memory(f, f->held_memory);
  } else {
    float* other = peer->held_memory;
    peer->held_memory = shared;
    f->held_memory = other;
    use_memory(f, other);
  }
  f->peer = nullptr;
  peer->peer = nullptr;
  for (int32_t i = 0; i < f->created.num_inputs; ++i) {
    f->inputs[i].filled = 0;
    f->inputs[i].tail_filled = 0;
    f->inputs[i].heard = 0;
  }
}

int32_t fdl_type_id() { return NXDSP_TYPE_FDL_CONVOLVER; }
int32_t fdl_latency(nxdsp_processor*) { return 0; }

// Any thread that holds the convolver: only its own view of the history is cleared, never a
// ring, which a convolver sharing it may be playing.
int32_t fdl_reset(nxdsp_processor* self) {
  nxdsp_fdl* f = reinterpret_cast<nxdsp_fdl*>(self);
  if (f->reset_done) return NXDSP_OK;
  std::memset(f->previous, 0, static_cast<size_t>(f->created.num_inputs) * f->block_size * sizeof(float));
  for (int32_t i = 0; i < f->created.num_inputs; ++i) {
    f->inputs[i].filled = 0;
    restart_tail_input(f, &f->inputs[i]);
  }
  restart_tail(f);
  f->stale = true;
  f->reset_done = true;
  return NXDSP_OK;
}

void fdl_process(nxdsp_processor* self, nxdsp_status* s, const float* const* in, int32_t nin, float* const* out,
                 int32_t nout, uint32_t frames, int32_t accumulate) {
  nxdsp_fdl* f = reinterpret_cast<nxdsp_fdl*>(self);
  f->reset_done = false;
  uint32_t flags = f->flags.load(std::memory_order_acquire);
  if (!(flags & NXDSP_FDL_HAS_FILTER)) {
    nxdsp_status_fail(s, NXDSP_ERROR, "FDL not initialized");
    return;
  }
  if (frames != static_cast<uint32_t>(f->block_size)) {
    nxdsp_status_fail(s, NXDSP_BLOCK_SIZE_ERROR, "num_frames(%d) != nfft2(%d)", static_cast<int>(frames),
                      f->block_size);
    return;
  }
  if (!f->one_to_one && (nin < f->num_inputs || nout < f->num_outputs || !in || !out)) {
    NXDSP_FAIL(s, NXDSP_INVALID_ARGUMENT);
    return;
  }
  if (nin < 0) nin = 0;
  if (nout < 0 || !out) nout = 0;
  flags = take_switch(f, flags);
  if (f->stale) {
    leave_shared(f);
    f->stale = false;
  }
  if (f->peer) ++f->share_blocks;
  const nxdsp_fdl_bank* bank = &f->banks[bank_of(flags)];
  const int32_t pad = f->bins_padded;
  const bool runs = !f->first_block_unheard;
  f->first_block_unheard = false;

  if (f->one_to_one) {
    const int32_t channels = std::min(f->num_outputs, nout);
    for (int32_t c = 0; c < channels; ++c) {
      const nxdsp_fdl_cell* cell = &bank->cells[c];
      if (cell->num_partitions == 0 || c >= nin) {
        if (accumulate == 0) zero_output(f, out[c]);
        continue;
      }
      const bool found = taken_by_peer(f, c);
      transform_input(f, s, c, in ? in[c] : nullptr, found);
      if (s->code) return;
      take_tail_input(f, s, c, in ? in[c] : nullptr, found);
      if (s->code) return;
      if (!runs) {
        if (cell->tail_partitions > 0) run_tail_unheard(f, s, cell, 1, c);
        if (s->code) return;
        if (accumulate == 0) zero_output(f, out[c]);
        continue;
      }
      const int32_t m = gather(f, cell, 0);
      f->mac(f->accumulator, f->pair_h, f->pair_x, m, pad, true);
      const bool tail = cell->tail_partitions > 0;
      if (tail) {
        run_tail(f, s, cell, 1, c);
        if (s->code) return;
      }
      deliver(f, s, out[c], accumulate, tail ? c : -1);
      if (s->code) return;
    }
    if (accumulate == 0) {
      for (int32_t c = channels; c < nout; ++c) zero_output(f, out[c]);
    }
    advance_tail(f);
    return;
  }

  for (int32_t i = 0; i < f->num_inputs; ++i) {
    if (!(bank->input_mask & (1ull << i))) continue;
    const bool found = taken_by_peer(f, i);
    transform_input(f, s, i, in[i], found);
    if (s->code) return;
    take_tail_input(f, s, i, in[i], found);
    if (s->code) return;
  }
  // Cells are sorted by output: all pairs of one output go through one multiply-accumulate,
  // so its accumulator stays in registers across every cell.
  int32_t m = 0, first = 0;
  for (int32_t c = 0; c < bank->count; ++c) {
    const nxdsp_fdl_cell* cell = &bank->cells[c];
    if (!runs) {
      if (c + 1 < bank->count && bank->cells[c + 1].out == cell->out) continue;
      if (has_tail(bank->cells + first, c + 1 - first)) run_tail_unheard(f, s, bank->cells + first, c + 1 - first, cell->out);
      if (s->code) return;
      first = c + 1;
      if (accumulate == 0) zero_output(f, out[cell->out]);
      continue;
    }
    m = gather(f, cell, m);
    if (c + 1 < bank->count && bank->cells[c + 1].out == cell->out) continue;
    f->mac(f->accumulator, f->pair_h, f->pair_x, m, pad, true);
    m = 0;
    const bool tail = has_tail(bank->cells + first, c + 1 - first);
    if (tail) {
      run_tail(f, s, bank->cells + first, c + 1 - first, cell->out);
      if (s->code) return;
    }
    first = c + 1;
    deliver(f, s, out[cell->out], accumulate, tail ? cell->out : -1);
    if (s->code) return;
  }
  advance_tail(f);
  if (accumulate == 0) {
    for (int32_t o = 0; o < f->num_outputs; ++o) {
      if (!(bank->output_mask & (1ull << o))) zero_output(f, out[o]);
    }
    for (int32_t o = f->num_outputs; o < nout; ++o) zero_output(f, out[o]);
  }
}

const nxdsp_processor_ops kFdlOps = {fdl_type_id, fdl_latency, fdl_reset, fdl_process};

int32_t conv_init(void* self, const void* config) {
  return nxdsp_fdl_init(as_fdl(self), static_cast<const nxdsp_fdl_config*>(config));
}
int32_t conv_begin_load(void* self) { return nxdsp_fdl_begin_load(as_fdl(self)); }
int32_t conv_add_cell(void* self, int32_t in, int32_t out, const float* taps, int32_t count) {
  return nxdsp_fdl_add_cell(as_fdl(self), in, out, taps, count);
}
int32_t conv_add_cell_f16(void* self, int32_t in, int32_t out, const uint16_t* taps, int32_t count) {
  return nxdsp_fdl_add_cell_f16(as_fdl(self), in, out, taps, count);
}
int32_t conv_commit(void* self) { return nxdsp_fdl_commit(as_fdl(self)); }
int32_t conv_cancel(void* self) { return nxdsp_fdl_cancel(as_fdl(self)); }
int32_t conv_reserved(void*) { return NXDSP_OK; }

const nxdsp_convolver_ops kFdlConvolverOps = {conv_init,   conv_begin_load, conv_add_cell, conv_add_cell_f16,
                                              conv_commit, conv_cancel,     conv_reserved};

// ---- creation ---------------------------------------------------------------------------

// Reports why `config` cannot be created (shape first, then the channel figures), or
// returns true.
bool check_creatable(nxdsp_allocator* a, const nxdsp_fdl_config* config, const partition_shape& shape) {
  switch (shape_refusal(config, shape)) {
    case shape_fault::none: break;
    case shape_fault::tail:
      nxdsp_report_error(a, "FDL: tail block %d is not a power of two of at least two blocks", config->tail_block);
      return false;
    case shape_fault::no_partitions: nxdsp_report_error(a, "Max num partitions == 0"); return false;
    case shape_fault::too_many_partitions:
      nxdsp_report_error(a, "FDL: Too many partitions (%d)", std::max(shape.partitions, shape.tail_partitions));
      return false;
    case shape_fault::fft_size: nxdsp_report_error(a, "FFT: N not a power of 2"); return false;
  }
  if (config->num_inputs < 1 || config->num_inputs > NXDSP_FDL_MAX_CHANNELS || config->num_outputs < 1 ||
      config->num_outputs > NXDSP_FDL_MAX_CHANNELS || config->max_cells < 1 ||
      config->max_cells > config->num_inputs * config->num_outputs) {
    nxdsp_report_error(a, "FDL: channel configuration error (%d x %d, %d cells)", config->num_inputs,
                       config->num_outputs, config->max_cells);
    return false;
  }
  return true;
}

// The sizes a configuration fixes at creation: the record's memory is laid out by them.
struct fdl_layout {
  int32_t n, block, bins, pad;
  size_t slot;
  int32_t bank_count, ni, no, cells;
  int32_t tail, tail_pad;
  size_t tail_slot;
  // Per cell: the head's spectra, then the tail's. Per input: the head's ring, the tail's
  // (one more slot than partitions: a take-over reads the block before the newest) and its
  // three L-blocks of samples.
  size_t cell_floats, tail_ring_offset, tail_time_offset, ring_stride;
  int32_t longest;
  // Room for every partition of every input of one output.
  size_t pairs;
};

fdl_layout layout_of(const nxdsp_fdl_config* config, const partition_shape& shape) {
  fdl_layout l{};
  l.n = config->fft_size;
  l.block = l.n / 2;
  l.bins = l.n / 2 + 1;
  l.pad = round8(l.bins);
  l.slot = 2 * static_cast<size_t>(l.pad);
  l.bank_count = config->double_buffered ? 2 : 1;
  l.ni = config->num_inputs;
  l.no = config->num_outputs;
  l.cells = config->max_cells;
  l.tail = shape.tail_block;
  l.tail_pad = l.tail > 0 ? round8(l.tail + 1) : 0;
  l.tail_slot = 2 * static_cast<size_t>(l.tail_pad);
  l.cell_floats = static_cast<size_t>(shape.partitions) * l.slot + shape.tail_partitions * l.tail_slot;
  l.tail_ring_offset = static_cast<size_t>(shape.partitions) * l.slot;
  l.tail_time_offset = l.tail_ring_offset + (l.tail > 0 ? (shape.tail_partitions + 1) * l.tail_slot : 0);
  l.ring_stride = l.tail_time_offset + 3 * static_cast<size_t>(l.tail);
  l.longest = std::max(l.n, 2 * l.tail);
  l.pairs = static_cast<size_t>(std::max(shape.partitions, shape.tail_partitions + 1)) * l.ni;
  return l;
}

// What creation allocates, before the record is built from it (none of it is touched
// while the allocator is only sizing).
struct fdl_memory {
  void* record;
  float* coeff_work;
  float* coeff_spectrum;
  nxdsp_fdl_bank* banks;
  nxdsp_fdl_bank made[2];
  nxdsp_fdl_input* inputs;
  float* rings;
  float* tail_acc;
  float* tail_out;
  float* tail_work;
  float* tail_spec;
  float* previous;
  float* time_work;
  float* spec_work;
  float* accumulator;
  const float** pair_h;
  const float** pair_x;
  nxdsp_fft* ffts[3];
  nxdsp_fft* tail_ffts[3];
  float* twiddle_re;
  float* twiddle_im;
  float* tail_twiddle_re;
  float* tail_twiddle_im;
};

// Each bank's cells, masks, ring lengths and the cells' spectra.
void alloc_banks(nxdsp_allocator* a, const fdl_layout& l, nxdsp_fdl_bank* made) {
  const bool sizing = nxdsp_allocator_is_sizing(a);
  for (int32_t b = 0; b < l.bank_count; ++b) {
    made[b].cells = static_cast<nxdsp_fdl_cell*>(nxdsp_alloc_persistent_zeroed(a, l.cells, sizeof(nxdsp_fdl_cell)));
    made[b].inputs_of_output = static_cast<uint64_t*>(nxdsp_alloc_persistent_zeroed(a, l.no, sizeof(uint64_t)));
    made[b].input_len = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, l.ni, sizeof(int32_t)));
    auto* spectra = static_cast<float*>(
        nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(l.cells) * l.cell_floats, sizeof(float)));
    if (!sizing && made[b].cells && spectra) {
      for (int32_t c = 0; c < l.cells; ++c) {
        made[b].cells[c].spectra = spectra + static_cast<size_t>(c) * l.cell_floats;
      }
    }
  }
}

// The head's transforms and, with tail partitions, the tail's; each one's set-up scratch
// is given back before the next.
void create_transforms(nxdsp_allocator* a, const fdl_layout& l, nxdsp_fft** ffts, nxdsp_fft** tail_ffts) {
  const int32_t inverse[3] = {0, 1, 0};
  // Input and output run as complex transforms of N/2 (see unpack_forward). The 1/N of the
  // round trip stays in the filter spectra (scaled forward transform) and the inverse is
  // unscaled: the same result as scaling every output block, without a pass over each
  // block (scaling by a power of two is exact either way).
  const int32_t kinds[3] = {NXDSP_FFT_COMPLEX, NXDSP_FFT_COMPLEX_FORWARD_SCALED, NXDSP_FFT_REAL_FORWARD_SCALED};
  const int32_t sizes[3] = {l.n / 2, l.n / 2, l.n};
  const int32_t tail_sizes[3] = {l.tail, l.tail, 2 * l.tail};
  for (int k = 0; k < 3; ++k) {
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    nxdsp_fft_create(a, &ffts[k], sizes[k], inverse[k], kinds[k]);
    nxdsp_scratch_pop(a, &area);
    if (l.tail == 0) continue;
    nxdsp_scratch_push(a, &area);
    nxdsp_fft_create(a, &tail_ffts[k], tail_sizes[k], inverse[k], kinds[k]);
    nxdsp_scratch_pop(a, &area);
  }
}

// Everything in the order the allocator lays it out.
void alloc_memory(nxdsp_allocator* a, const fdl_layout& l, fdl_memory* m) {
  m->record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fdl));
  m->coeff_work = static_cast<float*>(nxdsp_alloc_persistent(a, l.longest, sizeof(float)));
  // The loader runs beside the audio thread: it never shares the audio thread's buffers.
  m->coeff_spectrum =
      static_cast<float*>(nxdsp_alloc_persistent(a, 2 * static_cast<size_t>(l.longest / 2 + 1), sizeof(float)));
  m->banks = static_cast<nxdsp_fdl_bank*>(nxdsp_alloc_persistent_zeroed(a, l.bank_count, sizeof(nxdsp_fdl_bank)));
  alloc_banks(a, l, m->made);
  m->inputs = static_cast<nxdsp_fdl_input*>(nxdsp_alloc_persistent_zeroed(a, l.ni, sizeof(nxdsp_fdl_input)));
  m->rings =
      static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(l.ni) * l.ring_stride, sizeof(float)));
  m->tail_acc = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, l.no * l.tail_slot, sizeof(float)));
  m->tail_out =
      static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(l.no) * l.tail, sizeof(float)));
  m->tail_work = static_cast<float*>(nxdsp_alloc_scratch(a, 2 * static_cast<size_t>(l.tail), sizeof(float)));
  m->tail_spec = static_cast<float*>(nxdsp_alloc_scratch(a, 2 * static_cast<size_t>(l.tail), sizeof(float)));
  m->previous =
      static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(l.ni) * l.block, sizeof(float)));
  m->time_work = static_cast<float*>(nxdsp_alloc_scratch(a, l.n, sizeof(float)));
  m->spec_work = static_cast<float*>(nxdsp_alloc_scratch(a, 2 * static_cast<size_t>(l.bins), sizeof(float)));
  m->accumulator = static_cast<float*>(nxdsp_alloc_scratch(a, l.slot, sizeof(float)));
  m->pair_h = static_cast<const float**>(nxdsp_alloc_scratch(a, l.pairs, sizeof(float*)));
  m->pair_x = static_cast<const float**>(nxdsp_alloc_scratch(a, l.pairs, sizeof(float*)));
  create_transforms(a, l, m->ffts, m->tail_ffts);
  m->twiddle_re = static_cast<float*>(nxdsp_alloc_persistent(a, l.bins, sizeof(float)));
  m->twiddle_im = static_cast<float*>(nxdsp_alloc_persistent(a, l.bins, sizeof(float)));
  m->tail_twiddle_re = static_cast<float*>(nxdsp_alloc_persistent(a, l.tail + 1, sizeof(float)));
  m->tail_twiddle_im = static_cast<float*>(nxdsp_alloc_persistent(a, l.tail + 1, sizeof(float)));
}

// Builds the convolver in the record of `m`.
nxdsp_fdl* build_fdl(const nxdsp_fdl_config* config, const partition_shape& shape, const fdl_layout& l,
                     const fdl_memory& m) {
  auto* f = new (m.record) nxdsp_fdl();
  f->base.ops = &kFdlOps;
  f->convolver_ops = &kFdlConvolverOps;
  f->created = *config;
  f->fft_input = m.ffts[0];
  f->fft_inverse = m.ffts[1];
  f->fft_coeffs = m.ffts[2];
  f->bank_count = l.bank_count;
  f->banks = m.banks;
  for (int32_t b = 0; b < l.bank_count; ++b) m.banks[b] = m.made[b];
  f->inputs = m.inputs;
  f->ring_stride = l.ring_stride;
  f->tail_ring_offset = l.tail_ring_offset;
  f->tail_time_offset = l.tail_time_offset;
  f->held_memory = m.rings;
  use_memory(f, m.rings);
  f->coeff_work = m.coeff_work;
  f->coeff_spectrum = m.coeff_spectrum;
  f->twiddle_re = m.twiddle_re;
  f->twiddle_im = m.twiddle_im;
  f->previous = m.previous;
  f->time_work = m.time_work;
  f->spec_work = m.spec_work;
  f->accumulator = m.accumulator;
  f->pair_h = m.pair_h;
  f->pair_x = m.pair_x;
  f->mac = nxdsp_get_fused_kernels()->spectrum_mac;
  f->fft_size = l.n;
  f->block_size = l.block;
  f->bins = l.bins;
  f->bins_padded = l.pad;
  f->slot_floats = static_cast<int32_t>(l.slot);
  f->partitions = shape.partitions;
  f->tail_block = l.tail;
  f->tail_bins_padded = l.tail_pad;
  f->tail_slot_floats = static_cast<int32_t>(l.tail_slot);
  f->tail_partitions = shape.tail_partitions;
  f->tail_fft_input = m.tail_ffts[0];
  f->tail_fft_inverse = m.tail_ffts[1];
  f->tail_fft_coeffs = m.tail_ffts[2];
  f->tail_twiddle_re = m.tail_twiddle_re;
  f->tail_twiddle_im = m.tail_twiddle_im;
  f->tail_acc = m.tail_acc;
  f->tail_out = m.tail_out;
  f->tail_work = m.tail_work;
  f->tail_spec = m.tail_spec;
  f->num_inputs = l.ni;
  f->num_outputs = l.no;
  f->max_cells = l.cells;
  f->max_taps = config->max_taps;
  return f;
}

}  // namespace

bool nxdsp_fdl_shape_supported(const nxdsp_fdl_config* config) {
  return config && shape_refusal(config, shape_of(config->fft_size, config->max_taps, config->tail_block)) ==
                       shape_fault::none;
}

int32_t nxdsp_fdl_partition_count(int32_t fft_size, int32_t taps) {
  const int32_t block = fft_size / 2;
  if (block <= 0 || taps <= 0) return 0;
  return (taps + block - 1) / block;
}

int32_t nxdsp_fdl_tail_block(int32_t block_size, int32_t max_taps) {
  if (block_size < 1 || max_taps < 1) return 0;
  int64_t periods = 1;
  while ((periods * 2) * (periods * 2) * 2 * block_size <= max_taps) periods *= 2;
  return periods < 8 ? 0 : static_cast<int32_t>(periods * block_size);
}

void nxdsp_fdl_create(nxdsp_allocator* a, nxdsp_fdl** out, const nxdsp_fdl_config* config) {
  if (out) *out = nullptr;
  if (!out || !config) {
    nxdsp_report_error(a, "FDL: invalid arguments");
    return;
  }
  const partition_shape shape = shape_of(config->fft_size, config->max_taps, config->tail_block);
  if (!check_creatable(a, config, shape)) return;
  const fdl_layout layout = layout_of(config, shape);
  fdl_memory memory{};
  alloc_memory(a, layout, &memory);
  if (nxdsp_allocator_is_sizing(a) || !memory.record || !nxdsp_allocator_ok(a)) return;
  *out = build_fdl(config, shape, layout, memory);
}

int32_t nxdsp_fdl_init(nxdsp_fdl* f, const nxdsp_fdl_config* config) {
  if (!f || !config) return NXDSP_INVALID_ARGUMENT;
  const nxdsp_fdl_config& c = f->created;
  const int32_t n = config->fft_size;
  // With tail partitions the layout of the spectra and rings is that of creation.
  const partition_shape made = shape_of(c.fft_size, c.max_taps, c.tail_block);
  const partition_shape shape = shape_of(n, config->max_taps, made.tail_block);
  const int32_t partitions = shape.partitions;
  if (config->tail_block != c.tail_block || (made.tail_block > 0 && (n != c.fft_size || shape.tail_block == 0)))
    return NXDSP_INVALID_ARGUMENT;
  if (!is_pow2(n) || n < 2 || n > c.fft_size || partitions < 1 || partitions > made.partitions ||
      shape.tail_partitions > made.tail_partitions ||
      (config->double_buffered && !c.double_buffered) || config->num_inputs < 1 ||
      config->num_inputs > c.num_inputs || config->num_outputs < 1 || config->num_outputs > c.num_outputs ||
      config->max_cells < 1 || config->max_cells > c.max_cells) {
    return NXDSP_INVALID_ARGUMENT;
  }
  // The spectra were laid out for the created size; a smaller transform keeps that layout.
  f->fft_size = n;
  f->log2_fft_size = nxdsp_log2_round(n);
  f->block_size = n / 2;
  f->bins = n / 2 + 1;
  f->num_inputs = config->num_inputs;
  f->num_outputs = config->num_outputs;
  f->max_channels = std::max(config->num_inputs, config->num_outputs);
  f->max_cells = config->max_cells;
  f->max_taps = config->max_taps;
  f->partitions = partitions;
  f->tail_partitions = shape.tail_partitions;
  f->one_to_one = config->num_inputs == config->num_outputs && config->num_outputs == config->max_cells;
  f->bank_count = config->double_buffered ? 2 : 1;
  f->flags.store(0, std::memory_order_release);
  f->load_bank = 0;
  f->load_failed = false;
  for (int32_t b = 0; b < (c.double_buffered ? 2 : 1); ++b) clear_bank(f, &f->banks[b]);
  for (int32_t i = 0; i < c.num_inputs; ++i) {
    f->inputs[i].pos = 0;
    f->inputs[i].len = 0;
    f->inputs[i].filled = 0;
    restart_tail_input(f, &f->inputs[i]);
  }
  restart_tail(f);
  for (int32_t k = 0; k <= n / 2; ++k) {
    const double angle = -2.0 * 3.14159265358979323846 * k / n;
    f->twiddle_re[k] = static_cast<float>(std::cos(angle));
    f->twiddle_im[k] = static_cast<float>(std::sin(angle));
  }
  const int32_t l = f->tail_block;
  for (int32_t k = 0; k <= l && l > 0; ++k) {
    const double angle = -2.0 * 3.14159265358979323846 * k / (2 * l);
    f->tail_twiddle_re[k] = static_cast<float>(std::cos(angle));
    f->tail_twiddle_im[k] = static_cast<float>(std::sin(angle));
  }
  int32_t result = nxdsp_fft_init(f->fft_input, n / 2, 0, NXDSP_FFT_COMPLEX);
  const int32_t r2 = nxdsp_fft_init(f->fft_inverse, n / 2, 1, NXDSP_FFT_COMPLEX_FORWARD_SCALED);
  const int32_t r3 = nxdsp_fft_init(f->fft_coeffs, n, 0, NXDSP_FFT_REAL_FORWARD_SCALED);
  if (result == 0) result = r2;
  if (result == 0) result = r3;
  if (l > 0) {
    const int32_t r4 = nxdsp_fft_init(f->tail_fft_input, l, 0, NXDSP_FFT_COMPLEX);
    const int32_t r5 = nxdsp_fft_init(f->tail_fft_inverse, l, 1, NXDSP_FFT_COMPLEX_FORWARD_SCALED);
    const int32_t r6 = nxdsp_fft_init(f->tail_fft_coeffs, 2 * l, 0, NXDSP_FFT_REAL_FORWARD_SCALED);
    if (result == 0) result = r4;
    if (result == 0) result = r5;
    if (result == 0) result = r6;
  }
  f->reset_done = false;
  fdl_reset(&f->base);
  return result;
}

int32_t nxdsp_fdl_begin_load(nxdsp_fdl* f) {
  if (!f) return NXDSP_INVALID_ARGUMENT;
  if (f->bank_count == 1) {
    // One bank is rewritten in place: nothing may play it until the commit.
    f->flags.fetch_and(~NXDSP_FDL_HAS_FILTER, std::memory_order_acq_rel);
  }
  // With two banks the active one keeps playing while the idle one loads.
  return NXDSP_OK;
}

int32_t nxdsp_fdl_add_cell(nxdsp_fdl* f, int32_t in, int32_t out, const float* taps, int32_t count) {
  return add_cell(f, in, out, taps, count, read_f32);
}

int32_t nxdsp_fdl_add_cell_f16(nxdsp_fdl* f, int32_t in, int32_t out, const uint16_t* taps, int32_t count) {
  return add_cell(f, in, out, taps, count, read_f16);
}

int32_t nxdsp_fdl_add_matrix(nxdsp_fdl* f, const nxdsp_fdl_matrix* matrix, int32_t count) {
  if (!f || !matrix || !matrix->taps) return NXDSP_INVALID_ARGUMENT;
  int32_t added = 0;
  const int32_t ni = std::min(matrix->num_inputs, f->num_inputs);
  const int32_t no = std::min(matrix->num_outputs, f->num_outputs);
  for (int32_t i = 0; i < ni; ++i) {
    if (!matrix->taps[i]) continue;
    for (int32_t o = 0; o < no; ++o) {
      const float* taps = matrix->taps[i][o];
      if (!taps) continue;
      const int32_t r = nxdsp_fdl_add_cell(f, i, o, taps, count);
      if (r != 0) {
        // A cell refused before anything was written leaves the convolver as it was.
        if (f->flags.load(std::memory_order_acquire) & NXDSP_FDL_LOADING) abandon_load(f);
        return r;
      }
      ++added;
    }
  }
  if (added == 0) return NXDSP_ERROR;
  return nxdsp_fdl_commit(f);
}

int32_t nxdsp_fdl_commit(nxdsp_fdl* f) {
  if (!f) return NXDSP_INVALID_ARGUMENT;
  uint32_t flags = f->flags.load(std::memory_order_acquire);
  if (!(flags & NXDSP_FDL_LOADING)) return NXDSP_ERROR;
  if (f->load_failed) {
    abandon_load(f);
    return NXDSP_FFT_ERROR;
  }
  nxdsp_fdl_bank* bank = &f->banks[f->load_bank];
  const int32_t slots = f->one_to_one ? f->num_outputs : bank->count;
  for (int32_t c = 0; c < slots; ++c) {
    const nxdsp_fdl_cell* cell = &bank->cells[c];
    if (cell->num_partitions > bank->input_len[cell->in]) bank->input_len[cell->in] = cell->num_partitions;
  }
  if (!f->one_to_one) {
    std::sort(bank->cells, bank->cells + bank->count, [](const nxdsp_fdl_cell& a, const nxdsp_fdl_cell& b) {
      return a.out != b.out ? a.out < b.out : a.in < b.in;
    });
  }
  uint32_t next;
  do {
    next = (flags & ~NXDSP_FDL_LOADING) | NXDSP_FDL_SWITCH_PENDING | NXDSP_FDL_HAS_FILTER;
  } while (!f->flags.compare_exchange_weak(flags, next, std::memory_order_acq_rel, std::memory_order_acquire));
  return NXDSP_OK;
}

int32_t nxdsp_fdl_cancel(nxdsp_fdl* f) {
  if (!f) return NXDSP_INVALID_ARGUMENT;
  // With two banks the active bank is intact and keeps playing; one bank may be half
  // rewritten and stays off.
  abandon_load(f);
  return NXDSP_OK;
}

int32_t nxdsp_fdl_fits(const nxdsp_fdl* f, int32_t num_inputs, int32_t num_outputs, int32_t taps) {
  if (!f) return NXDSP_ERROR;
  const partition_shape shape = shape_of(f->fft_size, taps, f->tail_block);
  if (f->num_inputs >= num_inputs && f->num_outputs >= num_outputs && shape.partitions <= f->partitions && shape.tail_partitions <= f->tail_partitions) {
    return NXDSP_OK;
  }
  return NXDSP_ERROR;
}

bool nxdsp_fdl_same_shape(const nxdsp_fdl* f, const nxdsp_fdl* from) {
  return f && from && f != from && f->fft_size == from->fft_size && f->num_inputs == from->num_inputs &&
         f->partitions == from->partitions && f->slot_floats == from->slot_floats &&
         f->tail_block == from->tail_block && f->tail_partitions == from->tail_partitions &&
         f->tail_slot_floats == from->tail_slot_floats && (f->tail_block == 0 || f->one_to_one == from->one_to_one);
}

namespace {

int32_t take_history(nxdsp_fdl* f, nxdsp_fdl* from, bool unheard, int32_t* settle) {
  if (settle) *settle = 0;
  if (!nxdsp_fdl_same_shape(f, from)) return NXDSP_INVALID_ARGUMENT;
  // A commit still pending is taken now, so that its start from an empty history does not
  // undo what is taken over below.
  take_switch(f, f->flags.load(std::memory_order_acquire));
  if (f->peer != from) leave_shared(f);
  // Rings are shared between convolvers laid out alike, one pair at a time; otherwise the
  // history is copied.
  const bool share = f->ring_stride == from->ring_stride && f->created.num_inputs == from->created.num_inputs &&
                     (!from->peer || from->peer == f);
  if (share) {
    use_memory(f, from->ring_memory);
    f->peer = from;
    from->peer = f;
    // Both count their blocks from here; no stamp is of a block counted yet.
    f->share_blocks = from->share_blocks = 0;
    for (int32_t i = 0; i < f->created.num_inputs; ++i) f->inputs[i].share_stamp = from->inputs[i].share_stamp = 0;
  }
  const uint32_t from_flags = from->flags.load(std::memory_order_acquire);
  const nxdsp_fdl_bank* played = &from->banks[bank_of(from_flags)];
  const size_t ring = static_cast<size_t>(f->partitions) * f->slot_floats;
  const int32_t block = f->block_size;
  for (int32_t i = 0; i < f->num_inputs; ++i) {
    nxdsp_fdl_input* dst = &f->inputs[i];
    const nxdsp_fdl_input* src = &from->inputs[i];
    float* prev = f->previous + static_cast<size_t>(i) * block;
    // Only inputs the playing convolver transformed at every block have a history.
    const bool kept = (from_flags & NXDSP_FDL_HAS_FILTER) && src->len == f->partitions &&
                      (from->one_to_one ? played->cells[i].num_partitions > 0 : (played->input_mask >> i) & 1u);
    if (!kept) {
      std::memset(prev, 0, static_cast<size_t>(block) * sizeof(float));
      dst->pos = 0;
      dst->len = f->partitions;
      dst->filled = 0;
      restart_tail_input(f, dst);
      continue;
    }
    if (!share) std::memcpy(dst->ring, src->ring, (f->tail_block > 0 ? f->ring_stride : ring) * sizeof(float));
    std::memcpy(prev, from->previous + static_cast<size_t>(i) * block, static_cast<size_t>(block) * sizeof(float));
    dst->pos = src->pos;
    dst->len = src->len;
    dst->filled = src->filled;
    dst->tail_pos = src->tail_pos;
    dst->tail_len = src->tail_len;
    dst->tail_filled = src->tail_filled;
    dst->heard = src->heard;
  }
  // The place in the period is the input's: this convolver's tail output for it, and its
  // sums so far, are worked out by the next block, or (unheard) left out until the next
  // period's sums have run whole.
  f->tail_clock = from->tail_clock;
  f->tail_run = 0;
  f->tail_rebuild = f->tail_block > 0 && !unheard;
  f->first_block_unheard = false;
  // Left out, a channel's tail lacks the rest of this period and, past its first block, the
  // next period too.
  for (int32_t c = 0; settle && unheard && f->tail_block > 0 && c < f->num_outputs; ++c) {
    const int32_t phase = tail_phase_of(f, c);
    *settle = std::max(*settle, (tail_periods(f) - phase) * block + (phase > 0 ? f->tail_block : 0));
  }
  f->stale = false;
  f->reset_done = false;
  return NXDSP_OK;
}

}  // namespace

int32_t nxdsp_fdl_take_history(nxdsp_fdl* f, nxdsp_fdl* from) { return take_history(f, from, false, nullptr); }

int32_t nxdsp_fdl_take_history_unheard(nxdsp_fdl* f, nxdsp_fdl* from, int32_t* settle) {
  return take_history(f, from, true, settle);
}

int32_t nxdsp_fdl_leave_out_next_block(nxdsp_fdl* f) {
  if (!f || f->tail_rebuild) return NXDSP_INVALID_ARGUMENT;
  f->first_block_unheard = true;
  return NXDSP_OK;
}

nxdsp_fdl_mac_fn nxdsp_fdl_portable_mac() { return nxdsp_get_portable_kernels()->spectrum_mac; }

void nxdsp_fdl_use_portable_kernels(nxdsp_fdl* fdl) {
  if (fdl) fdl->mac = nxdsp_get_portable_kernels()->spectrum_mac;
}

int32_t nxdsp_fdl_active_bank(const nxdsp_fdl* f) {
  return f ? bank_of(f->flags.load(std::memory_order_acquire)) : -1;
}
