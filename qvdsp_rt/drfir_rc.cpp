#include "qvdsp_rt/drfir_rc.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "nxdsp/fir_convolver.h"
#include "nxdsp/resampler.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/rc_loader.h"
#include "qvdsp_rt/topology.h"

namespace {

constexpr const char* kSource = "externals/nxdsp/qvdsp_rt/src/drfir/drfir_rc_load_filter";

qvdsp_drfir_rc_processor* as_drfir(nxdsp_processor* p) { return reinterpret_cast<qvdsp_drfir_rc_processor*>(p); }
int32_t drfir_type_id() { return NXDSP_TYPE_DRFIR_RC; }
int32_t drfir_latency(nxdsp_processor* self) { return nxdsp_processor_latency(&as_drfir(self)->dual->base); }
int32_t drfir_reset(nxdsp_processor* self) { return nxdsp_processor_reset(&as_drfir(self)->dual->base); }
void drfir_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                   float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_processor_process(&as_drfir(self)->dual->base, status, in, num_in, out, num_out, frames, accumulate);
}
const nxdsp_processor_ops drfir_ops = {drfir_type_id, drfir_latency, drfir_reset, drfir_process};

// Everything the set-up derives from the configuration.
struct drfir_setup {
  nxdsp_fdl_config high;
  nxdsp_fdl_config low_fd;
  nxdsp_fir_convolver_config low_td;
  bool low_in_time_domain;
  int32_t max_delays[NXDSP_DUAL_RATE_MAX_CHANNELS];
  int32_t block_size;
};

bool setup_of(const qvdsp_config* config, int32_t inputs, int32_t outputs, int32_t rate, int32_t block_size,
              drfir_setup* s) {
  qvdsp_rate_params params{};
  if (!config || inputs < 1 || outputs < 1 || inputs > NXDSP_DUAL_RATE_MAX_CHANNELS ||
      outputs > NXDSP_DUAL_RATE_MAX_CHANNELS || !qvdsp_samplerate_params(config, rate, block_size, &params) ||
      block_size % QVDSP_DRFIR_FACTOR != 0)
    return false;
  const qvdsp_drfir_details& d = config->topology_details.drfir;
  const int32_t diagonal = inputs < outputs ? inputs : outputs;
  int32_t low_cells = diagonal;
  if (config->bass_control_topology == QVDSP_BASS_CONTROL_IN_DRC) low_cells = inputs * outputs;
  if (d.max_num_cells_low > 0) low_cells = d.max_num_cells_low;
  s->block_size = block_size;
  // Small blocks of long filters: tail partitions, which read and multiply several times
  // fewer bytes a block than partitions of the block.
  s->high = nxdsp_fdl_config{false,   params.fft_size, d.max_num_fir_taps_high, inputs, outputs, diagonal,
                             nxdsp_fdl_tail_block(params.fft_size / 2, d.max_num_fir_taps_high)};
  const int32_t low_block = block_size / QVDSP_DRFIR_FACTOR;
  s->low_in_time_domain = low_block <= QVDSP_DRFIR_TD_THRESHOLD;
  s->low_fd = nxdsp_fdl_config{false, params.fft_size / QVDSP_DRFIR_FACTOR, d.max_num_fir_taps_low, inputs, outputs,
                               low_cells};
  s->low_td = nxdsp_fir_convolver_config{d.max_num_fir_taps_low, inputs, outputs, low_cells, low_block};
  const int32_t max_delay =
      static_cast<int32_t>(static_cast<double>(rate) * d.max_delay_high_ms / 1000.0) + nxdsp_resampler_delay(QVDSP_DRFIR_DESIGN);
  for (int32_t c = 0; c < NXDSP_DUAL_RATE_MAX_CHANNELS; ++c) s->max_delays[c] = max_delay;
  return true;
}

struct factory_context {
  const drfir_setup* setup;
  nxdsp_processor* made;
};

void make_high(nxdsp_allocator* a, nxdsp_processor** where, void* data) {
  factory_context* ctx = static_cast<factory_context*>(data);
  nxdsp_fdl* fdl = nullptr;
  nxdsp_fdl_create(a, &fdl, &ctx->setup->high);
  ctx->made = fdl ? &fdl->base : nullptr;
  *where = ctx->made;
}

