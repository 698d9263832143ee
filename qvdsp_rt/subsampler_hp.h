// Design of the sub-sampler's high-pass path: the short full-rate FIR per channel that
// adds back the band the decimation removes, cut from the live filter's own response.
//
// nxdsp_sub_sampling_init_hp_filters measures each channel's impulse response through a
// loaded processor at the base rate, refuses a channel that has no level near the base
// Nyquist frequency (a silent output: its path is disabled, null filter, delay -1),
// extends the spectrum flat at that level (however far from unity: a filter rolling off
// above 20 kHz keeps its low level) up to the full-rate Nyquist frequency with the delay
// of the channel's full-rate content (where its band from 15 kHz up is loudest, which for
// a multi-rate filter is its full-rate layer, not the low layers that hold its largest
// sample), keeps the part the resampler removes (its complement) and cuts a tapered FIR
// of N taps (16 x the total factor unless asked otherwise; the store asks for
// qvdsp_subsamp_band_taps) out of it, among the cuts that hold that content. The
// filter converter stores these filters, so every step's numerics are fixed: they must not
// change between releases.
//
// Everything is taken from the caller's allocator (persistent memory, scratch inside
// scratch scopes reused across channels) and nothing is freed here; the caller releases
// the allocator. Only the filters are taken outside the scopes: an allocator that gives
// back what a scope took (nxdsp_stack_allocator) holds one channel's work at a time. Statuses are nxdsp statuses. No shared state.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"

enum {
  NXDSP_SUB_SAMPLING_RESPONSE_LENGTH = 16384,  // measured samples at the base rate
  NXDSP_SUB_SAMPLING_FFT_SIZE = 32768,
  NXDSP_SUB_SAMPLING_MOVING_SUM_BLOCK = 512,
};

// filters[k] / delays[k] for channel k: `channels` (null = 0..n-1) names the processor
// output measured for k. `design` is the resampler design, `requested_taps` 0 = 16 x its
// total factor F (then `tap_count` must be given). `block_length` is the full-rate block
// (a multiple of F); the processor runs in blocks of block_length / F. Delays are in
// full-rate samples: the cut's start - F x the processor's latency. A cut that would start
// before that latency but reaches beyond it (N longer than the filter's own delay) starts
// at the latency; one that ends before it is a negative delay, which ends the design with
// NXDSP_ERROR (what was written so far stays).
int32_t nxdsp_sub_sampling_init_hp_filters(nxdsp_allocator* allocator, float** filters, int32_t* delays,
                                           const int32_t* channels, int32_t n, nxdsp_processor* processor,
                                           int32_t design, int32_t requested_taps, int32_t num_inputs,
                                           int32_t num_outputs, int32_t block_length, int32_t* tap_count);

// The most a nxdsp_stack_allocator of `alignment` (0: the default) holds at once while
// nxdsp_sub_sampling_init_hp_filters runs with these arguments, the filters it leaves
// included; 0 for arguments it refuses. What the work takes is fixed by the figures (the
// measured length, the transform sizes, the taps), not by the processor's response.
uint64_t nxdsp_sub_sampling_hp_filters_bound(uint64_t alignment, int32_t n, int32_t design, int32_t requested_taps,
                                             int32_t num_inputs, int32_t num_outputs, int32_t block_length);

// The response (count samples at the base rate) extended to F x its length at the full
// rate. NXDSP_ERROR when there is no (finite) level near the base Nyquist frequency.
int32_t nxdsp_sub_sampling_extend_response(nxdsp_allocator* allocator, float** response_out, int32_t* length_out,
                                           const float* response, uint32_t count, uint32_t factor);
// The same, and *anchor_out (when given) the full-rate sample where the extended response's
// band from 15 kHz up (5/8 of the base Nyquist frequency) is loudest: the delay the design
// measures for the channel's full-rate content, and the one the extension above the base
// Nyquist frequency takes.
int32_t nxdsp_sub_sampling_extend_response_anchored(nxdsp_allocator* allocator, float** response_out,
                                                    int32_t* length_out, int32_t* anchor_out, const float* response,
                                                    uint32_t count, uint32_t factor);

// N windowed taps cut from `response` where the sum of N magnitudes peaks; *start is the
// first sample taken (at least `minimum_start`). The peak is the first moving sum within a
// relative 1e-5 of the largest, so near-equal sums give one cut on every platform and a
// response one sample later gives the same taps one sample later.
int32_t nxdsp_sub_sampling_cut_hp_filter(nxdsp_allocator* allocator, float** filter_out, int32_t* start_out,
                                         uint32_t taps, const float* response, uint32_t length,
                                         int32_t minimum_start);
// The same among the cuts that hold sample `anchor` (none: a negative anchor or one beyond
// the response), before `minimum_start` moves the cut.
int32_t nxdsp_sub_sampling_cut_hp_filter_around(nxdsp_allocator* allocator, float** filter_out, int32_t* start_out,
                                                uint32_t taps, const float* response, uint32_t length,
                                                int32_t minimum_start, int32_t anchor);

// A Kaiser-windowed sinc decimator by `factor` (block 256; the length rounded down to whole
// blocks). Returns the decimated buffer (null on failure) and stores its length.
float* nxdsp_sinc_decimate(nxdsp_allocator* allocator, const float* input, uint32_t length, uint32_t factor,
                           int32_t* output_length);
int32_t nxdsp_sinc_decimate_to(nxdsp_allocator* allocator, float** buffer_out, int32_t* output_length,
                               const float* input, uint32_t length, uint32_t factor);

// Single-channel design variant: designs 2 to 4 only (else NXDSP_INVALID_ARGUMENT).
int32_t nxdsp_sub_sampling_design_channel(nxdsp_allocator* allocator, const float* response, uint32_t length,
                                          int32_t design, uint32_t copy_length, uint32_t taps, float** copy_out,
                                          float** filter_out, int32_t* start_out);
