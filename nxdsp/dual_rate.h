// The dual-rate processor (type 3): a full-rate path, with an optional delay line per
// input, and a low-rate path that decimates every input through the FIR stages of a
// built-in resampler design, runs a processor at the decimated rate and interpolates
// every output back; the low-rate outputs are added to the full-rate ones.
//
// The two inner processors are built by the caller's factories during creation, each in
// a scratch scope of its own, so their working memory never overlaps the two scratch
// areas of this processor. The decimators and interpolators of a stage share that stage's
// coefficient buffer. `process` takes any multiple of the design's total factor up to the
// block size; it never allocates, locks or logs.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/filters.h"
#include "nxdsp/processor.h"

enum { NXDSP_DUAL_RATE_MAX_STAGES = 3, NXDSP_DUAL_RATE_MAX_CHANNELS = 64 };

// Builds an inner processor into *where (null = that path is absent).
typedef void (*nxdsp_dual_rate_factory)(nxdsp_allocator* allocator, nxdsp_processor** where, void* data);
// Runs at the end of every block, once both paths have written the outputs: lets the owner
// of the full-rate path finish its part of the block with what the low-rate processor did
// in the same block. Audio thread; never allocates, locks or logs.
typedef void (*nxdsp_dual_rate_finish)(void* data, nxdsp_status* status, float* const* out, int32_t num_out,
                                       uint32_t frames);

struct nxdsp_dual_rate_params {
  int32_t design;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t block_size;
  const int32_t* max_delays;  // one per input, or null for no delay lines
  nxdsp_dual_rate_factory full_rate_factory;  // creation only
  void* full_rate_data;
  nxdsp_dual_rate_factory low_rate_factory;  // creation only
  void* low_rate_data;
};

struct nxdsp_dual_rate {
  nxdsp_processor base;
  int32_t design;
  int32_t num_stages;
  int32_t total_factor;
  int32_t factors[NXDSP_DUAL_RATE_MAX_STAGES];
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t block_size;
  nxdsp_fir_decimator** decimators;      // [input][stage]
  nxdsp_fir_interpolator** interpolators;  // [output][stage]
  nxdsp_sample_buffer* coefficients[NXDSP_DUAL_RATE_MAX_STAGES];
  nxdsp_delay_line** delays;  // per input; null when the processor has none
  bool delays_in_use;
  nxdsp_processor* full_rate;
  nxdsp_processor* low_rate;
  nxdsp_dual_rate_finish finish;  // null: none (nxdsp_dual_rate_set_finish)
  void* finish_data;
  float* area_a;  // block_size x channels floats (scratch)
  float* area_b;
  const float** in_ptrs;  // channels entries
  float** out_ptrs;
  int32_t channels;  // the larger of the created input and output counts
  int32_t created_inputs;
  int32_t created_outputs;
  int32_t created_design;
  int32_t created_block_size;
  bool created_with_delays;
  // The processor this one was paired with by a take-over (either side of it), or null: both
  // then hold the same decimator state and are given the same input at every call while a
  // switch plays them both, so the second of the two to run in a call takes the first one's
  // low-rate input and decimator state instead of decimating again (the same bits). Set by
  // the take-over; a reset or init ends the pairing on its own side.
  nxdsp_dual_rate* twin;
  // Calls since the pairing. The twin that is one call ahead has run the call this one is
  // in, with the input `last_in` (`last_inputs` of it) and `last_frames`, and left its
  // low-rate input in `decimated`. Written by process and the take-over (and cleared by
  // init, at set-up), never by a reset, which may run on the thread of a load.
  uint64_t runs;  // 64 bits: 2^32 calls come round within weeks at 3000 calls a second
  const float** last_in;  // channels entries (persistent)
  int32_t last_inputs;    // how many of them the call had
  uint32_t last_frames;
  float* decimated;  // channels x (block_size / total factor) floats (persistent)
  int32_t decimated_stride;
  // The delay lines' take-over in progress (see nxdsp_dual_rate_take_input_history), audio
  // thread only: the history still comes from the twin. spread_front[c] is the next slot of
  // input c's line still to copy, counted from spread_origin[c] (the line's write position at
  // the take-over; the line's length: all in place). spread_samples counts the samples run
  // since the take-over, spread_ready the count at which the slots the next call reads were
  // last put in place, spread_deadline the samples by which every slot is in place. Cleared
  // by a reset or an init; a take-over sets it.
  bool spreading;
  int64_t spread_samples;
  int64_t spread_ready;
  int32_t spread_deadline;
  int32_t* spread_front;   // num_inputs entries (persistent)
  int32_t* spread_origin;  // num_inputs entries (persistent)
  uint32_t call_frames;    // the frames of this processor's last call
};