void make_low(nxdsp_allocator* a, nxdsp_processor** where, void* data) {
  factory_context* ctx = static_cast<factory_context*>(data);
  if (ctx->setup->low_in_time_domain) {
    nxdsp_fir_convolver* fir = nullptr;
    nxdsp_fir_convolver_create(a, &fir, &ctx->setup->low_td);
    ctx->made = fir ? &fir->base : nullptr;
  } else {
    nxdsp_fdl* fdl = nullptr;
    nxdsp_fdl_create(a, &fdl, &ctx->setup->low_fd);
    ctx->made = fdl ? &fdl->base : nullptr;
  }
  *where = ctx->made;
}

nxdsp_processor* part_of(qvdsp_drfir_rc_processor* p, int32_t part) {
  return part == QVDSP_DRFIR_LOW ? p->low : part == QVDSP_DRFIR_HIGH ? &p->high->base : nullptr;
}

// --- loader ---

const qvdsp_filter_loader_ops drfir_loader_ops = {qvdsp_drfir_loader_write, qvdsp_drfir_loader_commit,
                                                  qvdsp_drfir_loader_cancel, nullptr};

qvdsp_drfir_loader* as_loader(qvdsp_filter_loader* l) { return reinterpret_cast<qvdsp_drfir_loader*>(l); }
qvdsp_drfir_rc_processor* drfir_of(qvdsp_rc_container* c) { return as_drfir(c->inner); }

bool gather(qvdsp_drfir_loader* l, void* item, uint64_t item_size, const uint8_t* data, uint64_t size,
            uint64_t* consumed) {
  *consumed += qvdsp_loader_gather(item, item_size, &l->filled, data, size);
  if (l->filled < item_size) return false;
  l->filled = 0;
  return true;
}

// Opens the target's convolvers for this load, just before the load first changes them: a
// blob refused before that (at its header, say) leaves the lane's filter as it was.
int32_t begin_once(qvdsp_drfir_loader* l) {
  if (l->begun) return NXDSP_OK;
  qvdsp_rc_touch(&l->lane, l->target);
  const int32_t rc = qvdsp_drfir_rc_processor_begin(drfir_of(l->target));
  if (rc == NXDSP_OK) l->begun = true;
  return rc;
}

// Before the taps reach a convolver: refused in the first cell, the lane's filter stays.
qvdsp_status refuse_non_finite(const qvdsp_drfir_loader* l, const char* part) {
  const int32_t* h = l->cell_header;
  qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__,
            "Non-finite coefficient in DRFIR %s cell index=%d,in=%d,out=%d", part, h[0], h[1], h[2]);
  return QVDSP_CELL_HEADER_ERROR;
}

qvdsp_status end_of_cell(qvdsp_drfir_loader* l) {
  if (l->cells_done == l->header[3]) {
    l->state = QVDSP_DRFIR_LOAD_COMPLETE;
    return QVDSP_READY_TO_COMMIT;
  }
  l->state = QVDSP_DRFIR_LOAD_CELL_HEADER;
  return QVDSP_LOAD_MORE;
}

bool limits_valid(const qvdsp_drfir_limits& m) { return m.max_taps_low >= 0 && m.max_taps_high >= 0; }

int32_t most_taps(const qvdsp_drfir_limits& m) {
  return m.max_taps_low > m.max_taps_high ? m.max_taps_low : m.max_taps_high;
}

// The taps buffer was sized for the limits given at creation.
bool limits_fit(const qvdsp_drfir_loader& l, const qvdsp_drfir_limits& m) {
  return m.max_taps_low <= l.created.max_taps_low && m.max_taps_high <= l.created.max_taps_high;
}

}  // namespace

bool qvdsp_drfir_rc_stream_supported(const qvdsp_config* config, int32_t sample_rate, int32_t block_size) {
  drfir_setup s{};
  return setup_of(config, 1, 1, sample_rate, block_size, &s) && nxdsp_fdl_shape_supported(&s.high) &&
         (s.low_in_time_domain || nxdsp_fdl_shape_supported(&s.low_fd));
}

