// The bypass of a group whose lanes have latency: it copies input c to output c (for c
// below the smaller channel count, as a pass-through does) delayed by the lanes' latency,
// so that a switch between a lane and the bypass neither shifts the time base nor mixes
// the signal with itself a latency apart inside the fade, and the group's latency is one
// figure whether its lanes or its bypass play.
//
// The history (capacity samples per channel) is placed at creation; the delay is set when
// the lanes are set up and never exceeds it. `process` never allocates, locks or logs.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"

struct qvdsp_aligned_bypass {
  nxdsp_processor base;  // type NXDSP_TYPE_PASS_THROUGH: a pass-through that keeps time
  int32_t channels;
  int32_t capacity;  // samples of history per channel
  int32_t delay;     // samples, 0..capacity
  float** history;   // per channel: the last `delay` input samples, oldest first
};

void qvdsp_aligned_bypass_create(nxdsp_allocator* allocator, qvdsp_aligned_bypass** out, int32_t channels,
                                 int32_t capacity);
// Sets the delay and clears the history. Not while the audio thread runs the bypass.
// NXDSP_INVALID_ARGUMENT for a delay outside 0..capacity.
int32_t qvdsp_aligned_bypass_set_delay(qvdsp_aligned_bypass* bypass, int32_t delay);
