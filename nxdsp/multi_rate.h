// The multi-rate processor (type 15): splits its inputs into layers, each at the rate of
// the layer above divided by that layer's factor, delays every layer's signals, runs each
// layer's own processor on them and interpolates the sum back up layer by layer.
//
// All layers share one resampler kind (IIR, type 22, or FIR, type 21) and one coefficient
// record owned by the caller; updating a layer re-initialises its resamplers from it.
// Every element is placed at creation; `process` never allocates, locks or logs. Control
// operations (delays, active flags, resampler updates) run between blocks.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/filters.h"
#include "nxdsp/multichannel.h"
#include "nxdsp/processor.h"

enum { NXDSP_MULTI_RATE_MAX_LAYERS = 8 };
enum : int32_t { NXDSP_MULTI_RATE_IIR = 1, NXDSP_MULTI_RATE_FIR = 2 };

// Builds a layer's processor into *where (null: the layer has none and stays inactive).
typedef void (*nxdsp_multi_rate_factory)(nxdsp_allocator* allocator, nxdsp_processor** where, void* data,
                                         int32_t layer);

struct nxdsp_multi_rate_layer_params {
  nxdsp_multi_rate_factory factory;  // creation only
  void* factory_data;
  int32_t resampler_size;  // sections (IIR) or taps (FIR); 0 for layer 0
  int32_t factor;          // relative to the layer above; 1 for layer 0
  int32_t delay;           // initial delay at the layer's rate; the maximum is 4 more
  const nxdsp_biquad_bank* iir;       // shared coefficients of IIR resamplers
  const nxdsp_sample_buffer* fir;     // shared coefficients of FIR resamplers
};

struct nxdsp_multi_rate_params {
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t block_size;
  int32_t num_layers;
  int32_t resampler_type;
  const nxdsp_multi_rate_layer_params* layers;
};

struct nxdsp_multi_rate_layer {
  nxdsp_processor* decimator;     // over the inputs; null on layer 0
  nxdsp_processor* interpolator;  // over the outputs; null on layer 0
  nxdsp_delay_line** delays;      // per input
  float* delayed;                 // inputs x block floats, the delay lines' output (scratch)
  nxdsp_processor* processor;
  bool active;
  int32_t factor;
  int32_t block;      // frames at this layer's rate for a full block
  int32_t max_delay;  // the delay lines are one block plus this long
  int32_t resampler_size;
};

struct nxdsp_multi_rate {
  nxdsp_processor base;
  int32_t num_layers;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t block_size;  // also the channel stride of the two buffers
  int32_t resampler_type;
  nxdsp_multi_rate_layer layers[NXDSP_MULTI_RATE_MAX_LAYERS];
  const float** in_ptrs;
  float** out_ptrs;
  float* buffer_a;  // block_size x the larger channel count (scratch)
  float* buffer_b;
};

// "Resampler type invalid" on the allocator for a type other than 1 and 2; "MR: invalid
// arguments" for counts, factors or block sizes that do not divide into whole layers.
void nxdsp_multi_rate_create(nxdsp_allocator* allocator, nxdsp_multi_rate** processor,
                             const nxdsp_multi_rate_params* params);
// Factors, active flags, cleared delay lines at the given delays and the resamplers from
// the shared coefficients. Another resampler type or figures beyond creation:
// NXDSP_INVALID_ARGUMENT.
int32_t nxdsp_multi_rate_configure(nxdsp_multi_rate* processor, const nxdsp_multi_rate_params* params);
int32_t nxdsp_multi_rate_set_delay(nxdsp_multi_rate* processor, int32_t layer, int32_t delay);
int32_t nxdsp_multi_rate_set_active(nxdsp_multi_rate* processor, int32_t layer, bool active);
int32_t nxdsp_multi_rate_total_factor(const nxdsp_multi_rate* processor, int32_t* out);
// 1 for IIR resamplers, 2 for FIR ones, else 0.
int32_t nxdsp_multi_rate_resampler_kind(const nxdsp_multi_rate* processor);
// Initialisation failures are logged, not returned.
int32_t nxdsp_multi_rate_update_iir(nxdsp_multi_rate* processor, int32_t layer, const nxdsp_biquad_bank* bank);
int32_t nxdsp_multi_rate_update_fir(nxdsp_multi_rate* processor, int32_t layer, const nxdsp_sample_buffer* taps);
// Makes `processor` continue the input side of `from`, a processor created alike that has
// played the same input: the decimators' state (only where both hold the same resampler
// coefficients, else nothing is changed and the answer is NXDSP_NOT_AVAILABLE) and every
// delay line's buffer, which holds input history whatever delay reads it. The
// interpolators, whose state comes from the layers' filters, start at rest, and *settle
// says in how many samples at the processor's rate they reach the steady output they
// would have had: their history spans for FIR resamplers; for IIR ones the samples in which
// the slowest pole of each cascade decays below 1e-9 (NXDSP_NOT_AVAILABLE for a pole on or
// outside the unit circle). The layers' own processors are the caller's to hand over or
// reset. Differing shapes: NXDSP_INVALID_ARGUMENT. Audio thread only, between blocks.
int32_t nxdsp_multi_rate_take_input_history(nxdsp_multi_rate* processor, nxdsp_multi_rate* from, int32_t* settle);
// Every check of nxdsp_multi_rate_take_input_history, with its answer and *settle, and
// nothing copied: a caller that hands over more than the input side can check all of it
// before any of it changes. Resampler updates pending on `processor` are taken up (as its
// next block would). Audio thread only, between blocks.
int32_t nxdsp_multi_rate_check_input_history(nxdsp_multi_rate* processor, nxdsp_multi_rate* from, int32_t* settle);
// Whether the two are distinct processors created alike (counts, block, resampler type,
// every layer's factor, block, activity and delay lines): the shape a take-over needs.
// Changes nothing.
bool nxdsp_multi_rate_same_shape(const nxdsp_multi_rate* processor, const nxdsp_multi_rate* from);
// The samples at the processor's rate after which its resamplers, started at rest (reset,
// nothing taken over), give their steady output again: every layer's interpolator span as
// above and its decimator's, which is the same filter at the rate above and settles within
// the same span. The layers' delays and processors are the caller's to add. -1 for a
// cascade that never settles. Audio thread only, between blocks.
int32_t nxdsp_multi_rate_resampler_settle(nxdsp_multi_rate* processor);
