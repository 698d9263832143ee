/*
 * Runs a stack of processors at successively lower sample rates and sums their outputs at the full
 * rate. A block goes down through the decimators, and each active layer delays its share and keeps
 * it; on the way up a layer's processor adds to the sum, which is then interpolated for the layer
 * above. Creation places the memory and calls configure; later calls change filters, delays and
 * active flags within the sizes placed then. Two instances of equal shape can also be compared and
 * the input-side history copied between them, with the time the outputs need to settle reported.
 */
#include "nxdsp/multi_rate.h"

#include <cmath>
#include <cstring>

#include "nxdsp/router.h"
#include "nxdsp/vec.h"
#include "qvdsp_log/qvdsp_log.h"

namespace {

// Spare samples per delay line beyond the configured delay. A layer created with a delay of 10
// gets a limit of 14: set_delay may go up to 14, while configure, which asks for the headroom
// again, takes at most 10.
constexpr int32_t kDelayHeadroom = 4;

// The cast relies on `base` being the first member of nxdsp_multi_rate.
nxdsp_multi_rate* as_mr(nxdsp_processor* p) { return reinterpret_cast<nxdsp_multi_rate*>(p); }

int32_t mr_type_id() { return NXDSP_TYPE_MULTI_RATE; }

// The largest latency among the active layers' processors, converted to samples at the full rate.
// With factors 1, 2 and 4, a latency of 3 in layer 2 counts as 3 * 8 = 24. Delay lines and
// resamplers do not enter the figure.
int32_t mr_latency(nxdsp_processor* self) {
  nxdsp_multi_rate* m = as_mr(self);
  int32_t latency = 0;
  int32_t scale = 1;
  for (int32_t l = 0; l < m->num_layers; ++l) {
    nxdsp_multi_rate_layer& layer = m->layers[l];
    // Comes before the skip below because an inactive layer still lowers the rate of the layers
    // beneath it.
    if (l > 0) scale *= layer.factor;
    if (!layer.active || !layer.processor) continue;
    const int32_t v = nxdsp_processor_latency(layer.processor) * scale;
    if (v > latency) latency = v;
  }
  return latency;
}

// The code returned is the first failure among the layers' processors; a failure does not keep the
// later layers from being reset. Layer 0 has no resamplers, hence the null tests.
int32_t mr_reset(nxdsp_processor* self) {
  nxdsp_multi_rate* m = as_mr(self);
  int32_t rc = 0;
  for (int32_t l = 0; l < m->num_layers; ++l) {
    nxdsp_multi_rate_layer& layer = m->layers[l];
    if (layer.decimator) nxdsp_processor_reset(layer.decimator);
    if (layer.interpolator) nxdsp_processor_reset(layer.interpolator);
    for (int32_t c = 0; c < m->num_inputs; ++c) nxdsp_filter_reset(&layer.delays[c]->base);
    if (layer.processor) {
      const int32_t r = nxdsp_processor_reset(layer.processor);
      if (rc == 0) rc = r;
    }
  }
  return rc;
}

// Goes down the layers first and then up, so that the two work buffers can serve both directions:
// by the time the sum is built, each active layer's input sits in its own `delayed` buffer. A
// failing stage ends the call before `out` is written.
void mr_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_multi_rate* m = as_mr(self);
  int32_t total = 1;
  for (int32_t l = 1; l < m->num_layers; ++l) total *= m->layers[l].factor;
  // The block has to divide into whole frames at the deepest layer. With factors 1, 2 and 2 the
  // total is 4, so 64 frames run as 64, 32 and 16, while 62 are refused.
  if (frames > static_cast<uint32_t>(m->block_size) || frames % static_cast<uint32_t>(total) != 0) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  // A caller may pass fewer channels than configured, and the stages then run on the smaller
  // number; surplus inputs are ignored.
  const int32_t ni = num_in < m->num_inputs ? num_in : m->num_inputs;
  const int32_t no = num_out < m->num_outputs ? num_out : m->num_outputs;
  const size_t stride = static_cast<size_t>(m->block_size);