void qvdsp_drfir_rc_processor_create(nxdsp_allocator* a, qvdsp_drfir_rc_processor** out, const qvdsp_config* config,
                                     int32_t inputs, int32_t outputs, int32_t sample_rate, int32_t block_size) {
  if (out) *out = nullptr;
  drfir_setup s{};
  if (!setup_of(config, inputs, outputs, sample_rate, block_size, &s)) {
    nxdsp_report_error(a, "samplerate (%d) not supported", sample_rate);
    return;
  }
  qvdsp_drfir_rc_processor* p =
      static_cast<qvdsp_drfir_rc_processor*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(qvdsp_drfir_rc_processor)));
  factory_context high{&s, nullptr}, low{&s, nullptr};
  nxdsp_dual_rate_params dp{QVDSP_DRFIR_DESIGN, inputs, outputs, block_size, s.max_delays, make_high, &high,
                            make_low, &low};
  nxdsp_dual_rate* dual = nullptr;
  nxdsp_dual_rate_create(a, &dual, &dp);
  if (nxdsp_allocator_is_sizing(a) || !p || !dual || !high.made || !low.made || !nxdsp_allocator_ok(a)) return;
  p->base.ops = &drfir_ops;
  p->dual = dual;
  p->high = reinterpret_cast<nxdsp_fdl*>(high.made);
  p->low = low.made;
  p->low_in_time_domain = s.low_in_time_domain;
  if (qvdsp_drfir_rc_processor_configure(p, config, inputs, outputs, sample_rate, block_size) != NXDSP_OK) {
    nxdsp_allocator_set_error(a, NXDSP_ERROR);
    return;
  }
  if (out) *out = p;
}

int32_t qvdsp_drfir_rc_processor_configure(qvdsp_drfir_rc_processor* p, const qvdsp_config* config, int32_t inputs,
                                           int32_t outputs, int32_t sample_rate, int32_t block_size) {
  if (!p) return NXDSP_INVALID_ARGUMENT;
  drfir_setup s{};
  if (!setup_of(config, inputs, outputs, sample_rate, block_size, &s) || s.low_in_time_domain != p->low_in_time_domain)
    return NXDSP_INVALID_ARGUMENT;
  int32_t rc = nxdsp_fdl_init(p->high, &s.high);
  if (rc == NXDSP_OK)
    rc = p->low_in_time_domain ? nxdsp_fir_convolver_init(reinterpret_cast<nxdsp_fir_convolver*>(p->low), &s.low_td)
                               : nxdsp_fdl_init(reinterpret_cast<nxdsp_fdl*>(p->low), &s.low_fd);
  if (rc != NXDSP_OK) return rc;
  nxdsp_dual_rate_params dp{QVDSP_DRFIR_DESIGN, inputs, outputs, block_size, s.max_delays, nullptr, nullptr,
                            nullptr, nullptr};
  rc = nxdsp_dual_rate_init(p->dual, &dp);
  if (rc != NXDSP_OK) return rc;
  p->num_inputs = inputs;
  p->num_outputs = outputs;
  p->high_cells = 0;
  p->low_cells = 0;
  p->high_inputs_loading = 0;
  p->high_taps_loading = 0;
  p->high_inputs = 0;
  p->high_taps = 0;
  p->low_taps_loading = 0;
  p->low_taps = 0;
  std::memcpy(p->max_delays, s.max_delays, sizeof p->max_delays);
  return NXDSP_OK;
}

int32_t qvdsp_drfir_rc_processor_begin(qvdsp_drfir_rc_processor* p) {
  if (!p) return NXDSP_INVALID_ARGUMENT;
  for (int32_t part : {QVDSP_DRFIR_LOW, QVDSP_DRFIR_HIGH}) {
    nxdsp_processor* c = part_of(p, part);
    const nxdsp_convolver_ops* ops = nxdsp_convolver_get_ops(c);
    ops->cancel(c);  // refused when nothing is loading: nothing to drop
    qvdsp_rc_take_up_commit(c);
    const int32_t rc = ops->begin_load(c);
    if (rc != NXDSP_OK) return rc;
  }
  p->high_cells = 0;
  p->low_cells = 0;
  p->high_inputs_loading = 0;
  p->high_taps_loading = 0;
  p->low_taps_loading = 0;
  return NXDSP_OK;
}

