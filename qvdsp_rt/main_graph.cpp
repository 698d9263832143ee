#include "qvdsp_rt/main_graph.h"

#include <algorithm>

#include "nxdsp/resampler.h"

namespace {

qvdsp_main_graph* as_graph(nxdsp_processor* p) { return reinterpret_cast<qvdsp_main_graph*>(p); }
int32_t graph_type_id() { return NXDSP_TYPE_MAIN_GRAPH; }
int32_t graph_latency(nxdsp_processor* self) { return nxdsp_processor_latency(&as_graph(self)->chain->base); }
int32_t graph_reset(nxdsp_processor* self) { return nxdsp_processor_reset(&as_graph(self)->chain->base); }
void graph_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                   float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  qvdsp_main_graph* g = as_graph(self);
  for (int32_t i = 0; i < QVDSP_MAIN_GRAPH_GROUPS; ++i)
    if (g->has_group[i]) qvdsp_group_update(&g->groups[i]);
  nxdsp_processor_process(&g->chain->base, status, in, num_in, out, num_out, frames, accumulate);
}
const nxdsp_processor_ops graph_ops = {graph_type_id, graph_latency, graph_reset, graph_process};

struct graph_context {
  const qvdsp_config* config;
  const qvdsp_io_config* io;
  int32_t rate;
  int32_t block_size;
  int32_t rc_inputs;
  qvdsp_main_graph* graph;  // null while sizing
  nxdsp_xfade* xfades[QVDSP_MAIN_GRAPH_GROUPS];
};

void make_eq(nxdsp_allocator* a, nxdsp_processor** slot, void* data, int32_t lane) {
  graph_context* ctx = static_cast<graph_context*>(data);
  *slot = nullptr;
  if (lane < 0) {
    nxdsp_passthrough* p = nullptr;
    nxdsp_passthrough_create(a, &p, true);
    if (ctx->graph) ctx->graph->eq_bypass = p;
    if (p) *slot = &p->base;
    return;
  }
  qvdsp_input_eq* eq = nullptr;
  qvdsp_eq_create(a, &eq, ctx->io->num_inputs, ctx->config->input_eq_num_sos, ctx->block_size);
  if (ctx->graph) ctx->graph->eq = eq;
  if (eq) *slot = &eq->base;
}

void make_bc(nxdsp_allocator* a, nxdsp_processor** slot, void* data, int32_t lane) {
  graph_context* ctx = static_cast<graph_context*>(data);
  *slot = nullptr;
  if (lane < 0) {
    qvdsp_bc_bypass* b = nullptr;
    const int32_t n = ctx->io->num_inputs < ctx->io->num_outputs ? ctx->io->num_inputs : ctx->io->num_outputs;
    qvdsp_bc_bypass_create(a, &b, n);
    if (ctx->graph) ctx->graph->bc_bypass = b;
    if (b) *slot = &b->base;
    return;
  }
  qvdsp_bc_processor* bc = nullptr;
  qvdsp_bc_processor_create(a, &bc, ctx->config, ctx->io, ctx->block_size);
  if (ctx->graph) ctx->graph->bc[lane] = bc;
  if (bc) *slot = &bc->base;
}

// A room-correction lane's latency is fixed by its processor's structure (the convolvers
// have none; the DRFIR's dual-rate resampling adds its design's delay), so both allocator
// passes can size the bypass before the lanes exist. Set-up checks it against the lanes.
int32_t rc_lane_latency_bound(const qvdsp_config* config) {
  return config->live_topology == QVDSP_LIVE_TOPOLOGY_DRFIR ? nxdsp_resampler_delay(QVDSP_DRFIR_DESIGN) : 0;
}

// The bypass delays by the lanes' latency and the playing filter's latency word.
int32_t rc_word_of(void* context, int32_t) {
  return qvdsp_main_graph_latency_word(static_cast<const qvdsp_main_graph*>(context));
}