  // Down: each layer decimates the one above; the two buffers take turns.
  uint32_t n = frames;
  const float* const* source = in;
  float* next = m->buffer_a;
  for (int32_t l = 0; l < m->num_layers; ++l) {
    nxdsp_multi_rate_layer& layer = m->layers[l];
    if (l > 0) {
      for (int32_t c = 0; c < ni; ++c) m->out_ptrs[c] = next + c * stride;
      nxdsp_processor_process(layer.decimator, status, source, ni, m->out_ptrs, ni, n, 0);
      if (status->code != 0) return;
      n /= static_cast<uint32_t>(layer.factor);
      // `source` may already point at in_ptrs, so these are rewritten only after the decimator has
      // read through them.
      for (int32_t c = 0; c < ni; ++c) m->in_ptrs[c] = next + c * stride;
      source = m->in_ptrs;
      // The next decimator reads the buffer just written and so must write to the other one.
      next = next == m->buffer_a ? m->buffer_b : m->buffer_a;
    }
    // An inactive layer is still decimated, since the layers below take their input from it; just
    // its delay lines and processor are skipped.
    if (!layer.active) continue;
    for (int32_t c = 0; c < ni; ++c) {
      // Channels in `delayed` are spaced by the layer's own block, not by the full block as in the
      // work buffers.
      nxdsp_filter_process(&layer.delays[c]->base, status, source[c], layer.delayed + c * static_cast<size_t>(layer.block),
                           n, 0);
      if (status->code != 0) return;
    }
  }

  // Up: the sum buffer collects every layer from the deepest one, interpolating between.
  float* sum = m->buffer_a;
  float* spare = m->buffer_b;
  for (int32_t l = m->num_layers - 1; l >= 0; --l) {
    nxdsp_multi_rate_layer& layer = m->layers[l];
    const bool deepest = l == m->num_layers - 1;
    for (int32_t c = 0; c < no; ++c) m->out_ptrs[c] = sum + c * stride;
    if (layer.active) {
      for (int32_t c = 0; c < ni; ++c) m->in_ptrs[c] = layer.delayed + c * static_cast<size_t>(layer.block);
      // The deepest layer overwrites the buffer, which still holds old samples; the others add to
      // the interpolated sum already in it.
      nxdsp_processor_process(layer.processor, status, m->in_ptrs, ni, m->out_ptrs, no, n, deepest ? 0 : 1);
      if (status->code != 0) return;
    } else if (deepest) {
      // With no processor to write it, the deepest sum has to be cleared, or the interpolator
      // would read leftovers. An inactive layer higher up needs nothing, as the sum from below is
      // already in place.
      for (int32_t c = 0; c < no; ++c) nxdsp_vec_zero(m->out_ptrs[c], n);
    }
    // Layer 0 runs at the full rate and has no interpolator.
    if (l == 0) break;
    for (int32_t c = 0; c < no; ++c) {
      m->in_ptrs[c] = sum + c * stride;
      m->out_ptrs[c] = spare + c * stride;
    }
    nxdsp_processor_process(layer.interpolator, status, m->in_ptrs, no, m->out_ptrs, no, n, 0);
    if (status->code != 0) return;
    // Undoes the division made on the way down, so n is the frame count of the layer above before
    // the buffers change roles.
    n *= static_cast<uint32_t>(layer.factor);
    float* t = sum;
    sum = spare;
    spare = t;
  }
  for (int32_t c = 0; c < no; ++c) {
    if (accumulate == 0)
      nxdsp_vec_copy(out[c], sum + c * stride, frames);
    else
      nxdsp_vec_add(out[c], sum + c * stride, frames);
  }
  // Outputs beyond the configured ones are silenced when overwriting; when accumulating they keep
  // what they hold.
  for (int32_t c = no; c < num_out && accumulate == 0; ++c) nxdsp_vec_zero(out[c], frames);
}

const nxdsp_processor_ops mr_ops = {mr_type_id, mr_latency, mr_reset, mr_process};

// Per-layer blocks; false when a block would not divide into whole frames.
bool layer_blocks(const nxdsp_multi_rate_params* p, int32_t* blocks) {
  if (!p || !p->layers || p->num_layers < 1 || p->num_layers > NXDSP_MULTI_RATE_MAX_LAYERS || p->num_inputs < 0 ||
      p->num_outputs < 0 || p->block_size <= 0)
    return false;
  int32_t b = p->block_size;
  for (int32_t l = 0; l < p->num_layers; ++l) {
    const int32_t f = p->layers[l].factor;
    // Layer 0 is the full rate, so its factor must be 1; a deeper factor has to divide the block
    // of the layer above.
    if (l == 0 ? f != 1 : (f < 1 || b % f != 0)) return false;
    b /= f;
    if (b < 1 || p->layers[l].delay < 0) return false;
    blocks[l] = b;
  }
  return true;
}