int32_t qvdsp_drfir_rc_processor_set_cell(qvdsp_drfir_rc_processor* p, int32_t part, int32_t input, int32_t output,
                                          const float* taps, int32_t n) {
  nxdsp_processor* c = p ? part_of(p, part) : nullptr;
  if (!c) return NXDSP_INVALID_ARGUMENT;
  const int32_t rc = nxdsp_convolver_get_ops(c)->add_cell(c, input, output, taps, n);
  if (rc != NXDSP_OK) return rc;
  ++(part == QVDSP_DRFIR_HIGH ? p->high_cells : p->low_cells);
  if (part == QVDSP_DRFIR_HIGH) {
    p->high_inputs_loading |= uint64_t{1} << input;  // the convolver refused inputs out of range
    if (n > p->high_taps_loading) p->high_taps_loading = n;
  } else if (n > p->low_taps_loading) {
    p->low_taps_loading = n;
  }
  return rc;
}

int32_t qvdsp_drfir_rc_processor_commit(qvdsp_drfir_rc_processor* p, int32_t part) {
  nxdsp_processor* c = p ? part_of(p, part) : nullptr;
  if (!c) return NXDSP_INVALID_ARGUMENT;
  int32_t& cells = part == QVDSP_DRFIR_HIGH ? p->high_cells : p->low_cells;
  if (cells == 0) {
    // A filter of one path alone: the other path gets a silent cell, so nothing that was
    // loaded into this lane before plays on.
    const float silent = 0.0f;
    const int32_t rc = nxdsp_convolver_get_ops(c)->add_cell(c, 0, 0, &silent, 1);
    if (rc != NXDSP_OK) return rc;
    if (part == QVDSP_DRFIR_HIGH) {
      p->high_inputs_loading = 1;
      p->high_taps_loading = 1;
    } else {
      p->low_taps_loading = 1;
    }
  }
  cells = 0;
  const int32_t rc = nxdsp_convolver_get_ops(c)->commit(c);
  if (rc == NXDSP_OK && part == QVDSP_DRFIR_HIGH) {
    p->high_inputs = p->high_inputs_loading;
    p->high_taps = p->high_taps_loading;
  } else if (rc == NXDSP_OK) {
    p->low_taps = p->low_taps_loading;
  }
  return rc;
}

int32_t qvdsp_drfir_rc_processor_cancel(qvdsp_drfir_rc_processor* p, int32_t part) {
  nxdsp_processor* c = p ? part_of(p, part) : nullptr;
  if (!c) return NXDSP_INVALID_ARGUMENT;
  (part == QVDSP_DRFIR_HIGH ? p->high_cells : p->low_cells) = 0;
  return nxdsp_convolver_get_ops(c)->cancel(c);
}

namespace {

bool low_same_shape(const qvdsp_drfir_rc_processor* p, const qvdsp_drfir_rc_processor* from) {
  if (p->low_in_time_domain)
    return nxdsp_fir_convolver_same_shape(reinterpret_cast<const nxdsp_fir_convolver*>(p->low),
                                          reinterpret_cast<const nxdsp_fir_convolver*>(from->low));
  return nxdsp_fdl_same_shape(reinterpret_cast<const nxdsp_fdl*>(p->low),
                              reinterpret_cast<const nxdsp_fdl*>(from->low));
}

// The full-rate convolver sees the delayed inputs: it may take over only where both lanes
// delay every input alike (once the delay lines are taken over, both are then fed
// bit-identical inputs every block, which the take-over requires) and the playing lane
// transformed every input this filter reads.
bool high_continues(const qvdsp_drfir_rc_processor* p, const qvdsp_drfir_rc_processor* from) {
  bool alike = (p->high_inputs & ~from->high_inputs) == 0;
  for (int32_t c = 0; c < p->num_inputs && alike; ++c)
    alike = nxdsp_dual_rate_delay(p->dual, c) == nxdsp_dual_rate_delay(from->dual, c);
  return alike;
}

}  // namespace

