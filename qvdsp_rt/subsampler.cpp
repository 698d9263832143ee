#include "qvdsp_rt/subsampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>

#include "nxdsp/resampler.h"
#include "nxdsp/vec.h"
#include "qvdsp_rt/drfir_rc.h"

namespace {

// Cells up to this many taps per factor run in the time domain (the flat design, the
// default design and short blobs); longer band cells through partitioned convolution.
constexpr int32_t kTapsPerFactor = 32;

qvdsp_subsamp_processor* as_ss(nxdsp_processor* p) { return reinterpret_cast<qvdsp_subsamp_processor*>(p); }
int32_t ss_type_id() { return NXDSP_TYPE_SUB_SAMPLER; }
int32_t ss_latency(nxdsp_processor* self) { return qvdsp_subsamp_latency(as_ss(self)); }
int32_t ss_reset(nxdsp_processor* self) { return nxdsp_processor_reset(&as_ss(self)->chain->base); }
// Audio thread, before the block: an enable state the switch refused while it was busy is
// asked for again once it is free.
void follow_enable(qvdsp_subsamp_processor* ss) {
  nxdsp_xfade* x = ss->full_rate_switch;
  if (!x) return;
  if (nxdsp_xfade_get_request(x) != NXDSP_XFADE_REQUEST_NONE) return;
  const bool on = ss->enable_requested.load(std::memory_order_acquire);
  int32_t muting = 0;
  nxdsp_xfade_is_muting(x, &muting);
  if (on == (muting == 0)) return;
  nxdsp_xfade_set_muted(x, on ? 0 : 1);  // a control call posting at the same time wins
}

void ss_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  qvdsp_subsamp_processor* ss = as_ss(self);
  follow_enable(ss);
  nxdsp_processor_process(&ss->chain->base, status, in, num_in, out, num_out, frames, accumulate);
  qvdsp_subsamp_serve_bands(ss, status);
}
const nxdsp_processor_ops ss_ops = {ss_type_id, ss_latency, ss_reset, ss_process};

// 0 for a rate outside the runtime's ranges.
int32_t decimation_of(const qvdsp_config* config, int32_t sample_rate) {
  qvdsp_rate_params p;
  if (!qvdsp_samplerate_params(config, sample_rate, 1, &p)) return 0;
  return p.decimation;
}

int32_t partition_of(int32_t block_size) {
  return block_size > 0 ? static_cast<int32_t>(nxdsp_next_pow2(2u * static_cast<uint32_t>(block_size))) : 0;
}

int32_t design_of(int32_t d) { return d == 4 ? 1 : 0; }

int32_t max_delay_samples(float ms, int32_t rate) {
  return static_cast<int32_t>(static_cast<int64_t>(std::trunc(ms)) * rate / 1000);
}

// The largest cell delay of a band at `rate` with decimation d (full-rate samples, before
// the main graph's latency): 30 ms, or as far as the live topology's full-rate part can
// put the filter's energy (its taps, and a DRFIR cell's full-rate delay) times d plus the
// length of the resampler's complement, which the design's cut may start within. An
// MRFIR's full-rate layer (256 taps behind at most 1108 samples) stays within 30 ms.
int32_t band_reach(const qvdsp_config* config, int32_t rate, int32_t d) {
  const int32_t least = rate * 30 / 1000;
  if (!config || d < 2) return least;
  const int32_t base = rate / d;
  const qvdsp_topology_details& t = config->topology_details;
  int64_t span = 0;
  switch (config->live_topology) {
    case QVDSP_LIVE_TOPOLOGY_FIIR:
      span = t.fiir.max_num_fir_taps;
      break;
    case QVDSP_LIVE_TOPOLOGY_DRFIR: {
      // The configuration leaves the delay unchecked: a second at most, nothing for NaN.
      const float ms = t.drfir.max_delay_high_ms;
      span = t.drfir.max_num_fir_taps_high + (ms > 0.0f ? max_delay_samples(ms < 1000.0f ? ms : 1000.0f, base) : 0);
      break;
    }
    default:
      break;
  }
  // Tap counts above 2048 are refused at set-up; a configuration never played sizes no more.
  if (span > 2048 + base) span = 2048 + base;
  const int64_t reach = span * d + 2 * nxdsp_resampler_delay(design_of(d));
  return reach > least ? static_cast<int32_t>(reach) : least;
}

// What the main graph's room-correction lanes add to the band's cells, in base-rate
// samples beyond the partition: the DRFIR's dual-rate resampling.
int32_t lanes_latency_bound(const qvdsp_config* config) {
  return config && config->live_topology == QVDSP_LIVE_TOPOLOGY_DRFIR ? nxdsp_resampler_delay(QVDSP_DRFIR_DESIGN) : 0;
}

// The bank is sized at creation for the largest set-up its class can get: at base rates
// for four times the rate, so that a load at a base rate never overruns it. On top of the
// band's reach it takes the main graph's latency times the factor, which every cell adds.
int32_t created_bank_delay(const qvdsp_config* config, int32_t rate, int32_t d, int32_t block_size) {
  if (d == 1) return band_reach(config, 4 * rate, 4) + 4 * (partition_of(block_size) / 2 + lanes_latency_bound(config));
  return band_reach(config, rate, d) + d * (partition_of(block_size) / 2 + lanes_latency_bound(config));
}

int32_t configured_bank_delay(const qvdsp_config* config, int32_t rate, int32_t d, int32_t block_size) {
  if (d == 1) return band_reach(config, 4 * rate, 4) + 4 * (partition_of(block_size) / 2 + lanes_latency_bound(config));
  return band_reach(config, rate, d) + (partition_of(block_size / d) / 2 + lanes_latency_bound(config)) * d;
}

struct ss_context {
  const qvdsp_config* config;
  const qvdsp_io_config* io;
  int32_t rate;
  int32_t block_size;
  int32_t d;
  bool sizing;
  qvdsp_main_graph* graph;
  nxdsp_fir_delay_bank* bank;
  nxdsp_xfade* full_rate_switch;
  nxdsp_dual_rate* dual_rate;
  qvdsp_delay_gain* input_dg;
  qvdsp_delay_gain* output_dg;
  nxdsp_fir_delay_bank* flat;
  qvdsp_full_rate_path* path;
  qvdsp_band_lane* band_lanes[2] = {nullptr, nullptr};
  nxdsp_xfade* bands = nullptr;
};

// Chain elements built while sizing are discarded; this stands in for them so that both
// passes see the same number of elements.
nxdsp_processor sizing_placeholder = {&ss_ops};

nxdsp_processor* element_or_placeholder(nxdsp_processor* p, bool sizing) {
  return p ? p : (sizing ? &sizing_placeholder : nullptr);
}

// --- the full-rate path ---

enum : int32_t { kPlayLoaded = 0, kPlayFlat = 1 };

qvdsp_full_rate_path* as_path(nxdsp_processor* p) { return reinterpret_cast<qvdsp_full_rate_path*>(p); }
int32_t path_type_id() { return NXDSP_TYPE_FIR_DELAY_BANK; }
int32_t path_latency(nxdsp_processor*) { return 0; }

// Whether the crossfade plays a lane (rather than its bypass or silence) or is about to.
bool plays_lane(nxdsp_xfade* x) {
  if (!x) return false;
  const int32_t state = nxdsp_xfade_get_state(x);
  return state != NXDSP_XFADE_FADING_OUT && state != NXDSP_XFADE_MUTED && state != NXDSP_XFADE_LANE_WARMUP;
}

int32_t wanted_of(const qvdsp_full_rate_path* p) {
  const qvdsp_main_graph* g = p->graph;
  if (!g || !g->has_group[QVDSP_GROUP_ROOM_CORRECTION]) return kPlayLoaded;
  // Without a bypass room correction has no unfiltered state to match: the loaded bank
  // plays on, as it always has there.
  if (!g->rc_bypass || plays_lane(g->groups[QVDSP_GROUP_ROOM_CORRECTION].xfade)) return kPlayLoaded;
  return kPlayFlat;
}

// The delay of bass control's delay section on `output`, at the base rate, while bass
// control plays: the cell from the same input when there is one, else the first cell.
int32_t bass_control_delay(const qvdsp_main_graph* g, int32_t output) {
  if (!g || !g->has_group[QVDSP_GROUP_BASS_CONTROL]) return 0;
  nxdsp_xfade* x = g->groups[QVDSP_GROUP_BASS_CONTROL].xfade;
  if (!plays_lane(x)) return 0;
  const int32_t lane = x->active.load(std::memory_order_acquire);
  const qvdsp_bc_processor* bc = lane >= 0 && lane < 2 ? g->bc[lane] : nullptr;
  const qvdsp_dg_bank* bank = bc ? bc->dg[4] : nullptr;
  if (!bank || !bank->router) return 0;
  const nxdsp_route_table& t = bank->router->tables[bank->router->live.load(std::memory_order_acquire)];
  int32_t delay = -1;
  for (int32_t r = 0; r < t.count; ++r) {
    if (t.routes[r].output != output || !t.routes[r].element) continue;
    const int32_t d = reinterpret_cast<const nxdsp_delay_line*>(t.routes[r].element)->delay;
    if (t.routes[r].input == output) return d;
    if (delay < 0) delay = d;
  }
  return delay > 0 ? delay : 0;
}

