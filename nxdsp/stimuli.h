// Measurement stimuli: the signal generators (logarithmic sweep, pink noise, tone) and the
// sequencer that places them on output channels over time.
//
// A generator produces one signal sample by sample. The sweep's phase is carried in fixed
// point (46 fraction bits) and advanced by a fixed-point ratio each sample, so every device
// produces the same samples; the accumulator is 128 bits wide, so long sweeps and high
// rates do not wrap. The sine is taken of the phase reduced by whole turns in that fixed
// point, so the sweep stays within about -140 dB of the ideal one over its whole length at
// every rate. The sequencer plays one generator on several outputs one after
// another, several generators at given offsets, or one generator continuously on one
// output, and reports progress.
//
// Generators and sequencers are programmed on a control thread and rendered on the audio
// thread by their owner, which keeps the two apart; they take no lock and never allocate
// after creation.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/status.h"

enum : int32_t {
  NXDSP_STIMULI_LOG_SWEEP = 0,
  NXDSP_STIMULI_FD_LOG_SWEEP = 1,  // refused
  NXDSP_STIMULI_PINK_NOISE = 2,
  NXDSP_STIMULI_TONE = 3,
};

typedef unsigned __int128 nxdsp_u128;

struct nxdsp_stimuli_generator {
  int32_t kind;
  int32_t rate;        // Hz (the tone keeps its rate in tone_rate)
  int32_t length;      // sweep: N samples; noise: period P (0 = not periodic)
  float start_freq, end_freq, fadeout_tail_hz;
  bool soft_start;
  float fade_in_step;
  int32_t soft_start_length;  // S
  float fade_out_step;
  int32_t fade_out_start;
  nxdsp_u128 k_q46;      // K, 46 fraction bits
  uint64_t ratio_q63;    // r, 63 fraction bits
  nxdsp_u128 phase_acc;  // running K * r^n, 46 fraction bits
  nxdsp_u128 turns_q46;  // whole turns (2π each, 46 fraction bits) below the last phase
  uint64_t inv_s_q63;    // 1/S, 63 fraction bits (0 without soft start)
  double k, r;
  uint32_t seed;
  float pink0, pink1, pink2;
  float tone_rate;
  float phase, step, duty;
  int32_t waveform;
  bool unipolar;
  int32_t position;  // samples produced within the current period
};

struct nxdsp_log_sweep_config {
  int32_t rate;           // 0 = 48000
  int32_t length;         // samples; 0 = 5 x rate
  float start_freq;       // 0 = 10 Hz
  float end_freq;         // 0 = rate / 2
  float fadeout_tail_hz;  // 0 = 300 Hz
  uint8_t soft_start;
  uint8_t reserved;  // must be 0
};

struct nxdsp_noise_config {
  int32_t rate;    // 0 = 48000
  int32_t period;  // 0 = not periodic
};

struct nxdsp_tone_config {
  float rate;
  int32_t reserved;  // must be 0
  int32_t waveform;  // 0 sine, 1 square
  float frequency;
  float duty;        // 0..1, square only
  uint8_t unipolar;  // square only
};

void nxdsp_stimuli_generator_create(nxdsp_allocator* allocator, nxdsp_stimuli_generator** out, int32_t kind);
// `config` points to the record of the kind, or is null for the defaults.
int32_t nxdsp_stimuli_generator_init(nxdsp_stimuli_generator* g, int32_t kind, const void* config);
int32_t nxdsp_stimuli_generator_reset(nxdsp_stimuli_generator* g);
int32_t nxdsp_stimuli_generator_length(const nxdsp_stimuli_generator* g);
int32_t nxdsp_stimuli_generator_remaining(const nxdsp_stimuli_generator* g);
int32_t nxdsp_stimuli_generator_generate(nxdsp_stimuli_generator* g, float* out, int32_t count);

struct nxdsp_stimuli_entry {
  int32_t start;
  int32_t end;
  int32_t output;  // -1 = terminator
  uint8_t started;
  uint8_t finished;
};

struct nxdsp_stimuli_progress {
  int32_t total;
  float progress;
  uint64_t channel_mask;
};

struct nxdsp_stimuli {
  nxdsp_stimuli_generator** outputs;  // num_outputs
  int32_t num_outputs;
  int32_t max_entries;
  int32_t total;
  int32_t position;
  uint64_t channel_mask;
  nxdsp_stimuli_entry* entries;
  int32_t entry_count;  // 0 = continuous single-output mode
  int32_t created_outputs;
  int32_t created_entries;
};

void nxdsp_stimuli_create(nxdsp_allocator* allocator, nxdsp_stimuli** out, int32_t num_outputs, int32_t max_entries);
// Counts from 1 up to those given at creation (outputs at most 64): else NXDSP_INVALID_ARGUMENT.
int32_t nxdsp_stimuli_init(nxdsp_stimuli* seq, int32_t num_outputs, int32_t max_entries);
int32_t nxdsp_stimuli_set_sequence(nxdsp_stimuli* seq, nxdsp_stimuli_generator* generator, const int32_t* outputs,
                                   int32_t count, int32_t repeat, int32_t gap);
// `generators` holds one generator per output; `outputs` and `offsets` hold `count` entries,
// the last with output -1 (the end of the programme).
int32_t nxdsp_stimuli_set_overlapped(nxdsp_stimuli* seq, nxdsp_stimuli_generator* const* generators,
                                     const int32_t* outputs, const int32_t* offsets, int32_t count);
int32_t nxdsp_stimuli_set_single(nxdsp_stimuli* seq, nxdsp_stimuli_generator* generator, int32_t output);
void nxdsp_stimuli_process(nxdsp_stimuli* seq, nxdsp_status* status, float* const* out, int32_t num_out,
                           int32_t frames);
int32_t nxdsp_stimuli_rewind(nxdsp_stimuli* seq);
int32_t nxdsp_stimuli_stop(nxdsp_stimuli* seq);
int32_t nxdsp_stimuli_get_progress(const nxdsp_stimuli* seq, nxdsp_stimuli_progress* out);
