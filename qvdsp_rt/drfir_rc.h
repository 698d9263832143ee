// DRFIR room correction: the dual-rate processor with a partitioned convolver on its
// full-rate path (diagonal cells) and a long low-rate convolver on its low-rate path (every
// cell, cross terms included), and the DRFIR form of the "rc" loader.
//
// The low-rate path runs at a sixteenth of the rate: frequency-domain when its blocks
// exceed 64 samples, time-domain otherwise; the choice is made at creation. The full-rate
// delay of each diagonal input is set by its cell so that both paths line up. The loader
// writes the lane that is not playing; a blob without full-rate taps commits with a
// silent full-rate path, so no earlier full-rate filter of that lane plays under the new
// low-rate one. Nothing here allocates after creation.
#pragma once

#include <cstdint>

#include "nxdsp/dual_rate.h"
#include "nxdsp/fdl.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/rc_container.h"

enum {
  QVDSP_DRFIR_DESIGN = 4,
  QVDSP_DRFIR_FACTOR = 16,
  QVDSP_DRFIR_TD_THRESHOLD = 64,  // low-rate blocks up to this run in the time domain
};

enum : int32_t { QVDSP_DRFIR_LOW = 0, QVDSP_DRFIR_HIGH = 1 };

struct qvdsp_drfir_rc_processor {
  nxdsp_processor base;  // type 1004
  nxdsp_processor* low;  // partitioned or time-domain convolver
  nxdsp_fdl* high;
  nxdsp_dual_rate* dual;
  bool low_in_time_domain;
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t high_cells;  // full-rate cells of the load in progress
  int32_t low_cells;   // low-rate cells of the load in progress
  int32_t max_delays[NXDSP_DUAL_RATE_MAX_CHANNELS];
  // Of the full-rate filter: the inputs with cells (bit per input) and the most taps of a
  // cell, of the load in progress and of the last commit (what a take-over needs to know).
  uint64_t high_inputs_loading;
  int32_t high_taps_loading;
  uint64_t high_inputs;
  int32_t high_taps;
  // The most taps of a low-rate cell (at the low rate), of the load in progress and of the
  // last commit: what the low-rate path started at rest needs to settle.
  int32_t low_taps_loading;
  int32_t low_taps;
};

// Whether the processor can be made for `config` at this rate and block size, whatever its
// channels: the part of the creator's checks that a stream decides.
bool qvdsp_drfir_rc_stream_supported(const qvdsp_config* config, int32_t sample_rate, int32_t block_size);
// "samplerate (%d) not supported" on the allocator for an unsupported rate or block.
void qvdsp_drfir_rc_processor_create(nxdsp_allocator* allocator, qvdsp_drfir_rc_processor** processor,
                                     const qvdsp_config* config, int32_t inputs, int32_t outputs, int32_t sample_rate,
                                     int32_t block_size);
// Re-initialises both convolvers and the dual-rate processor (delays back to their
// maxima). A block size that would change the low-rate convolver's kind, or figures
// beyond creation: NXDSP_INVALID_ARGUMENT.
int32_t qvdsp_drfir_rc_processor_configure(qvdsp_drfir_rc_processor* processor, const qvdsp_config* config,
                                           int32_t inputs, int32_t outputs, int32_t sample_rate, int32_t block_size);
// Starts a load: drops whatever an unfinished load left in either convolver.
int32_t qvdsp_drfir_rc_processor_begin(qvdsp_drfir_rc_processor* processor);
int32_t qvdsp_drfir_rc_processor_set_cell(qvdsp_drfir_rc_processor* processor, int32_t part, int32_t input,
                                          int32_t output, const float* taps, int32_t n);
int32_t qvdsp_drfir_rc_processor_commit(qvdsp_drfir_rc_processor* processor, int32_t part);
int32_t qvdsp_drfir_rc_processor_cancel(qvdsp_drfir_rc_processor* processor, int32_t part);
int32_t qvdsp_drfir_rc_processor_set_high_delay(qvdsp_drfir_rc_processor* processor, int32_t input, int32_t delay);
// The take-over of a lane coming in (see qvdsp_rc_take_history): `processor` continues the
// input side of `from` (delay lines, decimators, the low-rate convolver's history) and the
// full-rate convolver's history where both lanes delay every input alike; its interpolators
// (and its full-rate convolver otherwise) start at rest and *warm_up is what they need to
// settle, with, for a time-domain low-rate convolver taken over unheard (its sums carried
// ahead in their steady form at once), the first low-rate outputs that lack their older
// taps. Both set up alike, else NXDSP_INVALID_ARGUMENT. Audio thread only.
int32_t qvdsp_drfir_rc_take_history(qvdsp_drfir_rc_processor* processor, qvdsp_drfir_rc_processor* from,
                                    int32_t* warm_up);
// The samples (at the processor's rate) a processor started at rest must be fed before its
// output is its filter's steady output: the longer of its two paths' memories, the
// full-rate path's input delay and cells, and the low-rate path's decimators, cells (at the
// low rate) and interpolators. Audio thread, or the thread that holds the processor.
int32_t qvdsp_drfir_rc_settle_from_rest(const qvdsp_drfir_rc_processor* processor);

enum : int32_t {
  QVDSP_DRFIR_LOAD_IDLE = 0,
  QVDSP_DRFIR_LOAD_HEADER,
  QVDSP_DRFIR_LOAD_CELL_HEADER,
  QVDSP_DRFIR_LOAD_LOW_TAPS,
  QVDSP_DRFIR_LOAD_HIGH_TAPS,
  QVDSP_DRFIR_LOAD_COMPLETE,
};

struct qvdsp_drfir_limits {
  int32_t max_taps_low;
  int32_t max_taps_high;
};

struct qvdsp_drfir_loader {
  qvdsp_filter_loader head;
  int32_t state;
  uint64_t filled;
  uint32_t header[4];
  int32_t cell_header[6];  // cell, input, output, high-rate delay, n_low, n_high
  uint32_t cells_done;
  float* taps;  // the larger limit
  qvdsp_drfir_limits created;
  qvdsp_drfir_limits limits;
  qvdsp_rc_container* lanes[2];  // inner: qvdsp_drfir_rc_processor
  qvdsp_rc_container* target;
  bool begun;  // the target's convolvers were opened for this load (its first cell, or the commit)
  qvdsp_lane_load lane;
};

void qvdsp_drfir_loader_create(nxdsp_allocator* allocator, qvdsp_drfir_loader** loader,
                               const qvdsp_drfir_limits* limits);
int32_t qvdsp_drfir_loader_set_limits(qvdsp_drfir_loader* loader, const qvdsp_drfir_limits* limits);
void qvdsp_drfir_loader_bind(qvdsp_drfir_loader* loader, qvdsp_loader_host* host, qvdsp_rc_container* lane0,
                             qvdsp_rc_container* lane1);
int32_t qvdsp_drfir_loader_open(qvdsp_drfir_loader* loader, const qvdsp_filter_metadata* metadata,
                                qvdsp_filter_cache* cache, qvdsp_filter_loader** out);
qvdsp_status qvdsp_drfir_loader_write(qvdsp_filter_loader* loader, const uint8_t* data, uint64_t size,
                                      uint64_t* consumed);
qvdsp_status qvdsp_drfir_loader_commit(qvdsp_filter_loader* loader);
qvdsp_status qvdsp_drfir_loader_cancel(qvdsp_filter_loader* loader);
