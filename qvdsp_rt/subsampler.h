// The sub-sampler (type 1002): lets the runtime run at up to four times its base rate
// range. It chains the optional input delay-gain processor, its core and the optional
// output delay-gain processor.
//
// At a rate that needs decimation by 2 or 4 the core is a dual-rate processor: the main
// graph runs at the decimated rate and block size, and a bank of full-rate FIRs with delays
// (one cell per route, loaded from a sub-sampler blob through the "ss" loader) supplies the
// band that decimation removes. A designed band's cells are long (qvdsp_subsamp_band_taps:
// up to 1024 x decimation taps, so that the band follows the filter's fine structure up to
// 20 kHz); they run through a zero-latency partitioned convolver per cell, while short
// cells (the flat and default designs, short blobs) run in the time domain as they always
// have. The bank sits behind the group 2 switch, a
// one-lane crossfade of one block without bypass, so disabling the sub-sampler silences
// its contribution within one block. At base rates the core is the main graph itself and
// the bank is kept outside the signal path (loads still fill it; nothing plays it).
//
// Threads: create and configure run before the audio thread starts. The loader and the
// enable switch run on control threads; they never touch cells the audio thread plays
// (a load writes the band lane it has borrowed from the band's own switch, which does not
// play) and hand everything else over through the switches' requests and commits and the
// bank's router swap. The group's enable request is remembered by the sub-sampler itself;
// a load leaves group 2's switch alone.
// `process` never allocates, locks or logs.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/chain.h"
#include "nxdsp/dual_rate.h"
#include "nxdsp/fir_delay_bank.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/aligned_bypass.h"
#include "qvdsp_rt/delay_gain.h"
#include "qvdsp_rt/loader.h"
#include "qvdsp_rt/main_graph.h"
#include "qvdsp_rt/topology.h"

// One lane of the band's own switch (`bands`): a bank a sub-sampler blob loads and the
// delay behind it. `from_blob` says whether the bank holds a committed sub-sampler blob
// (true) or the default design (false); written by the control side while it has the lane
// borrowed, or at set-up.
struct qvdsp_band_lane {
  nxdsp_processor base;
  nxdsp_fir_delay_bank* bank;
  qvdsp_aligned_bypass* align;
  std::atomic<bool>* from_blob;  // lane 0: the path's bank_from_blob; lane 1: own_from_blob
  std::atomic<bool> own_from_blob;
  const struct qvdsp_full_rate_path* path;
};

