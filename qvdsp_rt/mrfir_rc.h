// MRFIR room correction: the multi-rate processor with four layers, each a quarter of the
// rate of the one above, a convolver per layer and one resampler filter shared by every
// layer; and the MRFIR form of the "rc" loader.
//
// Layers whose block falls below the configured threshold convolve in the time domain,
// the others in the frequency domain with partitions of twice their block; the choice is
// made at creation. Every resampler stage of a blob rewrites the one shared filter, so
// the blob's last stage is the one in effect. The loader writes the lane that is not
// playing and only switches lanes when every layer committed. Nothing here allocates
// after creation.
#pragma once

#include <cstdint>

#include "nxdsp/filters.h"
#include "nxdsp/multi_rate.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/rc_container.h"

enum { QVDSP_MRFIR_LAYERS = 4 };

struct qvdsp_mrfir_rc_processor {
  nxdsp_processor base;  // type 1009
  int32_t num_layers;
  nxdsp_processor* convolvers[QVDSP_MRFIR_LAYERS];
  bool time_domain[QVDSP_MRFIR_LAYERS];
  int32_t resampler_type;
  nxdsp_biquad_bank* iir;       // IIR resamplers
  nxdsp_sample_buffer* fir;     // FIR resamplers
  float* staging;               // the bank's sections while a stage is stored
  int32_t resampler_size;
  nxdsp_multi_rate* multi_rate;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t block_size;
  int32_t pending_cells[QVDSP_MRFIR_LAYERS];  // cells of the load in progress, per layer
  // Per layer, the longest cell of the load in progress and of the last commit: what a
  // convolver started at rest needs to settle.
  int32_t pending_taps[QVDSP_MRFIR_LAYERS];
  int32_t committed_taps[QVDSP_MRFIR_LAYERS];
};

// Whether the processor can be made for `config` at this rate and block size, whatever its
// channels: the part of the creator's checks that a stream decides (every layer, the
// slowest at a quarter of a quarter of a quarter of the block, gets whole samples).
bool qvdsp_mrfir_rc_stream_supported(const qvdsp_config* config, int32_t sample_rate, int32_t block_size);
// "Resampler type %d unknown" on the allocator for a resampler type other than 1 and 2;
// "samplerate (%d) not supported" for a rate or block the configuration does not admit
// or a block that would leave a layer without samples.
void qvdsp_mrfir_rc_processor_create(nxdsp_allocator* allocator, qvdsp_mrfir_rc_processor** processor,
                                     const qvdsp_config* config, int32_t inputs, int32_t outputs, int32_t sample_rate,
                                     int32_t block_size);
// Identity biquads or zero taps in the shared filter, every convolver re-initialised and
// the layer delays back to their initial values. NXDSP_INVALID_ARGUMENT for another
// resampler type, a block that changes a layer's convolver kind or figures beyond creation.
int32_t qvdsp_mrfir_rc_processor_configure(qvdsp_mrfir_rc_processor* processor, const qvdsp_config* config,
                                           int32_t inputs, int32_t outputs, int32_t sample_rate, int32_t block_size);
// Starts a load of one layer: drops whatever an unfinished load left in it.
int32_t qvdsp_mrfir_rc_processor_begin_layer(qvdsp_mrfir_rc_processor* processor, int32_t layer);
int32_t qvdsp_mrfir_rc_processor_load_cell(qvdsp_mrfir_rc_processor* processor, int32_t layer, int32_t input,
                                           int32_t output, const float* taps, int32_t n);
int32_t qvdsp_mrfir_rc_processor_load_cell_packed(qvdsp_mrfir_rc_processor* processor, int32_t layer, int32_t input,
                                                  int32_t output, const uint16_t* taps, int32_t n);
// `biquads`: n x {a1, a2, b0, b1, b2}, stored as the bank's sections 0 to n - 1 (the others
// stay). More sections than the bank holds: NXDSP_INVALID_ARGUMENT, the bank as it was.
int32_t qvdsp_mrfir_rc_processor_update_iir_resampler(qvdsp_mrfir_rc_processor* processor, const float* biquads,
                                                      int32_t n);
int32_t qvdsp_mrfir_rc_processor_update_fir_resampler(qvdsp_mrfir_rc_processor* processor, const float* taps, int32_t n,
                                                      int32_t stage_factor);