// Sets both resamplers of a layer from the same coefficients. The decimator takes the input
// channels in blocks of the layer above, the interpolator the output channels in blocks of this
// layer. `l` must be at least 1, and the casts hold because the resampler type is fixed at
// creation.
int32_t init_resamplers(nxdsp_multi_rate* m, int32_t l, const nxdsp_multi_rate_layer_params& lp) {
  nxdsp_multi_rate_layer& layer = m->layers[l];
  const int32_t above = m->layers[l - 1].block;
  if (m->resampler_type == NXDSP_MULTI_RATE_IIR) {
    if (!lp.iir) return NXDSP_INVALID_ARGUMENT;
    int32_t rc = nxdsp_iir_resample_processor_init(reinterpret_cast<nxdsp_iir_resampler*>(layer.decimator), lp.iir,
                                                   layer.factor, m->num_inputs, above);
    if (rc != NXDSP_OK) return rc;
    return nxdsp_iir_resample_processor_init(reinterpret_cast<nxdsp_iir_resampler*>(layer.interpolator), lp.iir,
                                             layer.factor, m->num_outputs, layer.block);
  }
  if (!lp.fir) return NXDSP_INVALID_ARGUMENT;
  int32_t rc = nxdsp_fir_resampler_init(reinterpret_cast<nxdsp_fir_resampler*>(layer.decimator), lp.fir, true,
                                        m->num_inputs, above);
  if (rc != NXDSP_OK) return rc;
  return nxdsp_fir_resampler_init(reinterpret_cast<nxdsp_fir_resampler*>(layer.interpolator), lp.fir, false,
                                  m->num_outputs, layer.block);
}

// The FIR resampler owns its router directly, while the IIR one reaches it through its
// multichannel filter, which may be null.
nxdsp_router* router_of(nxdsp_processor* rs) {
  if (!rs) return nullptr;
  if (nxdsp_processor_type(rs) == NXDSP_TYPE_IIR_RESAMPLER) {
    nxdsp_multichannel_iir* f = reinterpret_cast<nxdsp_iir_resampler*>(rs)->filter;
    return f ? f->router : nullptr;
  }
  return reinterpret_cast<nxdsp_fir_resampler*>(rs)->router;
}

// A resampler update not yet taken up resets the elements at the next block; taken up now,
// it cannot undo state handed over after it.
void take_up(nxdsp_processor* rs) {
  nxdsp_router* r = router_of(rs);
  if (!r || !r->swap_pending.load(std::memory_order_acquire)) return;
  nxdsp_status s;
  nxdsp_status_init(&s);
  // A block of zero frames and no channels makes the router take the pending table up without
  // producing audio.
  nxdsp_processor_process(&r->base, &s, nullptr, 0, nullptr, 0, 0, 1);
}