void make_rc(nxdsp_allocator* a, nxdsp_processor** slot, void* data, int32_t lane) {
  graph_context* ctx = static_cast<graph_context*>(data);
  *slot = nullptr;
  if (lane < 0) {
    qvdsp_aligned_bypass* p = nullptr;
    const int32_t channels = ctx->rc_inputs < ctx->io->num_outputs ? ctx->rc_inputs : ctx->io->num_outputs;
    qvdsp_aligned_bypass_create(a, &p, channels,
                                rc_lane_latency_bound(ctx->config) + qvdsp_rc_max_latency_word(ctx->config, ctx->rate),
                                ctx->block_size, qvdsp_main_graph_fade_length(ctx->rate, ctx->block_size));
    if (ctx->graph) ctx->graph->rc_bypass = p;
    if (p) *slot = &p->base;
    return;
  }
  nxdsp_arena_allocator* arena = ctx->graph ? nxdsp_arena_of(a) : nullptr;
  uint64_t before[NXDSP_NUM_REGIONS] = {};
  for (int32_t r = 0; arena && r < NXDSP_NUM_REGIONS; ++r) before[r] = arena->regions[NXDSP_ALLOC_PERSISTENT][r].offset;
  nxdsp_processor* inner = nullptr;
  const int32_t outputs = ctx->io->num_outputs;
  switch (ctx->config->live_topology) {
    case QVDSP_LIVE_TOPOLOGY_FIIR: {
      qvdsp_fiir_rc_processor* p = nullptr;
      qvdsp_fiir_rc_processor_create(a, &p, ctx->config, outputs, ctx->rate, ctx->block_size);
      if (p) inner = &p->base;
      break;
    }
    case QVDSP_LIVE_TOPOLOGY_DRFIR: {
      qvdsp_drfir_rc_processor* p = nullptr;
      qvdsp_drfir_rc_processor_create(a, &p, ctx->config, ctx->rc_inputs, outputs, ctx->rate, ctx->block_size);
      if (p) inner = &p->base;
      break;
    }
    case QVDSP_LIVE_TOPOLOGY_MRFIR: {
      qvdsp_mrfir_rc_processor* p = nullptr;
      qvdsp_mrfir_rc_processor_create(a, &p, ctx->config, ctx->rc_inputs, outputs, ctx->rate, ctx->block_size);
      if (p) inner = &p->base;
      break;
    }
    default:
      nxdsp_report_error(a, "RC: live topology %d not available", static_cast<int32_t>(ctx->config->live_topology));
      return;
  }
  qvdsp_rc_container* c = nullptr;
  qvdsp_rc_container_create(a, &c, inner);
  if (ctx->graph) ctx->graph->rc[lane] = c;
  if (c) *slot = &c->base;
  if (!arena || lane > 1 || !nxdsp_allocator_ok(a)) return;
  for (int32_t r = 0; r < NXDSP_NUM_REGIONS; ++r) {
    const nxdsp_arena_region& region = arena->regions[NXDSP_ALLOC_PERSISTENT][r];
    if (!region.base || region.offset <= before[r]) continue;
    ctx->graph->rc_memory[lane][r] = {region.base + before[r], region.offset - before[r]};
  }
}

// How fast a cold room-correction lane is read before its crossfade, in bytes per second of
// audio: a few per cent of a block's period each block, far less than a steady block costs,
// while a lane of 6 MB comes in within about 12 ms (whatever the rate and block).
constexpr uint64_t kWarmBytesPerSecond = uint64_t{512} << 20;
constexpr uint64_t kCacheLine = 64;

// The switch's word before a crossfade to `lane`: the lane's memory is read, one share per
// block, and the crossfade starts in the block after the last share, so the block that
// starts it finds both lanes in the cache. A lane no larger than one share is read by the
// block that starts its crossfade, which then comes when it always did.
bool warm_rc_lane(void* context, nxdsp_processor*, int32_t lane) {
  auto* g = static_cast<qvdsp_main_graph*>(context);
  if (lane < 0 || lane > 1) return true;
  uint64_t total = 0;
  for (const qvdsp_memory_span& span : g->rc_memory[lane]) total += span.bytes;
  const bool at_once = g->rc_warmed == 0 && total <= g->rc_warm_share;
  uint64_t skip = g->rc_warmed, budget = g->rc_warm_share, sum = 0;
  for (const qvdsp_memory_span& span : g->rc_memory[lane]) {
    if (budget == 0) break;
    if (skip >= span.bytes) {
      skip -= span.bytes;
      continue;
    }
    const uint64_t n = std::min(span.bytes - skip, budget);
    for (uint64_t at = skip; at < skip + n; at += kCacheLine) sum += span.begin[at];
    budget -= n;
    g->rc_warmed += n;
    skip = 0;
  }
  g->rc_warm_sum += sum;
  if (at_once || budget == g->rc_warm_share) {  // nothing left to read: the lane is in
    g->rc_warmed = 0;
    return true;
  }
  return false;
}

