#include "qvdsp_rt/instance.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "nxdsp/reframer.h"
#include "nxdsp/vec.h"
#include "qvdsp_rt/filter_writer.h"

namespace {

constexpr int32_t kMaxBlockPerFactor = 8192;
constexpr int32_t kMaxCacheEntries = 48;

int32_t decimation_of(int32_t sample_rate) {
  int32_t d = 1;
  while (sample_rate > 0 && sample_rate / d > 48000 && d < (1 << 20)) d *= 2;
  return d;
}

// Everything the factories of the switches need, on the caller's stack: nothing may be
// written into memory of the sizing pass.
struct Build {
  const qvdsp_config* config;
  const qvdsp_io_config* io;
  int32_t sample_rate;
  int32_t block_size;
  qvdsp_subsamp_processor* subsampler = nullptr;
  nxdsp_passthrough* silence = nullptr;
  qvdsp_stimuli_processor* stimuli = nullptr;
  nxdsp_xfade* path_switch = nullptr;
  nxdsp_passthrough* bypass = nullptr;
};

void filter_path_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t) {
  Build* b = static_cast<Build*>(context);
  if (b->config->stimuli_only) {
    nxdsp_passthrough_create(a, &b->silence, false);
    *slot = b->silence ? &b->silence->base : nullptr;
    return;
  }
  qvdsp_subsamp_processor_create(a, &b->subsampler, b->config, b->io, b->sample_rate, b->block_size);
  *slot = b->subsampler ? &b->subsampler->base : nullptr;
}

void stimuli_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t) {
  Build* b = static_cast<Build*>(context);
  qvdsp_stimuli_processor_create(a, &b->stimuli, b->sample_rate, b->block_size, b->config, b->io);
  *slot = b->stimuli ? &b->stimuli->base : nullptr;
}

// The instance switch and the path switch fade in one block across all the instance's
// channels; their processors are built from `b`. A null factory: no such lane (or bypass).
nxdsp_xfade_params one_block_switch_params(const qvdsp_io_config* io, int32_t block_size, Build* b,
                                           nxdsp_xfade_factory lane0, nxdsp_xfade_factory lane1,
                                           nxdsp_xfade_factory bypass) {
  nxdsp_xfade_params p{};
  p.fade_length = block_size;
  p.num_in = io->num_inputs;
  p.num_out = io->num_outputs;
  p.block_size = block_size;
  p.lane0_factory = lane0;
  p.lane0_context = b;
  p.lane1_factory = lane1;
  p.lane1_context = lane1 ? b : nullptr;
  p.bypass_factory = bypass;
  p.bypass_context = bypass ? b : nullptr;
  return p;
}

// The filter path, or the stimuli in its place.
nxdsp_xfade_params path_switch_params(const qvdsp_io_config* io, int32_t block_size, Build* b) {
  return one_block_switch_params(io, block_size, b, filter_path_factory, stimuli_factory, nullptr);
}

void path_switch_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t) {
  Build* b = static_cast<Build*>(context);
  const nxdsp_xfade_params p = path_switch_params(b->io, b->block_size, b);
  nxdsp_xfade_create(a, &b->path_switch, &p);
  *slot = b->path_switch ? &b->path_switch->base : nullptr;
}

void bypass_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t) {
  Build* b = static_cast<Build*>(context);
  nxdsp_passthrough_create(a, &b->bypass, true);
  *slot = b->bypass ? &b->bypass->base : nullptr;
}

// The path switch, or the instance's bypass when it is off.
nxdsp_xfade_params instance_switch_params(const qvdsp_io_config* io, int32_t block_size, Build* b) {
  return one_block_switch_params(io, block_size, b, path_switch_factory, nullptr, bypass_factory);
}

qvdsp* instance_of(nxdsp_processor* p) { return reinterpret_cast<qvdsp*>(p); }

// The groups of a filter path that has not played since its set-up (an instance off from
// its first block) take up what they were asked for, unheard, as the path's first block
// would: the warm-up below must see the lanes that will play, not the muted set-up.
void start_groups_unheard(qvdsp_main_graph* g) {
  for (int32_t i = 0; i < QVDSP_MAIN_GRAPH_GROUPS; ++i) {
    qvdsp_group* group = qvdsp_main_graph_group(g, i);
    if (!group || !group->xfade || group->xfade->started.load(std::memory_order_relaxed)) continue;
    qvdsp_group_update(group);
    nxdsp_xfade_start_unheard(group->xfade);
  }
}

// What a group of the main graph needs to settle from rest (base-rate samples): its playing
// lane's own answer (the switch's take-over asked with no lane to continue), or the delay
// of its bypass while it is muted.
int64_t group_settle(qvdsp_main_graph* g, int32_t index) {
  qvdsp_group* group = qvdsp_main_graph_group(g, index);
  nxdsp_xfade* x = group ? group->xfade : nullptr;
  if (!x) return 0;
  if (x->state.load(std::memory_order_relaxed) == NXDSP_XFADE_MUTED)
    return x->bypass ? nxdsp_processor_latency(x->bypass) : 0;
  const int32_t lane = x->active.load(std::memory_order_relaxed);
  if (lane < 0 || lane >= x->num_lanes || !x->lane[lane]) return 0;
  int32_t n = 0;
  if (!x->take_over || x->take_over(x->take_over_context, x->lane[lane], nullptr, &n) != NXDSP_OK) n = 0;
  return std::max(n, nxdsp_processor_latency(x->lane[lane]));
}