int32_t qvdsp_drfir_rc_take_history(qvdsp_drfir_rc_processor* p, qvdsp_drfir_rc_processor* from, int32_t* warm_up) {
  if (warm_up) *warm_up = 0;
  // Every check comes before anything is handed over: a refused lane keeps its own state
  // and shares nothing with the one that plays.
  if (!p || !from || p == from || p->low_in_time_domain != from->low_in_time_domain ||
      !nxdsp_dual_rate_same_shape(p->dual, from->dual) || !low_same_shape(p, from))
    return NXDSP_INVALID_ARGUMENT;
  const bool alike = high_continues(p, from);
  if (alike && !nxdsp_fdl_same_shape(p->high, from->high)) return NXDSP_INVALID_ARGUMENT;
  // The decimators are taken over and share one design, so from here on both low-rate
  // convolvers are fed bit-identical inputs every block, which their take-over requires.
  int32_t rc = nxdsp_dual_rate_take_input_history(p->dual, from->dual);
  if (rc != NXDSP_OK) return rc;
  // The lane runs unheard until its interpolators settle: a time-domain low-rate convolver
  // starts its sums carried ahead at once instead of rebuilding them in the blocks that
  // start the switch, and its first outputs, which then lack their older taps, only make
  // the interpolators wait for that many outputs more.
  int32_t low_settle = 0;
  rc = p->low_in_time_domain
           ? nxdsp_fir_convolver_take_history_unheard(reinterpret_cast<nxdsp_fir_convolver*>(p->low),
                                                      reinterpret_cast<nxdsp_fir_convolver*>(from->low), &low_settle)
           : nxdsp_fdl_take_history(reinterpret_cast<nxdsp_fdl*>(p->low), reinterpret_cast<nxdsp_fdl*>(from->low));
  if (rc != NXDSP_OK) return rc;
  int32_t settle = nxdsp_dual_rate_interpolator_span(p->dual) + low_settle * p->dual->total_factor;
  if (alike) {
    // Its tail partitions' output of the period under way, and their sums so far, are left
    // to the unheard blocks rather than worked out in the first.
    int32_t high_settle = 0;
    rc = nxdsp_fdl_take_history_unheard(p->high, from->high, &high_settle);
    if (rc != NXDSP_OK) return rc;
    if (high_settle > settle) settle = high_settle;
    // Its first block lies within the warm-up: left out, the block that takes the lane over
    // reads none of its spectra, which are cold from the load on another core, and runs
    // little more than a steady block.
    if (settle >= p->high->block_size) rc = nxdsp_fdl_leave_out_next_block(p->high);
    if (rc != NXDSP_OK) return rc;
  } else {
    // Started at rest beside taken-over delay lines: settled once its taps have been fed.
    rc = nxdsp_processor_reset(&p->high->base);
    if (rc != NXDSP_OK) return rc;
    const int32_t high = p->high_taps + nxdsp_processor_latency(&p->high->base);
    if (high > settle) settle = high;
  }
  if (warm_up) *warm_up = settle;
  return NXDSP_OK;
}

int32_t qvdsp_drfir_rc_settle_from_rest(const qvdsp_drfir_rc_processor* p) {
  if (!p || !p->dual || !p->high || !p->low) return 0;
  const nxdsp_dual_rate* d = p->dual;
  int64_t high = 0;
  for (int32_t c = 0; c < p->num_inputs; ++c) high = std::max<int64_t>(high, nxdsp_dual_rate_delay(d, c));
  // A cell of n taps remembers n - 1 samples.
  high += std::max(p->high_taps - 1, 0) + nxdsp_processor_latency(&p->high->base);
  // Each decimating stage holds its taps' span of the samples it takes in; counted at the
  // rate it puts out, which is longer.
  int64_t low = nxdsp_dual_rate_interpolator_span(d);
  int64_t step = 1;
  for (int32_t s = 0; s < d->num_stages; ++s) {
    step *= d->factors[s];
    const nxdsp_fir_decimator* dec = d->decimators[s];
    if (dec && dec->length > 1) low += static_cast<int64_t>(dec->length - 1) * step;
  }
  low += static_cast<int64_t>(std::max(p->low_taps - 1, 0) + nxdsp_processor_latency(p->low)) * d->total_factor;
  return static_cast<int32_t>(std::min<int64_t>(std::max(high, low), INT32_MAX));
}

int32_t qvdsp_drfir_rc_processor_set_high_delay(qvdsp_drfir_rc_processor* p, int32_t input, int32_t delay) {
  if (!p) return NXDSP_INVALID_ARGUMENT;
  return nxdsp_dual_rate_set_delay(p->dual, input, delay);
}

void qvdsp_drfir_loader_create(nxdsp_allocator* a, qvdsp_drfir_loader** out, const qvdsp_drfir_limits* limits) {
  if (out) *out = nullptr;
  const size_t floats = limits && limits_valid(*limits) ? static_cast<size_t>(most_taps(*limits)) + 1 : 0;
  float* taps = nullptr;
  qvdsp_drfir_loader* l = qvdsp_rc::create<qvdsp_drfir_loader>(a, limits, limits_valid, floats, "DRFIR", &taps);
  if (!l) return;
  l->head.ops = &drfir_loader_ops;
  l->taps = taps;
  if (out) *out = l;
}

