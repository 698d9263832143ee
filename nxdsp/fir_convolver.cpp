// FIR convolver: time-domain cells behind a router, one shared history per input.
#include "nxdsp/fir_convolver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "nxdsp/vec.h"

namespace {

nxdsp_fir_convolver* as_conv(void* p) { return static_cast<nxdsp_fir_convolver*>(p); }

int32_t conv_type_id() { return NXDSP_TYPE_FIR_CONVOLVER; }
int32_t conv_latency(nxdsp_processor*) { return 0; }

// Every window back at the start of its history, its max_taps - 1 earlier samples silent.
// Resetting a cell zeroes only what its own taps reach; a longer filter committed later (or
// a lane that takes this history over) reaches further back.
void rewind_windows(nxdsp_fir_convolver* c) {
  for (int32_t i = 0; i < c->num_inputs; ++i) {
    c->window[i] = 0;
    std::memset(c->history[i], 0, sizeof(float) * static_cast<size_t>(c->max_taps - 1));
  }
  c->carried_valid = false;
  c->spread_from = nullptr;
}

// The cells hold no state of their own: their history is their input's, which the rewind
// clears once per input (the router's reset would clear it again for every cell of both
// tables, a one-time cost of cells x history in the block that resets).
int32_t conv_reset(nxdsp_processor* self) {
  rewind_windows(reinterpret_cast<nxdsp_fir_convolver*>(self));
  return NXDSP_OK;
}

// Every input keeps max_taps - 1 earlier samples before its block, whatever its cells'
// length: cells of `taps` taps read the window from max_taps - taps on.
float* window_of(nxdsp_fir_convolver* c, int32_t input, uint32_t taps) {
  return c->history[input] + c->window[input] + (static_cast<uint32_t>(c->max_taps) - taps);
}

// The window of `input` for cells of `taps` taps, with the block's samples in place.
float* open_window(nxdsp_fir_convolver* c, int32_t input, uint32_t taps, const float* in, uint32_t frames) {
  float* x = window_of(c, input, taps);
  std::memcpy(x + taps - 1, in, frames * sizeof(float));
  return x;
}

// Moves the window of `input` on by the block; back to the start of the history when the
// next block would not fit.
void advance_window(nxdsp_fir_convolver* c, int32_t input, uint32_t frames) {
  int32_t& at = c->window[input];
  at += static_cast<int32_t>(frames);
  if (at + c->max_taps - 1 + c->block_size > c->history_capacity) {
    std::memmove(c->history[input], c->history[input] + at, static_cast<size_t>(c->max_taps - 1) * sizeof(float));
    at = 0;
  }
}

// Takes up a table published by commit, as the router's own process would, but without
// its reset of every cell (see conv_reset): the windows start from a silent history, or,
// without `rewind`, from whatever the caller puts there next.
void take_up_table(nxdsp_fir_convolver* c, bool rewind) {
  nxdsp_router* r = c->router;
  if (!r->swap_pending.load(std::memory_order_acquire)) return;
  r->live.store(1 - r->live.load(std::memory_order_relaxed), std::memory_order_relaxed);
  r->swap_pending.store(false, std::memory_order_release);
  if (rewind) rewind_windows(c);
  c->carried_valid = false;
}

// Runs the kernel over the cells gathered for one call: a cell's output goes straight to
// its channel when it is the channel's first one and the block overwrites; otherwise to
// scratch, added to the channel after the call in route order.
void run_cells(nxdsp_fir_convolver* c, const nxdsp_fused_kernels* k, const nxdsp_route* const* routes, int32_t n,
               const float* x, uint32_t taps, float* const* out, uint32_t frames, int32_t accumulate) {
  float* dst[NXDSP_FIR_CONVOLVER_CELLS_PER_CALL] = {};
  const float* coefs[NXDSP_FIR_CONVOLVER_CELLS_PER_CALL] = {};
  bool adds[NXDSP_FIR_CONVOLVER_CELLS_PER_CALL] = {};
  for (int32_t i = 0; i < n; ++i) {
    const int32_t o = routes[i]->output;
    coefs[i] = reinterpret_cast<const nxdsp_fir*>(routes[i]->element)->state->coefficients;
    adds[i] = accumulate != 0 || c->touched[o];
    c->touched[o] = 1;
    dst[i] = adds[i] ? c->cell_outputs + static_cast<size_t>(i) * c->block_size : out[o];
  }
  k->fir_cells(dst, coefs, x, static_cast<uint32_t>(n), taps, frames);
  for (int32_t i = 0; i < n; ++i) {
    if (adds[i]) nxdsp_vec_add(out[routes[i]->output], dst[i], frames);
  }
}

// The routes [begin, end) of one input share its history, bound by commit to cells of one
// length: the input goes into the history once, the cells that reach a channel of the
// block run in calls of up to NXDSP_FIR_CONVOLVER_CELLS_PER_CALL, and the history moves
// on once.
int32_t run_input(nxdsp_fir_convolver* c, const nxdsp_fused_kernels* k, const nxdsp_route* begin,
                  const nxdsp_route* end, const float* in, float* const* out, int32_t nout, uint32_t frames,
                  int32_t accumulate) {
  const nxdsp_fir* head = reinterpret_cast<const nxdsp_fir*>(begin->element);
  if (!head->state || head->state->length < 1 || !head->history) return NXDSP_BAD_STATE;
  const int32_t length = head->state->length;
  for (const nxdsp_route* r = begin; r != end; ++r) {
    const nxdsp_fir* f = reinterpret_cast<const nxdsp_fir*>(r->element);
    if (!f->state || f->state->length != length || f->history != head->history) return NXDSP_BAD_STATE;
  }
  const uint32_t taps = static_cast<uint32_t>(length);
  float* x = open_window(c, begin->input, taps, in, frames);
  const nxdsp_route* call[NXDSP_FIR_CONVOLVER_CELLS_PER_CALL] = {};
  int32_t n = 0;
  for (const nxdsp_route* r = begin; r != end; ++r) {
    if (r->output >= nout) continue;
    call[n++] = r;
    if (n == NXDSP_FIR_CONVOLVER_CELLS_PER_CALL) {
      run_cells(c, k, call, n, x, taps, out, frames, accumulate);
      n = 0;
    }
  }
  if (n > 0) run_cells(c, k, call, n, x, taps, out, frames, accumulate);
  advance_window(c, begin->input, frames);
  return NXDSP_OK;
}

constexpr uint32_t kAhead = NXDSP_FIR_CONVOLVER_AHEAD;
constexpr uint32_t kBatchFloats = kAhead * NXDSP_FIR_LANES;
constexpr uint32_t kCarriedStride = 2 * kBatchFloats;  // one group's carried sums

// Outputs run ahead in batches of kAhead. With the sample of phase r (0 .. kAhead - 1) of
// batch a just in, the window x holds that sample at x[taps - 1], and
// - the older taps [0, bulk) of batch a + 1 run their slice r: output k of that batch
//   reads x[k + kAhead - r + j] for tap j, all samples already in;
// - the newest taps [bulk, taps) of output r of batch a run, and it is done.
// bulk leaves 2 kAhead taps to the newest part, which is what keeps every slice's samples
// inside the window.
uint32_t bulk_taps(uint32_t taps) { return taps - 2 * kAhead; }

// Once the sums carried ahead are lost (a reset, a take-over, a block that ran another
// way), outputs start again at phase 0 with every sum at +0. Rebuilding the older taps of
// the first batch at once would cost eight samples' work in one block. Instead the share
// of each output's older taps that runs ahead grows over kRampBatches batches: batch b
// runs taps [0, split(b)) ahead, in slices during batch b - 1, and the rest, from
// split(b) on, in the sample it is due. Batch 0 runs all its taps when due; a sample of
// the ramp runs the taps of a steady one and an eighth of the older taps more (the one-output
// pass of the taps due costs per tap what a slice ahead does), and from batch kRampBatches
// on the split is the steady one. The chain of an output is the same ascending one from +0
// whatever the split (same bits).
constexpr uint32_t kRampBatches = 8;

// Groups per call of a sample's slices ahead: two, the groups of one input's sixteen cells
// (the kernel loads their shared samples once), whose slices fit the first-level cache.
constexpr uint32_t kAheadCallGroups = 2;

uint32_t split_taps(uint32_t taps, uint32_t batch) {
  return bulk_taps(taps) * (batch < kRampBatches ? batch : kRampBatches) / kRampBatches;
}

void start_ramp(nxdsp_fir_convolver* c) {
  std::memset(c->carried, 0, sizeof(float) * kCarriedStride * static_cast<size_t>(c->num_groups));
  c->ahead_sample = 0;
  c->ramp = 0;
  c->carried_valid = true;
  c->slices_late = false;
}

// After an unheard take-over the first batch's outputs lack their older taps anyway; the
// next batch's slices then run over its samples 1 .. kAhead - 1 (slice s: taps
// [(s - 1) bulk / (kAhead - 1), s bulk / (kAhead - 1))), none in sample 0, so that the
// block of the take-over reads none of the older taps' coefficients, which that block
// would otherwise read beside the playing lane's. Same chains, same bits.
//
// The unheard take-over's copy of the history, spread over the first batch. At sample s
// (s < kAhead) after the take-over, the slice ahead of a cell of `taps` taps reads past
// samples (counted back from the take-over, 1 the last one before it) down to
// taps - (2 kAhead - 1) - s bulk / (kAhead - 1): it walks from the oldest towards the
// newest, about kAhead times the samples a steady block moves. The newest kRecent
// are what each output's newest taps read from the first sample on, and a convolver's
// history reaches max_taps - 1 back whatever its cells, for a take-over from it; both
// parts are copied at the take-over, the rest block by block, just before the slices
// reach it.
constexpr int32_t kRecent = 2 * static_cast<int32_t>(kAhead);

// The taps of input i's groups (a commit pads the cells of an input to its longest), 0
// without groups.
int32_t input_taps(const nxdsp_fir_convolver* c, int32_t input) {
  for (int32_t g = 0; g < c->num_groups; ++g)
    if (c->groups[g].input == input) return c->groups[g].taps;
  return 0;
}

// The youngest past sample (see above) that the slices of cells of `taps` taps reach by
// sample `s` after the take-over: every one from there back must be in place.
int32_t reached_by(int32_t taps, int32_t s) {
  const int32_t bulk = static_cast<int32_t>(bulk_taps(static_cast<uint32_t>(taps)));
  return taps - (kRecent - 1) - s * bulk / (static_cast<int32_t>(kAhead) - 1);
}

// Copies input i's past samples [young, old] (counted back from the take-over) from the
// convolver taken over: this history's window was at its start then and has moved on by
// the samples run since, without moving back (that takes max_taps samples); the other's
// window has moved on by its own samples since, and still holds max_taps - 1 before it.
void copy_past(nxdsp_fir_convolver* c, int32_t i, int32_t young, int32_t old) {
  if (old < young) return;
  const nxdsp_fir_convolver* from = c->spread_from;
  const int64_t past = c->max_taps - 1;
  const int64_t moved = static_cast<int64_t>(from->clock - c->spread_clock);
  const int64_t src = from->window[i] + past - moved - old;
  const size_t count = static_cast<size_t>(old - young + 1);
  float* dst = c->history[i] + (past - old);
  if (src >= from->window[i] && moved >= 0 && moved <= past)
    std::memcpy(dst, from->history[i] + src, count * sizeof(float));
  else
    std::memset(dst, 0, count * sizeof(float));  // not processed beside this one: gone
}

// Before a block of `frames` samples: the past the slices reach by its last sample (all of
// it with `all`, for a block that runs the cells another way or a take-over from this one).
void spread_step(nxdsp_fir_convolver* c, uint32_t frames, bool all) {
  const int32_t last = c->spread_samples + static_cast<int32_t>(frames) - 1;
  bool pending = false;
  for (int32_t i = 0; i < c->num_inputs; ++i) {
    int32_t& age = c->spread_age[i];
    if (age <= 1) continue;
    const int32_t reach =
        all || last >= static_cast<int32_t>(kAhead) - 1 ? kRecent + 1 : std::max(reached_by(input_taps(c, i), last), kRecent + 1);
    copy_past(c, i, reach, age - 1);
    age = reach <= kRecent + 1 ? 1 : reach;
    pending = pending || age > 1;
  }
  c->spread_samples += static_cast<int32_t>(frames);
  if (!pending) c->spread_from = nullptr;
}

// One sample (the i-th of the block) of the groups [g0, g1) running ahead; their outputs
// of that sample go to `v` as fir_lanes lays out a call of `frames` outputs.
void run_ahead_sample(nxdsp_fir_convolver* c, const nxdsp_fused_kernels* k, int32_t g0, int32_t g1,
                      const float* const* x, uint32_t taps, uint32_t i, uint32_t frames, float* v) {
  const nxdsp_fir_convolver_group* groups = c->groups;
  const uint32_t n = static_cast<uint32_t>(g1 - g0);
  const uint32_t t = static_cast<uint32_t>(c->ahead_sample) + i;
  const uint32_t r = t % kAhead, now = (t / kAhead) % 2, next = 1 - now;
  // The batch of this sample since the ramp began (kRampBatches and on: steady).
  const uint32_t batch = static_cast<uint32_t>(c->ramp) + (static_cast<uint32_t>(c->ahead_sample) % kAhead + i) / kAhead;
  const uint32_t bulk = split_taps(taps, batch), ahead = split_taps(taps, batch + 1);
  // The first batch after an unheard take-over: the slices of samples 1 .. kAhead - 1.
  const bool late = c->slices_late && t < kAhead;
  const uint32_t j0 = late ? (r == 0 ? 0 : (r - 1) * ahead / (kAhead - 1)) : r * ahead / kAhead;
  const uint32_t j1 = late ? r * ahead / (kAhead - 1) : (r + 1) * ahead / kAhead;
  const float* lanes[NXDSP_FIR_CONVOLVER_GROUPS_PER_CALL] = {};
  const float* xs[NXDSP_FIR_CONVOLVER_GROUPS_PER_CALL] = {};
  float* carried = c->carried + static_cast<size_t>(g0) * kCarriedStride;
  if (j1 > j0) {
    for (uint32_t g = 0; g < n; ++g) {
      lanes[g] = groups[g0 + g].lanes + j0 * NXDSP_FIR_LANES;
      xs[g] = x[g] + i + kAhead - r + j0;
    }
    // The kernel runs a batch's outputs in two halves, each over every group of its call:
    // over all groups at once the second half would read the slices again from beyond the
    // cache (they are one bank apart, so they also fall in the same cache sets). A call per
    // kAheadCallGroups groups reads its slices once and runs both halves out of the first
    // level. Groups are independent chains: same bits.
    for (uint32_t g = 0; g < n; g += kAheadCallGroups) {
      const uint32_t m = n - g < kAheadCallGroups ? n - g : kAheadCallGroups;
      k->fir_lanes_acc(carried + next * kBatchFloats + static_cast<size_t>(g) * kCarriedStride, kCarriedStride,
                       lanes + g, xs + g, m, j1 - j0, kAhead);
    }
  }
  for (uint32_t g = 0; g < n; ++g) {
    lanes[g] = groups[g0 + g].lanes + bulk * NXDSP_FIR_LANES;
    xs[g] = x[g] + i + bulk;
  }
  float* due = carried + now * kBatchFloats + r * NXDSP_FIR_LANES;
  k->fir_lanes_acc(due, kCarriedStride, lanes, xs, n, taps - bulk, 1);
  for (uint32_t g = 0; g < n; ++g) {
    float* sums = due + static_cast<size_t>(g) * kCarriedStride;
    std::memcpy(v + (static_cast<size_t>(g) * frames + i) * NXDSP_FIR_LANES, sums, sizeof(float) * NXDSP_FIR_LANES);
    std::memset(sums, 0, sizeof(float) * NXDSP_FIR_LANES);  // the chain of a later batch starts from +0
  }
}

// The cells in lanes (blocks below NXDSP_FIR_LANES samples): every input's samples go into
// its history once, groups of one length run in calls of up to
// NXDSP_FIR_CONVOLVER_GROUPS_PER_CALL, each call's outputs go to their channels in route
// order (written by a channel's first cell when the block overwrites, added otherwise),
// and every history moves on once.
void run_lanes(nxdsp_fir_convolver* c, const nxdsp_fused_kernels* k, const float* const* in, float* const* out,
               uint32_t frames, int32_t accumulate) {
  const nxdsp_fir_convolver_group* groups = c->groups;
  const int32_t n = c->num_groups;
  const bool ahead = frames < NXDSP_FIR_CONVOLVER_AHEAD_BELOW_FRAMES;
  if (c->spread_from) spread_step(c, frames, !ahead || !c->carried_valid);
  if (ahead && !c->carried_valid) start_ramp(c);
  for (int32_t g = 0; g < n; ++g) {
    if (g > 0 && groups[g].input == groups[g - 1].input) continue;
    open_window(c, groups[g].input, static_cast<uint32_t>(groups[g].taps), in[groups[g].input], frames);
  }
  for (int32_t g0 = 0; g0 < n;) {
    const int32_t taps = groups[g0].taps;
    int32_t g1 = g0 + 1;
    while (g1 < n && g1 - g0 < NXDSP_FIR_CONVOLVER_GROUPS_PER_CALL && groups[g1].taps == taps) ++g1;
    const float* lanes[NXDSP_FIR_CONVOLVER_GROUPS_PER_CALL] = {};
    const float* x[NXDSP_FIR_CONVOLVER_GROUPS_PER_CALL] = {};
    for (int32_t g = g0; g < g1; ++g) {
      lanes[g - g0] = groups[g].lanes;
      x[g - g0] = window_of(c, groups[g].input, static_cast<uint32_t>(taps));
    }
    if (ahead && taps >= NXDSP_FIR_CONVOLVER_AHEAD_MIN_TAPS) {
      for (uint32_t i = 0; i < frames; ++i)
        run_ahead_sample(c, k, g0, g1, x, static_cast<uint32_t>(taps), i, frames, c->lane_outputs);
    } else {
      k->fir_lanes(c->lane_outputs, lanes, x, static_cast<uint32_t>(g1 - g0), static_cast<uint32_t>(taps), frames);
    }
    for (int32_t g = g0; g < g1; ++g) {
      const float* v = c->lane_outputs + static_cast<size_t>(g - g0) * frames * NXDSP_FIR_LANES;
      for (int32_t l = 0; l < groups[g].cells; ++l) {
        const int32_t o = groups[g].outputs[l];
        float* dst = out[o];
        if (accumulate == 0 && !c->touched[o]) {
          for (uint32_t i = 0; i < frames; ++i) dst[i] = v[i * NXDSP_FIR_LANES + l];
        } else {
          for (uint32_t i = 0; i < frames; ++i) dst[i] += v[i * NXDSP_FIR_LANES + l];
        }
        c->touched[o] = 1;
      }
    }
    g0 = g1;
  }
  for (int32_t g = 0; g < n; ++g) {
    if (g > 0 && groups[g].input == groups[g - 1].input) continue;
    advance_window(c, groups[g].input, frames);
  }
  if (c->slices_late && static_cast<uint32_t>(c->ahead_sample) + frames >= kAhead) c->slices_late = false;
  if (c->ramp < static_cast<int32_t>(kRampBatches))
    c->ramp += static_cast<int32_t>((static_cast<uint32_t>(c->ahead_sample) % kAhead + frames) / kAhead);
  c->ahead_sample = static_cast<int32_t>((static_cast<uint32_t>(c->ahead_sample) + frames) % (2 * kAhead));
  // A longer block ran every cell directly: the sums carried ahead are behind the history.
  c->carried_valid = ahead;
}

// The cells input by input, through the multi-cell kernel.
void run_routes(nxdsp_fir_convolver* c, const nxdsp_fused_kernels* k, const nxdsp_route_table& t,
                const float* const* in, int32_t nin, float* const* out, int32_t nout, uint32_t frames,
                int32_t accumulate, nxdsp_status* s) {
  // Routes are sorted by input: each input's cells follow each other.
  const nxdsp_route* end = t.routes + t.count;
  for (const nxdsp_route* first = t.routes; first != end;) {
    const nxdsp_route* last = first + 1;
    while (last != end && last->input == first->input) ++last;
    if (first->input < nin && frames > 0) {
      const int32_t rc = run_input(c, k, first, last, in[first->input], out, nout, frames, accumulate);
      if (rc != NXDSP_OK) {
        NXDSP_FAIL(s, rc);
        return;
      }
    }
    first = last;
  }
}

void conv_process(nxdsp_processor* self, nxdsp_status* s, const float* const* in, int32_t nin, float* const* out,
                  int32_t nout, uint32_t frames, int32_t accumulate) {
  nxdsp_fir_convolver* c = reinterpret_cast<nxdsp_fir_convolver*>(self);
  if (frames > static_cast<uint32_t>(c->block_size)) {
    // The shared histories and the cells' scratch hold one block.
    NXDSP_FAIL(s, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  if (accumulate != 0 && accumulate != 1) return;
  nxdsp_router* r = c->router;
  take_up_table(c, true);
  const nxdsp_route_table& t = r->tables[r->live.load(std::memory_order_relaxed)];
  std::memset(c->touched, 0, static_cast<size_t>(c->num_outputs));
  const nxdsp_fused_kernels* k = nxdsp_get_fused_kernels();
  if (c->groups && frames > 0 && nin >= c->num_inputs && nout >= c->num_outputs &&
      c->groups_ready.load(std::memory_order_acquire)) {
    run_lanes(c, k, in, out, frames, accumulate);
    c->clock += frames;
  } else {
    // The histories move on without the sums carried ahead.
    if (frames > 0) c->carried_valid = false;
    if (c->spread_from && frames > 0) spread_step(c, frames, true);
    run_routes(c, k, t, in, nin, out, nout, frames, accumulate, s);
    c->clock += frames;
    if (s->code != 0) return;
  }
  if (accumulate != 0) return;
  for (int32_t o = 0; o < nout; ++o) {
    if (o >= c->num_outputs || !c->touched[o]) nxdsp_vec_zero(out[o], frames);
  }
}

const nxdsp_processor_ops kConvOps = {conv_type_id, conv_latency, conv_reset, conv_process};

int32_t op_init(void* self, const void* config) {
  return nxdsp_fir_convolver_init(as_conv(self), static_cast<const nxdsp_fir_convolver_config*>(config));
}

int32_t op_begin_load(void* self) {
  nxdsp_fir_convolver* c = as_conv(self);
  c->cursor = 0;
  const int32_t rc = nxdsp_router_begin(c->router);
  // The groups are rebuilt at commit; until then the cells run from their own states.
  if (rc == NXDSP_OK) c->groups_ready.store(false, std::memory_order_release);
  return rc;
}

typedef int32_t (*state_loader)(nxdsp_fir_state* state, const void* taps, int32_t count);

int32_t load_f32(nxdsp_fir_state* state, const void* taps, int32_t count) {
  return nxdsp_fir_state_set(state, static_cast<const float*>(taps), count);
}

int32_t load_f16(nxdsp_fir_state* state, const void* taps, int32_t count) {
  return nxdsp_fir_state_set_f16(state, static_cast<const uint16_t*>(taps), count);
}

int32_t add_cell(nxdsp_fir_convolver* c, int32_t in, int32_t out, const void* taps, int32_t count,
                 state_loader load) {
  if (c->cursor >= c->num_cells) return NXDSP_BAD_STATE;
  // The histories and coefficient stores were sized for these limits.
  if (in < 0 || out < 0 || in >= c->num_inputs || out >= c->num_outputs || !taps || count < 1 ||
      count > c->max_taps) {
    return NXDSP_INVALID_ARGUMENT;
  }
  nxdsp_fir_convolver_cell* cell = &c->cells[c->cursor];
  const int32_t routed = nxdsp_router_add(c->router, in, out, &cell->filter->base);
  if (routed != 0) return routed;
  ++c->cursor;
  cell->in = in;
  cell->out = out;
  int32_t r = load(cell->state, taps, count);
  if (r == 0) r = nxdsp_fir_bind(cell->filter, cell->state, c->block_size, c->history[in]);
  return r;
}

int32_t op_add_cell(void* self, int32_t in, int32_t out, const float* taps, int32_t count) {
  return add_cell(as_conv(self), in, out, taps, count, load_f32);
}

int32_t op_add_cell_f16(void* self, int32_t in, int32_t out, const uint16_t* taps, int32_t count) {
  return add_cell(as_conv(self), in, out, taps, count, load_f16);
}

// Pads the state with zero taps at its end, up to `length` taps (reversed storage: the
// stored coefficients move to the end, zeros come first).
void pad_state(nxdsp_fir_state* state, int32_t length) {
  const int32_t have = state->length;
  if (have >= length) return;
  std::memmove(state->coefficients + (length - have), state->coefficients, sizeof(float) * have);
  std::memset(state->coefficients, 0, sizeof(float) * (length - have));
  state->length = length;
}

// The committed cells in groups of one input, in the order the router sorts its routes
// (input, then output, stable), their padded coefficients interleaved; false when they do
// not fit the groups sized at creation.
bool build_groups(nxdsp_fir_convolver* c, int32_t cells) {
  c->num_groups = 0;
  int32_t* order = c->order;
  for (int32_t i = 0; i < cells; ++i) {
    const nxdsp_fir_convolver_cell& cell = c->cells[i];
    int32_t at = i;
    while (at > 0) {
      const nxdsp_fir_convolver_cell& before = c->cells[order[at - 1]];
      if (before.in < cell.in || (before.in == cell.in && before.out <= cell.out)) break;
      order[at] = order[at - 1];
      --at;
    }
    order[at] = i;
  }
  const size_t bank = static_cast<size_t>(c->max_taps) * NXDSP_FIR_LANES;
  int32_t n = 0;
  bool finite = true;
  for (int32_t a = 0; a < cells; ++n) {
    if (n >= c->max_groups) return false;
    nxdsp_fir_convolver_group& g = c->groups[n];
    const nxdsp_fir_convolver_cell& head = c->cells[order[a]];
    g.lanes = c->lane_banks + static_cast<size_t>(n) * bank;
    g.input = head.in;
    g.taps = head.state->length;
    g.cells = 0;
    const float* coefs[NXDSP_FIR_LANES] = {};
    for (; a < cells && g.cells < static_cast<int32_t>(NXDSP_FIR_LANES) && c->cells[order[a]].in == g.input; ++a) {
      const nxdsp_fir_convolver_cell& cell = c->cells[order[a]];
      if (cell.state->length != g.taps) return false;
      coefs[g.cells] = cell.state->coefficients;
      g.outputs[g.cells++] = cell.out;
    }
    for (int32_t j = 0; j < g.taps; ++j) {
      for (uint32_t l = 0; l < NXDSP_FIR_LANES; ++l) {
        const float h = coefs[l] ? coefs[l][j] : 0.0f;
        g.lanes[j * NXDSP_FIR_LANES + l] = h;
        finite = finite && std::isfinite(h);
      }
    }
  }
  c->num_groups = n;
  c->lanes_finite = finite;
  return true;
}

int32_t op_commit(void* self) {
  nxdsp_fir_convolver* c = as_conv(self);
  const int32_t cells = c->cursor;
  c->cursor = 0;
  for (int32_t i = 0; i < cells; ++i) {
    int32_t longest = 0;
    for (int32_t j = 0; j < cells; ++j) {
      if (c->cells[j].in == c->cells[i].in && c->cells[j].state->length > longest) longest = c->cells[j].state->length;
    }
    if (c->cells[i].state->length < longest) {
      pad_state(c->cells[i].state, longest);
      nxdsp_fir_bind(c->cells[i].filter, c->cells[i].state, c->block_size, c->history[c->cells[i].in]);
    }
  }
  const bool grouped = c->groups && build_groups(c, cells);
  const int32_t rc = nxdsp_router_commit(c->router);
  if (rc == NXDSP_OK && grouped) c->groups_ready.store(true, std::memory_order_release);
  return rc;
}

int32_t op_cancel(void* self) {
  nxdsp_fir_convolver* c = as_conv(self);
  c->cursor = 0;
  return nxdsp_router_cancel(c->router);
}

int32_t op_reserved(void*) { return NXDSP_OK; }

const nxdsp_convolver_ops kConvolverOps = {op_init,   op_begin_load, op_add_cell, op_add_cell_f16,
                                           op_commit, op_cancel,     op_reserved};

}  // namespace

void nxdsp_fir_convolver_create(nxdsp_allocator* a, nxdsp_fir_convolver** out,
                                const nxdsp_fir_convolver_config* config) {
  if (out) *out = nullptr;
  if (!out || !config || config->max_taps < 1 || config->block_size < 1 || config->num_inputs < 1 ||
      config->num_outputs < 1 || config->max_cells < 1) {
    nxdsp_report_error(a, "fir convolver: invalid configuration");
    return;
  }
  if (static_cast<int64_t>(config->num_inputs) * config->num_outputs < config->max_cells) {
    nxdsp_report_error(a, "fir convolver: max_num_cells (%d) error", config->max_cells);
    return;
  }
  const bool sizing = nxdsp_allocator_is_sizing(a);
  // Room for the window to move on by max_taps samples before it moves back.
  const int32_t length = 2 * config->max_taps + config->block_size;
  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fir_convolver));
  auto** history = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, config->num_inputs, sizeof(float*)));
  for (int32_t i = 0; i < config->num_inputs; ++i) {
    auto* h = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, length, sizeof(float)));
    if (!sizing && history) history[i] = h;
  }
  auto* cell_outputs = static_cast<float*>(
      nxdsp_alloc_scratch(a, static_cast<size_t>(NXDSP_FIR_CONVOLVER_CELLS_PER_CALL) * config->block_size, sizeof(float)));
  auto* touched = static_cast<uint8_t*>(nxdsp_alloc_persistent_zeroed(a, config->num_outputs, 1));
  auto* window = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, config->num_inputs, sizeof(int32_t)));
  auto* spread_age = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, config->num_inputs, sizeof(int32_t)));
  // Groups of at most NXDSP_FIR_LANES cells of one input: at most one partial group per input.
  const bool in_lanes = config->block_size < static_cast<int32_t>(NXDSP_FIR_LANES);
  const int32_t per_lanes = config->max_cells / static_cast<int32_t>(NXDSP_FIR_LANES) + config->num_inputs;
  const int32_t max_groups = in_lanes ? (per_lanes < config->max_cells ? per_lanes : config->max_cells) : 0;
  nxdsp_fir_convolver_group* groups = nullptr;
  float* lane_banks = nullptr;
  int32_t* order = nullptr;
  float* lane_outputs = nullptr;
  float* carried = nullptr;
  if (in_lanes) {
    carried = static_cast<float*>(
        nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(max_groups) * kCarriedStride, sizeof(float)));
    groups = static_cast<nxdsp_fir_convolver_group*>(
        nxdsp_alloc_persistent_zeroed(a, max_groups, sizeof(nxdsp_fir_convolver_group)));
    lane_banks = static_cast<float*>(nxdsp_alloc_persistent_zeroed(
        a, static_cast<size_t>(max_groups) * config->max_taps * NXDSP_FIR_LANES, sizeof(float)));
    order = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, config->max_cells, sizeof(int32_t)));
    lane_outputs = static_cast<float*>(nxdsp_alloc_scratch(
        a, static_cast<size_t>(NXDSP_FIR_CONVOLVER_GROUPS_PER_CALL) * config->block_size * NXDSP_FIR_LANES,
        sizeof(float)));
  }
  auto* cells = static_cast<nxdsp_fir_convolver_cell*>(
      nxdsp_alloc_persistent_zeroed(a, config->max_cells, sizeof(nxdsp_fir_convolver_cell)));
  for (int32_t i = 0; i < config->max_cells; ++i) {
    nxdsp_fir_state* state = nullptr;
    nxdsp_fir* filter = nullptr;
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    nxdsp_fir_state_create(a, &state, config->max_taps);
    nxdsp_scratch_pop(a, &area);
    nxdsp_scratch_push(a, &area);
    nxdsp_fir_create(a, &filter, config->max_taps, config->block_size, true);
    nxdsp_scratch_pop(a, &area);
    if (!sizing && cells) {
      cells[i].state = state;
      cells[i].filter = filter;
    }
  }
  nxdsp_router* router = nullptr;
  nxdsp_router_create(a, &router, config->max_cells);
  if (sizing || !record || !nxdsp_allocator_ok(a)) return;
  auto* c = new (record) nxdsp_fir_convolver();
  c->base.ops = &kConvOps;
  c->convolver_ops = &kConvolverOps;
  c->router = router;
  c->history = history;
  c->cells = cells;
  c->cell_outputs = cell_outputs;
  c->touched = touched;
  c->window = window;
  c->spread_age = spread_age;
  c->groups = groups;
  c->max_groups = max_groups;
  c->lane_banks = lane_banks;
  c->order = order;
  c->lane_outputs = lane_outputs;
  c->carried = carried;
  c->created = *config;
  *out = c;
}

