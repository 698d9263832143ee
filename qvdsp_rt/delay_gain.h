// The delay-gain processor (type 1000): a settable delay and a settable linear gain per
// channel, each part switchable on and off, that the sub-sampler puts around the main
// graph.
//
// Control threads call the setters and enables at any time; they only write targets
// (atomics) that the audio thread takes up whole at the start of its next block, so a
// change never lands in the middle of a block and no lock is taken. Every change is
// made click-free within one block: a delay change or a switch of the delay part
// crossfades linearly from the old signal to the new one, a gain change or a switch of
// the gain part ramps the gain linearly. The first block after init or reset takes the
// targets as they are, without any ramp. Everything is placed at creation; `process`
// neither allocates nor logs.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/filters.h"
#include "nxdsp/processor.h"
#include "qvdsp_rt/qvdsp.h"

enum { QVDSP_DELAY_GAIN_MAX_GAIN = 10 };  // linear

struct qvdsp_delay_gain_channel {
  nxdsp_delay_line* line;  // maximum delay plus one block
  std::atomic<int32_t> target_delay;
  std::atomic<float> target_gain;
  // Audio thread only.
  int32_t current_delay;
  float current_gain;
};

struct qvdsp_delay_gain {
  nxdsp_processor base;
  int32_t num_channels;
  int32_t max_delay;
  int32_t block_size;
  int32_t created_channels;
  int32_t created_max_delay;
  int32_t created_block_size;
  qvdsp_delay_gain_channel* channels;
  float* scratch_delayed;  // block_size floats
  float* scratch_other;    // block_size floats
  const float* silence;    // block_size zeros, stand-in for a missing input
  std::atomic<bool> delay_enabled;  // as requested
  std::atomic<bool> gain_enabled;
  // Audio thread only: the parts as last applied.
  bool delay_applied;
  bool gain_applied;
  bool primed;
};

// Creates the processor for at most `channels` channels, delays up to `max_delay_samples`
// and blocks up to `block_size` frames, then initialises it with the same figures.
// Failures are recorded on the allocator.
void qvdsp_delay_gain_create(nxdsp_allocator* allocator, qvdsp_delay_gain** dg, int32_t channels,
                             int32_t max_delay_samples, int32_t block_size);
// Delays 0, gains 1.0, both parts disabled, histories cleared, not primed. Figures above
// those of creation (or negative) answer QVDSP_INVALID_ARGUMENT.
qvdsp_status qvdsp_delay_gain_init(qvdsp_delay_gain* dg, int32_t channels, int32_t max_delay_samples,
                                   int32_t block_size);

// Each answers QVDSP_INVALID_ARGUMENT for a null processor, a channel out of range, a
// null out pointer or a value out of range (delay 0..maximum, gain 0.0..10.0), and then
// keeps the old target.
qvdsp_status qvdsp_delay_gain_set_delay(qvdsp_delay_gain* dg, int32_t channel, int32_t samples);
qvdsp_status qvdsp_delay_gain_get_delay(const qvdsp_delay_gain* dg, int32_t channel, int32_t* samples);
qvdsp_status qvdsp_delay_gain_set_gain(qvdsp_delay_gain* dg, int32_t channel, float gain);
qvdsp_status qvdsp_delay_gain_get_gain(const qvdsp_delay_gain* dg, int32_t channel, float* gain);
qvdsp_status qvdsp_delay_gain_enable_delay(qvdsp_delay_gain* dg, bool on);
qvdsp_status qvdsp_delay_gain_delay_enabled(const qvdsp_delay_gain* dg, bool* on);
qvdsp_status qvdsp_delay_gain_enable_gain(qvdsp_delay_gain* dg, bool on);
qvdsp_status qvdsp_delay_gain_gain_enabled(const qvdsp_delay_gain* dg, bool* on);