// The instance switch and the path switch take nothing over (their lanes are different
// paths) and bring the filter path in reset when the instance is switched on or the
// stimuli stop. It runs unheard until what plays in it has settled from rest: the groups
// of the main graph in series (input EQ, bass control, room correction or the delay of its
// bypass) at the base rate and, above them, the sub-sampler's resampling and full-rate
// bank. Audio thread.
int32_t filter_path_from_rest(void* context, nxdsp_processor* to, nxdsp_processor* from, int32_t* warm_up) {
  qvdsp* q = static_cast<qvdsp*>(context);
  if (from || !q || !warm_up) return NXDSP_NOT_AVAILABLE;
  *warm_up = 0;
  qvdsp_subsamp_processor* ss = q->subsampler;
  if (!ss || !ss->main_graph) return NXDSP_OK;
  if (to == &q->path_switch->base) {
    nxdsp_xfade_start_unheard(q->path_switch);
    if (q->path_switch->active.load(std::memory_order_relaxed) != 0) return NXDSP_OK;  // the stimuli play
  } else if (to != &ss->base) {
    return NXDSP_OK;
  }
  qvdsp_main_graph* g = ss->main_graph;
  start_groups_unheard(g);
  int64_t base = 0;
  for (const int32_t group : {int32_t{QVDSP_GROUP_INPUT_EQ}, int32_t{QVDSP_GROUP_BASS_CONTROL},
                              int32_t{QVDSP_GROUP_ROOM_CORRECTION}})
    base += group_settle(g, group);
  const int32_t d = qvdsp_subsamp_decimation(ss);
  int64_t n = base * d;
  if (d > 1 && ss->dual_rate) {
    // The decimators and the interpolators, each about as long as the resampling's delay.
    n += 2 * static_cast<int64_t>(std::max(ss->resampler_delay, nxdsp_dual_rate_interpolator_span(ss->dual_rate)));
    // The full-rate band beside them: its cells (in time with the resampling) and the delay
    // after them. The cells' own delays are the loader's to write while the band is muted,
    // so the bank's size stands for them.
    int64_t band = static_cast<int64_t>(ss->resampler_delay) + (ss->fir_bank ? ss->fir_bank->max_taps : 0);
    if (ss->full_rate_path && ss->full_rate_path->align)
      band += nxdsp_processor_latency(&ss->full_rate_path->align->base);
    n = std::max(n, band);
  }
  *warm_up = n > INT32_MAX / 2 ? INT32_MAX / 2 : static_cast<int32_t>(n);
  return NXDSP_OK;
}

int32_t instance_type() { return NXDSP_TYPE_RUNTIME_INSTANCE; }

// The delay of the instance processor itself, below any reframer in front of it.
int32_t own_latency(qvdsp* q) {
  if (!q || !qvdsp_group_is_enabled(&q->instance_group)) return 0;
  int32_t latency = nxdsp_processor_latency(&q->instance_switch->base);
  if (q->subsampler) {
    qvdsp_group* rc = q->graph ? qvdsp_main_graph_group(q->graph, QVDSP_GROUP_ROOM_CORRECTION) : nullptr;
    int32_t lane = 0;
    if (rc && nxdsp_xfade_get_active_lane(rc->xfade, &lane) == NXDSP_OK && lane >= 0 && lane < 2 && q->graph->rc[lane])
      latency += q->graph->rc[lane]->delay.load(std::memory_order_relaxed) * qvdsp_subsamp_decimation(q->subsampler);
  }
  return latency;
}

int32_t instance_latency(nxdsp_processor* self) { return own_latency(instance_of(self)); }

int32_t instance_reset(nxdsp_processor* self) {
  return qvdsp_reset(instance_of(self)) == QVDSP_SUCCESS ? NXDSP_OK : NXDSP_ERROR;
}

void instance_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                      float* const* out, int32_t num_out, uint32_t frames, int32_t) {
  qvdsp* q = instance_of(self);
  if (frames != static_cast<uint32_t>(q->block_size)) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  if (q->reset_pending.exchange(false, std::memory_order_acq_rel)) nxdsp_processor_reset(&q->instance_switch->base);
  for (int32_t i = 0; i < q->num_inputs; ++i) {
    const float* src = (in && i < num_in) ? in[i] : nullptr;
    if (!src) src = q->zero;
    if ((q->lfe_mask >> i) & 1u) {
      nxdsp_vec_scale_copy(q->lfe_buffers[i], src, frames, QVDSP_LFE_GAIN);
      src = q->lfe_buffers[i];
    }
    q->in_ptrs[i] = src;
  }
  for (int32_t o = 0; o < q->num_outputs; ++o) {
    float* dst = (out && o < num_out) ? out[o] : nullptr;
    q->out_ptrs[o] = dst ? dst : q->spare;
  }
  // A stimulus programme handed over since the last block is taken up here, whole.
  qvdsp_stimuli_processor_begin_block(q->stimuli);
  qvdsp_group_update(&q->instance_group);
  nxdsp_processor_process(&q->instance_switch->base, status, q->in_ptrs, q->num_inputs, q->out_ptrs,
                          q->num_outputs, frames, 0);
  // The switches of the groups whose path did not play in this block (the instance
  // switched off, the stimuli playing) take up their fades and commits without sound, so
  // that a load never waits for a path that does not play.
  for (qvdsp_group* g : q->host.groups) {
    if (!g || !g->xfade) continue;
    if (!g->xfade->ran) nxdsp_xfade_idle(g->xfade, status);
    g->xfade->ran = false;
  }
  qvdsp_subsamp_end_block(q->subsampler, status);
  if (!out) return;
  const int32_t outputs = num_out < q->num_outputs ? num_out : q->num_outputs;
  if (nxdsp_status_code(status) != NXDSP_OK) {
    // Whatever the graph wrote before it failed is not a signal: play silence instead.
    for (int32_t o = 0; o < outputs; ++o)
      if (out[o]) nxdsp_vec_zero(out[o], frames);
    return;
  }
  const float gain = q->config.dsp_gain;
  for (int32_t o = 0; o < outputs; ++o) {
    if (!out[o]) continue;
    if (gain != 1.0f) nxdsp_vec_scale(out[o], frames, gain);
    if (q->config.output_clamping_enabled) nxdsp_vec_clamp_finite(out[o], out[o], frames, -1.0f, 1.0f);
  }
}

const nxdsp_processor_ops kInstanceOps = {instance_type, instance_latency, instance_reset, instance_process};

// Field by field, through the records' own field lists (qvdsp.h): a plain field compares
// with ==, a nested record by its list.
template <class T>
bool same_field(const T& a, const T& b) {
  return a == b;
}

#define QVDSP_SAME_FIELD(type, name) && same_field(a.name, b.name)
#define QVDSP_SAME_RECORD(record, FIELDS) \
  bool same_field(const record& a, const record& b) { return true FIELDS(QVDSP_SAME_FIELD); }

