#include "nxdsp/multi_rate.h"

#include "nxdsp/vec.h"
#include "qvdsp_log/qvdsp_log.h"

namespace {

constexpr int32_t kDelayHeadroom = 4;

nxdsp_multi_rate* as_mr(nxdsp_processor* p) { return reinterpret_cast<nxdsp_multi_rate*>(p); }

int32_t mr_type_id() { return NXDSP_TYPE_MULTI_RATE; }

int32_t mr_latency(nxdsp_processor* self) {
  nxdsp_multi_rate* m = as_mr(self);
  int32_t latency = 0;
  int32_t scale = 1;
  for (int32_t l = 0; l < m->num_layers; ++l) {
    nxdsp_multi_rate_layer& layer = m->layers[l];
    if (l > 0) scale *= layer.factor;
    if (!layer.active || !layer.processor) continue;
    const int32_t v = nxdsp_processor_latency(layer.processor) * scale;
    if (v > latency) latency = v;
  }
  return latency;
}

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

void mr_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_multi_rate* m = as_mr(self);
  int32_t total = 1;
  for (int32_t l = 1; l < m->num_layers; ++l) total *= m->layers[l].factor;
  if (frames > static_cast<uint32_t>(m->block_size) || frames % static_cast<uint32_t>(total) != 0) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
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
      for (int32_t c = 0; c < ni; ++c) m->in_ptrs[c] = next + c * stride;
      source = m->in_ptrs;
      next = next == m->buffer_a ? m->buffer_b : m->buffer_a;
    }
    if (!layer.active) continue;
    for (int32_t c = 0; c < ni; ++c) {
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
      nxdsp_processor_process(layer.processor, status, m->in_ptrs, ni, m->out_ptrs, no, n, deepest ? 0 : 1);
      if (status->code != 0) return;
    } else if (deepest) {
      for (int32_t c = 0; c < no; ++c) nxdsp_vec_zero(m->out_ptrs[c], n);
    }
    if (l == 0) break;
    for (int32_t c = 0; c < no; ++c) {
      m->in_ptrs[c] = sum + c * stride;
      m->out_ptrs[c] = spare + c * stride;
    }
    nxdsp_processor_process(layer.interpolator, status, m->in_ptrs, no, m->out_ptrs, no, n, 0);
    if (status->code != 0) return;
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
    if (l == 0 ? f != 1 : (f < 1 || b % f != 0)) return false;
    b /= f;
    if (b < 1 || p->layers[l].delay < 0) return false;
    blocks[l] = b;
  }
  return true;
}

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

}  // namespace

void nxdsp_multi_rate_create(nxdsp_allocator* a, nxdsp_multi_rate** out, const nxdsp_multi_rate_params* params) {
  if (out) *out = nullptr;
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
  auto* in_ptrs = static_cast<const float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(channels) + 1, sizeof(float*)));
  auto* out_ptrs = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(channels) + 1, sizeof(float*)));
  const size_t area = static_cast<size_t>(block) * static_cast<size_t>(channels > 0 ? channels : 1);
  float* buffer_a = static_cast<float*>(nxdsp_alloc_scratch(a, area, sizeof(float)));
  float* buffer_b = static_cast<float*>(nxdsp_alloc_scratch(a, area, sizeof(float)));
  nxdsp_multi_rate_layer layers[NXDSP_MULTI_RATE_MAX_LAYERS] = {};
  const bool iir = params->resampler_type == NXDSP_MULTI_RATE_IIR;
  for (int32_t l = 0; l < params->num_layers; ++l) {
    const nxdsp_multi_rate_layer_params& lp = params->layers[l];
    nxdsp_multi_rate_layer& layer = layers[l];
    layer.factor = lp.factor;
    layer.block = blocks[l];
    layer.max_delay = lp.delay + kDelayHeadroom;
    layer.resampler_size = lp.resampler_size;
    if (l > 0) {
      const int32_t above = blocks[l - 1];
      if (iir) {
        nxdsp_iir_resampler* d = nullptr;
        nxdsp_iir_resampler* i = nullptr;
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
  if (nxdsp_multi_rate_configure(m, params) != NXDSP_OK) {
    nxdsp_allocator_set_error(a, NXDSP_ERROR);
    return;
  }
  if (out) *out = m;
}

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
    layer.active = layer.processor != nullptr;
    for (int32_t c = 0; c < m->num_inputs; ++c) {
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
  if (!m->layers[layer].processor) return NXDSP_BAD_STATE;
  m->layers[layer].active = active;
  return NXDSP_OK;
}

int32_t nxdsp_multi_rate_total_factor(const nxdsp_multi_rate* m, int32_t* out) {
  if (!m || !out) return NXDSP_INVALID_ARGUMENT;
  int32_t total = 1;
  for (int32_t l = 1; l < m->num_layers; ++l) total *= m->layers[l].factor;
  *out = total;
  return NXDSP_OK;
}

int32_t nxdsp_multi_rate_resampler_kind(const nxdsp_multi_rate* m) {
  if (!m || m->num_layers < 2 || !m->layers[1].decimator) return 0;
  const int32_t type = nxdsp_processor_type(m->layers[1].decimator);
  return type == NXDSP_TYPE_IIR_RESAMPLER ? 1 : type == NXDSP_TYPE_FIR_RESAMPLER ? 2 : 0;
}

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