// The flat design knows nothing of the filter: the latency word places it.
int32_t flat_follow(void* context, int32_t channel) {
  const qvdsp_full_rate_path* p = static_cast<const qvdsp_full_rate_path*>(context);
  return (qvdsp_main_graph_latency_word(p->graph) + bass_control_delay(p->graph, channel)) * p->decimation;
}

// A blob's cells hold the filter's own delay already (the word reports that delay, it does
// not add one): the word counts once. `context` is the band lane.
int32_t bank_follow(void* context, int32_t channel) {
  const qvdsp_band_lane* lane = static_cast<const qvdsp_band_lane*>(context);
  const qvdsp_full_rate_path* p = lane->path;
  if (!lane->from_blob->load(std::memory_order_acquire)) return flat_follow(const_cast<qvdsp_full_rate_path*>(p), channel);
  return bass_control_delay(p->graph, channel) * p->decimation;
}

// The routing a bank plays from its next block on: a committed one not taken up yet, else
// the live one (while a swap is pending nobody edits the tables).
const nxdsp_route_table& coming_routes(const nxdsp_fir_delay_bank* bank) {
  const nxdsp_router* r = bank->router;
  const int32_t live = r->live.load(std::memory_order_relaxed);
  return r->tables[r->swap_pending.load(std::memory_order_acquire) ? 1 - live : live];
}

// What a bank's cells remember of its input, in samples: the longest cell's taps and delay.
int32_t bank_memory(const nxdsp_fir_delay_bank* bank) {
  if (!bank || !bank->router) return 0;
  const nxdsp_route_table& t = coming_routes(bank);
  int64_t longest = 0;
  for (int32_t i = 0; i < t.count; ++i) {
    const auto* e = reinterpret_cast<const nxdsp_fir_delay*>(t.routes[i].element);
    if (!e) continue;
    const int64_t taps = e->long_cell ? bank->max_taps : (e->state ? e->state->length : 0);
    longest = std::max<int64_t>(longest, taps + (e->delay ? e->delay->delay : 0));
  }
  return static_cast<int32_t>(std::min<int64_t>(longest, INT32_MAX / 4));
}

int32_t band_lane_memory(const qvdsp_band_lane* lane) {
  return bank_memory(lane->bank) + nxdsp_processor_latency(&lane->align->base);
}

// --- a band lane ---

qvdsp_band_lane* as_band(nxdsp_processor* p) { return reinterpret_cast<qvdsp_band_lane*>(p); }
int32_t band_type_id() { return NXDSP_TYPE_FIR_DELAY_BANK; }
int32_t band_latency(nxdsp_processor*) { return 0; }
int32_t band_reset(nxdsp_processor* self) {
  qvdsp_band_lane* lane = as_band(self);
  nxdsp_processor_reset(&lane->align->base);
  return nxdsp_processor_reset(&lane->bank->base);
}
void band_process(nxdsp_processor* self, nxdsp_status* s, const float* const* in, int32_t num_in, float* const* out,
                  int32_t num_out, uint32_t frames, int32_t) {
  qvdsp_band_lane* lane = as_band(self);
  const int32_t n = num_out < lane->path->num_outputs ? num_out : lane->path->num_outputs;
  nxdsp_processor_process(&lane->bank->base, s, in, num_in, out, num_out, frames, 0);
  if (s->code) return;
  nxdsp_processor_process(&lane->align->base, s, out, n, out, n, frames, 0);
}
const nxdsp_processor_ops kBandOps = {band_type_id, band_latency, band_reset, band_process};

// Whether a band commit taken up now can join room correction's switch: room correction
// has a lane committed and about to come in (its crossfade or, on one lane, its fade-in
// not started yet, and any warm-up left long enough for the band lane's `need` full-rate
// samples), or it plays or heads for its bypass, where the loaded band is not heard.
bool joins_room_correction(const qvdsp_full_rate_path* p, int32_t need) {
  nxdsp_xfade* x = p->rc_lanes;
  if (!x || !x->started.load(std::memory_order_relaxed)) return false;
  const bool bypass = p->rc_switch != nullptr;
  const int64_t left = int64_t{x->countdown} * p->decimation;
  switch (x->state.load(std::memory_order_relaxed)) {
    case NXDSP_XFADE_ACTIVE:
      return x->num_lanes > 1 ? nxdsp_xfade_switch_pending(x)
                              : bypass && x->request.load(std::memory_order_acquire) == NXDSP_XFADE_REQUEST_FADE_OUT;
    case NXDSP_XFADE_BYPASS_WARMUP:
    case NXDSP_XFADE_FADING_OUT:
    case NXDSP_XFADE_MUTED:
      return bypass;
    case NXDSP_XFADE_LANE_WARMUP:
      return bypass && left >= need;
    case NXDSP_XFADE_IDLE_WARMUP:
      return left >= need;
    default:
      return false;
  }
}

// The band's switch brings a lane in from rest (its cells differ from the playing lane's,
// or it comes back with the path): it runs unheard for its cells' memory first, within the
// bound room correction's lanes have. Audio thread.
//
// A commit that can join room correction's switch (see qvdsp_full_rate_path) warms its lane
// until the path takes it (or, should room correction's switch not come, for as long as room
// correction's longest warm-up and a few fades, after which it crosses over on its own).
int32_t band_from_rest(void* context, nxdsp_processor* to, nxdsp_processor* from, int32_t* warm_up) {
  auto* p = static_cast<qvdsp_full_rate_path*>(context);
  if (from || !to || !warm_up || nxdsp_processor_type(to) != NXDSP_TYPE_FIR_DELAY_BANK) return NXDSP_NOT_AVAILABLE;
  const int32_t bound = QVDSP_RC_MAX_WARM_UP_FADES * p->fade_length;
  const int32_t need = std::min(band_lane_memory(as_band(to)), bound);
  *warm_up = need;
  p->coupled = false;
  // Only a crossfade from the playing lane; the bands' switch is never muted.
  if (p->bands->state.load(std::memory_order_relaxed) != NXDSP_XFADE_ACTIVE || !joins_room_correction(p, need))
    return NXDSP_OK;
  p->coupled = true;
  p->coupled_need = need;
  p->coupled_warmed = 0;
  p->rc_from = p->rc_lanes->active.load(std::memory_order_relaxed);
  p->lane_mixed = 0.0f;
  std::fill(p->lane_shares, p->lane_shares + p->history + p->max_block / p->decimation, 0.0f);
  *warm_up = need + (QVDSP_RC_MAX_WARM_UP_FADES + 4) * p->fade_length;
  return NXDSP_OK;
}

// The main graph's `rc_warm_up_floor`: a room-correction lane coming in while a band joined
// to it still warms up runs unheard until the band lane has run its cells' memory by the
// first block of the fade, in base-rate samples. The band's block comes before the graph's:
// this block's has run.
int32_t band_warm_up_floor(void* context) {
  const auto* p = static_cast<const qvdsp_full_rate_path*>(context);
  if (!p->coupled || p->bands->state.load(std::memory_order_relaxed) != NXDSP_XFADE_IDLE_WARMUP) return 0;
  const int64_t left = p->coupled_need - p->coupled_warmed + p->bands->block_size;
  if (left <= 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>((left + p->decimation - 1) / p->decimation, INT32_MAX / 4));
}

// The full-rate switch fades the path in from rest (the sub-sampler switched on again): it
// runs unheard until both of its bands have settled on the input.
int32_t path_from_rest(void* context, nxdsp_processor* to, nxdsp_processor* from, int32_t* warm_up) {
  const auto* p = static_cast<const qvdsp_full_rate_path*>(context);
  if (from || !warm_up || to != &p->base) return NXDSP_NOT_AVAILABLE;
  int32_t lane = p->bands->active.load(std::memory_order_relaxed);
  if (lane < 0 || lane > 1) lane = 0;
  const int32_t flat = bank_memory(p->flat) + nxdsp_processor_latency(&p->flat_align->base);
  const int32_t bound = QVDSP_RC_MAX_WARM_UP_FADES * p->fade_length;
  *warm_up = std::min(std::max(band_lane_memory(p->band_lanes[lane]), flat), bound);
  return NXDSP_OK;
}

// The lanes' share that the band follows while no fade is under way: whole where room
// correction has no bypass (the loaded bank plays on) or plays a lane.
float steady_share(const qvdsp_full_rate_path* p) { return wanted_of(p) == kPlayLoaded ? 1.0f : 0.0f; }