QVDSP_SAME_RECORD(qvdsp_fiir_details, QVDSP_FIIR_DETAILS_FIELDS)
QVDSP_SAME_RECORD(qvdsp_drfir_details, QVDSP_DRFIR_DETAILS_FIELDS)
QVDSP_SAME_RECORD(qvdsp_mrfir_resampler_details, QVDSP_MRFIR_RESAMPLER_DETAILS_FIELDS)
QVDSP_SAME_RECORD(qvdsp_mrfir_details, QVDSP_MRFIR_DETAILS_FIELDS)
QVDSP_SAME_RECORD(qvdsp_topology_details, QVDSP_TOPOLOGY_DETAILS_FIELDS)
QVDSP_SAME_RECORD(qvdsp_log_sweep_options, QVDSP_LOG_SWEEP_OPTIONS_FIELDS)
QVDSP_SAME_RECORD(qvdsp_config, QVDSP_CONFIG_FIELDS)

#undef QVDSP_SAME_RECORD
#undef QVDSP_SAME_FIELD

bool same_config(const qvdsp_config& a, const qvdsp_config& b) { return same_field(a, b); }

bool io_is_usable(const qvdsp_io_config* io) {
  return io->num_inputs >= 0 && io->num_outputs >= 0 && (io->num_inputs == 0 || io->inputs) &&
         (io->num_outputs == 0 || io->outputs);
}

uint64_t round_up(uint64_t value, uint64_t alignment) {
  return alignment < 2 ? value : (value + alignment - 1) / alignment * alignment;
}

// The entry counts and sizes of the three caches; a count of 0 means no cache.
void plan_caches(const qvdsp_config* config, const qvdsp_io_config* io, int32_t sample_rate, uint64_t alignment,
                 int32_t entries[QVDSP_NUM_LOADER_TYPES], uint64_t sizes[QVDSP_NUM_LOADER_TYPES]) {
  for (uint32_t t = 0; t < QVDSP_NUM_LOADER_TYPES; ++t) {
    entries[t] = 0;
    sizes[t] = 0;
  }
  const qvdsp_lib_params* lib = qvdsp_get_lib_params();
  if (!lib || config->stimuli_only || (lib->cache_entries <= 0 && lib->cache_bytes == 0)) return;
  const int32_t d = decimation_of(sample_rate);
  const bool has_bc = config->bass_control_topology == QVDSP_BASS_CONTROL_IIR;
  const bool has_ss = sample_rate > 48000;
  sizes[QVDSP_LOADER_ROOM_CORRECTION] = qvdsp_live_filter_max_size(config, io);
  if (has_bc) sizes[QVDSP_LOADER_BASS_CONTROL] = qvdsp_bc_filter_max_size(config, io);
  if (has_ss) sizes[QVDSP_LOADER_SUB_SAMPLER] = qvdsp_sub_sampling_filter_max_size(config, io, d);
  int64_t count = lib->cache_entries;
  if (count <= 0) {
    uint64_t sum = 0;
    for (uint32_t t = 0; t < QVDSP_NUM_LOADER_TYPES; ++t) sum += round_up(sizes[t], alignment);
    count = sum == 0 ? 0 : static_cast<int64_t>(lib->cache_bytes / sum);
  }
  if (count > kMaxCacheEntries) count = kMaxCacheEntries;
  const int32_t halvings = d >= 4 ? 2 : 1;
  entries[QVDSP_LOADER_ROOM_CORRECTION] = static_cast<int32_t>(count);
  if (has_bc) entries[QVDSP_LOADER_BASS_CONTROL] = static_cast<int32_t>(count);
  if (has_ss) entries[QVDSP_LOADER_SUB_SAMPLER] = static_cast<int32_t>(count) * halvings;
}

void* cache_arg(const qvdsp_config* config, uint32_t type) {
  switch (type) {
    case QVDSP_LOADER_BASS_CONTROL:
      return config->bc_cache_storage_arg;
    case QVDSP_LOADER_ROOM_CORRECTION:
      return config->rc_cache_storage_arg;
    default:
      return config->ss_cache_storage_arg;
  }
}

bool has_filter_path(const qvdsp* q) { return q->subsampler != nullptr; }

qvdsp_group* main_group(qvdsp* q, int32_t index) {
  return q->graph ? qvdsp_main_graph_group(q->graph, index) : nullptr;
}

// A decimating instance plays full band from its first block: the sub-sampler's high-pass
// path is designed from the main graph as set up (no room-correction filter yet) until a
// sub-sampler blob replaces it. The design runs the graph, which is then set up again. A
// design that fails leaves the band above the base rate's range out, as before any blob.
qvdsp_status install_default_high_pass(qvdsp* q, const qvdsp_config* config, const qvdsp_io_config* io) {
  const int32_t d = qvdsp_subsamp_decimation(q->subsampler);
  if (d < 2) return QVDSP_SUCCESS;
  const int32_t rc = qvdsp_subsamp_design_default(q->subsampler, config->drc_bypass_processor_enabled);
  if (qvdsp_main_graph_init(qvdsp_subsamp_main_graph(q->subsampler), config, io, q->sample_rate / d,
                            q->block_size / d) != NXDSP_OK)
    return QVDSP_GENERAL_FAILURE;
  if (rc != NXDSP_OK) QVDSP_LOG_AT(QVDSP_LOG_WARN, "Default sub-sampler high-pass path not designed (%d)", rc);
  return QVDSP_SUCCESS;
}

}  // namespace

int32_t qvdsp_instance_decimation(const qvdsp* instance) {
  if (!instance) return 1;
  return instance->subsampler ? qvdsp_subsamp_decimation(instance->subsampler) : decimation_of(instance->sample_rate);
}