// Exact comparison: a NaN differs from itself, so a buffer holding one never matches. Null
// pointers match only when there is nothing to compare.
bool same_floats(const float* a, const float* b, int32_t n) {
  if (n <= 0) return true;
  if (!a || !b) return false;
  for (int32_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Two missing banks count as equal. The section counts are compared first, which makes a's count a
// valid length for reading both arrays.
bool same_bank(const nxdsp_biquad_bank* a, const nxdsp_biquad_bank* b) {
  if (!a || !b) return a == b;
  return a->count == b->count && a->total_gain == b->total_gain &&
         same_floats(a->sections, b->sections, a->count * NXDSP_BIQUAD_COEFFS) &&
         same_floats(a->gains, b->gains, a->count);
}

// Whether the two decimators of one layer turn the same input into the same output.
bool same_decimator(const nxdsp_multi_rate* m, nxdsp_processor* a, nxdsp_processor* b) {
  if (!a || !b || nxdsp_processor_type(a) != nxdsp_processor_type(b)) return false;
  if (nxdsp_processor_type(a) == NXDSP_TYPE_IIR_RESAMPLER) {
    const nxdsp_iir_resampler* x = reinterpret_cast<const nxdsp_iir_resampler*>(a);
    const nxdsp_iir_resampler* y = reinterpret_cast<const nxdsp_iir_resampler*>(b);
    if (x->factor != y->factor || !x->filter || !y->filter || x->filter->count != y->filter->count ||
        x->filter->count < m->num_inputs)
      return false;
    for (int32_t c = 0; c < m->num_inputs; ++c)
      if (!same_bank(x->filter->filters[c]->bank, y->filter->filters[c]->bank)) return false;
    return true;
  }
  const nxdsp_fir_resampler* x = reinterpret_cast<const nxdsp_fir_resampler*>(a);
  const nxdsp_fir_resampler* y = reinterpret_cast<const nxdsp_fir_resampler*>(b);
  if (x->count != y->count || x->count < m->num_inputs) return false;
  for (int32_t c = 0; c < m->num_inputs; ++c) {
    const nxdsp_fir_decimator* d = reinterpret_cast<const nxdsp_fir_decimator*>(x->elements[c]);
    const nxdsp_fir_decimator* e = reinterpret_cast<const nxdsp_fir_decimator*>(y->elements[c]);
    // The lengths are compared before the coefficients so that neither array is read past its end,
    // and the equal history lengths let the histories be copied whole.
    if (d->length != e->length || d->factor != e->factor || d->history_length != e->history_length ||
        !same_floats(d->coefficients, e->coefficients, d->length))
      return false;
  }
  return true;
}

// Copies the filter memory per input channel and leaves the coefficients alone. It does no checks
// of its own: same_decimator must have passed for the pair, or the counts and pointers used here
// may not fit.
void copy_decimator(const nxdsp_multi_rate* m, nxdsp_processor* to, nxdsp_processor* from) {
  if (nxdsp_processor_type(to) == NXDSP_TYPE_IIR_RESAMPLER) {
    nxdsp_multichannel_iir* x = reinterpret_cast<nxdsp_iir_resampler*>(to)->filter;
    const nxdsp_multichannel_iir* y = reinterpret_cast<nxdsp_iir_resampler*>(from)->filter;
    for (int32_t c = 0; c < m->num_inputs; ++c) {
      nxdsp_iir_filter* f = x->filters[c];
      const nxdsp_iir_filter* g = y->filters[c];
      const int32_t count = f->bank ? f->bank->count : 0;
      // Two state values per section, so a bank of 3 sections copies 6 floats.
      if (count > 0) std::memcpy(f->state, g->state, 2 * static_cast<size_t>(count) * sizeof(float));
      f->offset = g->offset;  // its sign alternates by block; the same sign gives the same bits
    }
    return;
  }
  nxdsp_fir_resampler* x = reinterpret_cast<nxdsp_fir_resampler*>(to);
  const nxdsp_fir_resampler* y = reinterpret_cast<const nxdsp_fir_resampler*>(from);
  for (int32_t c = 0; c < m->num_inputs; ++c) {
    nxdsp_fir_decimator* d = reinterpret_cast<nxdsp_fir_decimator*>(x->elements[c]);
    const nxdsp_fir_decimator* e = reinterpret_cast<const nxdsp_fir_decimator*>(y->elements[c]);
    if (d->history_length > 0)
      std::memcpy(d->history, e->history, static_cast<size_t>(d->history_length) * sizeof(float));
  }
}

// Samples at the interpolator's output rate until a cascade started at rest is within
// 1e-9 of the one that ran all along: the slowest pole's decay, and a sample per pole for
// the cascade's rise. -1 for a pole on or outside the unit circle.
int32_t iir_settle(const nxdsp_biquad_bank* bank) {
  if (!bank || bank->count <= 0) return 0;
  double slowest = 0.0;
  for (int32_t k = 0; k < bank->count; ++k) {
    // Stored {-a1, -a2, ...}.
    const double r = nxdsp_pole_radius(-bank->sections[k * NXDSP_BIQUAD_COEFFS],
                                       -bank->sections[k * NXDSP_BIQUAD_COEFFS + 1]);
    // Written as a negation so that a NaN radius is refused as well.
    if (!(r < 1.0)) return -1;
    if (r > slowest) slowest = r;
  }
  const int32_t n = nxdsp_decay_samples(slowest, 1e-9);
  // A biquad has two poles, so a decay of 200 samples in a bank of 4 sections gives 200 + 2 * 4 =
  // 208.
  return n < 0 ? -1 : n + 2 * bank->count;
}

// The interpolator's settling span, in samples at the processor's rate; -1 when it has none.
int32_t interpolator_settle(const nxdsp_multi_rate* m, int32_t l, int32_t scale_above) {
  nxdsp_processor* p = m->layers[l].interpolator;
  if (nxdsp_processor_type(p) == NXDSP_TYPE_IIR_RESAMPLER) {
    const nxdsp_multichannel_iir* f = reinterpret_cast<nxdsp_iir_resampler*>(p)->filter;
    if (!f || f->count < 1) return 0;
    // One channel stands for the others, as init gives the whole interpolator a single bank.
    const int32_t n = iir_settle(f->filters[0]->bank);
    return n < 0 ? -1 : n * scale_above;
  }
  const nxdsp_fir_resampler* rs = reinterpret_cast<const nxdsp_fir_resampler*>(p);
  if (rs->count < 1) return 0;
  const nxdsp_fir_interpolator* e = reinterpret_cast<const nxdsp_fir_interpolator*>(rs->elements[0]);
  return e->sub_length * scale_above * m->layers[l].factor;
}

}  // namespace

// Runs in a sizing pass and a real pass with the same allocator calls, so that the size found by
// the first fits the second. The layers are gathered in a local array because the object may not
// exist while sizing, and `out` is set only after configure has succeeded.
void nxdsp_multi_rate_create(nxdsp_allocator* a, nxdsp_multi_rate** out, const nxdsp_multi_rate_params* params) {
  if (out) *out = nullptr;
  // Null parameters pass this test and are caught by layer_blocks below, before anything is read
  // through them.
  if (params && params->resampler_type != NXDSP_MULTI_RATE_IIR && params->resampler_type != NXDSP_MULTI_RATE_FIR) {
    nxdsp_report_error(a, "Resampler type invalid");
    return;
  }
  int32_t blocks[NXDSP_MULTI_RATE_MAX_LAYERS] = {};
  if (!layer_blocks(params, blocks)) {
    nxdsp_report_error(a, "MR: invalid arguments");
    return;
  }
  const bool real = !nxdsp_allocator_is_sizing(a);
  const int32_t ni = params->num_inputs, no = params->num_outputs, block = params->block_size;
  const int32_t channels = ni > no ? ni : no;
  nxdsp_multi_rate* m = static_cast<nxdsp_multi_rate*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_multi_rate)));
  // One entry more than the channels keeps the request above zero when there are none; the buffer
  // sizes below use at least one channel for the same reason.
  auto* in_ptrs = static_cast<const float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(channels) + 1, sizeof(float*)));
  auto* out_ptrs = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(channels) + 1, sizeof(float*)));
  const size_t area = static_cast<size_t>(block) * static_cast<size_t>(channels > 0 ? channels : 1);
  // Scratch is enough for the work buffers, as they carry nothing from one block to the next.
  float* buffer_a = static_cast<float*>(nxdsp_alloc_scratch(a, area, sizeof(float)));
  float* buffer_b = static_cast<float*>(nxdsp_alloc_scratch(a, area, sizeof(float)));
  nxdsp_multi_rate_layer layers[NXDSP_MULTI_RATE_MAX_LAYERS] = {};
  const bool iir = params->resampler_type == NXDSP_MULTI_RATE_IIR;
  for (int32_t l = 0; l < params->num_layers; ++l) {
    const nxdsp_multi_rate_layer_params& lp = params->layers[l];
    nxdsp_multi_rate_layer& layer = layers[l];
    layer.factor = lp.factor;
    layer.block = blocks[l];
    // Counted in samples at the layer's own rate, like the delay itself.
    layer.max_delay = lp.delay + kDelayHeadroom;
    layer.resampler_size = lp.resampler_size;
    if (l > 0) {
      const int32_t above = blocks[l - 1];
      if (iir) {
        nxdsp_iir_resampler* d = nullptr;
        nxdsp_iir_resampler* i = nullptr;
        // The decimator is sized for the block of the layer above, which is its input; the
        // interpolator for this layer's smaller block.
        nxdsp_iir_resampler_create(a, &d, true, lp.resampler_size, lp.factor, ni, above);
        nxdsp_iir_resampler_create(a, &i, false, lp.resampler_size, lp.factor, no, blocks[l]);
        layer.decimator = d ? &d->base : nullptr;
        layer.interpolator = i ? &i->base : nullptr;
      } else {
        nxdsp_fir_resampler* d = nullptr;
        nxdsp_fir_resampler* i = nullptr;
        nxdsp_fir_resampler_create(a, &d, true, lp.resampler_size, lp.factor, ni, above);
        nxdsp_fir_resampler_create(a, &i, false, lp.resampler_size, lp.factor, no, blocks[l]);
        layer.decimator = d ? &d->base : nullptr;
        layer.interpolator = i ? &i->base : nullptr;
      }
    }
    layer.delays = static_cast<nxdsp_delay_line**>(
        nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(ni) + 1, sizeof(nxdsp_delay_line*)));
    for (int32_t c = 0; c < ni; ++c) {
      nxdsp_delay_line* line = nullptr;
      nxdsp_delay_line_create(a, &line, layer.max_delay, blocks[l]);
      if (real && layer.delays) layer.delays[c] = line;
    }
    layer.delayed = static_cast<float*>(
        nxdsp_alloc_scratch(a, static_cast<size_t>(blocks[l]) * static_cast<size_t>(ni > 0 ? ni : 1), sizeof(float)));
  }
  // Each layer processor's scratch overlaps only the other processors' scratch.
  for (int32_t l = 0; l < params->num_layers; ++l) {
    // A layer without a factory keeps a null processor; configure marks it inactive and it just
    // passes the signal on to deeper layers.
    if (!params->layers[l].factory) continue;
    nxdsp_scratch_area scope;
    nxdsp_scratch_push(a, &scope);
    params->layers[l].factory(a, &layers[l].processor, params->layers[l].factory_data, l);
    nxdsp_scratch_pop(a, &scope);
  }
  if (!real || !m || !in_ptrs || !out_ptrs || !nxdsp_allocator_ok(a)) return;
  m->base.ops = &mr_ops;
  m->num_layers = params->num_layers;
  m->num_inputs = ni;
  m->num_outputs = no;
  m->block_size = block;
  m->resampler_type = params->resampler_type;
  for (int32_t l = 0; l < params->num_layers; ++l) m->layers[l] = layers[l];
  m->in_ptrs = in_ptrs;
  m->out_ptrs = out_ptrs;
  m->buffer_a = buffer_a;
  m->buffer_b = buffer_b;
  // Everything configure reads has to be in place by now: the shape, the layers and their delay
  // lines.
  if (nxdsp_multi_rate_configure(m, params) != NXDSP_OK) {
    nxdsp_allocator_set_error(a, NXDSP_ERROR);
    return;
  }
  if (out) *out = m;
}

