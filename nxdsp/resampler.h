// The built-in multistage decimation designs, their round-trip response and the
// complementary high-pass derived from it.
//
// Design d (0..4) is a list of FIR stages applied in order when decimating and in reverse
// order when interpolating. Each stage's taps sum to the square root of its factor, so a
// decimation followed by the matching interpolation has unit gain at DC, and every design
// keeps at least 80 dB of stop-band attenuation from the decimated Nyquist frequency up
// (the tool nxdsp_resampler_report prints the figures).
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"

struct nxdsp_resampler_stage {
  const float* taps;
  const float* delayed_taps;  // the taps one sample later (five for the 304-tap stage)
  int32_t tap_count;
  int32_t factor;
};

struct nxdsp_resampler_design_info {
  const nxdsp_resampler_stage* stages;
  int32_t stage_count;
  int32_t delay;  // main peak of the cascade, in input samples
};

enum { NXDSP_NUM_RESAMPLER_DESIGNS = 5 };

// null for an index outside 0..4.
const nxdsp_resampler_design_info* nxdsp_resampler_design(int32_t index);
// Product of the stage factors; 1 for a design without stages or an unknown index.
int32_t nxdsp_resampler_total_factor(int32_t index);
// Delay of a decimation followed by the matching interpolation: 2 x the design's delay.
int32_t nxdsp_resampler_delay(int32_t index);

// The impulse response of a decimation followed by the matching interpolation, its first
// 4 x delay + 1 samples, in zeroed persistent memory from `a`. NXDSP_NO_MEMORY when an
// allocation fails, NXDSP_INVALID_ARGUMENT for an unknown design. On a sizing allocator
// only the allocations are made.
int32_t nxdsp_resampler_round_trip_response(nxdsp_allocator* a, float** out, int32_t* length_out, int32_t index);
// c[k] = -r[k], plus 1 at the first index of the largest value of r (count >= 1).
int32_t nxdsp_complementary_filter(nxdsp_allocator* a, float** out, const float* response, int32_t count);
// The round-trip response of the design followed by its complementary filter.
int32_t nxdsp_resampler_highpass_design(nxdsp_allocator* a, float** out, int32_t* length_out, int32_t index);