// The banks and their delays start from rest; the band's share goes on as the room
// correction's switch has it (the switch is not reset with this lane).
int32_t path_reset(nxdsp_processor* self) {
  qvdsp_full_rate_path* p = as_path(self);
  const int32_t a = nxdsp_processor_reset(&p->bands->base);
  const int32_t b = nxdsp_processor_reset(&p->flat->base);
  nxdsp_processor_reset(&p->flat_align->base);
  p->done = 0;
  p->coupled_warmed = 0;  // a joined lane warming up starts again from rest
  return a != NXDSP_OK ? a : b;
}

// At set-up: the band's share as the room correction's state has it, all along.
void path_set_up(qvdsp_full_rate_path* p) {
  p->mixed = steady_share(p);
  for (int32_t k = 0; k < p->history + p->max_block / p->decimation; ++k) p->shares[k] = p->mixed;
  p->done = 0;
}

// At a block's start: the band joined to room correction's switch takes its incoming lane
// at once (its switch's warm-up ends with that lane active) when the swap cannot be heard:
// the lane has run its cells' memory, and room correction's incoming share has been whole,
// or its bypass has played, for as far back as the interpolators reach.
void take_joined_lane_when_unheard(qvdsp_full_rate_path* p, nxdsp_status* s) {
  if (p->bands->state.load(std::memory_order_relaxed) != NXDSP_XFADE_IDLE_WARMUP) {
    p->coupled = false;
    return;
  }
  if (p->coupled_warmed < p->coupled_need) return;
  bool whole = p->lane_mixed == 1.0f, unheard = p->rc_switch && p->mixed == 0.0f;
  for (int32_t k = 0; k < p->history; ++k) {
    whole = whole && p->lane_shares[k] == 1.0f;
    unheard = unheard && p->shares[k] == 0.0f;
  }
  if (!whole && !unheard) return;
  nxdsp_xfade_idle(p->bands, s);
  p->coupled = false;
  p->lane_mixed = 0.0f;
}

void path_process(nxdsp_processor* self, nxdsp_status* s, const float* const* in, int32_t num_in, float* const* out,
                  int32_t num_out, uint32_t frames, int32_t accumulate) {
  (void)accumulate;  // the switch around it runs its lane in overwrite mode
  qvdsp_full_rate_path* p = as_path(self);
  if (frames > static_cast<uint32_t>(p->max_block) || !out) {
    NXDSP_FAIL(s, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  const int32_t n = num_out < p->num_outputs ? num_out : p->num_outputs;
  const int32_t count = static_cast<int32_t>(frames);
  // The switch plays its lane in consecutive pieces of the block; one that did not get to
  // the finishing step starts the count again.
  if (p->done + count > p->max_block) p->done = 0;
  if (p->done == 0) p->coupled_block = false;
  if (p->coupled) take_joined_lane_when_unheard(p, s);
  const bool joined = p->coupled && p->bands->state.load(std::memory_order_relaxed) == NXDSP_XFADE_IDLE_WARMUP;
  if (p->rc_lanes && p->done == 0) p->rc_active_before = p->rc_lanes->active.load(std::memory_order_relaxed);
  nxdsp_processor_process(&p->bands->base, s, in, num_in, out, num_out, frames, 0);
  if (s->code) return;
  if (joined && p->bands->state.load(std::memory_order_relaxed) == NXDSP_XFADE_IDLE_WARMUP) {
    // The outputs hold the playing lane, the switch's work buffers the lane warming up.
    for (int32_t c = 0; c < n; ++c) {
      float* o = out[c];
      const float* coming = p->bands->work[c];
      if (!o || !coming) continue;
      float* difference = p->lane_difference[c] + p->done;
      for (int32_t i = 0; i < count; ++i) {
        difference[i] = coming[i] - o[i];
        o[i] += p->lane_mixed * difference[i];
      }
    }
    p->coupled_warmed += count;
    p->coupled_block = true;
  } else if (joined) {
    p->coupled = false;  // the warm-up ran out: the band crossed over on its own
  }
  nxdsp_processor_process(&p->flat->base, s, in, num_in, p->work, n, frames, 0);
  if (s->code) return;
  nxdsp_processor_process(&p->flat_align->base, s, p->work, n, p->work, n, frames, 0);
  if (s->code) return;
  const float loaded = p->mixed, flat = 1.0f - p->mixed;
  for (int32_t c = 0; c < n; ++c) {
    float* o = out[c];
    const float* f = p->work[c];
    if (!o) continue;
    float* difference = p->difference[c] + p->done;
    for (int32_t i = 0; i < count; ++i) {
      difference[i] = o[i] - f[i];
      o[i] = o[i] * loaded + f[i] * flat;
    }
  }
  p->done += count;
}

// The lanes' share at full-rate sample `at` of the block: the base-rate share of sample
// (at - delay) / decimation, between two samples along the line joining them.
float share_at(const qvdsp_full_rate_path* p, const float* now, int32_t at, int32_t base_samples) {
  const int32_t d = p->decimation;
  const int32_t t = at - p->interpolator_delay;
  const int32_t k = t >= 0 ? t / d : -((-t + d - 1) / d);
  const int32_t r = t - k * d;
  const float a = now[k];
  const float b = k + 1 < base_samples ? now[k + 1] : a;
  if (r == 0 || a == b) return a;
  return a + (b - a) * (static_cast<float>(r) / static_cast<float>(d));
}

const nxdsp_processor_ops kPathOps = {path_type_id, path_latency, path_reset, path_process};

// The loaded banks hold a designed band's long cells; the flat one only short ones.
void make_bank(nxdsp_allocator* a, const ss_context* ctx, bool loaded, nxdsp_fir_delay_bank** bank) {
  const int32_t direct = kTapsPerFactor * ctx->d;
  const int32_t band = qvdsp_subsamp_band_taps_at(ctx->config, ctx->d);
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  nxdsp_fir_delay_bank_create_partitioned(a, bank, created_bank_delay(ctx->config, ctx->rate, ctx->d, ctx->block_size),
                                          loaded && band > direct ? band : direct, direct, ctx->io->num_outputs,
                                          ctx->block_size);
  nxdsp_scratch_pop(a, &area);
}

void make_align(nxdsp_allocator* a, const ss_context* ctx, qvdsp_aligned_bypass** align) {
  const int32_t base_rate = ctx->rate / ctx->d;
  qvdsp_aligned_bypass_create(
      a, align, ctx->io->num_outputs,
      (qvdsp_rc_max_latency_word(ctx->config, base_rate) + QVDSP_BC_MAX_DELAY_SECTION_4) * ctx->d, ctx->block_size,
      qvdsp_main_graph_fade_length(ctx->rate, ctx->block_size));
}

// A lane of the band's switch: a loaded bank and its delay.
void make_band_lane(nxdsp_allocator* a, nxdsp_processor** slot, void* data, int32_t lane) {
  ss_context* ctx = static_cast<ss_context*>(data);
  *slot = nullptr;
  if (lane < 0 || lane > 1) return;
  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_band_lane));
  nxdsp_fir_delay_bank* bank = nullptr;
  qvdsp_aligned_bypass* align = nullptr;
  make_bank(a, ctx, true, &bank);
  make_align(a, ctx, &align);
  if (ctx->sizing || !record || !bank || !align) {
    *slot = element_or_placeholder(nullptr, ctx->sizing);
    return;
  }
  auto* l = new (record) qvdsp_band_lane();
  l->base.ops = &kBandOps;
  l->bank = bank;
  l->align = align;
  l->from_blob = &l->own_from_blob;
  ctx->band_lanes[lane] = l;
  *slot = &l->base;
}

nxdsp_xfade_params bands_params(const ss_context* ctx) {
  nxdsp_xfade_params p{};
  p.fade_length = qvdsp_main_graph_fade_length(ctx->rate, ctx->block_size);
  p.num_in = ctx->io->num_inputs;
  p.num_out = ctx->io->num_outputs;
  p.block_size = ctx->block_size;
  p.lane0_factory = make_band_lane;
  p.lane0_context = const_cast<ss_context*>(ctx);
  p.lane1_factory = make_band_lane;
  p.lane1_context = const_cast<ss_context*>(ctx);
  return p;
}