int32_t qvdsp_drfir_loader_set_limits(qvdsp_drfir_loader* l, const qvdsp_drfir_limits* limits) {
  return qvdsp_rc::set_limits(l, limits, limits_valid, limits_fit);
}

void qvdsp_drfir_loader_bind(qvdsp_drfir_loader* l, qvdsp_loader_host* host, qvdsp_rc_container* lane0,
                             qvdsp_rc_container* lane1) {
  qvdsp_rc::bind(l, host, lane0, lane1);
}

int32_t qvdsp_drfir_loader_open(qvdsp_drfir_loader* l, const qvdsp_filter_metadata* metadata,
                                qvdsp_filter_cache* cache, qvdsp_filter_loader** out) {
  return qvdsp_rc::open(l, metadata, cache, out, QVDSP_DRFIR_LOAD_HEADER,
                        [](qvdsp_drfir_loader* loader) { loader->cells_done = 0; });
}

qvdsp_status qvdsp_drfir_loader_write(qvdsp_filter_loader* self, const uint8_t* data, uint64_t size,
                                      uint64_t* consumed) {
  qvdsp_drfir_loader* l = as_loader(self);
  *consumed = 0;
  qvdsp_rc_container* target = nullptr;
  const qvdsp_status ready = qvdsp_rc::begin_write(l, QVDSP_DRFIR_LOAD_IDLE, QVDSP_DRFIR_LOAD_COMPLETE, &target);
  if (ready != QVDSP_LOAD_MORE) return ready;
  if (!l->target) {
    l->target = target;
    l->begun = false;
  }
  qvdsp_drfir_rc_processor* p = drfir_of(l->target);
  const int32_t* h = l->cell_header;
  switch (l->state) {
    case QVDSP_DRFIR_LOAD_HEADER:
      if (!gather(l, l->header, sizeof l->header, data, size, consumed)) return QVDSP_LOAD_MORE;
      if (l->header[1] != QVDSP_BLOB_DRFIR) return QVDSP_INVALID_FILTER_TYPE;
      if (l->header[0] != 1 && l->header[0] != 2) return QVDSP_INVALID_FILTER_VERSION;
      if (qvdsp_rc_check_latency(l->head.instance, l->header[2]) != QVDSP_SUCCESS) return QVDSP_LOAD_NOT_SUPPORTED;
      // A blob without cells (or a count negative as a signed word) is no filter.
      if (l->header[3] == 0 || l->header[3] > 0x7fffffffu) return QVDSP_GENERAL_FAILURE;
      l->state = QVDSP_DRFIR_LOAD_CELL_HEADER;
      return QVDSP_LOAD_MORE;

    case QVDSP_DRFIR_LOAD_CELL_HEADER:
      if (!gather(l, l->cell_header, sizeof l->cell_header, data, size, consumed)) return QVDSP_LOAD_MORE;
      if (h[4] < 0 || h[5] < 0 || h[4] > l->limits.max_taps_low || h[5] > l->limits.max_taps_high)
        return QVDSP_GENERAL_FAILURE;
      if (static_cast<uint32_t>(h[0]) != l->cells_done) return QVDSP_CELL_INDEX_ERROR;
      ++l->cells_done;
      l->state = QVDSP_DRFIR_LOAD_LOW_TAPS;
      if (h[4] > 0) return QVDSP_LOAD_MORE;
      [[fallthrough]];

    case QVDSP_DRFIR_LOAD_LOW_TAPS:
      if (h[4] > 0) {
        if (!gather(l, l->taps, 4ull * static_cast<uint64_t>(h[4]), data, size, consumed)) return QVDSP_LOAD_MORE;
        if (!qvdsp_loader_all_finite(l->taps, static_cast<uint64_t>(h[4]))) return refuse_non_finite(l, "low");
        int32_t rc = begin_once(l);
        if (rc != NXDSP_OK) return rc;
        rc = qvdsp_drfir_rc_processor_set_cell(p, QVDSP_DRFIR_LOW, h[1], h[2], l->taps, h[4]);
        if (rc != NXDSP_OK) {
          qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__,
                    "Error setting DRFIR low cell index=%d,in=%d,out=%d", h[0], h[1], h[2]);
          return rc;
        }
      }
      if (h[5] == 0) return end_of_cell(l);
      l->state = QVDSP_DRFIR_LOAD_HIGH_TAPS;
      return QVDSP_LOAD_MORE;

    case QVDSP_DRFIR_LOAD_HIGH_TAPS: {
      if (!gather(l, l->taps, 4ull * static_cast<uint64_t>(h[5]), data, size, consumed)) return QVDSP_LOAD_MORE;
      if (!qvdsp_loader_all_finite(l->taps, static_cast<uint64_t>(h[5]))) return refuse_non_finite(l, "high");
      int32_t rc = begin_once(l);
      if (rc != NXDSP_OK) return rc;
      rc = qvdsp_drfir_rc_processor_set_cell(p, QVDSP_DRFIR_HIGH, h[1], h[2], l->taps, h[5]);
      if (rc != NXDSP_OK) {
        qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__,
                  "Error setting DRFIR high cell index=%d,in=%d,out=%d", h[0], h[1], h[2]);
        return rc;
      }
      if (h[1] == h[2]) {
        // The high path's delay is given for the slower design; this processor's is 52 shorter.
        // The word is any int32: the difference is taken wide, and lands within the word's
        // range again (0 for anything at or below the shift).
        const int64_t shift = nxdsp_resampler_delay(3) - nxdsp_resampler_delay(QVDSP_DRFIR_DESIGN);
        const int64_t shifted = static_cast<int64_t>(h[3]) - shift;
        const int32_t delay = shifted > 0 ? static_cast<int32_t>(shifted) : 0;
        rc = qvdsp_drfir_rc_processor_set_high_delay(p, h[1], delay);
        if (rc != NXDSP_OK) {
          qvdsp_log(nullptr, QVDSP_LOG_ERROR, QVDSP_LOG_MODULE, kSource, __LINE__, "Error setting DRFIR hi delay in=%d",
                    h[1]);
          return rc;
        }
      }
      return end_of_cell(l);
    }

    default:
      return QVDSP_GENERAL_FAILURE;
  }
}