// The lane of the full-rate switch: the banks sub-sampler blobs load (two, behind a switch
// of their own), the flat design made at set-up, and a delay that keeps the band in time
// with the main graph's.
//
// A blob is loaded into the band lane that does not play; its commit crossfades the band
// from the playing lane to it along room correction's fade, after the lane has run unheard
// on the input for as long as its cells remember (their taps and delays), so the band never
// drops and the lane coming in is steady from its first audible sample. A load that is
// cancelled, cut short or refused leaves the playing lane as it is.
//
// Both bands always carry the same processing state: while the main graph's room
// correction plays its filter, the loaded bank plays; while it is muted to its bypass, the
// flat design plays (without a bypass the loaded bank plays on). Both banks run at every
// block so that either can come in with its history whole. Each bank's band is then
// delayed by what the main graph's band takes on after the bank's cells were set, in
// full-rate samples: the delay of the bass-control section delay that feeds the output,
// and the latency word of the room-correction filter that plays only where the cells do
// not already hold the filter's delay. A bank designed from the filter (a sub-sampler
// blob: the store designs it from the filter's own response, taps and their delay
// included) carries that delay in its cell delays; the flat design (and the default design
// before any blob) is made at the graph's latency alone and takes the word on top.
//
// A band commit that meets a room-correction switch about to start (the daemon commits a
// slot's room-correction blob and its sub-sampler blob one after the other) joins it, so
// that the slot's base band and band change together: the band lane coming in runs
// unheard in its switch's warm-up, room correction's lane runs unheard at least as long
// (the main graph's `rc_warm_up_floor`), and the finishing step mixes the two band lanes
// with room correction's incoming share, as below. Once that share is whole, or while the
// bypass plays and the loaded band is not heard, the band's switch takes the lane at once.
// A commit that finds room correction's fade under way, or no switch coming, crosses over
// on its own.
//
// A fade of room correction between its lanes and its bypass moves the band along with
// the base band, sample by sample: the room-correction switch records the lanes' share of
// every base-rate sample it plays, and once the main graph's block has been interpolated
// the dual-rate processor's finishing step (qvdsp_full_rate_path_finish) mixes the two
// banks' outputs of the block with that share, taken where the interpolators put each
// base-rate sample (k x decimation + their delay) and scaled by the full-rate switch's
// own share. Before the main graph runs, `process` plays the share reached at the end of
// the last block (`mixed`), which is the whole mix whenever no fade is under way: a steady
// block has the bits it always had, and only a block that a fade reaches is corrected by
// the finishing step. Audio thread only, like the banks it plays, except `bank_from_blob`.
struct qvdsp_full_rate_path {
  nxdsp_processor base;
  nxdsp_fir_delay_bank* bank;  // band lane 0's, which the set-up's default design writes
  nxdsp_fir_delay_bank* flat;  // the flat design, written at set-up only
  qvdsp_aligned_bypass* align;       // behind `bank`
  qvdsp_aligned_bypass* flat_align;  // behind `flat`
  // Whether `bank` (band lane 0) holds a committed sub-sampler blob (true) or the default
  // design. Written by the control side at a commit or a redesign, while it holds the lane.
  std::atomic<bool> bank_from_blob;
  nxdsp_xfade* bands;               // two lanes: the band lanes, crossfaded at a commit
  qvdsp_band_lane* band_lanes[2];
  int32_t fade_length;              // the bands' crossfade: room correction's, at the full rate
  const qvdsp_main_graph* graph;  // the band it keeps in time with
  nxdsp_xfade* rc_switch;          // the graph's room-correction switch; null when no fade moves the band
  nxdsp_xfade* band_switch;        // the full-rate switch this path is the lane of
  int32_t decimation;
  int32_t max_block;
  int32_t num_outputs;
  int32_t interpolator_delay;  // full-rate samples
  float mixed;     // the lanes' share `process` mixes the banks with
  int32_t done;    // samples of the current block the path has played
  // Base-rate lanes' shares: `history` samples of earlier blocks, then the current block's
  // (persistent, history + max_block / decimation floats).
  float* shares;
  int32_t history;
  float* rc_record;    // the room-correction switch's record (max_block / decimation floats)
  float* band_record;  // the full-rate switch's record (max_block floats)
  float** difference;  // per output, the loaded bank's output less the flat one's (max_block floats, persistent)
  float** work;        // num_outputs block buffers (scratch): the flat bank's output
  // The band commit joined to room correction's switch (audio thread only): the band's
  // switch warms its incoming lane while `coupled`.
  nxdsp_xfade* rc_lanes;  // the graph's room-correction switch; null without the group
  bool coupled;
  bool coupled_block;      // the current block played the joined lanes: `lane_difference` holds them
  int32_t coupled_need;    // full-rate samples the incoming lane runs before it is steady
  int64_t coupled_warmed;  // ...and has run
  int32_t rc_from;         // room correction's active lane when the band joined it
  int32_t rc_active_before;  // ...and at the start of the current block
  float lane_mixed;        // the incoming band lane's share `process` mixed with
  float* lane_shares;      // room correction's incoming lane's base-rate shares, laid out as `shares`
  float** lane_difference;  // per output, the incoming band lane less the playing one (max_block floats)
};

// The dual-rate processor's finishing step for the path (`data`): see qvdsp_full_rate_path.
void qvdsp_full_rate_path_finish(void* data, nxdsp_status* status, float* const* out, int32_t num_out,
                                 uint32_t frames);

