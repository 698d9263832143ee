// FIIR processor: long FIR on a partitioned convolver plus parallel IIR sections per channel.
#include "nxdsp/fiir.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

nxdsp_fdl_config fdl_config(const nxdsp_fiir_config* c) {
  return nxdsp_fdl_config{false, c->fft_size, c->max_fir_taps, c->num_channels, c->num_channels, c->num_channels};
}

int32_t fiir_type_id() { return NXDSP_TYPE_FIIR; }
int32_t fiir_latency(nxdsp_processor* self) {
  return nxdsp_processor_latency(&reinterpret_cast<nxdsp_fiir*>(self)->fdl->base);
}

void use_delay_buffer(nxdsp_fiir* f, int32_t c, float* buffer) { f->delays[c]->buffer = buffer; }

// Stops sharing the delay buffers: the peer keeps the buffers both use and this processor
// moves to the pair's other ones (as the convolver's rings do).
void leave_shared(nxdsp_fiir* f) {
  nxdsp_fiir* peer = f->peer;
  if (!peer) return;
  for (int32_t c = 0; c < f->created.num_channels; ++c) {
    float* shared = f->delays[c]->buffer;
    if (f->held_delays[c] != shared) {
      use_delay_buffer(f, c, f->held_delays[c]);
    } else {
      float* other = peer->held_delays[c];
      peer->held_delays[c] = shared;
      f->held_delays[c] = other;
      use_delay_buffer(f, c, other);
    }
  }
  f->peer = nullptr;
  peer->peer = nullptr;
}

// Audio thread, before the first block after a reset: the delay lines start from silence in
// buffers of their own.
void start_cold(nxdsp_fiir* f) {
  leave_shared(f);
  for (int32_t c = 0; c < f->num_channels; ++c) {
    f->delays[c]->reset_done = false;
    nxdsp_filter_reset(&f->delays[c]->base);
  }
  f->stale = false;
}

// Any thread that holds the processor: the delay buffers may be shared with a processor that
// plays, so they are cleared by the next block instead.
int32_t fiir_reset(nxdsp_processor* self) {
  nxdsp_fiir* f = reinterpret_cast<nxdsp_fiir*>(self);
  if (f->reset_done) return NXDSP_OK;
  int32_t result = nxdsp_processor_reset(&f->fdl->base);
  for (int32_t c = 0; c < f->num_channels; ++c) {
    const int32_t i = nxdsp_filter_reset(&f->iirs[c]->base);
    if (result == 0) result = i;
  }
  f->stale = true;
  f->reset_done = true;
  return result;
}

void fiir_process(nxdsp_processor* self, nxdsp_status* s, const float* const* in, int32_t nin, float* const* out,
                  int32_t nout, uint32_t frames, int32_t accumulate) {
  nxdsp_fiir* f = reinterpret_cast<nxdsp_fiir*>(self);
  if (nin != nout || nin > f->num_channels || !in || !out) {
    NXDSP_FAIL(s, NXDSP_INVALID_ARGUMENT);
    return;
  }
  nxdsp_processor_process(&f->fdl->base, s, in, nin, out, nout, frames, accumulate);
  if (s->code) return;
  if (f->stale) start_cold(f);
  f->reset_done = false;
  // The sections add onto what the FIR part wrote (and, in the compute-only mode, write
  // nothing either).
  const int32_t mode = accumulate == 0 || accumulate == 1 ? 1 : accumulate;
  for (int32_t c = 0; c < nin; ++c) {
    nxdsp_filter_process(&f->delays[c]->base, s, in[c], f->temp, frames, 0);
    if (s->code) return;
    nxdsp_filter_process(&f->iirs[c]->base, s, f->temp, out[c], frames, mode);
    if (s->code) return;
  }
}

const nxdsp_processor_ops kFiirOps = {fiir_type_id, fiir_latency, fiir_reset, fiir_process};

}  // namespace

bool nxdsp_fiir_config_supported(const nxdsp_fiir_config* config) {
  if (!config || config->block_size < 1 || config->max_iir_sections < 0 || config->max_fir_taps < 1) return false;
  const nxdsp_fdl_config fc = fdl_config(config);
  return nxdsp_fdl_shape_supported(&fc);
}