// Sets the delays and filters again within the memory placed at creation. Shape, block and
// resampler type must match exactly; delays and resampler sizes may be smaller than at creation
// but not larger.
int32_t nxdsp_multi_rate_configure(nxdsp_multi_rate* m, const nxdsp_multi_rate_params* params) {
  int32_t blocks[NXDSP_MULTI_RATE_MAX_LAYERS] = {};
  if (!m || !layer_blocks(params, blocks) || params->resampler_type != m->resampler_type ||
      params->num_layers != m->num_layers || params->num_inputs != m->num_inputs ||
      params->num_outputs != m->num_outputs || params->block_size != m->block_size)
    return NXDSP_INVALID_ARGUMENT;
  for (int32_t l = 0; l < m->num_layers; ++l) {
    const nxdsp_multi_rate_layer_params& lp = params->layers[l];
    nxdsp_multi_rate_layer& layer = m->layers[l];
    if (lp.factor != layer.factor || lp.delay + kDelayHeadroom > layer.max_delay ||
        (l > 0 && lp.resampler_size > layer.resampler_size))
      return NXDSP_INVALID_ARGUMENT;
    // Turns every layer that has a processor back on, which overrides an earlier set_active.
    layer.active = layer.processor != nullptr;
    for (int32_t c = 0; c < m->num_inputs; ++c) {
      // Set up for max_delay and then lowered to the wanted delay, so that set_delay can later
      // raise it without another init.
      int32_t rc = nxdsp_delay_line_init(layer.delays[c], layer.max_delay, layer.block);
      if (rc == NXDSP_OK) rc = nxdsp_delay_line_set_delay(layer.delays[c], lp.delay);
      if (rc != NXDSP_OK) return rc;
    }
    if (l > 0) {
      const int32_t rc = init_resamplers(m, l, lp);
      if (rc != NXDSP_OK) return rc;
    }
  }
  return NXDSP_OK;
}

