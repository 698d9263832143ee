// Partitioned frequency-domain convolver (FDL): up to 64 inputs convolved with a matrix of
// long FIR cells, summed per output, with zero latency.
//
// Uniformly partitioned overlap-save: every filter is cut into partitions of B taps (B =
// half the FFT size N); each input block of B samples is transformed once, and each
// partition costs one complex multiply-accumulate against a ring of earlier input spectra.
// Spectra are kept split (all real parts, then all imaginary parts, padded to a multiple of
// 8 bins) so that the multiply-accumulate runs on whole vectors.
//
// Tail partitions (tail_block L > 0): the first 2L taps stay in partitions of B, and the
// taps from 2L on are cut into partitions of L, convolved by transforms of 2L over input
// blocks of L. Each L-block's spectrum is taken once (in the first block of the next L
// samples), its multiply-accumulates are spread evenly over the L / B blocks of that
// period and the output is transformed back in the period's last block; it is added to the
// next period's outputs. The tail's delay of 2L taps is what leaves a whole period for
// that work, so the convolver keeps zero latency while a block reads and multiplies only
// 2L / B partitions of B and 1 / (L / B) of the tail's (far fewer) partitions: at small
// blocks of long filters that is several times fewer bytes and multiply-accumulates than
// uniform partitions of B (the transforms of 2L add some operations back). In the
// one-to-one layout the channels' periods start a block apart, so the transforms of the
// channels fall in different blocks. Bits differ from the uniform form by rounding only.
//
// Layouts: one-to-one (inputs, outputs and cells all equal): cell c feeds output c from
// input c, and cells are placed by channel, so they may arrive in any order and with gaps;
// matrix: any (input, output) pairs, each at most once.
//
// Loading and threads: cells are loaded through the convolver interface on a control
// thread while `process` runs on the audio thread. With two banks the load goes into the
// idle bank while the active one keeps playing; commit marks a switch pending and the next
// `process` makes the loaded bank active, with an empty input history beyond the previous
// block. The active bank index, the pending switch and the has-filter flag live in one
// atomic word: the audio thread switches banks with a compare-and-swap, and a load that
// starts takes a pending switch back the same way, so a load never writes the bank that
// plays; a cancel drops the pending switch and the load, and the active bank plays on.
// With one bank the cells are rewritten in place: starting a load stops the filter ("FDL
// not initialized") until the commit, and a cancel leaves it stopped. A transform failure
// while loading fails the load at its commit. Cells with more taps than configured,
// channels outside the configured counts, and (matrix layout) a `process` with fewer
// channels than configured are refused before anything is written. All memory is placed
// at creation; loading and processing never allocate or lock, and `process` never logs
// (loading logs its refusals).
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/convolver.h"
#include "nxdsp/fft.h"
#include "nxdsp/processor.h"

struct nxdsp_fdl_config {
  bool double_buffered;
  int32_t fft_size;  // N, a power of two; block size B = N / 2
  int32_t max_taps;
  int32_t num_inputs;   // at most 64
  int32_t num_outputs;  // at most 64
  int32_t max_cells;    // per bank
  // 0: uniform partitions of B. Else L, the size of the tail partitions (a power of two, at
  // least 2B): see above and nxdsp_fdl_tail_block. Fixed at creation.
  int32_t tail_block = 0;
};

enum : uint32_t {
  NXDSP_FDL_SWITCH_PENDING = 1u,
  NXDSP_FDL_HAS_FILTER = 2u,
  NXDSP_FDL_LOADING = 4u,
  NXDSP_FDL_ACTIVE_BANK = 8u,  // set: bank 1 is active
};

// The most partitions of B (uniform) or of the head and of the tail each (tail partitions).
enum { NXDSP_FDL_MAX_CHANNELS = 64, NXDSP_FDL_MAX_PARTITIONS = 256 };