int32_t nxdsp_fir_convolver_init(nxdsp_fir_convolver* c, const nxdsp_fir_convolver_config* config) {
  if (!c || !config) return NXDSP_INVALID_ARGUMENT;
  const nxdsp_fir_convolver_config& m = c->created;
  if (config->max_taps < 1 || config->max_taps > m.max_taps || config->block_size < 1 ||
      config->block_size > m.block_size || config->num_inputs < 1 || config->num_inputs > m.num_inputs ||
      config->num_outputs < 1 || config->num_outputs > m.num_outputs || config->max_cells < 1 ||
      config->max_cells > m.max_cells) {
    return NXDSP_INVALID_ARGUMENT;
  }
  c->num_cells = config->max_cells;
  c->block_size = config->block_size;
  c->max_taps = config->max_taps;
  c->num_inputs = config->num_inputs;
  c->num_outputs = config->num_outputs;
  c->history_length = config->max_taps + config->block_size;
  c->history_capacity = 2 * config->max_taps + config->block_size;
  c->cursor = 0;
  c->num_groups = 0;
  c->groups_ready.store(false, std::memory_order_release);
  c->carried_valid = false;
  c->ramp = 0;
  c->spread_from = nullptr;
  for (int32_t i = 0; i < config->num_inputs; ++i) {
    std::memset(c->history[i], 0, sizeof(float) * c->history_capacity);
    c->window[i] = 0;
  }
  return nxdsp_router_init(c->router, c->num_cells);
}