namespace {

const char* topology_name(const qvdsp_config* config) {
  switch (config->live_topology) {
    case QVDSP_LIVE_TOPOLOGY_FIIR: return "FIIR";
    case QVDSP_LIVE_TOPOLOGY_DRFIR: return "DRFIR";
    default: return "MRFIR";
  }
}

// Whether the live topology's room-correction processor can be made at the rate and block
// size its main graph runs at (the base rate, after the sub-sampler's decimation).
bool topology_takes_stream(const qvdsp_config* config, int32_t base_rate, int32_t base_block) {
  switch (config->live_topology) {
    case QVDSP_LIVE_TOPOLOGY_FIIR: return qvdsp_fiir_rc_stream_supported(config, base_rate, base_block);
    case QVDSP_LIVE_TOPOLOGY_DRFIR: return qvdsp_drfir_rc_stream_supported(config, base_rate, base_block);
    default: return qvdsp_mrfir_rc_stream_supported(config, base_rate, base_block);
  }
}

// Everything a stream's rate and block size decide of an instance of `config`, in the
// order qvdsp_alloc checks it, each refusal with its message on the allocator (null: the
// last error only). qvdsp_check_stream is this and nothing else, so the control side can
// refuse a stream before it gives up a working instance for one that would not be made.
qvdsp_status check_stream_arguments(nxdsp_allocator* allocator, const qvdsp_config* config, int32_t sample_rate,
                                    int32_t block_size) {
  if (block_size < 1 || !nxdsp_is_pow2(static_cast<uint32_t>(block_size))) {
    nxdsp_report_error(allocator, "Block size not a power of 2");
    return QVDSP_INVALID_ARGUMENT;
  }
  const int32_t max_block = kMaxBlockPerFactor * decimation_of(sample_rate);
  if (block_size > max_block) {
    nxdsp_report_error(allocator, "Block size too large (max is %d)", max_block);
    return QVDSP_INVALID_ARGUMENT;
  }
  qvdsp_rate_params rate{};
  if (!qvdsp_samplerate_params(config, sample_rate, block_size, &rate)) {
    nxdsp_report_error(allocator, "Samplerate (%d) not supported", sample_rate);
    return QVDSP_LOAD_NOT_SUPPORTED;
  }
  const qvdsp_status valid = qvdsp_validate_config(config);
  if (valid != QVDSP_SUCCESS) {
    nxdsp_report_error(allocator, "QVDSP config invalid");
    return valid;
  }
  if (config->num_lanes != 1 && config->num_lanes != 2) {
    nxdsp_report_error(allocator, "Num lanes (%d) not supported", config->num_lanes);
    return QVDSP_INVALID_ARGUMENT;
  }
  // A stimuli-only instance has no filter path: no sub-sampler and no room correction.
  if (config->stimuli_only) return QVDSP_SUCCESS;
  const int32_t unit = qvdsp_subsamp_alignment(config, sample_rate);
  if (unit < 1 || block_size % unit != 0) {
    nxdsp_report_error(allocator, "Subsampler: block size not aligned (%d is not a multiple of %d at %d)", block_size,
                       unit, sample_rate);
    return QVDSP_INVALID_ARGUMENT;
  }
  if (!topology_takes_stream(config, rate.base_rate, block_size / rate.decimation)) {
    nxdsp_report_error(allocator, "samplerate (%d) not supported (block size %d at %d is too small for the %s topology)",
                       rate.base_rate, block_size, sample_rate, topology_name(config));
    return QVDSP_INVALID_ARGUMENT;
  }
  return QVDSP_SUCCESS;
}

// qvdsp_alloc's argument checks past the null ones: the stream's, then the channels'.
qvdsp_status check_alloc_arguments(nxdsp_allocator* allocator, const qvdsp_config* config, const qvdsp_io_config* io,
                                   int32_t sample_rate, int32_t block_size) {
  const qvdsp_status stream = check_stream_arguments(allocator, config, sample_rate, block_size);
  if (stream != QVDSP_SUCCESS) return stream;
  if (!io_is_usable(io)) {
    nxdsp_report_error(allocator, "Channel description invalid");
    return QVDSP_INVALID_ARGUMENT;
  }
  if (io->num_inputs > QVDSP_MAX_CHANNELS || io->num_outputs > QVDSP_MAX_CHANNELS) {
    nxdsp_report_error(allocator, "Too many channels (max is %d)", QVDSP_MAX_CHANNELS);
    return QVDSP_INVALID_ARGUMENT;
  }
  return QVDSP_SUCCESS;
}

// What qvdsp_alloc takes from the allocator. The sizing pass and the placing pass take it
// in the same order, so each step below runs in the same place in both.
struct Parts {
  qvdsp* record = nullptr;
  float* zero = nullptr;
  float* spare = nullptr;
  const float** in_ptrs = nullptr;
  float** out_ptrs = nullptr;
  float** lfe = nullptr;
  float* lfe_buffers[QVDSP_MAX_CHANNELS] = {};
  nxdsp_xfade* instance_switch = nullptr;
  nxdsp_processor* reframer = nullptr;
  qvdsp_bc_loader* bc_loader = nullptr;
  qvdsp_fiir_loader* fiir_loader = nullptr;
  qvdsp_drfir_loader* drfir_loader = nullptr;
  qvdsp_mrfir_loader* mrfir_loader = nullptr;
  qvdsp_subsamp_loader* ss_loader = nullptr;
  int32_t entries[QVDSP_NUM_LOADER_TYPES] = {};
  uint64_t sizes[QVDSP_NUM_LOADER_TYPES] = {};
  qvdsp_filter_cache* caches[QVDSP_NUM_LOADER_TYPES] = {};
};

// The record, its block buffers and channel pointer arrays, and a gain buffer per LFE input
// when LFE inputs are raised.
void alloc_record(nxdsp_allocator* a, const qvdsp_config* config, const qvdsp_io_config* io, int32_t block_size,
                  Parts* parts) {
  const int32_t ni = io->num_inputs;
  const int32_t no = io->num_outputs;
  parts->record = static_cast<qvdsp*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp)));
  parts->zero = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, block_size, sizeof(float)));
  parts->spare = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, block_size, sizeof(float)));
  parts->in_ptrs = static_cast<const float**>(nxdsp_alloc_persistent_zeroed(a, ni > 0 ? ni : 1, sizeof(float*)));
  parts->out_ptrs = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, no > 0 ? no : 1, sizeof(float*)));
  parts->lfe = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, ni > 0 ? ni : 1, sizeof(float*)));
  if (config->lfe_add_10db_gain) {
    for (int32_t i = 0; i < ni; ++i)
      if (io->inputs[i] == QVDSP_LFE_GROUP)
        parts->lfe_buffers[i] = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, block_size, sizeof(float)));
  }
}