struct qvdsp_subsamp_processor {
  nxdsp_processor base;  // type 1002
  nxdsp_chain* chain;
  qvdsp_main_graph* main_graph;
  nxdsp_fir_delay_bank* fir_bank;
  nxdsp_fir_delay_bank* flat_bank;      // null when the core is the main graph
  qvdsp_full_rate_path* full_rate_path;  // group 2's lane; null when the core is the main graph
  nxdsp_xfade* full_rate_switch;  // group 2; null when the core is the main graph
  qvdsp_group group;              // group 2's record around the switch (xfade null without it)
  nxdsp_dual_rate* dual_rate;     // null when the core is the main graph
  qvdsp_delay_gain* input_delay_gain;   // null unless `input_delay_gain_enabled`
  qvdsp_delay_gain* output_delay_gain;  // null unless `delay_gain_enabled`
  nxdsp_processor* core;  // the dual-rate processor or the main graph
  int32_t max_fir_taps;   // what the loaded bank's cells hold (qvdsp_subsamp_band_taps at least 32 x decimation)
  int32_t sample_rate;
  int32_t block_size;
  int32_t decimation;       // 1, 2 or 4
  int32_t resampler_delay;  // samples at the full rate
  int32_t num_inputs;
  int32_t num_outputs;
  // The default design's working memory (qvdsp_subsamp_design_default), placed at
  // creation with the rest for a decimating core (qvdsp_subsamp_design_bytes), aligned to
  // `design_alignment`; null at base rates.
  void* design_memory;
  uint64_t design_bytes;
  uint64_t design_alignment;
  // Control side only, under `control_guard` (a spin flag that control threads hold for a
  // few instructions; the audio thread never takes it): the enable requested last (true
  // after configure), so that two enables racing each other leave the later one asked.
  // The audio thread reads it too: at each block it asks the switch again for an enable
  // state that a busy switch refused. A load never holds the full-rate switch: it writes
  // a band lane of its own (see qvdsp_full_rate_path).
  std::atomic<bool> control_guard;
  std::atomic<bool> enable_requested;
  bool bands_served;  // audio thread only: the band's switch was served in this block
};

// Alignment unit of the block size at `sample_rate`: 16 x decimation with `live_topology`
// 1, else 4 x decimation. 0 for a rate the runtime does not support.
int32_t qvdsp_subsamp_alignment(const qvdsp_config* config, int32_t sample_rate);

// Builds the sub-sampler for the rate on both allocator passes and configures it with the
// same figures. Refusals are reported on the allocator ("Subsampler: block size not
// aligned", or those of the parts).
void qvdsp_subsamp_processor_create(nxdsp_allocator* allocator, qvdsp_subsamp_processor** out,
                                    const qvdsp_config* config, const qvdsp_io_config* io, int32_t sample_rate,
                                    int32_t block_size);
// Sets everything up again for a rate of the creation rate's decimation class: clears the
// bank's cells, mutes every main-graph group and leaves group 2 enabled. Not while the
// audio thread runs it. NXDSP_INVALID_ARGUMENT for an unaligned block size or another
// decimation; the parts' refusals as they come.
int32_t qvdsp_subsamp_processor_configure(qvdsp_subsamp_processor* ss, const qvdsp_config* config,
                                          const qvdsp_io_config* io, int32_t sample_rate, int32_t block_size);

// Writes the bank cell (input, output) of `fir_bank` (band lane 0 at a decimating rate)
// into the idle route table with delay + the main graph's latency x decimation (full-rate
// samples). The cell's coefficients are written in place: only while nothing plays the
// bank (at base rates, or at set-up; the loader writes the band lane it has borrowed
// through qvdsp_subsamp_set_bank_cell instead). NXDSP_NOT_AVAILABLE without a bank;
// the bank's refusals (a delay outside 0..its maximum, more taps than max_fir_taps,
// more cells than outputs, a channel out of range) are returned. ntaps 0 writes a silent
// cell.
int32_t qvdsp_subsamp_processor_set_filter(qvdsp_subsamp_processor* ss, int32_t input, int32_t output,
                                           int32_t delay, const float* taps, int32_t ntaps);