struct nxdsp_fdl_cell {
  // num_partitions spectra of `slot_floats` each (split layout), then tail_partitions of
  // `tail_slot_floats`
  float* spectra;
  int32_t num_partitions;
  int32_t tail_partitions;
  int32_t in;
  int32_t out;
};

struct nxdsp_fdl_bank {
  nxdsp_fdl_cell* cells;  // max_cells; one-to-one: indexed by channel
  int32_t count;
  uint64_t input_mask;
  uint64_t output_mask;
  uint64_t* inputs_of_output;  // num_outputs masks
  int32_t* input_len;          // per input: ring length this bank needs
};

// pos, len and filled are this convolver's view of its input's history; ring is where the
// history lives, which may be the memory of the convolver it shares with.
struct nxdsp_fdl_input {
  int32_t pos;     // ring slot written next
  int32_t len;     // ring length in use
  int32_t filled;  // slots written since the history started, at most len: the rest is unheard
  float* ring;     // P slots of `slot_floats`
  // Tail partitions only. tail_ring: spectra of the input's L-blocks, tail_len slots of
  // `tail_slot_floats`, written at tail_pos (down); tail_filled counts them as `filled`
  // does. tail_time: the input's last three L-blocks, the one of its period being filled in
  // the third its place in the periods says (in the same memory as the ring: a convolver
  // sharing it writes the same samples there). heard: samples since this input's history
  // started (at most 3L); the older ones are taken as zeros.
  int32_t tail_pos;
  int32_t tail_len;
  int32_t tail_filled;
  int32_t heard;
  float* tail_ring;
  float* tail_time;
  // While sharing: the block (of the convolver's share_blocks) that last took this input in.
  uint64_t share_stamp;
};

