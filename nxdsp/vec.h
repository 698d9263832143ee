// Element-wise kernels on float and complex arrays, scalar helpers, the packed 16-bit tap
// formats, chunked filter runs and token splitting.
//
// Everything here is stateless and reentrant and works on caller-owned arrays; the
// kernels never allocate or fail. Unless noted, `dst` may equal an input. Complex arrays
// are interleaved (re, im) pairs and their counts are in complex values.
//
// Fused multiply-adds: the kernels marked "fused" (and the filter updates built on the
// same kernels, see filters.h) round a*b+c once, on every target; nothing else in the
// library is contracted (it is compiled with -ffp-contract=off). On 64-bit ARM the fused
// operations are single instructions, and a variant written with NEON vectors is picked
// once, on first use, when the CPU reports Advanced SIMD. On x86-64 a variant compiled
// for AVX and FMA is picked the same way when the CPU has both; otherwise the same code
// calls the C library's fmaf, which is exact, so results are bit-identical either way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nxdsp/processor.h"

// Complex kernels.
void nxdsp_cvec_mul(float* out, const float* a, const float* b, uint32_t count);
void nxdsp_cvec_mac(float* acc, const float* a, const float* b, uint32_t count);
void nxdsp_cvec_div(float* out, const float* a, const float* b, uint32_t count);
void nxdsp_cvec_abs(float* out, const float* a, uint32_t count);
void nxdsp_cvec_scale(float* a, uint32_t count, float x);
void nxdsp_cvec_add3(float* out, const float* a, const float* b, uint32_t count);

// Real kernels.
void nxdsp_vec_zero(float* dst, uint32_t count);
void nxdsp_vec_copy(float* dst, const float* src, uint32_t count);
void nxdsp_vec_add(float* dst, const float* src, uint32_t count);
void nxdsp_vec_add3(float* dst, const float* a, const float* b, uint32_t count);
void nxdsp_vec_sub(float* dst, const float* src, uint32_t count);
void nxdsp_vec_sub3(float* dst, const float* a, const float* b, uint32_t count);
void nxdsp_vec_mul(float* dst, const float* src, uint32_t count);
void nxdsp_vec_mul3(float* dst, const float* a, const float* b, uint32_t count);
void nxdsp_vec_mac(float* dst, const float* a, const float* b, uint32_t count);  // fused
void nxdsp_vec_scale(float* a, uint32_t count, float x);
void nxdsp_vec_scale_copy(float* dst, const float* src, uint32_t count, float x);
void nxdsp_vec_scale_add(float* dst, const float* src, uint32_t count, float x);  // fused
void nxdsp_vec_offset(float* dst, const float* src, uint32_t count, float x);
void nxdsp_vec_clamp(float* dst, const float* src, uint32_t count, float lo, float hi);
// As nxdsp_vec_clamp, with NaN and infinite samples taken as 0 first: an output limiter
// that lets no non-finite sample through (a plain clamp passes NaN and sends an infinity
// to full scale).
void nxdsp_vec_clamp_finite(float* dst, const float* src, uint32_t count, float lo, float hi);
void nxdsp_vec_ramp_copy(float* dst, const float* src, uint32_t count, float g, float step);
void nxdsp_vec_ramp_add(float* dst, const float* src, uint32_t count, float g, float step);  // fused
void nxdsp_vec_reverse(float* a, uint32_t count);
uint32_t nxdsp_vec_abs_max_index(const float* a, uint32_t count, uint32_t* index);
// dst[k] = src[k * step] for k * step < count (accumulate 0), += for 1, nothing for others.
void nxdsp_strided_copy(const float* src, float* dst, uint32_t count, uint32_t step, int32_t accumulate);
// dst[i * factor] = src[i], the following factor - 1 samples 0; src may be the start of dst.
void nxdsp_zero_stuff(const float* src, float* dst, uint32_t count, uint32_t factor);

// True when x is 1 within the float epsilon.
bool nxdsp_is_unity(float x);

// Scalar helpers.
uint32_t nxdsp_next_pow2(uint32_t x);
int32_t nxdsp_log2_round(double x);
bool nxdsp_is_pow2(uint32_t x);
int32_t nxdsp_round_up(int32_t value, int32_t multiple);
float nxdsp_lin_to_db(float x);
float nxdsp_db_to_lin(float x);

// Packed 16-bit taps.
enum : int32_t {
  NXDSP_PACKED_NONE = 0,
  NXDSP_PACKED_IEEE = 1,
  NXDSP_PACKED_ADI = 2,
};

typedef uint16_t (*nxdsp_packed_encoder_fn)(float x);
typedef float (*nxdsp_packed_decoder_fn)(uint16_t v);