void make_bank_lane(nxdsp_allocator* a, nxdsp_processor** slot, void* data, int32_t lane) {
  ss_context* ctx = static_cast<ss_context*>(data);
  *slot = nullptr;
  if (lane != 0) return;
  const int32_t outputs = ctx->io->num_outputs;
  const int32_t block = ctx->block_size;
  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_full_rate_path));
  // Base-rate shares from as far back as the interpolators reach, two samples to spare.
  const nxdsp_resampler_design_info* design = nxdsp_resampler_design(design_of(ctx->d));
  const int32_t interpolator_delay = design ? design->delay : 0;
  const int32_t history = interpolator_delay / ctx->d + 2;
  const int32_t base_block = block / ctx->d;
  auto* shares = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, history + base_block, sizeof(float)));
  auto* rc_record = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, base_block, sizeof(float)));
  auto* band_record = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, block, sizeof(float)));
  auto** difference = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, outputs, sizeof(float*)));
  for (int32_t c = 0; c < outputs; ++c) {
    auto* buffer = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, block, sizeof(float)));
    if (!ctx->sizing && difference) difference[c] = buffer;
  }
  auto* lane_shares = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, history + base_block, sizeof(float)));
  auto** lane_difference = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, outputs, sizeof(float*)));
  for (int32_t c = 0; c < outputs; ++c) {
    auto* buffer = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, block, sizeof(float)));
    if (!ctx->sizing && lane_difference) lane_difference[c] = buffer;
  }
  auto** work = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, outputs, sizeof(float*)));
  for (int32_t c = 0; c < outputs; ++c) {
    auto* buffer = static_cast<float*>(nxdsp_alloc_scratch(a, block, sizeof(float)));
    if (!ctx->sizing && work) work[c] = buffer;
  }
  nxdsp_fir_delay_bank* flat = nullptr;
  make_bank(a, ctx, false, &flat);
  qvdsp_aligned_bypass* flat_align = nullptr;
  make_align(a, ctx, &flat_align);
  const nxdsp_xfade_params bp = bands_params(ctx);
  nxdsp_xfade* bands = nullptr;
  nxdsp_xfade_create(a, &bands, &bp);
  ctx->bands = bands;
  ctx->bank = ctx->band_lanes[0] ? ctx->band_lanes[0]->bank : nullptr;
  ctx->flat = flat;
  bool placed = difference != nullptr;
  for (int32_t c = 0; placed && c < outputs; ++c) placed = difference[c] != nullptr;
  placed = placed && lane_difference != nullptr;
  for (int32_t c = 0; placed && c < outputs; ++c) placed = lane_difference[c] != nullptr;
  if (ctx->sizing || !record || !shares || !lane_shares || !rc_record || !band_record || !placed || !work || !bands ||
      !ctx->band_lanes[0] || !ctx->band_lanes[1] || !flat || !flat_align) {
    *slot = element_or_placeholder(nullptr, ctx->sizing);
    return;
  }
  auto* p = new (record) qvdsp_full_rate_path();
  p->base.ops = &kPathOps;
  p->bands = bands;
  for (int32_t l = 0; l < 2; ++l) {
    p->band_lanes[l] = ctx->band_lanes[l];
    p->band_lanes[l]->path = p;
  }
  p->band_lanes[0]->from_blob = &p->bank_from_blob;
  p->bank = p->band_lanes[0]->bank;
  p->align = p->band_lanes[0]->align;
  p->flat = flat;
  p->flat_align = flat_align;
  p->max_block = block;
  p->num_outputs = outputs;
  p->decimation = ctx->d;
  p->interpolator_delay = interpolator_delay;
  p->history = history;
  p->shares = shares;
  p->rc_record = rc_record;
  p->band_record = band_record;
  p->difference = difference;
  p->work = work;
  p->lane_shares = lane_shares;
  p->lane_difference = lane_difference;
  ctx->path = p;
  *slot = &p->base;
}

nxdsp_xfade_params switch_params(const ss_context* ctx) {
  nxdsp_xfade_params p{};
  p.fade_length = ctx->block_size;
  p.num_in = ctx->io->num_inputs;
  p.num_out = ctx->io->num_outputs;
  p.block_size = ctx->block_size;
  p.lane0_factory = make_bank_lane;
  p.lane0_context = const_cast<ss_context*>(ctx);
  return p;
}

void make_full_rate(nxdsp_allocator* a, nxdsp_processor** where, void* data) {
  ss_context* ctx = static_cast<ss_context*>(data);
  const nxdsp_xfade_params p = switch_params(ctx);
  nxdsp_xfade_create(a, &ctx->full_rate_switch, &p);
  *where = ctx->full_rate_switch ? &ctx->full_rate_switch->base : nullptr;
}

void make_low_rate(nxdsp_allocator* a, nxdsp_processor** where, void* data) {
  ss_context* ctx = static_cast<ss_context*>(data);
  qvdsp_main_graph_create(a, &ctx->graph, ctx->config, ctx->io, ctx->rate / ctx->d, ctx->block_size / ctx->d);
  *where = ctx->graph ? &ctx->graph->base : nullptr;
}

nxdsp_dual_rate_params dual_rate_params(ss_context* ctx) {
  nxdsp_dual_rate_params p{};
  p.design = design_of(ctx->d);
  p.num_inputs = ctx->io->num_inputs;
  p.num_outputs = ctx->io->num_outputs;
  p.block_size = ctx->block_size;
  p.max_delays = nullptr;
  p.full_rate_factory = make_full_rate;
  p.full_rate_data = ctx;
  p.low_rate_factory = make_low_rate;
  p.low_rate_data = ctx;
  return p;
}

nxdsp_processor* make_core(nxdsp_allocator* a, ss_context* ctx) {
  if (ctx->d == 1) {
    qvdsp_main_graph_create(a, &ctx->graph, ctx->config, ctx->io, ctx->rate, ctx->block_size);
    // Outside the signal path: it only keeps what a load at this rate writes.
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    // Nothing plays it: its cells stay in the time domain.
    const int32_t band = qvdsp_subsamp_band_taps_at(ctx->config, 4);
    nxdsp_fir_delay_bank_create(a, &ctx->bank, created_bank_delay(ctx->config, ctx->rate, 1, ctx->block_size),
                                band > kTapsPerFactor * 4 ? band : kTapsPerFactor * 4, ctx->io->num_outputs,
                                ctx->block_size);
    nxdsp_scratch_pop(a, &area);
    return ctx->graph ? &ctx->graph->base : nullptr;
  }
  const nxdsp_dual_rate_params p = dual_rate_params(ctx);
  nxdsp_dual_rate_create(a, &ctx->dual_rate, &p);
  return ctx->dual_rate ? &ctx->dual_rate->base : nullptr;
}

// Chain order: input delay-gain, core, output delay-gain (each delay-gain when configured).
int32_t make_element(nxdsp_allocator* a, nxdsp_processor** element, void* user, int32_t index, int32_t* num_in,
                     int32_t* num_out) {
  ss_context* ctx = static_cast<ss_context*>(user);
  *element = nullptr;
  const bool with_input = ctx->config->input_delay_gain_enabled;
  const int32_t core_index = with_input ? 1 : 0;
  const int32_t ni = ctx->io->num_inputs;
  const int32_t no = ctx->io->num_outputs;
  if (with_input && index == 0) {
    qvdsp_delay_gain_create(a, &ctx->input_dg, ni, max_delay_samples(ctx->config->maximum_input_delay_ms, ctx->rate),
                            ctx->block_size);
    *num_in = *num_out = ni;
    *element = element_or_placeholder(ctx->input_dg ? &ctx->input_dg->base : nullptr, ctx->sizing);
  } else if (index == core_index) {
    *num_in = ni;
    *num_out = no;
    *element = element_or_placeholder(make_core(a, ctx), ctx->sizing);
  } else if (index == core_index + 1 && ctx->config->delay_gain_enabled) {
    qvdsp_delay_gain_create(a, &ctx->output_dg, no, max_delay_samples(ctx->config->maximum_delay_ms, ctx->rate),
                            ctx->block_size);
    *num_in = *num_out = no;
    *element = element_or_placeholder(ctx->output_dg ? &ctx->output_dg->base : nullptr, ctx->sizing);
  }
  return 0;
}

int32_t widest_of(const qvdsp_io_config* io) {
  return io->num_inputs > io->num_outputs ? io->num_inputs : io->num_outputs;
}