uint64_t nxdsp_fir_convolver_inputs(const nxdsp_fir_convolver* c) {
  if (!c) return 0;
  const nxdsp_router* r = c->router;
  const int32_t live = r->live.load(std::memory_order_acquire);
  const nxdsp_route_table& t = r->tables[r->swap_pending.load(std::memory_order_acquire) ? 1 - live : live];
  uint64_t mask = 0;
  for (int32_t k = 0; k < t.count; ++k)
    if (t.routes[k].input >= 0 && t.routes[k].input < 64) mask |= uint64_t{1} << t.routes[k].input;
  return mask;
}

bool nxdsp_fir_convolver_same_shape(const nxdsp_fir_convolver* c, const nxdsp_fir_convolver* from) {
  return c && from && c != from && c->num_inputs == from->num_inputs && c->max_taps == from->max_taps &&
         c->block_size == from->block_size && c->history_capacity == from->history_capacity;
}

namespace {

// The take-over of both forms; `spread`: the unheard one's (see spread_step).
int32_t take_over(nxdsp_fir_convolver* c, nxdsp_fir_convolver* from, bool spread) {
  if (!nxdsp_fir_convolver_same_shape(c, from)) return NXDSP_INVALID_ARGUMENT;
  // A history still being copied in is completed first: it is what is taken over.
  if (from->spread_from) spread_step(from, 0, true);
  // Taken up now, so that its start from a silent history does not undo the copy below,
  // which sets every window.
  take_up_table(c, false);
  const uint64_t played = nxdsp_fir_convolver_inputs(from);
  const int32_t past = c->max_taps - 1;
  spread = spread && c->groups && c->block_size < NXDSP_FIR_CONVOLVER_AHEAD_BELOW_FRAMES &&
           c->groups_ready.load(std::memory_order_acquire);
  c->spread_from = from;
  c->spread_clock = from->clock;
  c->spread_samples = 0;
  bool pending = false;
  for (int32_t i = 0; i < c->num_inputs; ++i) {
    c->window[i] = 0;
    c->spread_age[i] = 1;
    // An input without cells does not move on: what it holds is no history.
    if (i >= 64 || !((played >> i) & 1u)) {
      std::memset(c->history[i], 0, static_cast<size_t>(past) * sizeof(float));
      continue;
    }
    const int32_t taps = spread ? input_taps(c, i) : 0;
    const int32_t first = taps >= NXDSP_FIR_CONVOLVER_AHEAD_MIN_TAPS ? reached_by(taps, 0) : 0;
    if (first > kRecent + 1) {
      copy_past(c, i, first, past);
      copy_past(c, i, 1, kRecent);
      c->spread_age[i] = first;
      pending = true;
    } else {
      copy_past(c, i, 1, past);
    }
  }
  if (!pending) c->spread_from = nullptr;
  // The sums carried ahead are rebuilt over the blocks of the next batches, not in the
  // next block alone (see start_ramp).
  c->carried_valid = false;
  return NXDSP_OK;
}

}  // namespace

int32_t nxdsp_fir_convolver_take_history(nxdsp_fir_convolver* c, nxdsp_fir_convolver* from) {
  return take_over(c, from, false);
}

int32_t nxdsp_fir_convolver_take_history_unheard(nxdsp_fir_convolver* c, nxdsp_fir_convolver* from,
                                                 int32_t* settle) {
  if (settle) *settle = 0;
  const int32_t rc = take_over(c, from, true);
  if (rc != NXDSP_OK) return rc;
  // Only blocks that run the older taps ahead carry sums between blocks. The history is
  // there (or comes in before the slices reach it): the first batch's outputs miss their
  // older taps, while during it the next batch's older taps run in their steady slices
  // over samples all taken over.
  if (c->groups && c->block_size < NXDSP_FIR_CONVOLVER_AHEAD_BELOW_FRAMES &&
      c->groups_ready.load(std::memory_order_acquire)) {
    start_ramp(c);
    c->ramp = static_cast<int32_t>(kRampBatches);
    c->slices_late = true;
    if (settle) *settle = static_cast<int32_t>(kAhead);
  }
  return NXDSP_OK;
}
