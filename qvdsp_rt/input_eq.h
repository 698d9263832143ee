// The input EQ processor (type 1011): per channel a cascade of biquads whose coefficients
// move to new values either at once or in a ramp of 64 steps, so that the first stage of
// the main graph can be retuned while it plays.
//
// `qvdsp_eq_set_section` runs on control threads. Each (channel, section) has a mailbox
// guarded by a sequence number: a writer fills it whole and the audio thread takes it up
// only at the start of a block and only when it reads the same even sequence number
// before and after copying, so it never plays half of one set and half of another, and
// never waits. Concurrent writers to one section are serialised by the sequence number.
// While any section ramps the block is processed in pieces of at most 16 frames, each
// piece one step further; the last step takes the target exactly. Everything is placed
// at creation; `process` neither allocates nor logs.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/filters.h"
#include "nxdsp/processor.h"

enum {
  QVDSP_EQ_MAX_CHANNELS = 64,
  QVDSP_EQ_MAX_SECTIONS = 64,
  QVDSP_EQ_RAMP_STEPS = 64,
  QVDSP_EQ_PIECE_FRAMES = 16,  // frames between two ramp steps
};

// A change handed from a control thread to the audio thread.
struct qvdsp_eq_mailbox {
  std::atomic<uint32_t> sequence;  // odd while a writer fills it
  std::atomic<float> coefficients[NXDSP_BIQUAD_COEFFS];
  std::atomic<bool> ramp;
};

// Coefficients are {a1, a2, b0, b1, b2} of (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct qvdsp_eq_section {
  float target[NXDSP_BIQUAD_COEFFS];
  float current[NXDSP_BIQUAD_COEFFS];
  float increment[NXDSP_BIQUAD_COEFFS];
  int32_t steps_left;
  uint32_t taken_sequence;  // the mailbox sequence last taken up
};

struct qvdsp_eq_channel {
  qvdsp_eq_section* sections;
  qvdsp_eq_mailbox* mailboxes;
  uint64_t ramping;  // bit s: section s ramps
  nxdsp_biquad_bank* bank;
  nxdsp_iir_filter* filter;
};

struct qvdsp_input_eq {
  nxdsp_processor base;
  int32_t num_channels;
  int32_t num_sos;
  int32_t block_size;
  int32_t created_channels;
  int32_t created_sos;
  int32_t created_block_size;
  qvdsp_eq_channel* channels;
  const float* silence;  // block_size zeros, stand-in for a missing input
  uint64_t ramping_channels;
  std::atomic<uint32_t> generation;  // grows with every completed write
  uint32_t taken_generation;         // audio thread only
};

// Creates the processor for at most `channels` channels (64) of `num_sos` sections (64)
// and blocks of up to `block_size` frames, and initialises it with those figures.
// Failures are recorded on the allocator.
void qvdsp_eq_create(nxdsp_allocator* allocator, qvdsp_input_eq** eq, int32_t channels, int32_t num_sos,
                     int32_t block_size);
// Every section the identity, nothing ramping, histories cleared. Figures above those of
// creation (or negative) answer NXDSP_INVALID_ARGUMENT. Not while the audio thread runs it.
int32_t qvdsp_eq_init(qvdsp_input_eq* eq, int32_t channels, int32_t num_sos, int32_t block_size);
// Sets the target of one section; with `ramp` the coefficients move there in 64 steps,
// else at the start of the next block. NXDSP_INVALID_ARGUMENT for a null processor, a
// channel or section out of range or null coefficients.
int32_t qvdsp_eq_set_section(qvdsp_input_eq* eq, bool ramp, int32_t channel, int32_t section,
                             const float* coefficients);

// Samples of a settled input the EQ started at rest runs before its output is within 1e-9
// of its steady state: the slowest pole of any section it plays or has been asked to play,
// its decay and a sample per section. INT32_MAX for a section that never settles. Audio
// thread (the switch that brings the EQ in).
int32_t qvdsp_eq_settle_from_rest(const qvdsp_input_eq* eq);