// The loaders the configuration has filters for: none for a stimuli-only instance; the
// sub-sampler's always, bass control's for an IIR bass control, and the room-correction
// loader of the live topology.
void create_loaders(nxdsp_allocator* a, const qvdsp_config* config, Parts* parts) {
  if (config->stimuli_only) return;
  qvdsp_subsamp_loader_create(a, &parts->ss_loader);
  if (config->bass_control_topology == QVDSP_BASS_CONTROL_IIR)
    parts->bc_loader = static_cast<qvdsp_bc_loader*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_bc_loader)));
  const qvdsp_topology_details& t = config->topology_details;
  if (config->live_topology == QVDSP_LIVE_TOPOLOGY_FIIR) {
    const qvdsp_fiir_limits limits = {t.fiir.max_num_fir_taps, t.fiir.max_num_iir_sections};
    qvdsp_fiir_loader_create(a, &parts->fiir_loader, &limits);
  } else if (config->live_topology == QVDSP_LIVE_TOPOLOGY_DRFIR) {
    const qvdsp_drfir_limits limits = {t.drfir.max_num_fir_taps_low, t.drfir.max_num_fir_taps_high};
    qvdsp_drfir_loader_create(a, &parts->drfir_loader, &limits);
  } else {
    qvdsp_mrfir_limits limits{};
    if (qvdsp_mrfir_limits_of(config, &limits) != NXDSP_OK) {
      nxdsp_report_error(a, "Config resampler type error");
    } else {
      qvdsp_mrfir_loader_create(a, &parts->mrfir_loader, &limits);
    }
  }
}

void create_caches(nxdsp_allocator* a, const qvdsp_config* config, const qvdsp_io_config* io, int32_t sample_rate,
                   Parts* parts) {
  plan_caches(config, io, sample_rate, a->alignment, parts->entries, parts->sizes);
  const int32_t bank = static_cast<int32_t>(qvdsp_get_lib_params()->cache_bank);
  for (uint32_t t = 0; t < QVDSP_NUM_LOADER_TYPES; ++t) {
    if (parts->entries[t] > 0)
      qvdsp_filter_cache_create(a, &parts->caches[t], bank, parts->entries[t], parts->sizes[t],
                                config->cache_storage_hook, cache_arg(config, t));
  }
}

// The placing pass: the record takes the parts and what the factories built.
void fill_record(qvdsp* q, const Parts& parts, const Build& b, const qvdsp_config* config, const qvdsp_io_config* io,
                 int32_t sample_rate, int32_t stimuli_rate, int32_t block_size) {
  const int32_t ni = io->num_inputs;
  const int32_t no = io->num_outputs;
  q->base.ops = &kInstanceOps;
  q->config = *config;
  q->num_inputs = ni;
  q->num_outputs = no;
  q->sample_rate = sample_rate;
  q->stimuli_rate = stimuli_rate;
  q->block_size = block_size;
  q->zero = parts.zero;
  q->spare = parts.spare;
  q->in_ptrs = parts.in_ptrs;
  q->out_ptrs = parts.out_ptrs;
  q->lfe_buffers = parts.lfe;
  for (int32_t i = 0; i < ni; ++i) {
    parts.lfe[i] = parts.lfe_buffers[i];
    q->input_ids[i] = io->inputs[i];
  }
  for (int32_t o = 0; o < no; ++o) q->output_ids[o] = io->outputs[o];
  q->silence = b.silence;
  q->subsampler = b.subsampler;
  q->graph = b.subsampler ? qvdsp_subsamp_main_graph(b.subsampler) : nullptr;
  q->stimuli = b.stimuli;
  q->path_switch = b.path_switch;
  q->instance_switch = parts.instance_switch;
  q->bypass = b.bypass;
  q->reframer = parts.reframer;
  q->top = &q->base;
  q->bc_loader = parts.bc_loader;
  q->fiir_loader = parts.fiir_loader;
  q->drfir_loader = parts.drfir_loader;
  q->mrfir_loader = parts.mrfir_loader;
  q->ss_loader = parts.ss_loader;
  for (uint32_t t = 0; t < QVDSP_NUM_LOADER_TYPES; ++t) {
    q->caches[t] = parts.caches[t];
    q->cache_entries[t] = parts.entries[t];
    q->cache_entry_size[t] = parts.sizes[t];
  }
  qvdsp_group_init(&q->instance_group, parts.instance_switch, QVDSP_GROUP_STATE_ON, true);
}

}  // namespace

qvdsp_status qvdsp_check_stream(const qvdsp_config* config, int32_t sample_rate, int32_t block_size) {
  if (!config) return QVDSP_INVALID_ARGUMENT;
  return check_stream_arguments(nullptr, config, sample_rate, block_size);
}

