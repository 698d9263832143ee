// FIR convolver: a matrix of short time-domain FIR cells from inputs to outputs, behind a
// router; it offers the same loading interface as the partitioned convolver.
//
// Every input has one history buffer that all its cells share, so a block costs one
// history per input rather than one per cell. Cells of one input therefore run over one
// history layout: at commit, shorter cells of an input are padded with zeros to the
// longest cell of that input (the response is unchanged). A block takes each input's new
// samples into its history once, runs the cells of that input together through the
// kernel table's multi-cell FIR (several cells per call, so that few outputs per cell
// still keep the vector units busy) and moves the history on once. Each cell's output is
// the one its own FIR gives, added to its output channel in the order of the route table.
// A convolver created for blocks of fewer than NXDSP_FIR_LANES samples (where one cell's
// outputs cannot fill a vector) also keeps, from each commit, the cells' coefficients
// interleaved in groups of NXDSP_FIR_LANES cells of one input, and runs the cells in the
// kernel's vector lanes instead (same bits; the interleaved copy doubles the memory of the
// coefficients). With one to three outputs a block, every block would read every
// coefficient for that few outputs; instead the older taps of NXDSP_FIR_CONVOLVER_AHEAD
// outputs to come run together, a slice of them each sample, so that a coefficient read
// serves that many outputs, and each output's newest taps run in the sample it is due.
// Each output is still one ascending chain from +0, carried between blocks (same bits).
//
// Loading (begin_load, add_cell, commit) edits the router's idle route table on a control
// thread; the new table is used from the next `process`. The cells' coefficients are
// written in place, so the convolver must not be processed while it loads (the runtime
// loads into an idle crossfade lane). `process` never allocates, locks or logs.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/convolver.h"
#include "nxdsp/filters.h"
#include "nxdsp/router.h"
#include "nxdsp/vec.h"

// The most cells of one input that one kernel call runs.
enum { NXDSP_FIR_CONVOLVER_CELLS_PER_CALL = 8, NXDSP_FIR_CONVOLVER_GROUPS_PER_CALL = 16 };
// The outputs of a cell whose older taps run ahead together (cells in lanes), the fewest
// taps for which they do (with fewer, the slices are too short to pay), and the block
// from which they do not: with four outputs a block one coefficient read already serves
// four sums, and the multiply-adds, not the reads, bound the block.
enum {
  NXDSP_FIR_CONVOLVER_AHEAD = 8,
  NXDSP_FIR_CONVOLVER_AHEAD_MIN_TAPS = 64,
  NXDSP_FIR_CONVOLVER_AHEAD_BELOW_FRAMES = 4
};

struct nxdsp_fir_convolver_config {
  int32_t max_taps;  // at init: the tap count the histories are sized for
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t max_cells;
  int32_t block_size;
};

struct nxdsp_fir_convolver_cell {
  nxdsp_fir_state* state;
  nxdsp_fir* filter;
  int32_t in;
  int32_t out;
};

// Up to NXDSP_FIR_LANES cells of one input, in route order, with their coefficients
// interleaved (lane l holds the cell of outputs[l]).
struct nxdsp_fir_convolver_group {
  float* lanes;  // taps x NXDSP_FIR_LANES floats
  int32_t input;
  int32_t taps;
  int32_t cells;
  int32_t outputs[NXDSP_FIR_LANES];
};