// The delay counts samples at the layer's own rate: 3 samples in a layer running at a quarter of
// the full rate are 12 at the full rate.
int32_t nxdsp_multi_rate_set_delay(nxdsp_multi_rate* m, int32_t layer, int32_t delay) {
  if (!m || layer < 0 || layer >= m->num_layers || delay < 0 || delay > m->layers[layer].max_delay)
    return NXDSP_INVALID_ARGUMENT;
  for (int32_t c = 0; c < m->num_inputs; ++c) {
    const int32_t rc = nxdsp_delay_line_set_delay(m->layers[layer].delays[c], delay);
    if (rc != NXDSP_OK) return rc;
  }
  return NXDSP_OK;
}

int32_t nxdsp_multi_rate_set_active(nxdsp_multi_rate* m, int32_t layer, bool active) {
  if (!m || layer < 0 || layer >= m->num_layers) return NXDSP_INVALID_ARGUMENT;
  // mr_process calls an active layer's processor without a null test, so a layer that has none
  // must never become active.
  if (!m->layers[layer].processor) return NXDSP_BAD_STATE;
  m->layers[layer].active = active;
  return NXDSP_OK;
}

// The number that the frame count passed to process must be a multiple of.
int32_t nxdsp_multi_rate_total_factor(const nxdsp_multi_rate* m, int32_t* out) {
  if (!m || !out) return NXDSP_INVALID_ARGUMENT;
  int32_t total = 1;
  for (int32_t l = 1; l < m->num_layers; ++l) total *= m->layers[l].factor;
  *out = total;
  return NXDSP_OK;
}