// Swaps the edited cells in (taken up by the next block; at base rates at once).
int32_t qvdsp_subsamp_processor_commit(qvdsp_subsamp_processor* ss);
// The same two steps on one of the sub-sampler's banks (the loaded one or the flat one;
// the flat bank's cells are taken up at once: set-up only).
int32_t qvdsp_subsamp_set_bank_cell(qvdsp_subsamp_processor* ss, nxdsp_fir_delay_bank* bank, int32_t input,
                                    int32_t output, int32_t delay, const float* taps, int32_t ntaps);
int32_t qvdsp_subsamp_commit_bank(qvdsp_subsamp_processor* ss, nxdsp_fir_delay_bank* bank);

// At a decimating rate, fills the bank with the high-pass path designed from the main graph
// as it stands (nxdsp_sub_sampling_init_hp_filters, route k to k), so that the instance
// plays full band until a sub-sampler blob replaces it. With `graph_plays` false (the
// graph is silent until a room-correction filter is on), or when no channel of the graph
// has a usable level near the base Nyquist frequency, the design is made from the graph's
// latency alone, as a room correction that passes the signal would play. Runs the main
// graph: the caller sets the graph up again afterwards. Its memory is the processor's own
// (`design_memory`): nothing is taken from the heap, and one design runs at a time; not
// while the audio thread runs the sub-sampler (with `graph_plays` false it
// changes only the bank: a load may run it while it has the bank lent). A no-op at base
// rates.
int32_t qvdsp_subsamp_design_default(qvdsp_subsamp_processor* ss, bool graph_plays);
// The most qvdsp_subsamp_design_default holds at once for an instance of these channels
// and block at decimation d (0 below 2), in memory aligned to `alignment`.
uint64_t qvdsp_subsamp_design_bytes(uint64_t alignment, const qvdsp_io_config* io, int32_t block_size, int32_t d);

// Audio thread. The band's switch is served once per block whether or not its path
// played (the sub-sampler switched off, the instance off or the stimuli playing), so that a
// commit never waits for a path that does not play: the sub-sampler's own block serves it
// after its chain when the full-rate switch did not play the path, and the owner ends
// every block with qvdsp_subsamp_end_block, which serves it when the sub-sampler did not
// run at all.
void qvdsp_subsamp_serve_bands(qvdsp_subsamp_processor* ss, nxdsp_status* status);
void qvdsp_subsamp_end_block(qvdsp_subsamp_processor* ss, nxdsp_status* status);

// The group record of group 0 or 1 (the main graph's) or 2 (the full-rate switch), or
// null when the group has no switch (group 2 at base rates).
qvdsp_group* qvdsp_subsamp_group_switch(qvdsp_subsamp_processor* ss, int32_t group);
qvdsp_main_graph* qvdsp_subsamp_main_graph(qvdsp_subsamp_processor* ss);
int32_t qvdsp_subsamp_decimation(const qvdsp_subsamp_processor* ss);
// Resampler delay + the main graph's latency x decimation.
int32_t qvdsp_subsamp_latency(qvdsp_subsamp_processor* ss);
// The taps of a band cell: qvdsp_subsamp_band_taps (topology.h), which the blob writers
// size by too.
// The largest cell delay a band at `sample_rate` may have (full-rate samples, before the
// main graph's latency), what the bank is sized for: 30 ms, or more where the live
// topology's full-rate part (the FIIR taps; a DRFIR cell's full-rate taps and delay) can put
// a filter's energy later, so that the band of every filter the runtime plays is in reach.
// 0 at base rates and rates the runtime does not support.
int32_t qvdsp_subsamp_max_cell_delay(const qvdsp_config* config, int32_t sample_rate);
// The largest latency word a room-correction blob may carry (samples at the main graph's
// rate): what the full-rate bank can delay, and so what the sub-sampler can keep aligned.
int32_t qvdsp_subsamp_max_filter_latency(const qvdsp_subsamp_processor* ss);
// The first delay-gain element after the core, or null.
qvdsp_delay_gain* qvdsp_find_output_delay_gain(qvdsp_subsamp_processor* ss);
// The chain's first element when it is a delay-gain processor, or null.
qvdsp_delay_gain* qvdsp_find_input_delay_gain(qvdsp_subsamp_processor* ss);

