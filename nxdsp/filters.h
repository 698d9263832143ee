// Single-channel filter elements (nxdsp_filter): delay line with gain, direct-form FIR,
// FIR decimator and interpolator over a shared coefficient buffer, biquad cascade over a
// shared coefficient bank, and a bank of parallel second-order sections.
//
// Each is created through the library's allocator for its largest size, then initialised
// or bound to coefficients, then processed block by block; processing never allocates.
// Counts handed in later (taps, sections, delays, block lengths) are checked against
// what was created and refused with NXDSP_INVALID_ARGUMENT or NXDSP_BLOCK_SIZE_ERROR
// before anything is written. Coefficient states and banks are read in place while
// processing: change them only while no element that uses them is being processed.
// FIR coefficients are stored reversed (coefficients[length - 1 - i] holds tap i); the
// recursive filters add an offset of 1e-20 to their input and flip its sign after every
// block, which keeps their states out of the denormal range.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"

// Delay line (type 2): gain x the input delayed by `delay` samples. process accepts a
// null input (drain) or a null output (feed only).
struct nxdsp_delay_line {
  nxdsp_filter base;
  float* buffer;
  int32_t length;  // max_delay + block_size, 0 without buffer
  int32_t write_index;
  int32_t delay;
  int32_t max_delay;
  float gain;
  bool reset_done;
  int32_t created_max_delay;
  int32_t created_block_size;
};

void nxdsp_delay_line_create(nxdsp_allocator* a, nxdsp_delay_line** out, int32_t max_delay, int32_t block_size);
int32_t nxdsp_delay_line_init(nxdsp_delay_line* line, int32_t max_delay, int32_t block_size);
int32_t nxdsp_delay_line_set_delay(nxdsp_delay_line* line, int32_t delay);
int32_t nxdsp_delay_line_get_delay(const nxdsp_delay_line* line, int32_t* out);
int32_t nxdsp_delay_line_get_max_delay(const nxdsp_delay_line* line);
int32_t nxdsp_delay_line_set_gain(nxdsp_delay_line* line, float gain);
int32_t nxdsp_delay_line_get_gain(const nxdsp_delay_line* line, float* out);

// FIR coefficients.
struct nxdsp_fir_state {
  int32_t length;
  int32_t max_taps;
  float* coefficients;  // reversed
};

void nxdsp_fir_state_create(nxdsp_allocator* a, nxdsp_fir_state** out, int32_t max_taps);
int32_t nxdsp_fir_state_set(nxdsp_fir_state* state, const float* taps, int32_t count);
int32_t nxdsp_fir_state_set_f16(nxdsp_fir_state* state, const uint16_t* taps, int32_t count);
int32_t nxdsp_fir_buffer_length(int32_t taps, int32_t block_size);

// Direct-form FIR (type 9).
struct nxdsp_fir {
  nxdsp_filter base;
  float* history;      // in use: own or shared
  float* own_history;  // max_taps + block_size floats, null when created to share
  const nxdsp_fir_state* state;
  int32_t history_length;
  float* scratch;  // block_size floats
  int32_t max_taps;
  int32_t block_size;
};

void nxdsp_fir_create(nxdsp_allocator* a, nxdsp_fir** out, int32_t max_taps, int32_t block_size, bool shared);
// `history` (or null for the filter's own) must hold nxdsp_fir_buffer_length(state length,
// block_size) floats.
int32_t nxdsp_fir_bind(nxdsp_fir* fir, const nxdsp_fir_state* state, int32_t block_size, float* history);

// Coefficient buffer of decimators and interpolators: data = [length - count zeros |
// tap count-1 ... tap 0], length a multiple of the factor.
struct nxdsp_sample_buffer {
  float* data;
  int32_t length;
  int32_t factor;
  int32_t capacity;
};

void nxdsp_sample_buffer_create(nxdsp_allocator* a, nxdsp_sample_buffer** out, int32_t taps, int32_t factor);
int32_t nxdsp_sample_buffer_set(nxdsp_sample_buffer* buffer, const float* taps, int32_t count, int32_t factor);
int32_t nxdsp_sample_buffer_view(const nxdsp_sample_buffer* buffer, nxdsp_sample_buffer* view);

// FIR decimator (type 7): y[m] = sum_k h[k] x[m D - k].
struct nxdsp_fir_decimator {
  nxdsp_filter base;
  float* history;  // block_size + L floats
  const float* coefficients;
  int32_t length;  // L
  int32_t factor;  // D
  int32_t history_length;
  float* scratch;  // block_size / D floats
  int32_t max_length;
  int32_t block_size;
};