// Returns 1 for IIR, 2 for FIR and 0 when there is no resampler, as with a single layer. Layer 1
// answers for the rest because one type is used throughout.
int32_t nxdsp_multi_rate_resampler_kind(const nxdsp_multi_rate* m) {
  if (!m || m->num_layers < 2 || !m->layers[1].decimator) return 0;
  const int32_t type = nxdsp_processor_type(m->layers[1].decimator);
  return type == NXDSP_TYPE_IIR_RESAMPLER ? 1 : type == NXDSP_TYPE_FIR_RESAMPLER ? 2 : 0;
}

// Layer 0 is refused as it has no resamplers. Failures are logged and not returned, and the
// interpolator is set even when the decimator failed, so NXDSP_OK means that the arguments and the
// type were accepted.
int32_t nxdsp_multi_rate_update_iir(nxdsp_multi_rate* m, int32_t layer, const nxdsp_biquad_bank* bank) {
  if (!m || !bank || layer < 1 || layer >= m->num_layers) return NXDSP_INVALID_ARGUMENT;
  if (m->resampler_type != NXDSP_MULTI_RATE_IIR) return NXDSP_BAD_STATE;
  nxdsp_multi_rate_layer& l = m->layers[layer];
  int32_t rc = nxdsp_iir_resample_processor_init(reinterpret_cast<nxdsp_iir_resampler*>(l.decimator), bank, l.factor,
                                                 m->num_inputs, m->layers[layer - 1].block);
  if (rc != NXDSP_OK)
    QVDSP_LOG_AT(QVDSP_LOG_WARN, "nxdsp_iir_resample_processor_init returned error code for decimator: %d", rc);
  rc = nxdsp_iir_resample_processor_init(reinterpret_cast<nxdsp_iir_resampler*>(l.interpolator), bank, l.factor,
                                         m->num_outputs, l.block);
  if (rc != NXDSP_OK)
    QVDSP_LOG_AT(QVDSP_LOG_WARN, "nxdsp_iir_resample_processor_init returned error code for interpolator: %d", rc);
  return NXDSP_OK;
}

// Unlike the IIR update, this returns the first error and leaves the interpolator alone when the
// decimator fails.
int32_t nxdsp_multi_rate_update_fir(nxdsp_multi_rate* m, int32_t layer, const nxdsp_sample_buffer* taps) {
  if (!m || !taps || layer < 1 || layer >= m->num_layers) return NXDSP_INVALID_ARGUMENT;
  if (m->resampler_type != NXDSP_MULTI_RATE_FIR) return NXDSP_BAD_STATE;
  nxdsp_multi_rate_layer& l = m->layers[layer];
  const int32_t rc = nxdsp_fir_resampler_init(reinterpret_cast<nxdsp_fir_resampler*>(l.decimator), taps, true,
                                              m->num_inputs, m->layers[layer - 1].block);
  if (rc != NXDSP_OK) return rc;
  return nxdsp_fir_resampler_init(reinterpret_cast<nxdsp_fir_resampler*>(l.interpolator), taps, false,
                                  m->num_outputs, l.block);
}

// True when state can be copied from one to the other element by element. The lengths of the delay
// lines have to agree because their buffers are copied whole together with the write index. An
// instance never matches itself.
bool nxdsp_multi_rate_same_shape(const nxdsp_multi_rate* m, const nxdsp_multi_rate* from) {
  if (!m || !from || m == from || m->num_layers != from->num_layers || m->num_inputs != from->num_inputs ||
      m->num_outputs != from->num_outputs || m->block_size != from->block_size ||
      m->resampler_type != from->resampler_type)
    return false;
  for (int32_t l = 0; l < m->num_layers; ++l) {
    const nxdsp_multi_rate_layer& a = m->layers[l];
    const nxdsp_multi_rate_layer& b = from->layers[l];
    if (a.factor != b.factor || a.block != b.block || a.active != b.active) return false;
    for (int32_t c = 0; c < m->num_inputs; ++c)
      if (!a.delays[c] || !b.delays[c] || a.delays[c]->length != b.delays[c]->length) return false;
  }
  return true;
}

