// FIIR processor: per channel a long FIR part (on a partitioned convolver, one-to-one) plus
// a bank of parallel second-order sections that carry the response on after the FIR part
// ends: channel c's response is its taps followed, from sample tap_count on, by the sum of
// its sections' impulse responses.
//
// The convolver has one bank and the sections and delays change at once when set, so the
// processor must not be processed while it loads (the runtime loads into an idle crossfade
// lane). Channels may be set in any order. `process` never allocates, locks or logs.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/fdl.h"
#include "nxdsp/filters.h"

struct nxdsp_fiir_config {
  int32_t fft_size;
  int32_t max_fir_taps;
  int32_t max_iir_sections;
  int32_t num_channels;
  int32_t block_size;
};

struct nxdsp_fiir {
  nxdsp_processor base;  // type 5
  nxdsp_fdl* fdl;
  nxdsp_delay_line** delays;
  nxdsp_parallel_iir** iirs;
  int32_t fft_size, block_size, num_channels, max_iir_sections;
  int32_t max_fir_taps;
  bool reset_done;
  // The delay lines' buffers are shared like the convolver's rings (nxdsp_fiir_take_history):
  // held_delays, peer and every delays[c]->buffer are written by the audio thread only, and
  // at set-up (init).
  float** held_delays;  // per channel: the buffer this processor goes back to when it stops sharing
  nxdsp_fiir* peer;     // the processor whose delay buffers this one shares, or null
  // Set by a reset or init (whichever thread holds the processor): the next block leaves a
  // shared buffer and clears the delay lines before they are written.
  bool stale;
  float* temp;  // block_size floats (scratch)
  nxdsp_fiir_config created;
};

void nxdsp_fiir_processor_create(nxdsp_allocator* allocator, nxdsp_fiir** out, const nxdsp_fiir_config* config);
// Whether the creator takes the transform size, filter length and block of `config`.
bool nxdsp_fiir_config_supported(const nxdsp_fiir_config* config);
// Set-up: neither this processor nor one sharing with it may be processed meanwhile.
int32_t nxdsp_fiir_processor_init(nxdsp_fiir* fiir, const nxdsp_fiir_config* config);
// `sections` holds section_count records {a1, a2, b0, b1}.
int32_t nxdsp_fiir_set_channel(nxdsp_fiir* fiir, int32_t channel, const float* taps, int32_t tap_count,
                               const float* sections, int32_t section_count);
int32_t nxdsp_fiir_commit(nxdsp_fiir* fiir);
// Takes over the signal state of `from` (the convolver's input history, the delay lines
// before the sections and the sections' states), so that this processor continues the
// same input with its own filter as if it had always played it. Both must be set up
// alike; NXDSP_INVALID_ARGUMENT otherwise. Audio thread only. The convolver's rings and
// the delay lines' buffers are shared rather than copied, with the rules of
// nxdsp_fdl_take_history: both get the same input at every block while they share, and
// one that stops being processed is reset or takes over again before it plays again.
// A channel's sections continue their state only where they and their delay equal the
// playing one's; others start at rest, and *settle (0 when none) is the samples until the
// slowest of them is within 1e-9 of its steady state (INT32_MAX for one that never is).
int32_t nxdsp_fiir_take_history(nxdsp_fiir* fiir, nxdsp_fiir* from, int32_t* settle);
// The samples a processor started at rest (reset, nothing taken over) must be fed before
// its output is the steady output of its filter for that input: per channel its FIR
// part's taps and, after the delay before the sections, the slowest section's decay to
// 1e-9 (INT32_MAX for a section that never decays). Any thread that holds the processor.
int32_t nxdsp_fiir_settle_from_rest(const nxdsp_fiir* fiir);