// Holds the sub-sampler's control guard for its scope (control threads only).
class ControlGuard {
 public:
  explicit ControlGuard(qvdsp_subsamp_processor* ss) : flag_(ss->control_guard) {
    while (flag_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  ~ControlGuard() { flag_.store(false, std::memory_order_release); }
  ControlGuard(const ControlGuard&) = delete;
  ControlGuard& operator=(const ControlGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Takes up a committed route table on the control thread. Only while nothing processes
// the bank: at base rates (it is outside the path) or while a load holds it muted.
void take_up_routes(nxdsp_fir_delay_bank* bank) {
  if (!bank->router->swap_pending.load(std::memory_order_acquire)) return;
  nxdsp_status s;
  nxdsp_status_init(&s);
  nxdsp_processor_process(&bank->router->base, &s, nullptr, 0, nullptr, 0, 0, 1);
}

// The band follows room correction's fades where the graph has a bypass to fade to; the
// two switches record their shares for the finishing step of the dual-rate block.
int32_t follow_room_correction(qvdsp_subsamp_processor* ss) {
  qvdsp_full_rate_path* p = ss->full_rate_path;
  const qvdsp_main_graph* g = ss->main_graph;
  p->rc_switch = g->has_group[QVDSP_GROUP_ROOM_CORRECTION] && g->rc_bypass
                     ? g->groups[QVDSP_GROUP_ROOM_CORRECTION].xfade
                     : nullptr;
  p->band_switch = ss->full_rate_switch;
  p->rc_lanes = g->has_group[QVDSP_GROUP_ROOM_CORRECTION] ? g->groups[QVDSP_GROUP_ROOM_CORRECTION].xfade : nullptr;
  p->coupled = false;
  p->coupled_block = false;
  ss->main_graph->rc_warm_up_floor = p->rc_lanes ? band_warm_up_floor : nullptr;
  ss->main_graph->rc_warm_up_floor_context = p;
  int32_t rc = nxdsp_xfade_record_lanes_gain(p->band_switch, p->band_record);
  if (rc == NXDSP_OK && p->rc_switch) rc = nxdsp_xfade_record_lanes_gain(p->rc_switch, p->rc_record);
  if (rc == NXDSP_OK) rc = nxdsp_dual_rate_set_finish(ss->dual_rate, qvdsp_full_rate_path_finish, p);
  return rc;
}

}  // namespace

// Room correction's incoming lane's share of each base-rate sample of the block, read from
// its switch as the block left it (a crossfade plays whole blocks: this block's samples had
// the curve up to where the fade now stands), into now[0, base_samples).
void record_incoming_share(const qvdsp_full_rate_path* p, float* now, int32_t base_samples) {
  const nxdsp_xfade* x = p->rc_lanes;
  if (!x->ran) {
    for (int32_t k = 0; k < base_samples; ++k) now[k] = now[-1];
    return;
  }
  const int32_t active = x->active.load(std::memory_order_relaxed);
  const bool fading = x->state.load(std::memory_order_relaxed) == NXDSP_XFADE_CROSSFADING && active == p->rc_from;
  const bool ended_now = active != p->rc_from && p->rc_active_before == p->rc_from;
  if (!fading && !ended_now) {
    const float share = active == p->rc_from ? 0.0f : 1.0f;
    for (int32_t k = 0; k < base_samples; ++k) now[k] = share;
    return;
  }
  for (int32_t k = 0; k < base_samples; ++k) {
    const int32_t at = x->position - base_samples + k;
    now[k] = at < 0 ? 0.0f : at >= x->fade_len ? 1.0f : x->curve[at];
  }
}

// The finishing step for a block that played the band lanes joined to room correction's
// switch: `process` mixed the incoming lane in with `lane_mixed`; each sample is moved to
// room correction's incoming share where the interpolators put it, as far as the loaded
// band is heard (room correction's lanes' share, `heard` as the loaded bank's correction
// takes it, or whole when null, and the full-rate switch's).
void follow_joined_lanes(qvdsp_full_rate_path* p, const float* heard, float* const* out, int32_t num_out,
                         uint32_t frames, int32_t done) {
  p->coupled_block = false;
  const int32_t base_samples = static_cast<int32_t>(frames) / p->decimation;
  float* now = p->lane_shares + p->history;
  record_incoming_share(p, now, base_samples);
  bool moves = false;
  for (int32_t k = -p->history; k < base_samples && !moves; ++k) moves = now[k] != p->lane_mixed;
  if (moves && done > 0 && done <= static_cast<int32_t>(frames) && p->band_switch && p->band_switch->ran) {
    const int32_t n = num_out < p->num_outputs ? num_out : p->num_outputs;
    for (int32_t i = 0; i < done; ++i) {
      const float lanes = heard ? share_at(p, heard, i, base_samples) : 1.0f;
      const float gain = p->band_record[i] * lanes * (share_at(p, now, i, base_samples) - p->lane_mixed);
      for (int32_t c = 0; c < n; ++c)
        if (out[c]) out[c][i] += gain * p->lane_difference[c][i];
    }
  }
  p->lane_mixed = share_at(p, now, static_cast<int32_t>(frames) - 1, base_samples);
  std::memmove(p->lane_shares, p->lane_shares + base_samples, static_cast<size_t>(p->history) * sizeof(float));
}

void qvdsp_full_rate_path_finish(void* data, nxdsp_status* status, float* const* out, int32_t num_out,
                                 uint32_t frames) {
  auto* p = static_cast<qvdsp_full_rate_path*>(data);
  if (!p) return;
  const int32_t done = p->done;
  p->done = 0;
  if (status && status->code != 0) return;
  const int32_t d = p->decimation;
  const int32_t base_samples = static_cast<int32_t>(frames) / d;
  if (base_samples < 1 || base_samples > p->max_block / d) return;
  float* now = p->shares + p->history;
  if (p->rc_switch && p->rc_switch->ran) {
    std::memcpy(now, p->rc_record, static_cast<size_t>(base_samples) * sizeof(float));
  } else if (p->rc_switch) {
    for (int32_t k = 0; k < base_samples; ++k) now[k] = now[-1];
  }
  if (p->coupled_block) follow_joined_lanes(p, p->rc_switch ? now : nullptr, out, num_out, frames, done);
  if (!p->rc_switch) return;
  bool moves = false;
  for (int32_t k = -p->history; k < base_samples && !moves; ++k) moves = now[k] != p->mixed;
  if (moves && done > 0 && done <= static_cast<int32_t>(frames) && p->band_switch && p->band_switch->ran) {
    // What the block played of each bank with `mixed`, moved to the shares it should have
    // had, as much as the full-rate switch let the path be heard.
    float* correction = p->band_record;
    for (int32_t i = 0; i < done; ++i) correction[i] *= share_at(p, now, i, base_samples) - p->mixed;
    const int32_t n = num_out < p->num_outputs ? num_out : p->num_outputs;
    for (int32_t c = 0; c < n; ++c) {
      float* o = out[c];
      const float* difference = p->difference[c];
      if (!o) continue;
      for (int32_t i = 0; i < done; ++i) o[i] += correction[i] * difference[i];
    }
  }
  p->mixed = share_at(p, now, static_cast<int32_t>(frames) - 1, base_samples);
  std::memmove(p->shares, p->shares + base_samples, static_cast<size_t>(p->history) * sizeof(float));
}

int32_t qvdsp_subsamp_alignment(const qvdsp_config* config, int32_t sample_rate) {
  const int32_t d = decimation_of(config, sample_rate);
  if (!config || d == 0) return 0;
  return (config->live_topology == QVDSP_LIVE_TOPOLOGY_DRFIR ? 16 : 4) * d;
}

void qvdsp_subsamp_processor_create(nxdsp_allocator* a, qvdsp_subsamp_processor** out, const qvdsp_config* config,
                                    const qvdsp_io_config* io, int32_t sample_rate, int32_t block_size) {
  if (out) *out = nullptr;
  if (!out || !config || !io || io->num_inputs < 1 || io->num_outputs < 1) {
    nxdsp_report_error(a, "Subsampler: invalid arguments");
    return;
  }
  const int32_t d = decimation_of(config, sample_rate);
  if (d == 0) {
    nxdsp_report_error(a, "Subsampler: samplerate (%d) not supported", sample_rate);
    return;
  }
  const int32_t unit = qvdsp_subsamp_alignment(config, sample_rate);
  if (block_size < 1 || block_size % unit != 0) {
    nxdsp_report_error(a, "Subsampler: block size not aligned");
    return;
  }
  const bool sizing = nxdsp_allocator_is_sizing(a);
  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_subsamp_processor));
  const uint64_t design_bytes = qvdsp_subsamp_design_bytes(a->alignment, io, block_size, d);
  void* design_memory = design_bytes > 0 ? nxdsp_alloc_persistent(a, design_bytes, 1) : nullptr;
  ss_context ctx{config, io, sample_rate, block_size, d, sizing, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  const int32_t widest = widest_of(io);
  nxdsp_chain* chain = nullptr;
  nxdsp_chain_processor_create(a, &chain, widest, widest, static_cast<uint32_t>(block_size), make_element, &ctx);
  if (sizing || !record || !chain || !ctx.graph || !ctx.bank || !nxdsp_allocator_ok(a)) return;
  if (d > 1 && (!ctx.dual_rate || !ctx.full_rate_switch || !ctx.path)) return;
  auto* ss = new (record) qvdsp_subsamp_processor();
  ss->base.ops = &ss_ops;
  ss->chain = chain;
  ss->main_graph = ctx.graph;
  ss->fir_bank = ctx.bank;
  ss->flat_bank = ctx.flat;
  ss->full_rate_path = ctx.path;
  ss->full_rate_switch = ctx.full_rate_switch;
  ss->dual_rate = ctx.dual_rate;
  ss->input_delay_gain = ctx.input_dg;
  ss->output_delay_gain = ctx.output_dg;
  ss->core = d == 1 ? &ctx.graph->base : &ctx.dual_rate->base;
  ss->decimation = d;
  ss->design_memory = design_memory;
  ss->design_bytes = design_memory ? design_bytes : 0;
  ss->design_alignment = a->alignment;
  qvdsp_group_init(&ss->group, ss->full_rate_switch, QVDSP_GROUP_STATE_ON, true);
  if (qvdsp_subsamp_processor_configure(ss, config, io, sample_rate, block_size) != NXDSP_OK) {
    nxdsp_report_error(a, "Subsampler: set-up refused");
    return;
  }
  *out = ss;
}

int32_t qvdsp_subsamp_processor_configure(qvdsp_subsamp_processor* ss, const qvdsp_config* config,
                                          const qvdsp_io_config* io, int32_t sample_rate, int32_t block_size) {
  if (!ss || !config || !io) return NXDSP_INVALID_ARGUMENT;
  const int32_t d = decimation_of(config, sample_rate);
  const int32_t unit = qvdsp_subsamp_alignment(config, sample_rate);
  // The core's structure is fixed at creation.
  if (d != ss->decimation || block_size < 1 || block_size % unit != 0) return NXDSP_INVALID_ARGUMENT;
  const int32_t widest = widest_of(io);
  int32_t rc = nxdsp_chain_processor_init(ss->chain, widest, widest, block_size);
  if (rc != NXDSP_OK) return rc;
  if (ss->input_delay_gain) {
    rc = qvdsp_delay_gain_init(ss->input_delay_gain, io->num_inputs,
                               max_delay_samples(config->maximum_input_delay_ms, sample_rate), block_size);
    if (rc != QVDSP_SUCCESS) return NXDSP_INVALID_ARGUMENT;
  }
  ss->sample_rate = sample_rate;
  ss->block_size = block_size;
  ss->num_inputs = io->num_inputs;
  ss->num_outputs = io->num_outputs;
  if (d == 1) {
    rc = qvdsp_main_graph_init(ss->main_graph, config, io, sample_rate, block_size);
    if (rc == NXDSP_OK)
      rc = nxdsp_fir_delay_bank_init(ss->fir_bank, configured_bank_delay(config, sample_rate, 1, block_size), io->num_outputs,
                                     block_size);
    ss->core = &ss->main_graph->base;
    ss->resampler_delay = 0;
  } else {
    const int32_t design = design_of(d);
    ss->resampler_delay = nxdsp_resampler_delay(design);
    qvdsp_full_rate_path* path = ss->full_rate_path;
    for (qvdsp_band_lane* lane : path->band_lanes) {
      if (rc == NXDSP_OK)
        rc = nxdsp_fir_delay_bank_init(lane->bank, configured_bank_delay(config, sample_rate, d, block_size),
                                       io->num_outputs, block_size);
      qvdsp_aligned_bypass_follow(lane->align, bank_follow, lane);
      lane->from_blob->store(false, std::memory_order_release);
    }
    if (rc == NXDSP_OK)
      rc = nxdsp_fir_delay_bank_init(ss->flat_bank, configured_bank_delay(config, sample_rate, d, block_size), io->num_outputs,
                                     block_size);
    path->graph = ss->main_graph;
    path->num_outputs = io->num_outputs;
    path->max_block = block_size;
    path->fade_length = qvdsp_main_graph_fade_length(sample_rate, block_size);
    qvdsp_aligned_bypass_follow(path->flat_align, flat_follow, path);
    ss_context ctx{config, io, sample_rate, block_size, d, false, ss->main_graph, ss->fir_bank, ss->full_rate_switch,
                   ss->dual_rate, nullptr, nullptr, ss->flat_bank, ss->full_rate_path};
    if (rc == NXDSP_OK) {
      const nxdsp_xfade_params p = switch_params(&ctx);
      rc = nxdsp_xfade_init(ss->full_rate_switch, &p);
    }
    if (rc == NXDSP_OK) {
      const nxdsp_xfade_params p = bands_params(&ctx);
      rc = nxdsp_xfade_init(path->bands, &p);
    }
    if (rc == NXDSP_OK) rc = nxdsp_xfade_set_take_over(path->bands, band_from_rest, path);
    if (rc == NXDSP_OK) rc = nxdsp_xfade_set_take_over(ss->full_rate_switch, path_from_rest, path);
    if (rc == NXDSP_OK) rc = qvdsp_main_graph_init(ss->main_graph, config, io, sample_rate / d, block_size / d);
    if (rc == NXDSP_OK) {
      const nxdsp_dual_rate_params p = dual_rate_params(&ctx);
      rc = nxdsp_dual_rate_init(ss->dual_rate, &p);
    }
    if (rc == NXDSP_OK) rc = follow_room_correction(ss);
    ss->core = &ss->dual_rate->base;
  }
  if (rc != NXDSP_OK) return rc;
  // What the loaded bank holds at this block: a designed band's cells.
  ss->max_fir_taps = ss->fir_bank->max_taps;
  if (ss->output_delay_gain) {
    rc = qvdsp_delay_gain_init(ss->output_delay_gain, io->num_outputs,
                               max_delay_samples(config->maximum_delay_ms, sample_rate), block_size);
    if (rc != QVDSP_SUCCESS) return NXDSP_INVALID_ARGUMENT;
  }
  qvdsp_group_init(&ss->group, ss->full_rate_switch, QVDSP_GROUP_STATE_ON, true);
  ss->group.lanes[0] = ss->full_rate_path ? &ss->full_rate_path->base : nullptr;
  if (ss->full_rate_path) {
    path_reset(&ss->full_rate_path->base);
    path_set_up(ss->full_rate_path);
  }
  new (&ss->control_guard) std::atomic<bool>(false);
  ss->enable_requested.store(true, std::memory_order_relaxed);
  return NXDSP_OK;
}

namespace {

// The checks of a bank cell's set-up made before it changes the bank.
int32_t filter_refused(qvdsp_subsamp_processor* ss, nxdsp_fir_delay_bank* bank, int32_t input, int32_t output,
                       int32_t delay, const float* taps, int32_t ntaps, int64_t* full) {
  if (!ss || !bank) return NXDSP_NOT_AVAILABLE;
  if (input < 0 || input >= ss->num_inputs || output < 0 || output >= ss->num_outputs) return NXDSP_INVALID_ARGUMENT;
  if (ntaps < 0 || ntaps > ss->max_fir_taps || (ntaps > 0 && !taps)) return NXDSP_INVALID_ARGUMENT;
  *full = static_cast<int64_t>(delay) +
          static_cast<int64_t>(nxdsp_processor_latency(&ss->main_graph->base)) * ss->decimation;
  if (*full < 0 || *full > bank->max_delay) return NXDSP_INVALID_ARGUMENT;
  return NXDSP_OK;
}

}  // namespace

int32_t qvdsp_subsamp_processor_set_filter(qvdsp_subsamp_processor* ss, int32_t input, int32_t output,
                                           int32_t delay, const float* taps, int32_t ntaps) {
  return qvdsp_subsamp_set_bank_cell(ss, ss ? ss->fir_bank : nullptr, input, output, delay, taps, ntaps);
}

int32_t qvdsp_subsamp_set_bank_cell(qvdsp_subsamp_processor* ss, nxdsp_fir_delay_bank* bank, int32_t input,
                                    int32_t output, int32_t delay, const float* taps, int32_t ntaps) {
  int64_t full = 0;
  const int32_t refused = filter_refused(ss, bank, input, output, delay, taps, ntaps, &full);
  if (refused != NXDSP_OK) return refused;
  // A cell without taps is silent, not a keeper of whatever the element held before.
  static const float kSilent[1] = {0.0f};
  return nxdsp_fir_delay_bank_set_filter(bank, input, output, static_cast<int32_t>(full),
                                         ntaps > 0 ? taps : kSilent, ntaps > 0 ? ntaps : 1);
}

int32_t qvdsp_subsamp_processor_commit(qvdsp_subsamp_processor* ss) {
  return qvdsp_subsamp_commit_bank(ss, ss ? ss->fir_bank : nullptr);
}

int32_t qvdsp_subsamp_commit_bank(qvdsp_subsamp_processor* ss, nxdsp_fir_delay_bank* bank) {
  if (!ss || !bank) return NXDSP_NOT_AVAILABLE;
  // A blob without cells empties the bank.
  if (!bank->router->editing) {
    const int32_t begun = nxdsp_router_begin(bank->router);
    if (begun != NXDSP_OK) return begun;
  }
  const int32_t rc = nxdsp_fir_delay_bank_commit(bank);
  if (rc == NXDSP_OK && (!ss->full_rate_switch || bank == ss->flat_bank)) take_up_routes(bank);
  return rc;
}

void qvdsp_subsamp_serve_bands(qvdsp_subsamp_processor* ss, nxdsp_status* status) {
  nxdsp_xfade* x = ss && ss->full_rate_path ? ss->full_rate_path->bands : nullptr;
  if (!x) return;
  if (!x->ran) nxdsp_xfade_idle(x, status);
  x->ran = false;
  ss->bands_served = true;
}

void qvdsp_subsamp_end_block(qvdsp_subsamp_processor* ss, nxdsp_status* status) {
  nxdsp_xfade* x = ss && ss->full_rate_path ? ss->full_rate_path->bands : nullptr;
  if (!x) return;
  if (!ss->bands_served) nxdsp_xfade_idle(x, status);
  ss->bands_served = false;
}

qvdsp_group* qvdsp_subsamp_group_switch(qvdsp_subsamp_processor* ss, int32_t group) {
  if (!ss) return nullptr;
  if (group == QVDSP_GROUP_SUB_SAMPLER) return ss->full_rate_switch ? &ss->group : nullptr;
  if (group == QVDSP_GROUP_BASS_CONTROL || group == QVDSP_GROUP_ROOM_CORRECTION)
    return qvdsp_main_graph_group(ss->main_graph, group);
  return nullptr;
}

qvdsp_main_graph* qvdsp_subsamp_main_graph(qvdsp_subsamp_processor* ss) { return ss ? ss->main_graph : nullptr; }

int32_t qvdsp_subsamp_decimation(const qvdsp_subsamp_processor* ss) { return ss ? ss->decimation : 0; }

int32_t qvdsp_subsamp_latency(qvdsp_subsamp_processor* ss) {
  if (!ss) return 0;
  return ss->resampler_delay + nxdsp_processor_latency(&ss->main_graph->base) * ss->decimation;
}

int32_t qvdsp_subsamp_max_cell_delay(const qvdsp_config* config, int32_t sample_rate) {
  const int32_t d = decimation_of(config, sample_rate);
  return d > 1 ? band_reach(config, sample_rate, d) : 0;
}

int32_t qvdsp_subsamp_max_filter_latency(const qvdsp_subsamp_processor* ss) {
  if (!ss || !ss->fir_bank || ss->decimation < 1) return 0;
  return ss->fir_bank->max_delay / ss->decimation;
}

qvdsp_delay_gain* qvdsp_find_output_delay_gain(qvdsp_subsamp_processor* ss) {
  if (!ss) return nullptr;
  const int32_t n = nxdsp_chain_get_count(ss->chain);
  bool after_core = false;
  for (int32_t i = 0; i < n; ++i) {
    nxdsp_processor* p = nxdsp_chain_get_element(ss->chain, i);
    if (!p) continue;
    const int32_t type = nxdsp_processor_type(p);
    if (type == NXDSP_TYPE_MAIN_GRAPH || type == NXDSP_TYPE_DUAL_RATE) {
      after_core = true;
    } else if (after_core && type == NXDSP_TYPE_DELAY_GAIN) {
      return reinterpret_cast<qvdsp_delay_gain*>(p);
    }
  }
  return nullptr;
}

qvdsp_delay_gain* qvdsp_find_input_delay_gain(qvdsp_subsamp_processor* ss) {
  if (!ss || nxdsp_chain_get_count(ss->chain) < 1) return nullptr;
  nxdsp_processor* p = nxdsp_chain_get_element(ss->chain, 0);
  return p && nxdsp_processor_type(p) == NXDSP_TYPE_DELAY_GAIN ? reinterpret_cast<qvdsp_delay_gain*>(p) : nullptr;
}

qvdsp_status qvdsp_subsamp_enable(qvdsp_subsamp_processor* ss, bool enabled) {
  if (!ss || !ss->full_rate_switch) return QVDSP_GENERAL_FAILURE;
  ControlGuard guard(ss);
  ss->enable_requested.store(enabled, std::memory_order_release);
  // Asked at once; a switch busy with another fade is asked again by the audio thread.
  nxdsp_xfade_set_muted(ss->full_rate_switch, enabled ? 0 : 1);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_subsamp_is_enabled(qvdsp_subsamp_processor* ss, bool* enabled) {
  if (!ss || !enabled) return QVDSP_INVALID_ARGUMENT;
  if (!ss->full_rate_switch) return QVDSP_GENERAL_FAILURE;
  int32_t muting = 0;
  if (nxdsp_xfade_is_muting(ss->full_rate_switch, &muting) != NXDSP_OK) return QVDSP_GENERAL_FAILURE;
  *enabled = muting == 0;
  return QVDSP_SUCCESS;
}

// --- the "ss" loader ---

namespace {

constexpr const char* kLoaderSource = "externals/nxdsp/qvdsp_rt/src/subsamp_load_filter";
constexpr uint32_t kMaxCellsV1 = 63;

const qvdsp_filter_loader_ops ss_loader_ops = {qvdsp_subsamp_loader_write, qvdsp_subsamp_loader_commit,
                                               qvdsp_subsamp_loader_cancel, nullptr};

qvdsp_subsamp_loader* as_ss_loader(qvdsp_filter_loader* l) { return reinterpret_cast<qvdsp_subsamp_loader*>(l); }

bool gather(qvdsp_subsamp_loader* l, void* item, uint64_t item_size, const uint8_t* data, uint64_t size,
            uint64_t* consumed) {
  *consumed += qvdsp_loader_gather(item, item_size, &l->filled, data, size);
  if (l->filled < item_size) return false;
  l->filled = 0;
  return true;
}

nxdsp_xfade* bands_of(const qvdsp_subsamp_processor* ss) {
  return ss && ss->full_rate_path ? ss->full_rate_path->bands : nullptr;
}

// The bank this load writes: the band lane it has borrowed at a decimating rate, else the
// sub-sampler's one bank (outside the path at base rates).
nxdsp_fir_delay_bank* load_bank(const qvdsp_subsamp_loader* l) {
  qvdsp_subsamp_processor* ss = l->target;
  if (!ss) return nullptr;
  if (!ss->full_rate_path) return ss->fir_bank;
  return l->holds_fade_in ? ss->full_rate_path->band_lanes[l->lane]->bank : nullptr;
}

// A failed or cancelled load leaves an open edit behind: a later commit must not swap its
// cells in with the next load's.
void drop_pending_cells(nxdsp_fir_delay_bank* bank) {
  if (bank && bank->router->editing) nxdsp_router_cancel(bank->router);
}

// Gives the band lane back to the audio thread (after the last write to it).
void release_fade_in(qvdsp_subsamp_loader* l) {
  nxdsp_xfade* x = bands_of(l->target);
  if (l->holds_fade_in && x) nxdsp_xfade_give_back(x, l->lane);
  l->holds_fade_in = false;
}

// Ends this load's hold on its band lane, its open edit dropped: the lane playing plays on.
void release_hold(qvdsp_subsamp_loader* l) {
  if (l->holds_fade_in) drop_pending_cells(load_bank(l));
  release_fade_in(l);
}

// At a write: whether the load has a band lane to write. The first time the band's switch
// plays one lane steadily (no crossfade, warm-up or commit under way) the load borrows the
// other, which the audio thread then neither plays nor resets until the commit or cancel;
// false meanwhile.
bool bank_writable(qvdsp_subsamp_loader* l) {
  if (l->holds_fade_in) return true;
  nxdsp_xfade* x = bands_of(l->target);
  if (nxdsp_xfade_switch_pending(x) || nxdsp_xfade_get_request(x) != NXDSP_XFADE_REQUEST_NONE) return false;
  int32_t ready = 0;
  if (nxdsp_xfade_is_ready(x, &ready) != NXDSP_OK || ready == 0) return false;
  const int32_t lane = nxdsp_xfade_get_load_lane(x);
  NXDSP_XFADE_SEAM(x, lane, NXDSP_XFADE_SEAM_LOOKED);
  if (lane < 0 || nxdsp_xfade_lend(x, lane) != NXDSP_OK) return false;
  // Lent: it is the load lane still unless a crossfade ended between the look and the loan.
  if (nxdsp_xfade_get_load_lane(x) != lane) {
    nxdsp_xfade_give_back(x, lane);
    return false;
  }
  l->lane = lane;
  l->holds_fade_in = true;
  return true;
}

int32_t cell_ntaps(const qvdsp_subsamp_loader* l) {
  return static_cast<int32_t>(l->blob_header[0] == 1 ? l->cell_header[2] : l->cell_header[3]);
}

// Installs the gathered cell and moves on.
qvdsp_status install_cell(qvdsp_subsamp_loader* l) {
  const bool v1 = l->blob_header[0] == 1;
  const uint32_t input = l->cell_header[0];
  const uint32_t output = v1 ? l->cell_header[0] : l->cell_header[1];
  int32_t delay;
  std::memcpy(&delay, &l->cell_header[v1 ? 1 : 2], sizeof delay);
  const int32_t ntaps = cell_ntaps(l);
  if (!qvdsp_loader_all_finite(l->taps, static_cast<uint64_t>(ntaps))) {
    qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kLoaderSource, __LINE__,
              "Non-finite filter tap in cell in=%u,out=%u (%s)", input, output,
              v1 ? "SUBSMP_READ_CELL_FIR_DATA" : "SUBSMP_READ_CELL_FIR_DATA_V2");
    return QVDSP_GENERAL_FAILURE;
  }
  // The bank's cells are its playing filter too: from the first change on, the bank no
  // longer holds that filter.
  int64_t full = 0;
  nxdsp_fir_delay_bank* bank = load_bank(l);
  if (filter_refused(l->target, bank, static_cast<int32_t>(input), static_cast<int32_t>(output), delay, l->taps, ntaps,
                     &full) == NXDSP_OK)
    l->touched = true;
  const int32_t rc = qvdsp_subsamp_set_bank_cell(l->target, bank, static_cast<int32_t>(input),
                                                 static_cast<int32_t>(output), delay, l->taps, ntaps);
  if (rc != NXDSP_OK) {
    if (v1) {
      qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kLoaderSource, __LINE__,
                "qvdsp_subsamp_processor_set_filter -> %d (SUBSMP_READ_CELL_FIR_DATA)", rc);
    } else {
      qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kLoaderSource, __LINE__,
                "qvdsp_subsamp_processor_set_filter -> %d (SUBSMP_READ_CELL_FIR_DATA_V2)", rc);
    }
    return QVDSP_GENERAL_FAILURE;
  }
  const uint32_t cells = l->blob_header[1];
  bool complete;
  if (v1) {
    l->cell_mask |= uint64_t{1} << l->cell_header[0];
    complete = l->cell_mask == (uint64_t{1} << cells) - 1u;
    l->state = QVDSP_SS_LOAD_CELL_HEADER_V1;
  } else {
    ++l->cells_done;
    complete = l->cells_done == cells;
    l->state = QVDSP_SS_LOAD_CELL_HEADER_V2;
  }
  if (!complete) return QVDSP_LOAD_MORE;
  l->state = QVDSP_SS_LOAD_COMPLETE;
  return QVDSP_READY_TO_COMMIT;
}

qvdsp_status after_cell_header(qvdsp_subsamp_loader* l) {
  if (cell_ntaps(l) == 0) return install_cell(l);
  l->state = l->blob_header[0] == 1 ? QVDSP_SS_LOAD_TAPS_V1 : QVDSP_SS_LOAD_TAPS_V2;
  return QVDSP_LOAD_MORE;
}

}  // namespace