// NXDSP_INVALID_ARGUMENT means different shapes, NXDSP_NOT_AVAILABLE different decimators or a
// settling span that is unbounded or too long. `settle` is 0 unless the check passes.
int32_t nxdsp_multi_rate_check_input_history(nxdsp_multi_rate* m, nxdsp_multi_rate* from, int32_t* settle) {
  if (settle) *settle = 0;
  if (!nxdsp_multi_rate_same_shape(m, from)) return NXDSP_INVALID_ARGUMENT;
  // The resampler updates this processor would take up at its next block are taken up
  // first, so that the decimators compared are the ones that will run; that is all a check
  // changes. Nothing is copied before every layer passes: a refused lane is reset by its
  // owner anyway, but must not play half of another lane's state.
  int64_t span = 0;
  int32_t scale = 1;
  for (int32_t l = 1; l < m->num_layers; ++l) {
    take_up(m->layers[l].decimator);
    take_up(m->layers[l].interpolator);
    if (!same_decimator(m, m->layers[l].decimator, from->layers[l].decimator)) return NXDSP_NOT_AVAILABLE;
    // Uses the scale before this layer's factor is multiplied in. With factors 1, 2 and 4 and a
    // FIR sub_length of 16, layer 1 adds 16 * 1 * 2 = 32 and layer 2 adds 16 * 2 * 4 = 128,
    // together 160.
    const int32_t n = interpolator_settle(m, l, scale);
    if (n < 0) return NXDSP_NOT_AVAILABLE;
    span += n;
    scale *= m->layers[l].factor;
  }
  if (span > INT32_MAX / 2) return NXDSP_NOT_AVAILABLE;
  if (settle) *settle = static_cast<int32_t>(span);
  return NXDSP_OK;
}

// Gives `m` the decimator and delay-line state of `from`, so its processors go on receiving the
// input that `from` would have delivered. The state of the layer processors is not touched.
// `settle` tells for how long the restarted interpolators still differ from ones that ran all
// along.
int32_t nxdsp_multi_rate_take_input_history(nxdsp_multi_rate* m, nxdsp_multi_rate* from, int32_t* settle) {
  int32_t span = 0;
  const int32_t rc = nxdsp_multi_rate_check_input_history(m, from, &span);
  if (settle) *settle = 0;
  if (rc != NXDSP_OK) return rc;
  for (int32_t l = 0; l < m->num_layers; ++l) {
    nxdsp_multi_rate_layer& layer = m->layers[l];
    if (l > 0) {
      copy_decimator(m, layer.decimator, from->layers[l].decimator);
      // The interpolators filter the output side, which is not taken over, so they start from
      // rest.
      nxdsp_processor_reset(layer.interpolator);
    }
    for (int32_t c = 0; c < m->num_inputs; ++c) {
      nxdsp_delay_line* d = layer.delays[c];
      const nxdsp_delay_line* s = from->layers[l].delays[c];
      if (d->length > 0 && d->buffer && s->buffer)
        std::memcpy(d->buffer, s->buffer, static_cast<size_t>(d->length) * sizeof(float));
      // The index belongs to the copied buffer; with the old one the same samples would come out
      // at the wrong delay.
      d->write_index = s->write_index;
      // The buffer now holds copied samples and must not pass for one that was just reset.
      d->reset_done = false;
    }
  }
  if (settle) *settle = span;
  return NXDSP_OK;
}

// Settling span of decimators and interpolators together, in samples at the full rate, or -1 when
// it is unbounded or too long. Pending updates are taken up first so that the filters measured are
// the ones that will run.
int32_t nxdsp_multi_rate_resampler_settle(nxdsp_multi_rate* m) {
  if (!m) return 0;
  int64_t span = 0;
  int32_t scale = 1;
  for (int32_t l = 1; l < m->num_layers; ++l) {
    take_up(m->layers[l].decimator);
    take_up(m->layers[l].interpolator);
    const int32_t n = interpolator_settle(m, l, scale);
    if (n < 0) return -1;
    // Counted twice, once for the decimator, which is set from the same coefficients and filters
    // at the same rate. The 160 samples of two FIR layers with factors 2 and 4 and a sub_length of
    // 16 become 320.
    span += 2 * static_cast<int64_t>(n);
    scale *= m->layers[l].factor;
  }
  return span > INT32_MAX / 2 ? -1 : static_cast<int32_t>(span);
}
