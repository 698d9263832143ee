// Multichannel processors built from one single-channel element per channel, connected
// i -> i by a router: the multichannel IIR filter, the FIR resampler and the IIR
// resampler; and the pass-through processor used for bypass and silence.
//
// All of them are created for their largest channel counts and sizes; init binds the
// shared coefficient bank or buffer and fixes the routes, refusing counts above what was
// created. Processing passes router and element failures up unchanged.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/filters.h"
#include "nxdsp/processor.h"
#include "nxdsp/router.h"

// Multichannel IIR (type 13).
struct nxdsp_multichannel_iir {
  nxdsp_processor base;
  nxdsp_iir_filter** filters;
  int32_t count;
  int32_t channels;  // created
  nxdsp_router* router;
};

void nxdsp_multichannel_iir_create(nxdsp_allocator* a, nxdsp_multichannel_iir** out, int32_t channels,
                                   int32_t sections);
int32_t nxdsp_multichannel_iir_init(nxdsp_multichannel_iir* mc, const nxdsp_biquad_bank* bank, int32_t count);

// Multichannel FIR resampler (type 21): a decimator or an interpolator per channel.
struct nxdsp_fir_resampler {
  nxdsp_processor base;
  nxdsp_filter** elements;
  int32_t count;
  int32_t channels;
  bool decimate;
  nxdsp_router* router;
};

void nxdsp_fir_resampler_create(nxdsp_allocator* a, nxdsp_fir_resampler** out, bool decimate, int32_t taps,
                                int32_t factor, int32_t channels, int32_t block_size);
int32_t nxdsp_fir_resampler_init(nxdsp_fir_resampler* rs, const nxdsp_sample_buffer* coefficients, bool decimate,
                                 int32_t count, int32_t block_size);

// Multichannel IIR resampler (type 22): filters at the higher rate, then picks every
// factor-th sample (decimating), or zero-stuffs and then filters (interpolating). The
// bank's gains carry any gain the interpolation needs.
struct nxdsp_iir_resampler {
  nxdsp_processor base;
  nxdsp_multichannel_iir* filter;
  float** channel_buffers;
  float* work;  // channels x frames floats of scratch
  int32_t factor;
  int32_t count;
  int32_t stride;  // floats per channel in work; non-zero once set up
  int32_t channels;
  uint64_t work_floats;
  bool decimate;
};

void nxdsp_iir_resampler_create(nxdsp_allocator* a, nxdsp_iir_resampler** out, bool decimate, int32_t sections,
                                int32_t factor, int32_t channels, int32_t block_size);
int32_t nxdsp_iir_resample_processor_init(nxdsp_iir_resampler* rs, const nxdsp_biquad_bank* bank, int32_t factor,
                                          int32_t count, int32_t stride);

// Pass-through (type 18): copies or adds inputs to outputs when enabled, silence otherwise.
// `enabled` may be switched from a control thread.
struct nxdsp_passthrough {
  nxdsp_processor base;
  std::atomic<bool> enabled;
};

void nxdsp_passthrough_create(nxdsp_allocator* a, nxdsp_passthrough** out, bool enabled);
void nxdsp_passthrough_set_enabled(nxdsp_passthrough* p, bool enabled);
