// A delay that keeps two paths in time: input c to output c (for c below the smaller
// channel count, as a pass-through does) delayed by a figure that follows its owner.
//
// The room-correction group plays it as its bypass, delayed by the lanes' whole latency
// (their processors' and the latency word of the filter that plays), so that a switch
// between a lane and the bypass neither shifts the time base nor mixes the signal with
// itself a latency apart inside the fade, and the group's latency is one figure whether
// its lanes or its bypass play. The sub-sampler's full-rate band plays one behind its
// bank, so that band follows every delay the main graph's band takes on after set-up.
//
// The delay of channel c is `base` plus what the owner's `follow` function answers for c
// (0 without one), limited to 0..capacity. It is read at every block: a change starts a
// raised-cosine crossfade from the old delay to the new one over the fade length (at once
// with none), so a delay that moves while the signal plays neither clicks nor drops out.
// A reset takes the figure as it is and clears the history (in effect: it marks the
// history empty, at no cost that grows with the capacity, so the audio thread may reset).
//
// The history (capacity + block samples per channel) is placed at creation. `follow` is
// called on the audio thread and must not block; `process` never allocates, locks or logs.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"

typedef int32_t (*qvdsp_delay_follow_fn)(void* context, int32_t channel);

struct qvdsp_aligned_bypass {
  nxdsp_processor base;  // type NXDSP_TYPE_PASS_THROUGH: a pass-through that keeps time
  int32_t channels;
  int32_t capacity;    // samples of delay at most
  int32_t ring_len;    // capacity + block size
  int32_t max_block;
  int32_t base_delay;  // samples, set with the lanes
  int32_t fade_len;    // samples of a change of delay; 0: at once
  float* curve;        // fade_len values rising from 0 towards 1
  qvdsp_delay_follow_fn follow;
  void* follow_context;
  // Audio thread only (and set-up): the write position and, per channel, the delay that
  // plays, the one it comes from and how far the change has gone.
  int32_t write;
  int32_t filled;  // samples written since the reset, up to ring_len: older ones read as silence
  int32_t* delay;
  int32_t* from;
  int32_t* position;  // fade_len: no change under way
  float** rings;
};

void qvdsp_aligned_bypass_create(nxdsp_allocator* allocator, qvdsp_aligned_bypass** out, int32_t channels,
                                 int32_t capacity, int32_t block_size, int32_t fade_length);
// Sets the base delay and clears the history. Not while the audio thread runs the bypass.
// NXDSP_INVALID_ARGUMENT for a delay outside 0..capacity.
int32_t qvdsp_aligned_bypass_set_delay(qvdsp_aligned_bypass* bypass, int32_t delay);
// Lets `follow` add to the base delay per channel (null: nothing). Set-up only.
void qvdsp_aligned_bypass_follow(qvdsp_aligned_bypass* bypass, qvdsp_delay_follow_fn follow, void* context);
// The delay channel c takes at its next block (the base and what `follow` adds, limited).
int32_t qvdsp_aligned_bypass_target(const qvdsp_aligned_bypass* bypass, int32_t channel);