struct nxdsp_fir_convolver {
  nxdsp_processor base;  // type 6
  const nxdsp_convolver_ops* convolver_ops;
  nxdsp_router* router;
  // num_inputs buffers of history_capacity floats. An input's window (max_taps - 1
  // samples and a block, whatever its cells' length, so that a longer filter can take the
  // history over) starts at window[input] and moves on by each block; only when the next
  // block would pass the end is the window moved back to the start, so a block of a few
  // samples does not move a whole history.
  float** history;
  int32_t history_length;  // the window: max_taps + block_size
  int32_t history_capacity;
  int32_t* window;
  nxdsp_fir_convolver_cell* cells;
  int32_t num_cells;
  int32_t block_size;
  int32_t cursor;
  int32_t max_taps;  // from init
  int32_t num_inputs;
  int32_t num_outputs;
  // Scratch: the outputs of one kernel call's cells that add to their channel,
  // NXDSP_FIR_CONVOLVER_CELLS_PER_CALL x block_size floats.
  float* cell_outputs;
  uint8_t* touched;  // num_outputs flags, used inside process
  // Only for blocks below NXDSP_FIR_LANES samples (null otherwise): the committed cells in
  // groups, ready once the commit that built them has gone through.
  nxdsp_fir_convolver_group* groups;
  int32_t max_groups;
  int32_t num_groups;
  std::atomic<bool> groups_ready;
  float* lane_banks;  // max_groups x max_taps x NXDSP_FIR_LANES floats
  int32_t* order;     // max_cells: the cells in route order (commit only)
  float* lane_outputs;  // scratch: NXDSP_FIR_CONVOLVER_GROUPS_PER_CALL x block_size x NXDSP_FIR_LANES floats
  // The sums carried between blocks, per group two batches of NXDSP_FIR_CONVOLVER_AHEAD
  // outputs (the batch being output, the batch whose older taps are running) of
  // NXDSP_FIR_LANES lanes: max_groups x 2 x AHEAD x LANES floats. `ahead_sample` counts
  // the samples since they were last valid, modulo two batches. After a reset, a take-over
  // or a block that ran another way they start again from +0, and `ramp` counts the
  // batches since (up to eight): the share of the older taps that runs ahead grows with
  // it, the rest running in the sample an output is due, so that no block does the work
  // of a whole batch at once.
  float* carried;
  int32_t ahead_sample;
  int32_t ramp;
  bool carried_valid;
  // The batch under way is the first after an unheard take-over: the next batch's slices
  // run over its samples after the first (see nxdsp_fir_convolver_take_history_unheard).
  bool slices_late;
  bool lanes_finite;  // every committed coefficient is finite (commit only; read with groups)
  // Samples the histories have moved on by since creation (those of the inputs played).
  uint64_t clock;
  // An unheard take-over in progress (see nxdsp_fir_convolver_take_history_unheard):
  // `spread_from` is the convolver whose history is still being copied, spread_clock its
  // clock at the take-over, spread_samples the samples this one has run since, and
  // spread_age[i] (per input) the youngest past sample of input i already in place, in
  // samples before the take-over (1: all). Null when none is in progress.
  nxdsp_fir_convolver* spread_from;
  uint64_t spread_clock;
  int32_t spread_samples;
  int32_t* spread_age;
  nxdsp_fir_convolver_config created;
};

void nxdsp_fir_convolver_create(nxdsp_allocator* allocator, nxdsp_fir_convolver** out,
                                const nxdsp_fir_convolver_config* config);
int32_t nxdsp_fir_convolver_init(nxdsp_fir_convolver* c, const nxdsp_fir_convolver_config* config);
// Takes over `from`'s input history (the max_taps - 1 samples before the next block of
// every input), so that this convolver's next block is its own filter's steady output for
// the input both have had, whatever the length of either's cells: what a lane brought in
// beside a playing one needs to start without a dip. Both must be set up alike (inputs,
// max_taps, block size), else NXDSP_INVALID_ARGUMENT; inputs that `from` did not play
// start silent. A commit still pending on this convolver is taken up first. Audio thread
// only, on a convolver that is not being loaded.
int32_t nxdsp_fir_convolver_take_history(nxdsp_fir_convolver* c, nxdsp_fir_convolver* from);
// The same take-over for a convolver whose first outputs are not heard (a lane that runs
// unheard while the parts after it settle): where its older taps run ahead (cells in lanes,
// blocks below NXDSP_FIR_CONVOLVER_AHEAD_BELOW_FRAMES), the sums carried ahead start in
// their steady form at once, without the batches that rebuild them, so that no block reads
// more coefficients or runs more taps than a steady one. The first *settle outputs (0, or
// NXDSP_FIR_CONVOLVER_AHEAD there) then hold only their newest taps; from there on every
// output has the bits of nxdsp_fir_convolver_take_history's. *settle is 0 when refused.
// There, the next batch's older taps run over the first batch's samples after its first,
// so that the block of the take-over reads no coefficients of the older taps. The history
// of an input whose cells all run ahead is also copied over the first
// NXDSP_FIR_CONVOLVER_AHEAD samples, each block the part its slices reach next, so that
// the take-over does not move a whole history at once: during those samples `from` must
// be processed at every block beside this convolver, with the same inputs (either one
// first), and not be reset, loaded or taken over into. A reset, a commit taken up or
// another take-over of this convolver ends the copy; a take-over from it, or a block that
// runs its cells another way, first completes it.
int32_t nxdsp_fir_convolver_take_history_unheard(nxdsp_fir_convolver* c, nxdsp_fir_convolver* from,
                                                 int32_t* settle);
// Whether nxdsp_fir_convolver_take_history(c, from) would take over: two distinct
// convolvers set up alike. Changes nothing.
bool nxdsp_fir_convolver_same_shape(const nxdsp_fir_convolver* c, const nxdsp_fir_convolver* from);
// The inputs (bit i for input i, the first 64) that the cells of the table the next block
// plays read: a commit's once it is made. Only an input read at every block has a history
// to take over. On the thread that processes the convolver, or its loader's between blocks.
uint64_t nxdsp_fir_convolver_inputs(const nxdsp_fir_convolver* c);