void nxdsp_fiir_processor_create(nxdsp_allocator* a, nxdsp_fiir** out, const nxdsp_fiir_config* config) {
  if (out) *out = nullptr;
  if (!out || !config || config->num_channels < 1 || config->block_size < 1 || config->max_iir_sections < 0 ||
      config->max_fir_taps < 1) {
    nxdsp_report_error(a, "fiir: invalid configuration");
    return;
  }
  const bool sizing = nxdsp_allocator_is_sizing(a);
  const int32_t channels = config->num_channels;
  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fiir));
  auto** delays = static_cast<nxdsp_delay_line**>(nxdsp_alloc_persistent_zeroed(a, channels, sizeof(void*)));
  auto** iirs = static_cast<nxdsp_parallel_iir**>(nxdsp_alloc_persistent_zeroed(a, channels, sizeof(void*)));
  auto** held = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, channels, sizeof(float*)));
  auto* temp = static_cast<float*>(nxdsp_alloc_scratch(a, config->block_size, sizeof(float)));
  const nxdsp_fdl_config fc = fdl_config(config);
  nxdsp_fdl* fdl = nullptr;
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  nxdsp_fdl_create(a, &fdl, &fc);
  nxdsp_scratch_pop(a, &area);
  for (int32_t c = 0; c < channels; ++c) {
    nxdsp_parallel_iir* iir = nullptr;
    nxdsp_delay_line* delay = nullptr;
    nxdsp_scratch_push(a, &area);
    nxdsp_parallel_iir_create(a, &iir, config->max_iir_sections);
    nxdsp_scratch_pop(a, &area);
    nxdsp_scratch_push(a, &area);
    nxdsp_delay_line_create(a, &delay, config->max_fir_taps, config->block_size);
    nxdsp_scratch_pop(a, &area);
    if (!sizing && delays && iirs && held) {
      delays[c] = delay;
      iirs[c] = iir;
      held[c] = delay ? delay->buffer : nullptr;
    }
  }
  if (sizing || !record || !nxdsp_allocator_ok(a)) return;
  auto* f = new (record) nxdsp_fiir();
  f->base.ops = &kFiirOps;
  f->fdl = fdl;
  f->delays = delays;
  f->iirs = iirs;
  f->held_delays = held;
  f->temp = temp;
  f->created = *config;
  *out = f;
}

int32_t nxdsp_fiir_processor_init(nxdsp_fiir* f, const nxdsp_fiir_config* config) {
  if (!f || !config) return NXDSP_INVALID_ARGUMENT;
  const nxdsp_fiir_config& m = f->created;
  if (config->num_channels < 1 || config->num_channels > m.num_channels || config->block_size < 1 ||
      config->block_size > m.block_size || config->max_fir_taps < 1 || config->max_fir_taps > m.max_fir_taps ||
      config->max_iir_sections < 0 || config->max_iir_sections > m.max_iir_sections) {
    return NXDSP_INVALID_ARGUMENT;
  }
  f->fft_size = config->fft_size;
  f->block_size = config->block_size;
  f->num_channels = config->num_channels;
  f->max_iir_sections = config->max_iir_sections;
  f->max_fir_taps = config->max_fir_taps;
  f->reset_done = true;
  // The delay lines are cleared below: not in a buffer a peer uses.
  leave_shared(f);
  f->stale = false;
  const nxdsp_fdl_config fc = fdl_config(config);
  int32_t r = nxdsp_fdl_init(f->fdl, &fc);
  if (r) return r;
  for (int32_t c = 0; c < config->num_channels; ++c) {
    if ((r = nxdsp_delay_line_init(f->delays[c], config->max_fir_taps, config->block_size)) != 0) return r;
    if ((r = nxdsp_parallel_iir_set(f->iirs[c], nullptr, 0)) != 0) return r;
  }
  return NXDSP_OK;
}

int32_t nxdsp_fiir_set_channel(nxdsp_fiir* f, int32_t channel, const float* taps, int32_t tap_count,
                               const float* sections, int32_t section_count) {
  if (!f || !taps || !sections || channel < 0 || channel >= f->num_channels || section_count < 0 ||
      section_count > f->max_iir_sections) {
    return NXDSP_INVALID_ARGUMENT;
  }
  int32_t r = nxdsp_fdl_add_cell(f->fdl, channel, channel, taps, tap_count);
  if (r) return r;
  const int32_t delay = tap_count + nxdsp_processor_latency(&f->fdl->base);
  if (delay > f->max_fir_taps) return NXDSP_INVALID_ARGUMENT;
  if ((r = nxdsp_delay_line_set_delay(f->delays[channel], delay)) != 0) return r;
  return nxdsp_parallel_iir_set(f->iirs[channel], sections, section_count);
}

int32_t nxdsp_fiir_commit(nxdsp_fiir* f) {
  if (!f) return NXDSP_INVALID_ARGUMENT;
  return nxdsp_fdl_commit(f->fdl);
}