// "DR: Block %d size not aligned" on the allocator for a design whose total factor is 0
// or not a power of two, or a block size that is not a multiple of it.
void nxdsp_dual_rate_create(nxdsp_allocator* allocator, nxdsp_dual_rate** processor,
                            const nxdsp_dual_rate_params* params);
// Loads the design's taps, initialises every decimator and interpolator and sets each
// input's delay line to its maximum (none without `max_delays`). The design, counts,
// block size and maximum delays may not exceed those of creation: NXDSP_INVALID_ARGUMENT.
int32_t nxdsp_dual_rate_init(nxdsp_dual_rate* processor, const nxdsp_dual_rate_params* params);
// NXDSP_INVALID_ARGUMENT for an input out of range, a processor without delay lines or a
// delay outside 0..the input's maximum.
int32_t nxdsp_dual_rate_set_delay(nxdsp_dual_rate* processor, int32_t input, int32_t delay);
// Takes over `from`'s input side, which does not depend on either's inner processors: every
// input's delay line buffer (each line keeps its own delay; a line holds its maximum delay
// of input, so any delay it may have reads that input) and every decimator's state. The
// interpolators, whose state follows this processor's low-rate filter, are reset; they
// settle in nxdsp_dual_rate_interpolator_span samples. The inner processors are left to
// the caller. Both must be set up alike (design, counts, block size, delay lines), else
// NXDSP_INVALID_ARGUMENT. Audio thread only.
// The two are paired from here on (see `twin`): the caller must give both bit-identical
// inputs, through the same channel pointers, at every call in which it runs both, on one
// thread, and must reset, or take over again, one that stopped being processed while the
// other played on before it processes it again (as the full-rate convolvers' shared rings
// require).
// With a low-rate path, the delay lines' history is not copied all at once: the take-over
// copies what the next call reads, and the second of the two to run in each call (which
// then knows both are in that call) the part the call after it reads, plus an even share
// of the rest, so that the whole history is in place once nxdsp_dual_rate_interpolator_span
// samples have run (the samples the interpolators settle in, which the caller runs unheard
// anyway; at least one call). For those samples `from` must be processed at every call
// beside this processor, with the same inputs and frames (either one first), and neither
// be reset, loaded or taken over from or into by another, and this processor's delays stay
// as they are. A call of this processor that finds the slots it reads not put in place
// (`from` was not run beside it) takes the part not yet copied as silence, as does a reset
// or take-over of `from` meanwhile; a take-over from this processor, or a reset or take-over
// of it, first completes or ends the copy.
int32_t nxdsp_dual_rate_take_input_history(nxdsp_dual_rate* processor, nxdsp_dual_rate* from);
// Whether nxdsp_dual_rate_take_input_history(processor, from) would take over: two distinct
// processors set up alike. Changes nothing.
bool nxdsp_dual_rate_same_shape(const nxdsp_dual_rate* processor, const nxdsp_dual_rate* from);
// The samples (at the full rate) after which reset interpolators fed a settled low-rate
// output give the steady output again: each stage's history of taps / factor - 1 of its
// input samples, in turn.
int32_t nxdsp_dual_rate_interpolator_span(const nxdsp_dual_rate* processor);
// Sets (null: clears) the step that ends every block (see nxdsp_dual_rate_finish). An init
// leaves it as it is. Set-up only.
int32_t nxdsp_dual_rate_set_finish(nxdsp_dual_rate* processor, nxdsp_dual_rate_finish finish, void* data);
// The delay of `input`'s delay line; -1 without one.
int32_t nxdsp_dual_rate_delay(const nxdsp_dual_rate* processor, int32_t input);