qvdsp_status qvdsp_drfir_loader_commit(qvdsp_filter_loader* self) {
  qvdsp_drfir_loader* l = as_loader(self);
  if (l->state != QVDSP_DRFIR_LOAD_COMPLETE || !l->target) return QVDSP_GENERAL_FAILURE;
  l->state = QVDSP_DRFIR_LOAD_IDLE;
  qvdsp_rc_container* container = l->target;
  qvdsp_drfir_rc_processor* p = drfir_of(container);
  int32_t rc = begin_once(l);  // a blob whose cells carry no taps
  l->target = nullptr;
  if (rc != NXDSP_OK) {
    qvdsp_lane_release(&l->lane);
    return rc;
  }
  nxdsp_processor_reset(&p->base);
  rc = qvdsp_drfir_rc_processor_commit(p, QVDSP_DRFIR_LOW);
  if (rc == NXDSP_OK) rc = qvdsp_drfir_rc_processor_commit(p, QVDSP_DRFIR_HIGH);
  if (rc != NXDSP_OK) {
    qvdsp_drfir_rc_processor_cancel(p, QVDSP_DRFIR_LOW);
    qvdsp_drfir_rc_processor_cancel(p, QVDSP_DRFIR_HIGH);
    qvdsp_lane_release(&l->lane);
    return rc;
  }
  qvdsp_rc_set_latency(container, l->header[2]);
  return qvdsp_lane_commit(&l->lane);
}

qvdsp_status qvdsp_drfir_loader_cancel(qvdsp_filter_loader* self) {
  qvdsp_drfir_loader* l = as_loader(self);
  const bool loading = l->state != QVDSP_DRFIR_LOAD_IDLE;
  l->state = QVDSP_DRFIR_LOAD_IDLE;
  // After a commit the lane holds the committed filter, which a cancel must not touch.
  if (loading && l->target && l->begun) {
    qvdsp_drfir_rc_processor_cancel(drfir_of(l->target), QVDSP_DRFIR_LOW);
    qvdsp_drfir_rc_processor_cancel(drfir_of(l->target), QVDSP_DRFIR_HIGH);
  }
  qvdsp_lane_release(&l->lane);
  return QVDSP_SUCCESS;
}