namespace {

// Samples until sections started at rest on a settled input are within 1e-9 of their
// steady state: the slowest pole's decay and a sample per pole for the rise; -1 never.
int32_t sections_settle(const nxdsp_parallel_iir* iir) {
  double slowest = 0.0;
  for (int32_t k = 0; k < iir->count; ++k)
    slowest = std::max(slowest, nxdsp_pole_radius(iir->sections[k].a1, iir->sections[k].a2));
  const int32_t n = nxdsp_decay_samples(slowest, 1e-9);
  return n < 0 ? -1 : n + 2 * iir->count;
}

bool same_sections(const nxdsp_parallel_iir* a, const nxdsp_parallel_iir* b) {
  if (a->count != b->count) return false;
  for (int32_t k = 0; k < a->count; ++k) {
    const nxdsp_parallel_section& x = a->sections[k];
    const nxdsp_parallel_section& y = b->sections[k];
    if (x.a1 != y.a1 || x.a2 != y.a2 || x.b0 != y.b0 || x.b1 != y.b1) return false;
  }
  return true;
}

}  // namespace

int32_t nxdsp_fiir_take_history(nxdsp_fiir* f, nxdsp_fiir* from, int32_t* settle) {
  if (settle) *settle = 0;
  if (!f || !from || f == from || f->num_channels != from->num_channels || f->block_size != from->block_size)
    return NXDSP_INVALID_ARGUMENT;
  for (int32_t c = 0; c < f->num_channels; ++c) {
    const nxdsp_delay_line* d = f->delays[c];
    const nxdsp_delay_line* s = from->delays[c];
    if (d->length != s->length || !d->buffer || !s->buffer) return NXDSP_INVALID_ARGUMENT;
  }
  const int32_t r = nxdsp_fdl_take_history(f->fdl, from->fdl);
  if (r != NXDSP_OK) return r;
  if (f->peer != from) leave_shared(f);
  if (from->stale) {
    // Reset and not played since: its delay lines hold nothing to continue.
    f->stale = true;
  } else {
    // The buffers of processors created alike are shared, one pair at a time; otherwise the
    // lines are copied.
    const bool share = f->created.num_channels == from->created.num_channels &&
                       f->created.max_fir_taps == from->created.max_fir_taps &&
                       f->created.block_size == from->created.block_size && (!from->peer || from->peer == f);
    for (int32_t c = 0; c < f->num_channels; ++c) {
      nxdsp_delay_line* d = f->delays[c];
      const nxdsp_delay_line* s = from->delays[c];
      if (share) {
        use_delay_buffer(f, c, s->buffer);
      } else {
        std::memcpy(d->buffer, s->buffer, static_cast<size_t>(d->length) * sizeof(float));
      }
      d->write_index = s->write_index;
      d->reset_done = false;
    }
    if (share) {
      f->peer = from;
      from->peer = f;
    }
    f->stale = false;
  }
  // A channel whose sections and their delay are the playing one's continues their state:
  // it is its own. Any other state would be another filter's, so those sections start at
  // rest on the shared delayed input and settle as their slowest pole decays.
  int32_t longest = 0;
  for (int32_t c = 0; c < f->num_channels; ++c) {
    nxdsp_parallel_iir* to = f->iirs[c];
    const nxdsp_parallel_iir* was = from->iirs[c];
    to->offset = was->offset;
    if (same_sections(to, was) && f->delays[c]->delay == from->delays[c]->delay) {
      for (int32_t k = 0; k < to->count; ++k) {
        to->sections[k].s1 = was->sections[k].s1;
        to->sections[k].s2 = was->sections[k].s2;
      }
      continue;
    }
    for (int32_t k = 0; k < to->count; ++k) to->sections[k].s1 = to->sections[k].s2 = 0.0f;
    const int32_t n = sections_settle(to);
    longest = n < 0 ? INT32_MAX : std::max(longest, n);
  }
  if (settle) *settle = longest;
  f->reset_done = false;
  return NXDSP_OK;
}

int32_t nxdsp_fiir_settle_from_rest(const nxdsp_fiir* f) {
  if (!f) return 0;
  int64_t longest = 0;
  for (int32_t c = 0; c < f->num_channels; ++c) {
    // The delay before the sections is the FIR part's taps and the convolver's latency; the
    // FIR part alone remembers one sample less.
    const int64_t delay = f->delays[c]->delay;
    int64_t n = delay > 0 ? delay - 1 : 0;
    if (f->iirs[c]->count > 0) {
      const int32_t sections = sections_settle(f->iirs[c]);
      if (sections < 0) return INT32_MAX;
      n = delay + sections;
    }
    longest = std::max(longest, n);
  }
  return static_cast<int32_t>(std::min<int64_t>(longest, INT32_MAX));
}