// The stages present, in chain order, as group indexes.
int32_t stages_of(const qvdsp_config* config, int32_t* stages) {
  int32_t n = 0;
  if (config->input_eq_num_sos > 0) stages[n++] = QVDSP_GROUP_INPUT_EQ;
  if (config->bass_control_topology == QVDSP_BASS_CONTROL_IIR) stages[n++] = QVDSP_GROUP_BASS_CONTROL;
  stages[n++] = QVDSP_GROUP_ROOM_CORRECTION;
  return n;
}

void xfade_params_of(const graph_context* ctx, int32_t group, nxdsp_xfade_params* p) {
  *p = nxdsp_xfade_params{};
  p->fade_length = qvdsp_main_graph_fade_length(ctx->rate, ctx->block_size);
  p->block_size = ctx->block_size;
  const bool two = ctx->config->num_lanes == 2 && group != QVDSP_GROUP_INPUT_EQ;
  void* data = const_cast<graph_context*>(ctx);
  nxdsp_xfade_factory f = group == QVDSP_GROUP_INPUT_EQ ? make_eq : group == QVDSP_GROUP_BASS_CONTROL ? make_bc : make_rc;
  p->lane0_factory = f;
  p->lane0_context = data;
  if (two) {
    p->lane1_factory = f;
    p->lane1_context = data;
  }
  if (group != QVDSP_GROUP_ROOM_CORRECTION || ctx->config->drc_bypass_processor_enabled) {
    p->bypass_factory = f;
    p->bypass_context = data;
  }
  if (group == QVDSP_GROUP_INPUT_EQ) {
    p->num_in = p->num_out = ctx->io->num_inputs;
  } else if (group == QVDSP_GROUP_BASS_CONTROL) {
    p->num_in = ctx->io->num_inputs;
    p->num_out = ctx->io->num_outputs;
  } else {
    p->num_in = ctx->rc_inputs;
    p->num_out = ctx->io->num_outputs;
  }
}

int32_t make_stage(nxdsp_allocator* a, nxdsp_processor** element, void* user, int32_t index, int32_t* num_in,
                   int32_t* num_out) {
  graph_context* ctx = static_cast<graph_context*>(user);
  *element = nullptr;
  int32_t stages[3];
  const int32_t n = stages_of(ctx->config, stages);
  if (index >= n) return 0;
  nxdsp_xfade_params p;
  xfade_params_of(ctx, stages[index], &p);
  nxdsp_xfade* x = nullptr;
  nxdsp_xfade_create(a, &x, &p);
  ctx->xfades[stages[index]] = x;
  *num_in = p.num_in;
  *num_out = p.num_out;
  static nxdsp_processor sizing_placeholder = {&graph_ops};
  *element = x ? &x->base : (nxdsp_allocator_is_sizing(a) ? &sizing_placeholder : nullptr);
  return 0;
}

int32_t rc_inputs_of(const qvdsp_config* config, const qvdsp_io_config* io) {
  return config->bass_control_topology == QVDSP_BASS_CONTROL_IN_DRC ? io->num_inputs : io->num_outputs;
}

// Whether the room correction can map the channels it is given: FIIR one to one, DRFIR
// one to one unless it carries the cross terms, and without bass control the inputs reach
// it as they come.
bool channels_ok(const qvdsp_config* config, const qvdsp_io_config* io) {
  const bool cross_terms = config->bass_control_topology == QVDSP_BASS_CONTROL_IN_DRC;
  if (rc_inputs_of(config, io) != io->num_outputs && (config->live_topology == QVDSP_LIVE_TOPOLOGY_FIIR || !cross_terms))
    return false;
  return config->bass_control_topology == QVDSP_BASS_CONTROL_IIR || cross_terms || io->num_inputs == io->num_outputs;
}