// Group 2's enable switch, what qvdsp_sub_sampling_enable / _is_enabled wrap (group 2 is
// driven here, never through qvdsp_group_set_enabled): QVDSP_GENERAL_FAILURE when there is
// no switch (base rates). A switch still busy with another fade does not refuse it: the
// audio thread asks again at its next blocks.
// is_enabled: QVDSP_INVALID_ARGUMENT for null arguments; out = not (muted or muting).
qvdsp_status qvdsp_subsamp_enable(qvdsp_subsamp_processor* ss, bool enabled);
qvdsp_status qvdsp_subsamp_is_enabled(qvdsp_subsamp_processor* ss, bool* enabled);

// The "ss" loader (kind 2).
enum : int32_t {
  QVDSP_SS_LOAD_IDLE = 0,
  QVDSP_SS_LOAD_HEADER,
  QVDSP_SS_LOAD_CELL_HEADER_V1,
  QVDSP_SS_LOAD_CELL_HEADER_V2,
  QVDSP_SS_LOAD_TAPS_V1,
  QVDSP_SS_LOAD_TAPS_V2,
  QVDSP_SS_LOAD_COMPLETE,
};

// The longest cell a blob may carry: a band designed for 2048 taps at four times the base
// rate (qvdsp_subsamp_band_taps). The bank refuses a cell longer than it holds.
enum { QVDSP_SS_LOADER_MAX_TAPS = 4096 };

struct qvdsp_subsamp_loader {
  qvdsp_filter_loader head;
  int32_t state;
  uint64_t filled;           // bytes gathered of the current item
  uint32_t blob_header[2];   // version, number of cells
  uint32_t cell_header[4];   // v1: cell, delay, ntaps; v2: input, output, delay, ntaps
  float taps[QVDSP_SS_LOADER_MAX_TAPS];
  int32_t max_taps;          // QVDSP_SS_LOADER_MAX_TAPS
  uint64_t cell_mask;        // version 1
  uint32_t cells_done;       // version 2
  qvdsp_subsamp_processor* target;
  // The load has borrowed band lane `lane` from the band's switch (nxdsp_xfade_lend): the
  // audio thread neither plays nor resets it until the commit or cancel.
  bool holds_fade_in;
  bool touched;  // the load changed a cell of the lane's bank
  int32_t lane;  // the band lane borrowed (with holds_fade_in)
};

// The loader record, idle, on both allocator passes (null while sizing).
void qvdsp_subsamp_loader_create(nxdsp_allocator* allocator, qvdsp_subsamp_loader** out);
// The opening step behind qvdsp_sub_sampling_load_filter (the caller runs the cache step
// on &loader->head afterwards): binds the loader to the host (commit callback) and the
// sub-sampler, prepares group 2's switch when there is one (the bank is faded out and
// written only once muted) and starts the parse. QVDSP_INVALID_ARGUMENT for a null loader
// or metadata, QVDSP_NOT_IMPLEMENTED without a sub-sampler, QVDSP_GENERAL_FAILURE when the
// switch refuses. A fade-in still waiting for its first block does not refuse the load: it
// is held off while the bank is written. A new open while a load is in progress starts over.
int32_t qvdsp_subsamp_loader_open(qvdsp_subsamp_loader* loader, const qvdsp_filter_metadata* metadata,
                                  qvdsp_loader_host* host, qvdsp_subsamp_processor* ss);
qvdsp_status qvdsp_subsamp_loader_write(qvdsp_filter_loader* loader, const uint8_t* data, uint64_t size,
                                        uint64_t* consumed);
qvdsp_status qvdsp_subsamp_loader_commit(qvdsp_filter_loader* loader);
qvdsp_status qvdsp_subsamp_loader_cancel(qvdsp_filter_loader* loader);