void qvdsp_subsamp_loader_create(nxdsp_allocator* a, qvdsp_subsamp_loader** out) {
  if (out) *out = nullptr;
  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_subsamp_loader));
  if (nxdsp_allocator_is_sizing(a) || !record || !out) return;
  auto* l = static_cast<qvdsp_subsamp_loader*>(record);
  std::memset(record, 0, sizeof *l);
  l->head.ops = &ss_loader_ops;
  l->head.type = QVDSP_LOADER_SUB_SAMPLER;
  l->state = QVDSP_SS_LOAD_IDLE;
  l->max_taps = QVDSP_SS_LOADER_MAX_TAPS;
  *out = l;
}

int32_t qvdsp_subsamp_loader_open(qvdsp_subsamp_loader* l, const qvdsp_filter_metadata* metadata,
                                  qvdsp_loader_host* host, qvdsp_subsamp_processor* ss) {
  if (!l || !metadata) return QVDSP_INVALID_ARGUMENT;
  if (!ss) return QVDSP_NOT_IMPLEMENTED;
  // An earlier load of this loader that never ended gives its band lane back unfinished:
  // nothing brings that lane in, the band playing plays on.
  release_hold(l);
  if (!ss->full_rate_path) drop_pending_cells(ss->fir_bank);
  l->head.ops = &ss_loader_ops;
  l->head.instance = host;
  l->head.type = QVDSP_LOADER_SUB_SAMPLER;
  l->target = ss;
  l->head.metadata = *metadata;
  l->max_taps = QVDSP_SS_LOADER_MAX_TAPS;
  l->filled = 0;
  l->cell_mask = 0;
  l->cells_done = 0;
  l->touched = false;
  l->state = QVDSP_SS_LOAD_HEADER;
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_subsamp_loader_write(qvdsp_filter_loader* self, const uint8_t* data, uint64_t size,
                                        uint64_t* consumed) {
  qvdsp_subsamp_loader* l = as_ss_loader(self);
  *consumed = 0;
  if (l->state == QVDSP_SS_LOAD_IDLE) return QVDSP_GENERAL_FAILURE;
  if (l->state == QVDSP_SS_LOAD_COMPLETE) return QVDSP_READY_TO_COMMIT;
  qvdsp_subsamp_processor* ss = l->target;
  if (ss->full_rate_path) {
    if (!bank_writable(l)) return QVDSP_LOAD_NOT_READY;
    // Borrowed: nothing on the audio thread touches the lane's bank now.
    take_up_routes(load_bank(l));
  }
  switch (l->state) {
    case QVDSP_SS_LOAD_HEADER: {
      if (!gather(l, l->blob_header, sizeof l->blob_header, data, size, consumed)) return QVDSP_LOAD_MORE;
      drop_pending_cells(load_bank(l));
      const uint32_t version = l->blob_header[0];
      const uint32_t cells = l->blob_header[1];
      if (version != 1 && version != 2) {
        qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kLoaderSource, __LINE__,
                  "Sub-sampler filter version %u not supported", version);
        return QVDSP_GENERAL_FAILURE;
      }
      if (version == 1 && cells > kMaxCellsV1) {
        qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kLoaderSource, __LINE__,
                  "Too many filter cells, %u > %u (SUBSMP_READ_HEADER)", cells, kMaxCellsV1);
        return QVDSP_GENERAL_FAILURE;
      }
      if (cells == 0) {
        l->state = QVDSP_SS_LOAD_COMPLETE;
        return QVDSP_READY_TO_COMMIT;
      }
      l->state = version == 1 ? QVDSP_SS_LOAD_CELL_HEADER_V1 : QVDSP_SS_LOAD_CELL_HEADER_V2;
      return QVDSP_LOAD_MORE;
    }
    case QVDSP_SS_LOAD_CELL_HEADER_V1: {
      if (!gather(l, l->cell_header, 12, data, size, consumed)) return QVDSP_LOAD_MORE;
      const uint32_t cell = l->cell_header[0];
      const uint32_t ntaps = l->cell_header[2];
      if (ntaps > static_cast<uint32_t>(l->max_taps)) {
        qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kLoaderSource, __LINE__,
                  "Filter has too many taps, %u > %d (SUBSMP_READ_CELL_HEADER)", ntaps, l->max_taps);
        return QVDSP_GENERAL_FAILURE;
      }
      if (cell >= l->blob_header[1]) {
        qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kLoaderSource, __LINE__,
                  "Filter cell %u out of range, %u cells (SUBSMP_READ_CELL_HEADER)", cell, l->blob_header[1]);
        return QVDSP_GENERAL_FAILURE;
      }
      if (l->cell_mask & (uint64_t{1} << cell)) {
        qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kLoaderSource, __LINE__,
                  "Filter cell %u already processed", cell);
        return QVDSP_GENERAL_FAILURE;
      }
      return after_cell_header(l);
    }
    case QVDSP_SS_LOAD_CELL_HEADER_V2: {
      if (!gather(l, l->cell_header, 16, data, size, consumed)) return QVDSP_LOAD_MORE;
      const uint32_t ntaps = l->cell_header[3];
      if (ntaps > static_cast<uint32_t>(l->max_taps)) {
        qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kLoaderSource, __LINE__,
                  "Filter has too many taps, %u > %d (SUBSMP_READ_CELL_HEADER_V2)", ntaps, l->max_taps);
        return QVDSP_GENERAL_FAILURE;
      }
      return after_cell_header(l);
    }
    case QVDSP_SS_LOAD_TAPS_V1:
    case QVDSP_SS_LOAD_TAPS_V2: {
      const uint64_t bytes = static_cast<uint64_t>(cell_ntaps(l)) * sizeof(float);
      if (!gather(l, l->taps, bytes, data, size, consumed)) return QVDSP_LOAD_MORE;
      return install_cell(l);
    }
    default:
      return QVDSP_GENERAL_FAILURE;
  }
}