// The take-over of the switches in front of room correction (bass control, input EQ). A
// lane faded in from the bypass, or brought in beside a lane whose cells differ, runs
// unheard from rest until its sections have settled on the input, within the bound room
// correction's lanes have; a bass-control lane whose cells are the playing lane's (a
// reload of the same blob) continues its state and comes in at once. Audio thread.
int32_t iir_group_take_over(void* context, nxdsp_processor* to, nxdsp_processor* from, int32_t* warm_up) {
  const auto* g = static_cast<const qvdsp_main_graph*>(context);
  if (!to || !warm_up) return NXDSP_INVALID_ARGUMENT;
  const int32_t kind = nxdsp_processor_type(to);
  int32_t settle = 0;
  if (from) {
    if (kind != NXDSP_TYPE_BASS_CONTROL_2 || nxdsp_processor_type(from) != kind) return NXDSP_NOT_AVAILABLE;
    return qvdsp_bc_take_history(reinterpret_cast<qvdsp_bc_processor*>(to),
                                 reinterpret_cast<const qvdsp_bc_processor*>(from));
  }
  if (kind == NXDSP_TYPE_BASS_CONTROL_2) {
    settle = qvdsp_bc_settle_from_rest(reinterpret_cast<const qvdsp_bc_processor*>(to));
  } else if (kind == NXDSP_TYPE_INPUT_EQ) {
    settle = qvdsp_eq_settle_from_rest(reinterpret_cast<const qvdsp_input_eq*>(to));
  } else {
    return NXDSP_NOT_AVAILABLE;
  }
  const int32_t bound = g ? QVDSP_RC_MAX_WARM_UP_FADES * g->fade_length : settle;
  *warm_up = std::min(std::max(settle, 0), bound);
  return NXDSP_OK;
}

// A room-correction lane coming in continues or settles as qvdsp_rc_take_history has it, and
// runs unheard for at least what the part crossing over with it still needs.
int32_t rc_take_over(void* context, nxdsp_processor* to, nxdsp_processor* from, int32_t* warm_up) {
  auto* g = static_cast<qvdsp_main_graph*>(context);
  const int32_t r = qvdsp_rc_take_history(&g->fade_length, to, from, warm_up);
  if (r == NXDSP_OK && warm_up && g->rc_warm_up_floor)
    *warm_up = std::max(*warm_up, g->rc_warm_up_floor(g->rc_warm_up_floor_context));
  return r;
}

// The room-correction bypass plays with the lanes' latency. The lanes are built from one
// configuration, so they share one latency; a pair that did not could not be switched
// without a jump in time, and the set-up refuses it.
int32_t align_rc_bypass(qvdsp_main_graph* g) {
  int32_t latency = -1;
  for (int32_t lane = 0; lane < g->num_lanes; ++lane) {
    if (!g->rc[lane]) continue;
    const int32_t l = nxdsp_processor_latency(&g->rc[lane]->base);
    if (latency >= 0 && l != latency) return NXDSP_INVALID_ARGUMENT;
    latency = l;
  }
  if (g->has_group[QVDSP_GROUP_ROOM_CORRECTION]) {
    nxdsp_xfade_set_take_over(g->groups[QVDSP_GROUP_ROOM_CORRECTION].xfade, rc_take_over, g);
    g->rc_warmed = 0;
    nxdsp_xfade_set_prepare(g->groups[QVDSP_GROUP_ROOM_CORRECTION].xfade, warm_rc_lane, g);
  }
  for (const int32_t group : {int32_t{QVDSP_GROUP_BASS_CONTROL}, int32_t{QVDSP_GROUP_INPUT_EQ}})
    if (g->has_group[group]) nxdsp_xfade_set_take_over(g->groups[group].xfade, iir_group_take_over, g);
  if (!g->rc_bypass) return NXDSP_OK;
  qvdsp_aligned_bypass_follow(g->rc_bypass, rc_word_of, g);
  return qvdsp_aligned_bypass_set_delay(g->rc_bypass, latency > 0 ? latency : 0);
}

}  // namespace

int32_t qvdsp_main_graph_fade_length(int32_t sample_rate, int32_t block_size) {
  if (block_size <= 0) return 0;
  const int32_t samples = sample_rate * 20 / 1000;
  return (samples + block_size - 1) / block_size * block_size;
}