uint16_t nxdsp_half_from_float(float x);
uint16_t nxdsp_short_float_from_float(float x);
float nxdsp_float_from_half(uint16_t v);
float nxdsp_float_from_short_float(uint16_t v);
// The encoder or decoder of format 1 or 2; null for every other code.
nxdsp_packed_encoder_fn nxdsp_packed_encoder(int32_t format);
nxdsp_packed_decoder_fn nxdsp_packed_decoder(int32_t format);

// Runs `filter` over count samples in pieces of at most `chunk` (overwrite mode) with a
// fresh status record; returns the first failure's code, or 0.
uint32_t nxdsp_filter_process_chunked(nxdsp_filter* filter, const float* in, float* out, uint32_t count,
                                      uint32_t chunk);

// Calls callback(user, index, begin, end) for every maximal non-empty run of characters
// not in `delimiters`; the number of tokens, or -1 as soon as a callback answers < 0.
typedef int (*nxdsp_token_callback)(void* user, int32_t index, const char* begin, const char* end);
int32_t nxdsp_split_tokens(const char* text, const char* delimiters, nxdsp_token_callback callback, void* user);

// The kernel table behind the vector and filter functions and the convolver: one table
// per target variant, one of them picked once per process from the CPU's features (the
// pick is a constant initialised before main; reading it needs no lock). The portable
// table is the reference: the fused entries of every variant give its bits exactly; the
// spectrum multiply-accumulate is only required to agree to rounding. A variant for
// another architecture is one more table and one more branch in the pick (vec.cpp).
enum : uint32_t { NXDSP_FIR_LANES = 8 };

struct nxdsp_fused_kernels {
  void (*vec_mac)(float* dst, const float* a, const float* b, uint32_t count);
  void (*vec_scale_add)(float* dst, const float* src, uint32_t count, float x);
  void (*vec_ramp_add)(float* dst, const float* src, uint32_t count, float g, float step);
  // out[i] = sum_j coefs[j] * x[i + j], j < taps: the direct-form FIR over a history.
  void (*fir)(float* out, const float* coefs, const float* x, uint32_t taps, uint32_t count);
  // out[c][i] = sum_j coefs[c][j] * x[i + j], j < taps, for every cell c < cells: the
  // direct form of several filters of one length over one history in one call, each
  // output exactly as `fir` gives it. With few outputs per filter a single call has too
  // few independent sums to keep the multiply-add units busy; several cells fill them.
  void (*fir_cells)(float* const* out, const float* const* coefs, const float* x, uint32_t cells, uint32_t taps,
                    uint32_t count);
  // The same sums with the cells in vector lanes, for the few outputs per cell that leave
  // most lanes of the form above empty. Group g holds NXDSP_FIR_LANES cells over the
  // history x[g], their coefficients interleaved: lanes[g][j * NXDSP_FIR_LANES + l] is
  // tap j of cell l (0 for a lane without a cell). out[(g * count + i) * NXDSP_FIR_LANES + l]
  // = sum_j lanes[g][j * NXDSP_FIR_LANES + l] * x[g][i + j], j < taps, each output again
  // exactly as `fir` gives it.
  void (*fir_lanes)(float* out, const float* const* lanes, const float* const* x, uint32_t groups, uint32_t taps,
                    uint32_t count);
  // fir_lanes carried on: the sums start from acc instead of +0 and end there, group g's
  // at acc + g * stride (output i at + i * NXDSP_FIR_LANES). A chain split into runs of
  // consecutive taps, one call per run, has exactly the bits of one fir_lanes call, so a
  // caller may run the old taps of an output ahead of its newest samples.
  void (*fir_lanes_acc)(float* acc, uint32_t stride, const float* const* lanes, const float* const* x,
                        uint32_t groups, uint32_t taps, uint32_t count);
  // out[m] = sum_j coefs[j] * x[m * factor + j], j < taps.
  void (*fir_decimate)(float* out, const float* coefs, const float* x, uint32_t taps, uint32_t factor,
                       uint32_t count_out);
  // out[m * factor + p] = sum_j coefs[j * factor + factor - 1 - p] * x[m + j], j < sub_taps.
  void (*fir_interpolate)(float* out, const float* coefs, const float* x, uint32_t sub_taps, uint32_t factor,
                          uint32_t count_in);
  // Biquad cascade, see nxdsp_iir_filter in filters.h.
  void (*biquad_cascade)(float* out, const float* in, uint32_t count, const float* sections, uint32_t num_sections,
                         float* state, float offset, float gain, int32_t accumulate);
  // acc = (set) or += sum over j < m of h[j] x[j], complex products of split spectra: pad
  // real parts followed by pad imaginary parts, pad a multiple of 8.
  void (*spectrum_mac)(float* acc, const float* const* h, const float* const* x, int32_t m, int32_t pad, bool set);
  const char* name;
};

const nxdsp_fused_kernels* nxdsp_get_fused_kernels();
// The portable variant (the reference the others must equal).
const nxdsp_fused_kernels* nxdsp_get_portable_kernels();
