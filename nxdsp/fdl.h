// Partitioned frequency-domain convolver (FDL): up to 64 inputs convolved with a matrix of
// long FIR cells, summed per output, with zero latency.
//
// Uniformly partitioned overlap-save: every filter is cut into partitions of B taps (B =
// half the FFT size N); each input block of B samples is transformed once, and each
// partition costs one complex multiply-accumulate against a ring of earlier input spectra.
// Spectra are kept split (all real parts, then all imaginary parts, padded to a multiple of
// 8 bins) so that the multiply-accumulate runs on whole vectors.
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
};

enum : uint32_t {
  NXDSP_FDL_SWITCH_PENDING = 1u,
  NXDSP_FDL_HAS_FILTER = 2u,
  NXDSP_FDL_LOADING = 4u,
  NXDSP_FDL_ACTIVE_BANK = 8u,  // set: bank 1 is active
};

enum { NXDSP_FDL_MAX_CHANNELS = 64, NXDSP_FDL_MAX_PARTITIONS = 128 };

struct nxdsp_fdl_cell {
  float* spectra;  // num_partitions spectra of `slot_floats` each (split layout)
  int32_t num_partitions;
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
};

struct nxdsp_fdl {
  nxdsp_processor base;  // type 4
  const nxdsp_convolver_ops* convolver_ops;
  int32_t fft_size, log2_fft_size, block_size, bins;
  int32_t bins_padded;   // bins rounded up to 8
  int32_t slot_floats;   // 2 * bins_padded: one split spectrum
  int32_t num_inputs, num_outputs, max_channels;
  int32_t partitions;
  int32_t max_taps;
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
  nxdsp_fdl* peer;      // the convolver whose rings this one shares, or null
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
// block, on one thread (each then writes the same spectrum into the same slot), until one of
// them is reset, committed or takes over from a third; that one leaves on its next block and
// the other keeps the history. A convolver that stops being processed while the other plays
// on must be reset, or take over again, before it is processed again.
int32_t nxdsp_fdl_take_history(nxdsp_fdl* fdl, nxdsp_fdl* from);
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