void qvdsp_main_graph_create(nxdsp_allocator* a, qvdsp_main_graph** out, const qvdsp_config* config,
                             const qvdsp_io_config* io, int32_t sample_rate, int32_t block_size) {
  if (out) *out = nullptr;
  if (!config || !io || io->num_inputs < 1 || io->num_outputs < 1) {
    nxdsp_report_error(a, "Main graph: invalid arguments");
    return;
  }
  if (!channels_ok(config, io)) {
    nxdsp_report_error(a, "Main graph: the room correction cannot map %d inputs to %d outputs", io->num_inputs,
                       io->num_outputs);
    return;
  }
  if (config->live_topology == QVDSP_LIVE_TOPOLOGY_MRFIR &&
      config->topology_details.mrfir.resampler_type != QVDSP_RESAMPLER_IIR &&
      config->topology_details.mrfir.resampler_type != QVDSP_RESAMPLER_FIR) {
    nxdsp_report_error(a, "Config resampler type error");
    return;
  }
  const bool real = !nxdsp_allocator_is_sizing(a);
  qvdsp_main_graph* g = static_cast<qvdsp_main_graph*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_main_graph)));
  graph_context ctx{config, io, sample_rate, block_size, rc_inputs_of(config, io), real ? g : nullptr, {}};
  int32_t widest = io->num_inputs > io->num_outputs ? io->num_inputs : io->num_outputs;
  nxdsp_chain* chain = nullptr;
  nxdsp_chain_processor_create(a, &chain, widest, widest, static_cast<uint32_t>(block_size > 0 ? block_size : 0),
                               make_stage, &ctx);
  if (!real || !g || !chain || !nxdsp_allocator_ok(a)) return;
  g->base.ops = &graph_ops;
  g->chain = chain;
  for (int32_t i = 0; i < QVDSP_MAIN_GRAPH_GROUPS; ++i) {
    g->has_group[i] = ctx.xfades[i] != nullptr;
    g->groups[i].xfade = ctx.xfades[i];
  }
  g->groups[QVDSP_GROUP_BASS_CONTROL].extra = g->bc_bypass ? &g->bc_bypass->base : nullptr;
  g->num_lanes = config->num_lanes == 2 ? 2 : 1;
  if (qvdsp_main_graph_init(g, config, io, sample_rate, block_size) != NXDSP_OK) {
    nxdsp_report_error(a, "Main graph: set-up refused");
    return;
  }
  if (out) *out = g;
}

