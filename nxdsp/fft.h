// FFT front end over KISS FFT: real and complex transforms with four scaling kinds.
//
// kind 0: real, inverse scaled by 1/n; 1: complex, inverse scaled; 2: real, forward
// scaled; 3: complex, forward scaled. Real transforms map n samples to n/2 + 1 bins
// (interleaved re, im). The KISS FFT state lives in memory from the library's allocator;
// transforms never allocate (an in-place complex transform goes through a work buffer
// created with the object). An object is used by one caller at a time.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"

enum : int32_t {
  NXDSP_FFT_REAL = 0,
  NXDSP_FFT_COMPLEX = 1,
  NXDSP_FFT_REAL_FORWARD_SCALED = 2,
  NXDSP_FFT_COMPLEX_FORWARD_SCALED = 3,
};

struct nxdsp_fft {
  int32_t n;
  int32_t log2_n;
  int32_t inverse;
  int32_t kind;
  void* state;
  uint64_t state_size;  // bytes available at `state`
  float* work;          // max_n complex values, complex kinds only
  int32_t max_n;        // n at creation
};

void nxdsp_fft_create(nxdsp_allocator* a, nxdsp_fft** out, int32_t n, int32_t inverse, int32_t kind);
// Builds the transform for n (which must fit the created size). NXDSP_INVALID_ARGUMENT,
// NXDSP_UNSUPPORTED or NXDSP_FFT_ERROR on refusal.
int32_t nxdsp_fft_init(nxdsp_fft* fft, int32_t n, int32_t inverse, int32_t kind);
int32_t nxdsp_fft_rforward(nxdsp_fft* fft, const float* time, float* spectrum);
int32_t nxdsp_fft_rinverse(nxdsp_fft* fft, const float* spectrum, float* time);
int32_t nxdsp_fft_complex(nxdsp_fft* fft, const float* in, float* out);
int32_t nxdsp_fft_alignment();