struct nxdsp_fdl {
  nxdsp_processor base;  // type 4
  const nxdsp_convolver_ops* convolver_ops;
  int32_t fft_size, log2_fft_size, block_size, bins;
  int32_t bins_padded;   // bins rounded up to 8
  int32_t slot_floats;   // 2 * bins_padded: one split spectrum
  int32_t num_inputs, num_outputs, max_channels;
  int32_t partitions;  // of B: all of them, or the head's with tail partitions
  int32_t max_taps;
  // Tail partitions (zeros without): L, its spectra's padded bins and floats, the most tail
  // partitions of a cell, and this convolver's view of the periods: tail_clock counts the
  // blocks over three periods (0 .. 3 L/B - 1). One-to-one, channel c's periods start c
  // blocks later (modulo L/B), so that the transforms of the channels' periods fall in
  // different blocks; the matrix layout's channels share one. A channel's place in its
  // period is the block of it that comes next, and the third of tail_time it fills.
  // tail_run counts the blocks since the view started again (a reset, a commit, a
  // take-over; at most L/B): a channel's tail output of this period and its earlier blocks'
  // sums hold only if they ran since.
  int32_t tail_block, tail_bins_padded, tail_slot_floats, tail_partitions;
  int32_t tail_clock, tail_run;
  // Set by nxdsp_fdl_take_history: the next block first works out the tail's output for
  // this period and the sums of its earlier blocks, so that it is the steady output.
  bool tail_rebuild;
  nxdsp_fft* tail_fft_input;    // complex, L points, unscaled
  nxdsp_fft* tail_fft_inverse;  // complex inverse, L points, unscaled
  nxdsp_fft* tail_fft_coeffs;   // real, 2L points, scaled
  float* tail_twiddle_re;       // e^(-2 pi i k / 2L), k = 0 .. L
  float* tail_twiddle_im;
  float* tail_acc;   // per output one tail spectrum (persistent: summed over a period)
  float* tail_out;   // per output L floats (persistent): the tail's output for this period
  float* tail_work;  // 2L floats (scratch)
  float* tail_spec;  // 2L floats (scratch)
  int32_t max_cells;
  bool one_to_one;
  nxdsp_fft* fft_input;    // complex, N/2 points, unscaled: input blocks
  nxdsp_fft* fft_inverse;  // complex inverse, N/2 points, unscaled: outputs
  float* twiddle_re;       // e^(-2 pi i k / N), k = 0 .. N/2
  float* twiddle_im;
  nxdsp_fft* fft_coeffs;
  std::atomic<uint32_t> flags;
  int32_t load_bank;  // control thread only: the bank the current load writes
  bool load_failed;   // control thread only: a transform failed during the current load
  void (*mac)(float* acc, const float* const* h, const float* const* x, int32_t m, int32_t pad, bool set);
  nxdsp_fdl_bank* banks;
  int32_t bank_count;
  nxdsp_fdl_input* inputs;
  // Sharing of the input rings (nxdsp_fdl_take_history). Each convolver of a pair was given
  // one ring memory at creation; while they share, both use one of the two memories and the
  // other is free. ring_memory, held_memory, peer and every inputs[i].ring are written by
  // the audio thread only (take_history, and the first block after a reset or a commit);
  // the loaders, init and a reset on another thread never touch them nor any ring.
  float* ring_memory;   // the rings in use: own or the peer's
  float* held_memory;   // the memory this convolver goes back to when it stops sharing
  size_t ring_stride;   // floats per input in a ring memory (the created sizes)
  size_t tail_ring_offset, tail_time_offset;  // where an input's tail ring and samples start in it
  nxdsp_fdl* peer;      // the convolver whose rings this one shares, or null
  uint64_t share_blocks;  // blocks processed since the sharing with `peer` began
  // Set when the history was cleared (reset, init, a commit taken) by whichever thread holds
  // the convolver; the next block leaves a shared memory before writing a ring.
  bool stale;
  float* coeff_work;  // N floats (persistent)
  float* coeff_spectrum;  // bins interleaved complex values (persistent): the loader's own
  float* previous;    // B floats per input
  float* time_work;   // N floats (scratch)
  float* spec_work;   // bins interleaved complex values (scratch)
  float* accumulator; // one split spectrum (scratch)
  const float** pair_h;  // P x inputs pointers (scratch): the partitions of one output that meet a spectrum
  const float** pair_x;
  bool reset_done;
  // Set by nxdsp_fdl_leave_out_next_block: the next block transforms its inputs and runs no
  // head partitions (its output is not heard), and of the tail only a period's first sums.
  bool first_block_unheard;
  nxdsp_fdl_config created;  // sizes fixed at creation
};

struct nxdsp_fdl_matrix {
  const float* const* const* taps;  // [input][output] -> taps or null
  int32_t num_inputs;
  int32_t num_outputs;
};