void nxdsp_fir_decimate_create(nxdsp_allocator* a, nxdsp_fir_decimator** out, int32_t taps, int32_t factor,
                               int32_t block_size);
int32_t nxdsp_fir_decimate_init(nxdsp_fir_decimator* d, const nxdsp_sample_buffer* coefficients, int32_t block_size);

// FIR interpolator (type 10): y[m D + p] = sum_k h[k D + p] x[m - k]; no gain factor.
struct nxdsp_fir_interpolator {
  nxdsp_filter base;
  float* history;  // block_size + L / D floats
  const float* coefficients;
  int32_t length;
  int32_t factor;
  int32_t sub_length;  // L / D
  int32_t history_length;
  float* scratch;  // D x block_size floats
  int32_t max_length;
  int32_t block_size;
};

void nxdsp_fir_interpolate_create(nxdsp_allocator* a, nxdsp_fir_interpolator** out, int32_t taps, int32_t factor,
                                  int32_t block_size);
int32_t nxdsp_fir_interpolate_init(nxdsp_fir_interpolator* i, const nxdsp_sample_buffer* coefficients,
                                   int32_t block_size);

// Biquad sections, as callers write them: {a1, a2, b0, b1, b2} for
// (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
enum { NXDSP_BIQUAD_COEFFS = 5 };

// Stored per section: {-a1, -a2, b1/b0, b2/b0, 1} with gain b0, or {-a1, -a2, b1, b2, 0}
// with gain 1 when b0 is 0 (the last value weighs the recursive part's own output in the
// numerator, so sections with b0 = 0, pure delays among them, still pass their signal).
struct nxdsp_biquad_bank {
  float* sections;  // 5 floats per section
  float* gains;     // b0 of each section
  int32_t count;
  int32_t capacity;
  float total_gain;  // product of the sections' output gains
};

void nxdsp_biquad_bank_create(nxdsp_allocator* a, nxdsp_biquad_bank** out, int32_t capacity);
int32_t nxdsp_biquad_bank_set(nxdsp_biquad_bank* bank, const float* sections, int32_t count);
int32_t nxdsp_biquad_bank_set_section(nxdsp_biquad_bank* bank, const float* section, int32_t index);
int32_t nxdsp_biquad_bank_get_count(const nxdsp_biquad_bank* bank, int32_t* out);
int32_t nxdsp_biquad_bank_get_section(const nxdsp_biquad_bank* bank, int32_t index, float* out, float* gain_out);
void nxdsp_biquad_scale(float* section, float x);
// The radius of the larger pole of a section whose poles are the roots of z^2 + a1 z + a2.
double nxdsp_pole_radius(double a1, double a2);
// Samples until a response decaying with poles of `radius` falls below `level` of where
// it began: 0 for radius 0, -1 for a radius of 1 or more (or a decay longer than 1e7).
int32_t nxdsp_decay_samples(double radius, double level);

// Biquad cascade (type 12), direct form II over a shared bank.
struct nxdsp_iir_filter {
  nxdsp_filter base;
  const nxdsp_biquad_bank* bank;
  float* state;  // w1, w2 per section
  float offset;
  int32_t capacity;
};

void nxdsp_iir_filter_create(nxdsp_allocator* a, nxdsp_iir_filter** out, int32_t capacity);
int32_t nxdsp_iir_filter_bind(nxdsp_iir_filter* filter, const nxdsp_biquad_bank* bank);

// Parallel second-order sections (type 16): the sum of (b0 + b1 z^-1) / (1 + a1 z^-1 +
// a2 z^-2) sections; callers pass {a1, a2, b0, b1} per section.
enum { NXDSP_PARALLEL_COEFFS = 4 };

struct nxdsp_parallel_section {
  float a1, a2, b0, b1, s1, s2;
};

struct nxdsp_parallel_iir {
  nxdsp_filter base;
  nxdsp_parallel_section* sections;
  int32_t count;
  int32_t capacity;
  float offset;
};

void nxdsp_parallel_iir_create(nxdsp_allocator* a, nxdsp_parallel_iir** out, int32_t capacity);
int32_t nxdsp_parallel_iir_set(nxdsp_parallel_iir* bank, const float* sections, int32_t count);

constexpr float NXDSP_IIR_OFFSET = 1e-20f;