qvdsp_status qvdsp_subsamp_loader_commit(qvdsp_filter_loader* self) {
  qvdsp_subsamp_loader* l = as_ss_loader(self);
  if (l->state != QVDSP_SS_LOAD_COMPLETE) return QVDSP_GENERAL_FAILURE;
  l->state = QVDSP_SS_LOAD_IDLE;
  qvdsp_subsamp_processor* ss = l->target;
  nxdsp_fir_delay_bank* bank = load_bank(l);
  if (qvdsp_subsamp_commit_bank(ss, bank) != NXDSP_OK) {
    release_hold(l);
    return QVDSP_GENERAL_FAILURE;
  }
  if (!ss->full_rate_path) return QVDSP_SUCCESS;
  // The lane holds the blob: the band crosses over to it once the lane is back. Whether
  // the sub-sampler plays is its enable's business alone.
  const int32_t lane = l->lane;
  ss->full_rate_path->band_lanes[lane]->from_blob->store(true, std::memory_order_release);
  release_fade_in(l);
  nxdsp_xfade_want_lane(ss->full_rate_path->bands, lane);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_subsamp_loader_cancel(qvdsp_filter_loader* self) {
  qvdsp_subsamp_loader* l = as_ss_loader(self);
  l->state = QVDSP_SS_LOAD_IDLE;
  if (l->target && !l->target->full_rate_path) drop_pending_cells(l->target->fir_bank);
  release_hold(l);
  l->touched = false;
  return QVDSP_SUCCESS;
}