int32_t qvdsp_mrfir_rc_processor_set_delay(qvdsp_mrfir_rc_processor* processor, int32_t layer, int32_t delay);
int32_t qvdsp_mrfir_rc_processor_commit_layer(qvdsp_mrfir_rc_processor* processor, int32_t layer);
int32_t qvdsp_mrfir_rc_processor_cancel_layer(qvdsp_mrfir_rc_processor* processor, int32_t layer);
// The crossfade's take-over between two lanes of one instance (see qvdsp_rc_take_history):
// `to` continues the input history `from` holds wherever both lanes feed a part the same
// signal (decimators of equal resampler coefficients, every delay line, and the convolver
// of a layer both delay alike); what depends on `to`'s own filter (the interpolators, a
// convolver whose input differs) starts at rest, and *warm_up is what those parts need to
// settle, in samples at the processor's rate. NXDSP_NOT_AVAILABLE where the resamplers
// differ; NXDSP_INVALID_ARGUMENT for lanes set up differently. Audio thread only.
int32_t qvdsp_mrfir_rc_take_history(qvdsp_mrfir_rc_processor* to, qvdsp_mrfir_rc_processor* from, int32_t* warm_up);
// The samples (at the processor's rate) a processor started at rest must be fed before its
// output is its filter's steady output: the slowest layer's delay and cells, scaled to the
// processor's rate, and its resamplers' settling on top (INT32_MAX for resamplers that
// never settle). Audio thread only, between blocks.
int32_t qvdsp_mrfir_rc_settle_from_rest(qvdsp_mrfir_rc_processor* processor);

enum : int32_t {
  QVDSP_MRFIR_LOAD_IDLE = 0,
  QVDSP_MRFIR_LOAD_HEADER,
  QVDSP_MRFIR_LOAD_MRFIR_HEADER,
  QVDSP_MRFIR_LOAD_FACTOR_HEADER,
  QVDSP_MRFIR_LOAD_STAGE_HEADER,
  QVDSP_MRFIR_LOAD_IIR_STAGE,
  QVDSP_MRFIR_LOAD_FIR_STAGE,
  QVDSP_MRFIR_LOAD_AFTER_STAGE,
  QVDSP_MRFIR_LOAD_LAYER_HEADER,
  QVDSP_MRFIR_LOAD_CELL_HEADER_V1,
  QVDSP_MRFIR_LOAD_CELL_HEADER_V2,
  QVDSP_MRFIR_LOAD_F32_TAPS,
  QVDSP_MRFIR_LOAD_PACKED_TAPS,
  QVDSP_MRFIR_LOAD_COMPLETE,
};

struct qvdsp_mrfir_limits {
  int32_t max_num_fir_taps;
  int32_t max_num_cells_low;  // 0: no limit
  int32_t max_num_layers;
  int32_t resampler_fir_taps;
  int32_t resampler_iir_sections;
};

struct qvdsp_mrfir_loader {
  qvdsp_filter_loader head;
  int32_t state;
  uint64_t filled;
  uint32_t header[4];
  uint32_t mrfir_header[2];  // num_factors, num_layers
  uint32_t factor_header[3];  // factor, kind, num_stages
  uint32_t stage_header[3];   // stage_index, stage factor, n
  int32_t layer_header[4];    // layer_idx, flag, delay, number of cells
  int32_t cell_header[6];     // cell_idx, input, output, cell_delay, ntaps, format
  uint32_t factors_done;
  uint32_t stages_done;
  uint32_t layers_done;
  uint32_t cells_done;
  uint8_t* buffer;
  uint64_t buffer_size;
  qvdsp_mrfir_limits created;
  qvdsp_mrfir_limits limits;
  qvdsp_rc_container* lanes[2];  // inner: qvdsp_mrfir_rc_processor
  qvdsp_rc_container* target;
  bool begun;  // the target's layers are open for this load (its filter is being replaced)
  qvdsp_lane_load lane;
};

void qvdsp_mrfir_loader_create(nxdsp_allocator* allocator, qvdsp_mrfir_loader** loader,
                               const qvdsp_mrfir_limits* limits);
int32_t qvdsp_mrfir_limits_of(const qvdsp_config* config, qvdsp_mrfir_limits* out);
int32_t qvdsp_mrfir_loader_set_limits(qvdsp_mrfir_loader* loader, const qvdsp_mrfir_limits* limits);
void qvdsp_mrfir_loader_bind(qvdsp_mrfir_loader* loader, qvdsp_loader_host* host, qvdsp_rc_container* lane0,
                             qvdsp_rc_container* lane1);
int32_t qvdsp_mrfir_loader_open(qvdsp_mrfir_loader* loader, const qvdsp_filter_metadata* metadata,
                                qvdsp_filter_cache* cache, qvdsp_filter_loader** out);
qvdsp_status qvdsp_mrfir_loader_write(qvdsp_filter_loader* loader, const uint8_t* data, uint64_t size,
                                      uint64_t* consumed);
qvdsp_status qvdsp_mrfir_loader_commit(qvdsp_filter_loader* loader);
qvdsp_status qvdsp_mrfir_loader_cancel(qvdsp_filter_loader* loader);