int32_t qvdsp_main_graph_init(qvdsp_main_graph* g, const qvdsp_config* config, const qvdsp_io_config* io,
                              int32_t sample_rate, int32_t block_size) {
  if (!g || !config || !io) return NXDSP_INVALID_ARGUMENT;
  const int32_t rc_inputs = rc_inputs_of(config, io);
  if (!channels_ok(config, io)) return NXDSP_INVALID_ARGUMENT;
  g->fade_length = qvdsp_main_graph_fade_length(sample_rate, block_size);
  g->rc_warm_share = block_size > 0 && sample_rate > 0
                         ? std::max<uint64_t>(kCacheLine, static_cast<uint64_t>(block_size) * kWarmBytesPerSecond /
                                                              static_cast<uint64_t>(sample_rate))
                         : 0;
  graph_context ctx{config, io, sample_rate, block_size, rc_inputs, g, {}};
  int32_t rc = NXDSP_OK;
  for (int32_t i = 0; i < QVDSP_MAIN_GRAPH_GROUPS && rc == NXDSP_OK; ++i) {
    if (!g->has_group[i]) continue;
    nxdsp_xfade_params p;
    xfade_params_of(&ctx, i, &p);
    rc = nxdsp_xfade_init(g->groups[i].xfade, &p);
  }
  if (rc == NXDSP_OK && g->eq) rc = qvdsp_eq_init(g->eq, io->num_inputs, config->input_eq_num_sos, block_size);
  if (rc == NXDSP_OK && g->bc_bypass) {
    const int32_t n = io->num_inputs < io->num_outputs ? io->num_inputs : io->num_outputs;
    rc = qvdsp_bc_bypass_configure(g->bc_bypass, n);
  }
  for (int32_t lane = 0; lane < g->num_lanes && rc == NXDSP_OK; ++lane) {
    if (g->bc[lane]) rc = qvdsp_bc_processor_configure(g->bc[lane], config, io, block_size);
    if (rc != NXDSP_OK || !g->rc[lane]) continue;
    nxdsp_processor* inner = g->rc[lane]->inner;
    g->rc[lane]->delay.store(0, std::memory_order_relaxed);
    switch (nxdsp_processor_type(inner)) {
      case NXDSP_TYPE_FIIR_RC:
        rc = qvdsp_fiir_rc_processor_configure(reinterpret_cast<qvdsp_fiir_rc_processor*>(inner), config,
                                               io->num_outputs, sample_rate, block_size);
        break;
      case NXDSP_TYPE_MRFIR_RC:
        rc = qvdsp_mrfir_rc_processor_configure(reinterpret_cast<qvdsp_mrfir_rc_processor*>(inner), config, rc_inputs,
                                                io->num_outputs, sample_rate, block_size);
        break;
      default:
        rc = qvdsp_drfir_rc_processor_configure(reinterpret_cast<qvdsp_drfir_rc_processor*>(inner), config, rc_inputs,
                                                io->num_outputs, sample_rate, block_size);
        break;
    }
  }
  if (rc != NXDSP_OK) return rc;
  rc = align_rc_bypass(g);
  if (rc != NXDSP_OK) return rc;
  const int32_t widest = io->num_inputs > io->num_outputs ? io->num_inputs : io->num_outputs;
  rc = nxdsp_chain_processor_init(g->chain, widest, widest, block_size);
  if (rc != NXDSP_OK) return rc;
  for (int32_t i = 0; i < QVDSP_MAIN_GRAPH_GROUPS; ++i) {
    if (!g->has_group[i]) continue;
    nxdsp_xfade_set_muted(g->groups[i].xfade, 1);
    qvdsp_group_init(&g->groups[i], g->groups[i].xfade, QVDSP_GROUP_STATE_START, false);
    // The set-up above emptied the lanes of the groups that take filters.
    if (i == QVDSP_GROUP_BASS_CONTROL || i == QVDSP_GROUP_ROOM_CORRECTION) qvdsp_group_expect_filters(&g->groups[i]);
  }
  g->groups[QVDSP_GROUP_BASS_CONTROL].extra = g->bc_bypass ? &g->bc_bypass->base : nullptr;
  g->num_inputs = io->num_inputs;
  g->num_outputs = io->num_outputs;
  g->rc_inputs = rc_inputs;
  return NXDSP_OK;
}

int32_t qvdsp_rc_max_latency_word(const qvdsp_config* config, int32_t sample_rate) {
  if (!config || sample_rate <= 0) return 0;
  int32_t longest = sample_rate / 5;
  const qvdsp_topology_details& t = config->topology_details;
  int32_t taps = 0;
  switch (config->live_topology) {
    case QVDSP_LIVE_TOPOLOGY_FIIR:
      taps = t.fiir.max_num_fir_taps;
      break;
    case QVDSP_LIVE_TOPOLOGY_DRFIR:
      // The low band runs at half the rate.
      taps = 2 * t.drfir.max_num_fir_taps_low > t.drfir.max_num_fir_taps_high ? 2 * t.drfir.max_num_fir_taps_low
                                                                                : t.drfir.max_num_fir_taps_high;
      break;
    default:
      break;
  }
  return taps > longest ? taps : longest;
}

int32_t qvdsp_main_graph_latency_word(const qvdsp_main_graph* g) {
  if (!g || !g->has_group[QVDSP_GROUP_ROOM_CORRECTION]) return 0;
  nxdsp_xfade* x = g->groups[QVDSP_GROUP_ROOM_CORRECTION].xfade;
  const int32_t lane = x ? x->active.load(std::memory_order_acquire) : 0;
  const qvdsp_rc_container* c = lane >= 0 && lane < 2 ? g->rc[lane] : nullptr;
  return c ? c->delay.load(std::memory_order_relaxed) : 0;
}

qvdsp_group* qvdsp_main_graph_group(qvdsp_main_graph* g, int32_t index) {
  if (!g || index < 0 || index >= QVDSP_MAIN_GRAPH_GROUPS || !g->has_group[index]) return nullptr;
  return &g->groups[index];
}