void nxdsp_fdl_create(nxdsp_allocator* allocator, nxdsp_fdl** out, const nxdsp_fdl_config* config);
int32_t nxdsp_fdl_init(nxdsp_fdl* fdl, const nxdsp_fdl_config* config);
int32_t nxdsp_fdl_begin_load(nxdsp_fdl* fdl);
int32_t nxdsp_fdl_add_cell(nxdsp_fdl* fdl, int32_t in, int32_t out, const float* taps, int32_t count);
int32_t nxdsp_fdl_add_cell_f16(nxdsp_fdl* fdl, int32_t in, int32_t out, const uint16_t* taps, int32_t count);
int32_t nxdsp_fdl_add_matrix(nxdsp_fdl* fdl, const nxdsp_fdl_matrix* matrix, int32_t count);
int32_t nxdsp_fdl_commit(nxdsp_fdl* fdl);
int32_t nxdsp_fdl_cancel(nxdsp_fdl* fdl);
int32_t nxdsp_fdl_fits(const nxdsp_fdl* fdl, int32_t num_inputs, int32_t num_outputs, int32_t taps);
int32_t nxdsp_fdl_partition_count(int32_t fft_size, int32_t taps);
// Whether nxdsp_fdl_create takes the shape of `config` (transform size, max_taps and tail
// block; not its channel figures): what a stream's rate and block size decide.
bool nxdsp_fdl_shape_supported(const nxdsp_fdl_config* config);
// The tail partition size worth using for blocks of `block_size` and filters of up to
// `max_taps` (the power of two L = F x block_size with F x F x 2 x block_size at most
// max_taps, which about evens the head's and the tail's multiply-accumulates per block), or
// 0 where that would be under 8 blocks: there the tail's transforms of 2L cost more than
// the partitions of B they save.
int32_t nxdsp_fdl_tail_block(int32_t block_size, int32_t max_taps);
// Takes over `from`'s input history (the spectra of its inputs' earlier blocks and the
// block before), so that this convolver's next block is its own filter's steady output for
// the input both have had: what a lane brought in beside a playing one needs to start
// without a dip. Every input keeps its whole ring for that, whatever its cells need. Both
// convolvers must be set up alike (transform size, inputs, partitions), else
// NXDSP_INVALID_ARGUMENT; inputs that `from` did not play start empty. A commit still
// pending on this convolver is taken up first. Audio thread only, on a convolver that is
// not being loaded.
//
// The rings are not copied: convolvers created alike share `from`'s rings from here on, in
// constant time. While they share, the caller must give both bit-identical inputs at every
// block, on one thread (the one that runs second in a block then finds the spectra of that
// block in the rings and does not transform its inputs again), until one of them is reset,
// committed or takes over from a third; that one leaves on its next block and the other
// keeps the history. A convolver that stops being processed while the other plays
// on must be reset, or take over again, before it is processed again.
//
// With tail partitions, the next block first works out the tail's output for this period
// and its sums so far from the history (one period's tail work at once).
int32_t nxdsp_fdl_take_history(nxdsp_fdl* fdl, nxdsp_fdl* from);
// The same take-over for a convolver whose first outputs are not heard (a lane that runs
// unheard while the parts after it settle): with tail partitions, the tail's work that the
// take-over would do at once is left out, so that no block does more than a steady one,
// and the first *settle samples of output (one block without tail partitions, else up to
// 2L) lack some of the tail; from there on every output has the steady output's bits of
// nxdsp_fdl_take_history. *settle is 0 when refused.
int32_t nxdsp_fdl_take_history_unheard(nxdsp_fdl* fdl, nxdsp_fdl* from, int32_t* settle);
// Right after nxdsp_fdl_take_history_unheard, for a lane whose first block of output is not
// heard either: that block transforms its inputs and runs no head partitions (its output is
// silence), and the tail's sums only where a period starts, so that the block that takes a
// lane over reads next to none of its spectra (a lane loaded on another core holds them
// cold); from the next block on the outputs are those of the take-over alone. A reset, a
// commit taken up or another take-over ends it. NXDSP_INVALID_ARGUMENT where the next block
// is to work the tail out (after nxdsp_fdl_take_history). Audio thread only.
int32_t nxdsp_fdl_leave_out_next_block(nxdsp_fdl* fdl);
// Whether nxdsp_fdl_take_history(fdl, from) would take over: two distinct convolvers set
// up alike. Changes nothing.
bool nxdsp_fdl_same_shape(const nxdsp_fdl* fdl, const nxdsp_fdl* from);
// The spectrum multiply-accumulate comes from the library's kernel table (vec.h): every FDL
// created in this process uses the picked variant's; this is the portable one it is
// checked against (vector-extension code, four floats per step).
typedef void (*nxdsp_fdl_mac_fn)(float* acc, const float* const* h, const float* const* x, int32_t m, int32_t pad,
                                 bool set);
nxdsp_fdl_mac_fn nxdsp_fdl_portable_mac();
// Makes `fdl` use the portable multiply-accumulate, for checking it on machines that have a
// faster one.
void nxdsp_fdl_use_portable_kernels(nxdsp_fdl* fdl);
// The bank `process` uses (acquire order).
int32_t nxdsp_fdl_active_bank(const nxdsp_fdl* fdl);