qvdsp_status qvdsp_alloc(nxdsp_allocator* allocator, qvdsp** instance, const qvdsp_config* config,
                         const qvdsp_io_config* io, int32_t sample_rate, int32_t stimuli_rate, int32_t block_size) {
  if (!qvdsp_get_lib_params()) {
    nxdsp_report_error(allocator, "qvdsp_lib_init has not been called!");
    return QVDSP_NOT_INITIALIZED;
  }
  if (!allocator || !instance || !config || !io) {
    nxdsp_report_error(allocator, "qvdsp_alloc: null argument");
    return QVDSP_INVALID_ARGUMENT;
  }
  *instance = nullptr;
  const qvdsp_status checked = check_alloc_arguments(allocator, config, io, sample_rate, block_size);
  if (checked != QVDSP_SUCCESS) return checked;

  Parts parts;
  alloc_record(allocator, config, io, block_size, &parts);
  Build b{config, io, sample_rate, block_size};
  const nxdsp_xfade_params sp = instance_switch_params(io, block_size, &b);
  nxdsp_xfade_create(allocator, &parts.instance_switch, &sp);
  if (config->use_reframer)
    nxdsp_reframer_create(allocator, &parts.reframer, io->num_inputs, io->num_outputs, block_size);
  create_loaders(allocator, config, &parts);
  create_caches(allocator, config, io, sample_rate, &parts);

  if (!nxdsp_allocator_ok(allocator)) return QVDSP_MEMORY_ERROR;
  if (nxdsp_allocator_is_sizing(allocator)) return QVDSP_SUCCESS;
  fill_record(parts.record, parts, b, config, io, sample_rate, stimuli_rate, block_size);
  *instance = parts.record;
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_init(qvdsp* instance, const qvdsp_config* config, const qvdsp_io_config* io,
                        int32_t sample_rate, int32_t stimuli_rate, int32_t block_size) {
  if (!instance || !config || !io) return QVDSP_INVALID_ARGUMENT;
  const qvdsp_status valid = qvdsp_validate_config(config);
  if (valid != QVDSP_SUCCESS) return valid;
  qvdsp* q = instance;
  // The structure was sized for the creation arguments; anything else would run past it.
  bool same = same_config(*config, q->config) && io_is_usable(io) && io->num_inputs == q->num_inputs &&
              io->num_outputs == q->num_outputs && sample_rate == q->sample_rate &&
              stimuli_rate == q->stimuli_rate && block_size == q->block_size;
  for (int32_t i = 0; same && i < q->num_inputs; ++i) same = io->inputs[i] == q->input_ids[i];
  for (int32_t o = 0; same && o < q->num_outputs; ++o) same = io->outputs[o] == q->output_ids[o];
  if (!same) {
    QVDSP_LOG_AT(QVDSP_LOG_ERROR, "qvdsp_init: arguments differ from those of qvdsp_alloc");
    return QVDSP_INVALID_ARGUMENT;
  }
  const int32_t ni = q->num_inputs;
  const int32_t no = q->num_outputs;
  qvdsp_group_init(&q->instance_group, q->instance_switch, QVDSP_GROUP_STATE_ON, true);
  new (&q->reset_pending) std::atomic<bool>(false);

  Build b{config, io, sample_rate, block_size};
  const nxdsp_xfade_params pp = path_switch_params(io, block_size, &b);
  if (nxdsp_xfade_init(q->path_switch, &pp) != NXDSP_OK) return QVDSP_GENERAL_FAILURE;
  if (qvdsp_stimuli_processor_init(q->stimuli, q, sample_rate, stimuli_rate, block_size, config, io) != NXDSP_OK ||
      qvdsp_stimuli_processor_set_switch(q->stimuli, q->path_switch) != NXDSP_OK)
    return QVDSP_GENERAL_FAILURE;

  q->lfe_mask = 0;
  for (int32_t i = 0; i < ni; ++i)
    if (q->lfe_buffers[i]) q->lfe_mask |= uint64_t{1} << i;

  if (q->subsampler &&
      qvdsp_subsamp_processor_configure(q->subsampler, config, io, sample_rate, block_size) != NXDSP_OK)
    return QVDSP_GENERAL_FAILURE;
  if (q->subsampler && install_default_high_pass(q, config, io) != QVDSP_SUCCESS) return QVDSP_GENERAL_FAILURE;

  const nxdsp_xfade_params ip = instance_switch_params(io, block_size, &b);
  if (nxdsp_xfade_init(q->instance_switch, &ip) != NXDSP_OK) return QVDSP_GENERAL_FAILURE;
  nxdsp_xfade_set_take_over(q->instance_switch, filter_path_from_rest, q);
  nxdsp_xfade_set_take_over(q->path_switch, filter_path_from_rest, q);
  if (q->reframer) {
    if (nxdsp_reframer_init(q->reframer, ni, no, block_size, &q->base) != NXDSP_OK) return QVDSP_GENERAL_FAILURE;
    q->top = q->reframer;
  } else {
    q->top = &q->base;
  }

  q->host.num_lanes = config->num_lanes;
  q->host.max_filter_latency = q->subsampler ? qvdsp_subsamp_max_filter_latency(q->subsampler) : 0;
  for (uint32_t t = 0; t < QVDSP_NUM_LOADER_TYPES; ++t) q->host.groups[t] = nullptr;
  if (q->subsampler) {
    for (int32_t g : {QVDSP_GROUP_BASS_CONTROL, QVDSP_GROUP_ROOM_CORRECTION, QVDSP_GROUP_SUB_SAMPLER})
      q->host.groups[g] = qvdsp_subsamp_group_switch(q->subsampler, g);
  }
  if (q->bc_loader) qvdsp_bc_loader_init(q->bc_loader, &q->host, q->graph->bc[0], q->graph->bc[1]);
  const qvdsp_topology_details& t = config->topology_details;
  if (q->fiir_loader) {
    const qvdsp_fiir_limits limits = {t.fiir.max_num_fir_taps, t.fiir.max_num_iir_sections};
    if (qvdsp_fiir_loader_set_limits(q->fiir_loader, &limits) != NXDSP_OK) return QVDSP_GENERAL_FAILURE;
    qvdsp_fiir_loader_bind(q->fiir_loader, &q->host, q->graph->rc[0], q->graph->rc[1]);
  }
  if (q->drfir_loader) {
    const qvdsp_drfir_limits limits = {t.drfir.max_num_fir_taps_low, t.drfir.max_num_fir_taps_high};
    if (qvdsp_drfir_loader_set_limits(q->drfir_loader, &limits) != NXDSP_OK) return QVDSP_GENERAL_FAILURE;
    qvdsp_drfir_loader_bind(q->drfir_loader, &q->host, q->graph->rc[0], q->graph->rc[1]);
  }
  if (q->mrfir_loader) {
    qvdsp_mrfir_limits limits{};
    if (qvdsp_mrfir_limits_of(config, &limits) != NXDSP_OK ||
        qvdsp_mrfir_loader_set_limits(q->mrfir_loader, &limits) != NXDSP_OK)
      return QVDSP_GENERAL_FAILURE;
    qvdsp_mrfir_loader_bind(q->mrfir_loader, &q->host, q->graph->rc[0], q->graph->rc[1]);
  }
  for (uint32_t c = 0; c < QVDSP_NUM_LOADER_TYPES; ++c) {
    if (q->caches[c] && qvdsp_filter_cache_init(q->caches[c], q->cache_entries[c], q->cache_entry_size[c]) != 0)
      return QVDSP_GENERAL_FAILURE;
  }
  nxdsp_vec_zero(q->zero, static_cast<uint32_t>(block_size));
  nxdsp_vec_zero(q->spare, static_cast<uint32_t>(block_size));
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_destroy(qvdsp*) { return QVDSP_SUCCESS; }

qvdsp_status qvdsp_set_user_data(qvdsp* instance, void* user) {
  if (!instance) return QVDSP_INVALID_ARGUMENT;
  instance->user = user;
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_get_user_data(qvdsp* instance, void** user) {
  if (!instance || !user) return QVDSP_INVALID_ARGUMENT;
  *user = instance->user;
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_runtime_parameters(qvdsp* instance, qvdsp_runtime_params* params) {
  if (!instance || !params) return QVDSP_INVALID_ARGUMENT;
  *params = {instance->sample_rate, instance->block_size, instance->num_inputs, instance->num_outputs};
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_get_config(qvdsp* instance, qvdsp_config* config) {
  if (!instance || !config) return QVDSP_INVALID_ARGUMENT;
  *config = instance->config;
  return QVDSP_SUCCESS;
}

nxdsp_processor* qvdsp_get_processor(qvdsp* instance) { return instance ? instance->top : nullptr; }

int32_t qvdsp_process(qvdsp* instance, const float* const* inputs, float* const* outputs, int32_t frames) {
  if (!instance || frames < 0) return NXDSP_INVALID_ARGUMENT;
  nxdsp_status status;
  nxdsp_status_init(&status);
  nxdsp_processor_process(instance->top, &status, inputs, instance->num_inputs, outputs, instance->num_outputs,
                          static_cast<uint32_t>(frames), 0);
  return static_cast<int32_t>(nxdsp_status_code(&status));
}

int32_t qvdsp_get_latency(qvdsp* instance) {
  if (!instance) return 0;
  // `top` is the reframer when there is one: its frame comes on top of the instance's own.
  return instance->top ? nxdsp_processor_latency(instance->top) : own_latency(instance);
}

qvdsp_status qvdsp_reset(qvdsp* instance) {
  if (!instance) return QVDSP_INVALID_ARGUMENT;
  // The lanes' histories and the switches' started flags belong to the audio thread.
  instance->reset_pending.store(true, std::memory_order_release);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_enable(qvdsp* instance, bool on) {
  if (!instance) return QVDSP_INVALID_ARGUMENT;
  qvdsp_group_set_enabled(&instance->instance_group, on);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_is_enabled(qvdsp* instance, bool* on) {
  if (!instance || !on) return QVDSP_INVALID_ARGUMENT;
  *on = qvdsp_group_is_enabled(&instance->instance_group);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_drc_enable(qvdsp* instance, bool on) {
  if (!instance || !has_filter_path(instance)) return QVDSP_INVALID_ARGUMENT;
  qvdsp_group* g = main_group(instance, QVDSP_GROUP_ROOM_CORRECTION);
  if (!g) return QVDSP_INVALID_ARGUMENT;
  qvdsp_group_set_enabled(g, on);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_drc_is_enabled(qvdsp* instance, bool* on) {
  if (!instance || !on || !has_filter_path(instance)) return QVDSP_INVALID_ARGUMENT;
  qvdsp_group* g = main_group(instance, QVDSP_GROUP_ROOM_CORRECTION);
  if (!g) return QVDSP_INVALID_ARGUMENT;
  *on = qvdsp_group_is_enabled(g);
  return QVDSP_SUCCESS;
}

// The input EQ and bass control exist only when the configuration asks for them.
static qvdsp_status optional_group_enable(qvdsp* instance, int32_t index, bool on) {
  if (!instance) return QVDSP_INVALID_ARGUMENT;
  qvdsp_group* g = main_group(instance, index);
  if (!g) return QVDSP_NOT_IMPLEMENTED;
  qvdsp_group_set_enabled(g, on);
  return QVDSP_SUCCESS;
}

static qvdsp_status optional_group_is_enabled(qvdsp* instance, int32_t index, bool* on) {
  if (!instance || !on) return QVDSP_INVALID_ARGUMENT;
  qvdsp_group* g = main_group(instance, index);
  if (!g) return QVDSP_NOT_IMPLEMENTED;
  *on = qvdsp_group_is_enabled(g);
  return QVDSP_SUCCESS;
}

qvdsp_status qvdsp_eq_enable(qvdsp* instance, bool on) {
  return optional_group_enable(instance, QVDSP_GROUP_INPUT_EQ, on);
}

qvdsp_status qvdsp_eq_is_enabled(qvdsp* instance, bool* on) {
  return optional_group_is_enabled(instance, QVDSP_GROUP_INPUT_EQ, on);
}

qvdsp_status qvdsp_bc_enable(qvdsp* instance, bool on) {
  return optional_group_enable(instance, QVDSP_GROUP_BASS_CONTROL, on);
}

qvdsp_status qvdsp_bc_is_enabled(qvdsp* instance, bool* on) {
  return optional_group_is_enabled(instance, QVDSP_GROUP_BASS_CONTROL, on);
}

qvdsp_status qvdsp_sub_sampling_enable(qvdsp* instance, bool on) {
  if (!instance) return QVDSP_INVALID_ARGUMENT;
  if (!has_filter_path(instance)) return QVDSP_NOT_IMPLEMENTED;
  return qvdsp_subsamp_enable(instance->subsampler, on);
}

qvdsp_status qvdsp_sub_sampling_is_enabled(qvdsp* instance, bool* on) {
  if (!instance || !on) return QVDSP_INVALID_ARGUMENT;
  if (!has_filter_path(instance)) return QVDSP_NOT_IMPLEMENTED;
  return qvdsp_subsamp_is_enabled(instance->subsampler, on);
}

qvdsp_delay_gain* qvdsp_find_output_delay_gain(qvdsp* instance) {
  return instance && instance->subsampler ? qvdsp_find_output_delay_gain(instance->subsampler) : nullptr;
}

qvdsp_delay_gain* qvdsp_find_input_delay_gain(qvdsp* instance) {
  return instance && instance->subsampler ? qvdsp_find_input_delay_gain(instance->subsampler) : nullptr;
}

qvdsp_input_eq* qvdsp_get_input_eq(qvdsp* instance) { return instance && instance->graph ? instance->graph->eq : nullptr; }

qvdsp_status qvdsp_bc_load_filter(qvdsp* instance, qvdsp_filter_loader** loader,
                                  const qvdsp_filter_metadata* metadata) {
  if (!instance || !loader || !metadata) return QVDSP_INVALID_ARGUMENT;
  if (!instance->bc_loader || !main_group(instance, QVDSP_GROUP_BASS_CONTROL)) return QVDSP_NOT_IMPLEMENTED;
  return qvdsp_bc_loader_open(instance->bc_loader, metadata, instance->caches[QVDSP_LOADER_BASS_CONTROL], loader);
}

qvdsp_status qvdsp_drc_load_filter(qvdsp* instance, qvdsp_filter_loader** loader,
                                   const qvdsp_filter_metadata* metadata) {
  if (!instance || !loader || !metadata || metadata->filter_tech > 4) return QVDSP_INVALID_ARGUMENT;
  if (!has_filter_path(instance)) return QVDSP_NOT_IMPLEMENTED;
  qvdsp_filter_cache* cache = instance->caches[QVDSP_LOADER_ROOM_CORRECTION];
  switch (instance->config.live_topology) {
    case QVDSP_LIVE_TOPOLOGY_FIIR:
      return qvdsp_fiir_loader_open(instance->fiir_loader, metadata, cache, loader);
    case QVDSP_LIVE_TOPOLOGY_DRFIR:
      return qvdsp_drfir_loader_open(instance->drfir_loader, metadata, cache, loader);
    case QVDSP_LIVE_TOPOLOGY_MRFIR:
      return qvdsp_mrfir_loader_open(instance->mrfir_loader, metadata, cache, loader);
    default:
      return QVDSP_GENERAL_FAILURE;
  }
}

qvdsp_status qvdsp_sub_sampling_load_filter(qvdsp* instance, qvdsp_filter_loader** loader,
                                            const qvdsp_filter_metadata* metadata) {
  if (!instance || !loader || !metadata) return QVDSP_INVALID_ARGUMENT;
  if (!has_filter_path(instance) || !instance->ss_loader) return QVDSP_NOT_IMPLEMENTED;
  const int32_t st = qvdsp_subsamp_loader_open(instance->ss_loader, metadata, &instance->host, instance->subsampler);
  if (st != QVDSP_SUCCESS) return st;
  return qvdsp_loader_open_cached(instance->caches[QVDSP_LOADER_SUB_SAMPLER], loader, &instance->ss_loader->head);
}

qvdsp_status qvdsp_set_commit_callback(qvdsp* instance, qvdsp_commit_callback fn, void* user) {
  if (!instance) return QVDSP_INVALID_ARGUMENT;
  return qvdsp_loader_host_set_commit_callback(&instance->host, fn, user);
}

namespace {

qvdsp_status cache_of(qvdsp* instance, uint32_t type, qvdsp_filter_cache** cache) {
  if (!instance || type >= QVDSP_NUM_LOADER_TYPES) return QVDSP_INVALID_ARGUMENT;
  *cache = instance->caches[type];
  return *cache ? QVDSP_SUCCESS : QVDSP_LOAD_NOT_SUPPORTED;
}

}  // namespace

qvdsp_status qvdsp_cache_validate(qvdsp* instance, uint32_t type) {
  qvdsp_filter_cache* c = nullptr;
  const qvdsp_status st = cache_of(instance, type, &c);
  if (st != QVDSP_SUCCESS) return st;
  return qvdsp_filter_cache_validate(c) == QVDSP_SUCCESS ? QVDSP_SUCCESS : QVDSP_GENERAL_FAILURE;
}

qvdsp_status qvdsp_cache_get_num_entries(qvdsp* instance, uint32_t type, int32_t* n) {
  qvdsp_filter_cache* c = nullptr;
  const qvdsp_status st = cache_of(instance, type, &c);
  if (st != QVDSP_SUCCESS) return st;
  if (!n) return QVDSP_INVALID_ARGUMENT;
  return qvdsp_filter_cache_get_num_entries(c, n);
}

qvdsp_status qvdsp_cache_store(qvdsp* instance, uint32_t type, int32_t slot, uint64_t id, const void* data,
                               uint64_t size) {
  qvdsp_filter_cache* c = nullptr;
  const qvdsp_status st = cache_of(instance, type, &c);
  if (st != QVDSP_SUCCESS) return st;
  return qvdsp_filter_cache_store(c, slot, id, data, size);
}

qvdsp_status qvdsp_stimuli_start(qvdsp* instance, qvdsp_stimuli_callback callback, void* user,
                                 const int32_t* channels, int32_t count) {
  if (!instance) return QVDSP_OFF_LINE;
  return qvdsp_stimuli_processor_start(instance->stimuli, callback, user, channels, count);
}

qvdsp_status qvdsp_stimuli_overlapped_start(qvdsp* instance, qvdsp_stimuli_callback callback, void* user,
                                            int32_t sweep_len, const int32_t* channels, const int32_t* offsets,
                                            int32_t count, float start_freq) {
  if (!instance) return QVDSP_OFF_LINE;
  return qvdsp_stimuli_processor_overlapped_start(instance->stimuli, callback, user, sweep_len, channels, offsets,
                                                  count, start_freq);
}

qvdsp_status qvdsp_stimuli_level_cal_start(qvdsp* instance, int32_t channel) {
  if (!instance) return QVDSP_OFF_LINE;
  return qvdsp_stimuli_processor_level_cal_start(instance->stimuli, channel);
}

qvdsp_status qvdsp_stimuli_watchdog(qvdsp* instance, qvdsp_stimuli_watchdog_info* info) {
  if (!instance) return QVDSP_OFF_LINE;
  return qvdsp_stimuli_processor_watchdog(instance->stimuli, info);
}

qvdsp_status qvdsp_stimuli_set_channel_atten(qvdsp* instance, int32_t channel, float atten_db) {
  if (!instance) return QVDSP_OFF_LINE;
  return qvdsp_stimuli_processor_set_channel_atten(instance->stimuli, channel, atten_db);
}

qvdsp_status qvdsp_stimuli_get_channel_atten(qvdsp* instance, int32_t channel, float* atten_db) {
  if (!instance) return QVDSP_OFF_LINE;
  return qvdsp_stimuli_processor_get_channel_atten(instance->stimuli, channel, atten_db);
}

qvdsp_status qvdsp_stimuli_stop(qvdsp* instance) {
  if (!instance) return QVDSP_OFF_LINE;
  return qvdsp_stimuli_processor_stop(instance->stimuli);
}
