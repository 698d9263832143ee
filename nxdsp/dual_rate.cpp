#include "nxdsp/dual_rate.h"

#include <algorithm>
#include <cstring>

#include "nxdsp/resampler.h"
#include "nxdsp/vec.h"
#include "qvdsp_log/qvdsp_log.h"

namespace {

nxdsp_dual_rate* as_dr(nxdsp_processor* p) { return reinterpret_cast<nxdsp_dual_rate*>(p); }

int32_t dr_type_id() { return NXDSP_TYPE_DUAL_RATE; }

int32_t dr_latency(nxdsp_processor* self) {
  nxdsp_dual_rate* d = as_dr(self);
  int32_t latency = d->full_rate ? nxdsp_processor_latency(d->full_rate) : 0;
  if (d->low_rate) {
    const int32_t low = nxdsp_processor_latency(d->low_rate) * d->total_factor;
    if (low > latency) latency = low;
  }
  return latency + nxdsp_resampler_delay(d->design);
}

int32_t dr_reset(nxdsp_processor* self) {
  nxdsp_dual_rate* d = as_dr(self);
  for (int32_t c = 0; c < d->num_inputs; ++c) {
    for (int32_t s = 0; s < d->num_stages; ++s)
      nxdsp_filter_reset(&d->decimators[c * NXDSP_DUAL_RATE_MAX_STAGES + s]->base);
    if (d->delays) nxdsp_filter_reset(&d->delays[c]->base);
  }
  for (int32_t c = 0; c < d->num_outputs; ++c)
    for (int32_t s = 0; s < d->num_stages; ++s)
      nxdsp_filter_reset(&d->interpolators[c * NXDSP_DUAL_RATE_MAX_STAGES + s]->base);
  d->twin = nullptr;
  d->spreading = false;
  int32_t rc = 0;
  if (d->full_rate) rc = nxdsp_processor_reset(d->full_rate);
  if (d->low_rate) {
    const int32_t low = nxdsp_processor_reset(d->low_rate);
    if (rc == 0) rc = low;
  }
  return rc;
}

// Whether the twin has run the call this one is in, on the same input: then its low-rate
// input is this one's. The count is read first: a twin one call ahead is in this call, and so
// held by the audio thread, whose fields are safe to read.
bool twin_ran_this_call(const nxdsp_dual_rate* d, const float* const* in, int32_t ni, uint32_t frames) {
  const nxdsp_dual_rate* t = d->twin;
  if (!t || t->runs != d->runs + 1 || t->twin != d || t->last_frames != frames || t->last_inputs != ni) return false;
  if (frames / static_cast<uint32_t>(d->total_factor) > static_cast<uint32_t>(d->decimated_stride)) return false;
  for (int32_t c = 0; c < ni; ++c)
    if (t->last_in[c] != in[c]) return false;
  return true;
}

// Whether the twin has run the call this one is in (whatever its inputs' pointers): then
// both are in this call, held by the audio thread. The count is read first, as above.
bool twin_in_this_call(const nxdsp_dual_rate* d, uint32_t frames) {
  const nxdsp_dual_rate* t = d->twin;
  return t && t->runs == d->runs + 1 && t->twin == d && t->call_frames == frames;
}

// The delay lines' history taken over bit by bit. Slot o of input c's line is its position
// (spread_origin[c] + o) mod length: at the take-over slot 0 held the oldest sample, the
// next one a call overwrites, and the line, at its delay, reads slot length - delay first,
// then one slot further per sample. The slots are copied in that order, from there round to
// the ones it never reads, which a take-over from it (at other delays) reads: the q-th
// copied is slot (length - delay + q) mod length. Once the two have run the same samples,
// the twin's slots are the ones to have: each is either still the one of the take-over or
// what both have written there since; the slots this processor has written itself since
// the take-over (those below spread_samples) are never copied again.
void copy_slots(nxdsp_dual_rate* d, const nxdsp_dual_rate* from, int32_t c, int32_t begin, int32_t end) {
  nxdsp_delay_line* to = d->delays[c];
  const int32_t length = to->length;
  const int32_t own = static_cast<int32_t>(std::min<int64_t>(d->spread_samples, length));
  const int32_t first = length - to->delay;
  // The slots [first + begin, first + end), round the line: at most two stretches.
  for (int32_t turn = 0; turn < 2; ++turn) {
    const int32_t lo = std::max({first + begin - turn * length, 0, own});
    const int32_t hi = std::min(first + end - turn * length, length);
    if (hi <= lo) continue;
    int32_t at = static_cast<int32_t>((static_cast<int64_t>(d->spread_origin[c]) + lo) % length);
    for (int32_t n = hi - lo; n > 0;) {
      const int32_t run = std::min(n, length - at);
      if (from)
        std::memcpy(to->buffer + at, from->delays[c]->buffer + at, static_cast<size_t>(run) * sizeof(float));
      else
        std::memset(to->buffer + at, 0, static_cast<size_t>(run) * sizeof(float));
      at = (at + run) % length;
      n -= run;
    }
  }
}

// How many slots of input c's line (in the order above) must be in place, spread_samples
// after the take-over, before a call of up to block_size frames: what it reads, and at
// least an even share of the rest, so that all are there by the deadline.
int32_t needed_slots(const nxdsp_dual_rate* d, int32_t c) {
  const int64_t length = d->delays[c]->length;
  const int64_t samples = d->spread_samples;
  if (samples >= d->spread_deadline) return static_cast<int32_t>(length);
  const int64_t read = samples + d->block_size;
  const int64_t share = (length * samples + d->spread_deadline - 1) / d->spread_deadline;
  return static_cast<int32_t>(std::min(length, std::max(read, share)));
}

// Puts in place what the next call needs (`all`: every slot left) from `from`, or silence
// where `from` is null.
void spread_step(nxdsp_dual_rate* d, const nxdsp_dual_rate* from, bool all) {
  bool pending = false;
  for (int32_t c = 0; c < d->num_inputs; ++c) {
    const int32_t length = d->delays[c]->length;
    int32_t& front = d->spread_front[c];
    const int32_t want = all ? length : needed_slots(d, c);
    if (want > front) {
      copy_slots(d, from, c, front, want);
      front = want;
    }
    pending = pending || front < length;
  }
  d->spread_ready = d->spread_samples;
  d->spreading = pending;
}

// A take-over from `d`, or of it, while its history is still coming in: the rest comes
// from its twin when both ran the last call with every slot it read in place, else it is
// silence.
void end_spread(nxdsp_dual_rate* d) {
  if (!d->spreading) return;
  const nxdsp_dual_rate* t = d->twin;
  const bool kept_up = t && t->runs == d->runs && t->twin == d && d->spread_ready == d->spread_samples;
  spread_step(d, kept_up ? t : nullptr, true);
}

// Takes the twin's low-rate input of this call and its decimator state, which are what this
// processor's decimators would have made of the same state and input.
void follow_twin(nxdsp_dual_rate* d, int32_t ni) {
  const nxdsp_dual_rate* t = d->twin;
  for (int32_t c = 0; c < ni; ++c) {
    for (int32_t s = 0; s < d->num_stages; ++s) {
      nxdsp_fir_decimator* to = d->decimators[c * NXDSP_DUAL_RATE_MAX_STAGES + s];
      const nxdsp_fir_decimator* was = t->decimators[c * NXDSP_DUAL_RATE_MAX_STAGES + s];
      if (to->length > 1)
        std::memcpy(to->history, was->history, static_cast<size_t>(to->length - 1) * sizeof(float));
    }
    d->in_ptrs[c] = t->decimated + c * t->decimated_stride;
  }
}

// Leaves this call's low-rate input where the twin, running the same call after it, takes it.
void publish_for_twin(nxdsp_dual_rate* d, const float* const* in, int32_t ni, uint32_t frames, const float* low,
                      uint32_t n, uint32_t stride) {
  if (n > static_cast<uint32_t>(d->decimated_stride)) {
    d->last_frames = 0;  // nothing left for the twin: it decimates on its own
    return;
  }
  for (int32_t c = 0; c < ni; ++c) {
    std::memcpy(d->decimated + c * d->decimated_stride, low + c * stride, n * sizeof(float));
    d->last_in[c] = in[c];
  }
  d->last_inputs = ni;
  d->last_frames = frames;
}

void dr_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_dual_rate* d = as_dr(self);
  if (frames % static_cast<uint32_t>(d->total_factor) != 0 || frames > static_cast<uint32_t>(d->block_size)) {
    NXDSP_FAIL(status, NXDSP_BLOCK_SIZE_ERROR);
    return;
  }
  const int32_t ni = num_in < d->num_inputs ? num_in : d->num_inputs;
  const int32_t no = num_out < d->num_outputs ? num_out : d->num_outputs;
  const uint32_t stride = static_cast<uint32_t>(d->block_size);
  const bool beside = twin_in_this_call(d, frames);
  if (d->spreading) {
    // The slots this call reads were not put in place: the twin was not run beside it.
    if (d->spread_ready != d->spread_samples) spread_step(d, nullptr, true);
    d->spread_samples += frames;
  }

  // Full-rate path.
  if (d->full_rate) {
    const float* const* source = in;
    if (d->delays_in_use) {
      for (int32_t c = 0; c < ni; ++c) {
        float* delayed = d->area_a + c * stride;
        nxdsp_filter_process(&d->delays[c]->base, status, in[c], delayed, frames, 0);
        if (status->code != 0) return;
        d->in_ptrs[c] = delayed;
      }
      source = d->in_ptrs;
    }
    nxdsp_processor_process(d->full_rate, status, source, ni, out, no, frames, accumulate);
    if (status->code != 0) return;
  } else if (accumulate == 0) {
    for (int32_t c = 0; c < no; ++c) nxdsp_vec_zero(out[c], frames);
  }
  if (!d->low_rate) {
    if (d->finish) d->finish(d->finish_data, status, out, no, frames);
    return;
  }

  // Low-rate path: down through the stages, alternating between the two areas, unless the
  // twin has just done it for this call.
  uint32_t n = frames;
  float* from_area = nullptr;
  float* to_area = d->area_a;
  const bool follow = twin_ran_this_call(d, in, ni, frames);
  for (int32_t s = 0; s < d->num_stages; ++s) {
    for (int32_t c = 0; c < ni && !follow; ++c) {
      const float* src = s == 0 ? in[c] : from_area + c * stride;
      nxdsp_filter_process(&d->decimators[c * NXDSP_DUAL_RATE_MAX_STAGES + s]->base, status, src,
                           to_area + c * stride, n, 0);
      if (status->code != 0) return;
    }
    n /= static_cast<uint32_t>(d->factors[s]);
    from_area = to_area;
    to_area = to_area == d->area_a ? d->area_b : d->area_a;
  }
  if (follow) {
    follow_twin(d, ni);
  } else {
    for (int32_t c = 0; c < ni; ++c) d->in_ptrs[c] = from_area + c * stride;
    if (d->twin) publish_for_twin(d, in, ni, frames, from_area, n, stride);
  }
  ++d->runs;
  d->call_frames = frames;
  for (int32_t c = 0; c < no; ++c) d->out_ptrs[c] = to_area + c * stride;
  nxdsp_processor_process(d->low_rate, status, d->in_ptrs, ni, d->out_ptrs, no, n, 0);
  if (status->code != 0) return;
  // And up again, the last stage adding into the caller's outputs.
  from_area = to_area;
  to_area = to_area == d->area_a ? d->area_b : d->area_a;
  for (int32_t s = d->num_stages - 1; s >= 0; --s) {
    for (int32_t c = 0; c < no; ++c) {
      float* dst = s == 0 ? out[c] : to_area + c * stride;
      nxdsp_filter_process(&d->interpolators[c * NXDSP_DUAL_RATE_MAX_STAGES + s]->base, status,
                           from_area + c * stride, dst, n, s == 0 ? 1 : 0);
      if (status->code != 0) return;
    }
    n *= static_cast<uint32_t>(d->factors[s]);
    from_area = to_area;
    to_area = to_area == d->area_a ? d->area_b : d->area_a;
  }
  if (d->finish) d->finish(d->finish_data, status, out, no, frames);
  // The second of a pair to run in a call moves the history taken over on, for the next
  // call: both are in this call and have run the same samples.
  if (beside && status->code == 0) {
    nxdsp_dual_rate* t = d->twin;
    if (d->spreading)
      spread_step(d, t, false);
    else if (t->spreading && t->spread_ready + frames == t->spread_samples)
      spread_step(t, d, false);
  }
}

const nxdsp_processor_ops dr_ops = {dr_type_id, dr_latency, dr_reset, dr_process};

// Stage factors of a design; 0 when the design cannot be used.
int32_t design_stages(int32_t design, int32_t* factors, int32_t* total) {
  const nxdsp_resampler_design_info* info = nxdsp_resampler_design(design);
  *total = 0;
  if (!info || info->stage_count < 1 || info->stage_count > NXDSP_DUAL_RATE_MAX_STAGES) return 0;
  int32_t product = 1;
  for (int32_t s = 0; s < info->stage_count; ++s) {
    factors[s] = info->stages[s].factor;
    product *= factors[s];
  }
  *total = product;
  return info->stage_count;
}

bool counts_ok(const nxdsp_dual_rate_params* p) {
  return p->num_inputs >= 0 && p->num_outputs >= 0 && p->num_inputs <= NXDSP_DUAL_RATE_MAX_CHANNELS &&
         p->num_outputs <= NXDSP_DUAL_RATE_MAX_CHANNELS;
}

}  // namespace

void nxdsp_dual_rate_create(nxdsp_allocator* a, nxdsp_dual_rate** out, const nxdsp_dual_rate_params* params) {
  if (out) *out = nullptr;
  if (!params || !counts_ok(params)) {
    nxdsp_report_error(a, "DR: invalid arguments");
    return;
  }
  int32_t factors[NXDSP_DUAL_RATE_MAX_STAGES] = {0, 0, 0};
  int32_t total = 0;
  const int32_t stages = design_stages(params->design, factors, &total);
  if (stages == 0 || total <= 0 || !nxdsp_is_pow2(static_cast<uint32_t>(total)) || params->block_size <= 0 ||
      params->block_size % total != 0) {
    nxdsp_report_error(a, "DR: Block %d size not aligned", params->block_size);
    return;
  }
  const bool real = !nxdsp_allocator_is_sizing(a);
  const int32_t ni = params->num_inputs, no = params->num_outputs, block = params->block_size;
  const int32_t channels = ni > no ? ni : no;
  nxdsp_dual_rate* d = static_cast<nxdsp_dual_rate*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_dual_rate)));
  auto** decimators = static_cast<nxdsp_fir_decimator**>(nxdsp_alloc_persistent_zeroed(
      a, static_cast<size_t>(ni) * NXDSP_DUAL_RATE_MAX_STAGES, sizeof(nxdsp_fir_decimator*)));
  auto** interpolators = static_cast<nxdsp_fir_interpolator**>(nxdsp_alloc_persistent_zeroed(
      a, static_cast<size_t>(no) * NXDSP_DUAL_RATE_MAX_STAGES, sizeof(nxdsp_fir_interpolator*)));
  auto** delays = params->max_delays ? static_cast<nxdsp_delay_line**>(nxdsp_alloc_persistent_zeroed(
                                           a, static_cast<size_t>(ni), sizeof(nxdsp_delay_line*)))
                                     : nullptr;
  auto* in_ptrs = static_cast<const float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(channels), sizeof(float*)));
  auto* out_ptrs = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(channels), sizeof(float*)));
  auto* last_in = static_cast<const float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(channels), sizeof(float*)));
  auto* spread_front = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(ni), sizeof(int32_t)));
  auto* spread_origin = static_cast<int32_t*>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(ni), sizeof(int32_t)));
  const int32_t low_block = block / total;
  auto* decimated = static_cast<float*>(nxdsp_alloc_persistent_zeroed(
      a, static_cast<size_t>(channels) * static_cast<size_t>(low_block), sizeof(float)));
  // Before the inner processors, so that their scratch scopes come after these areas.
  const size_t area = static_cast<size_t>(block) * static_cast<size_t>(channels);
  float* area_a = static_cast<float*>(nxdsp_alloc_scratch(a, area, sizeof(float)));
  float* area_b = static_cast<float*>(nxdsp_alloc_scratch(a, area, sizeof(float)));
  const bool keep = real && d && (ni == 0 || decimators) && (no == 0 || interpolators) &&
                    (!params->max_delays || ni == 0 || delays) && in_ptrs && out_ptrs && last_in && decimated &&
                    (ni == 0 || (spread_front && spread_origin));
  const nxdsp_resampler_design_info* info = nxdsp_resampler_design(params->design);
  nxdsp_sample_buffer* buffers[NXDSP_DUAL_RATE_MAX_STAGES] = {nullptr, nullptr, nullptr};
  for (int32_t s = 0; s < stages; ++s) nxdsp_sample_buffer_create(a, &buffers[s], info->stages[s].tap_count, factors[s]);
  for (int32_t c = 0; c < ni; ++c) {
    int32_t frames = block;
    for (int32_t s = 0; s < stages; ++s) {
      nxdsp_fir_decimator* dec = nullptr;
      nxdsp_fir_decimate_create(a, &dec, info->stages[s].tap_count, factors[s], frames);
      if (keep) decimators[c * NXDSP_DUAL_RATE_MAX_STAGES + s] = dec;
      frames /= factors[s];
    }
    if (params->max_delays) {
      nxdsp_delay_line* line = nullptr;
      nxdsp_delay_line_create(a, &line, params->max_delays[c], block);
      if (keep) delays[c] = line;
    }
  }
  for (int32_t c = 0; c < no; ++c) {
    int32_t frames = block;
    for (int32_t s = 0; s < stages; ++s) {
      frames /= factors[s];
      nxdsp_fir_interpolator* ip = nullptr;
      nxdsp_fir_interpolate_create(a, &ip, info->stages[s].tap_count, factors[s], frames);
      if (keep) interpolators[c * NXDSP_DUAL_RATE_MAX_STAGES + s] = ip;
    }
  }
  nxdsp_processor* full = nullptr;
  nxdsp_processor* low = nullptr;
  nxdsp_scratch_area scope;
  if (params->full_rate_factory) {
    nxdsp_scratch_push(a, &scope);
    params->full_rate_factory(a, &full, params->full_rate_data);
    nxdsp_scratch_pop(a, &scope);
  }
  if (params->low_rate_factory) {
    nxdsp_scratch_push(a, &scope);
    params->low_rate_factory(a, &low, params->low_rate_data);
    nxdsp_scratch_pop(a, &scope);
  }
  if (!keep || !nxdsp_allocator_ok(a)) return;
  d->base.ops = &dr_ops;
  d->decimators = decimators;
  d->interpolators = interpolators;
  d->delays = delays;
  for (int32_t s = 0; s < stages; ++s) d->coefficients[s] = buffers[s];
  d->full_rate = full;
  d->low_rate = low;
  d->area_a = area_a;
  d->area_b = area_b;
  d->in_ptrs = in_ptrs;
  d->out_ptrs = out_ptrs;
  d->last_in = last_in;
  d->decimated = decimated;
  d->decimated_stride = low_block;
  d->spread_front = spread_front;
  d->spread_origin = spread_origin;
  d->channels = channels;
  d->num_inputs = ni;
  d->num_outputs = no;
  d->created_inputs = ni;
  d->created_outputs = no;
  d->created_design = params->design;
  d->created_block_size = block;
  d->created_with_delays = params->max_delays != nullptr;
  if (nxdsp_dual_rate_init(d, params) != NXDSP_OK) {
    nxdsp_allocator_set_error(a, NXDSP_ERROR);
    return;
  }
  if (out) *out = d;
}

int32_t nxdsp_dual_rate_init(nxdsp_dual_rate* d, const nxdsp_dual_rate_params* params) {
  if (!d || !params || !counts_ok(params) || params->num_inputs > d->created_inputs ||
      params->num_outputs > d->created_outputs || params->block_size <= 0 || params->block_size > d->created_block_size ||
      (params->max_delays && !d->created_with_delays))
    return NXDSP_INVALID_ARGUMENT;
  int32_t factors[NXDSP_DUAL_RATE_MAX_STAGES] = {0, 0, 0};
  int32_t total = 0;
  const int32_t stages = design_stages(params->design, factors, &total);
  const nxdsp_resampler_design_info* created = nxdsp_resampler_design(d->created_design);
  // Each stage's elements were sized for the created design.
  if (stages == 0 || stages > created->stage_count || params->block_size % total != 0) return NXDSP_INVALID_ARGUMENT;
  const nxdsp_resampler_design_info* info = nxdsp_resampler_design(params->design);
  for (int32_t s = 0; s < stages; ++s) {
    if (factors[s] != created->stages[s].factor || info->stages[s].tap_count > created->stages[s].tap_count)
      return NXDSP_INVALID_ARGUMENT;
  }
  for (int32_t s = 0; s < stages; ++s) {
    const int32_t rc = nxdsp_sample_buffer_set(d->coefficients[s], info->stages[s].taps, info->stages[s].tap_count,
                                               factors[s]);
    if (rc != NXDSP_OK) return rc;
  }
  for (int32_t c = 0; c < params->num_inputs; ++c) {
    int32_t frames = params->block_size;
    for (int32_t s = 0; s < stages; ++s) {
      const int32_t rc = nxdsp_fir_decimate_init(d->decimators[c * NXDSP_DUAL_RATE_MAX_STAGES + s], d->coefficients[s], frames);
      if (rc != NXDSP_OK) return rc;
      frames /= factors[s];
    }
  }
  for (int32_t c = 0; c < params->num_outputs; ++c) {
    int32_t frames = params->block_size;
    for (int32_t s = 0; s < stages; ++s) {
      frames /= factors[s];
      const int32_t rc =
          nxdsp_fir_interpolate_init(d->interpolators[c * NXDSP_DUAL_RATE_MAX_STAGES + s], d->coefficients[s], frames);
      if (rc != NXDSP_OK) return rc;
    }
  }
  d->delays_in_use = false;
  if (params->max_delays) {
    for (int32_t c = 0; c < params->num_inputs; ++c) {
      int32_t rc = nxdsp_delay_line_init(d->delays[c], params->max_delays[c], params->block_size);
      if (rc != NXDSP_OK) return rc;
      rc = nxdsp_delay_line_set_delay(d->delays[c], params->max_delays[c]);
      if (rc != NXDSP_OK) QVDSP_LOG_AT(QVDSP_LOG_WARN, "nxdsp_delay_line_set_delay returned error code: %d", rc);
    }
    d->delays_in_use = true;
  }
  d->twin = nullptr;
  d->runs = 0;
  d->last_frames = 0;
  d->call_frames = 0;
  d->spreading = false;
  d->design = params->design;
  d->num_stages = stages;
  d->total_factor = total;
  for (int32_t s = 0; s < NXDSP_DUAL_RATE_MAX_STAGES; ++s) d->factors[s] = s < stages ? factors[s] : 0;
  d->num_inputs = params->num_inputs;
  d->num_outputs = params->num_outputs;
  d->block_size = params->block_size;
  return NXDSP_OK;
}

int32_t nxdsp_dual_rate_set_delay(nxdsp_dual_rate* d, int32_t input, int32_t delay) {
  if (!d || !d->delays_in_use || input < 0 || input >= d->num_inputs) return NXDSP_INVALID_ARGUMENT;
  return nxdsp_delay_line_set_delay(d->delays[input], delay);
}

bool nxdsp_dual_rate_same_shape(const nxdsp_dual_rate* d, const nxdsp_dual_rate* from) {
  if (!d || !from || d == from || d->design != from->design || d->num_stages != from->num_stages ||
      d->num_inputs != from->num_inputs || d->num_outputs != from->num_outputs || d->block_size != from->block_size ||
      d->delays_in_use != from->delays_in_use)
    return false;
  for (int32_t c = 0; c < d->num_inputs; ++c) {
    for (int32_t s = 0; s < d->num_stages; ++s) {
      const nxdsp_fir_decimator* to = d->decimators[c * NXDSP_DUAL_RATE_MAX_STAGES + s];
      const nxdsp_fir_decimator* was = from->decimators[c * NXDSP_DUAL_RATE_MAX_STAGES + s];
      if (to->length != was->length || to->history_length != was->history_length) return false;
    }
    if (d->delays_in_use) {
      const nxdsp_delay_line* to = d->delays[c];
      const nxdsp_delay_line* was = from->delays[c];
      if (to->length != was->length || !to->buffer || !was->buffer) return false;
    }
  }
  return true;
}

int32_t nxdsp_dual_rate_take_input_history(nxdsp_dual_rate* d, nxdsp_dual_rate* from) {
  if (!nxdsp_dual_rate_same_shape(d, from)) return NXDSP_INVALID_ARGUMENT;
  // A history still coming in is completed first: it is what is taken over.
  end_spread(from);
  d->spreading = false;
  const int32_t deadline = nxdsp_dual_rate_interpolator_span(d);
  const bool spread = d->delays_in_use && d->low_rate && from->low_rate && deadline > 0;
  for (int32_t c = 0; c < d->num_inputs; ++c) {
    for (int32_t s = 0; s < d->num_stages; ++s) {
      nxdsp_fir_decimator* to = d->decimators[c * NXDSP_DUAL_RATE_MAX_STAGES + s];
      const nxdsp_fir_decimator* was = from->decimators[c * NXDSP_DUAL_RATE_MAX_STAGES + s];
      // Between blocks only the length - 1 samples at the front are state.
      if (to->length > 1)
        std::memcpy(to->history, was->history, static_cast<size_t>(to->length - 1) * sizeof(float));
    }
    if (d->delays_in_use) {
      nxdsp_delay_line* to = d->delays[c];
      const nxdsp_delay_line* was = from->delays[c];
      if (!spread) std::memcpy(to->buffer, was->buffer, static_cast<size_t>(to->length) * sizeof(float));
      to->write_index = was->write_index;
      to->reset_done = false;
      d->spread_origin[c] = was->write_index;
      d->spread_front[c] = 0;
    }
  }
  if (spread) {
    // What the first call reads now, the rest over the calls beside `from` (see spread_step).
    d->spread_samples = 0;
    d->spread_deadline = deadline;
    spread_step(d, from, false);
  }
  for (int32_t c = 0; c < d->num_outputs; ++c)
    for (int32_t s = 0; s < d->num_stages; ++s)
      nxdsp_filter_reset(&d->interpolators[c * NXDSP_DUAL_RATE_MAX_STAGES + s]->base);
  d->twin = from;
  from->twin = d;
  d->runs = 0;
  from->runs = 0;
  return NXDSP_OK;
}

int32_t nxdsp_dual_rate_interpolator_span(const nxdsp_dual_rate* d) {
  if (!d || d->num_outputs == 0) return 0;
  int32_t span = 0;
  int32_t rate_step = 1;  // full-rate samples per input sample of the stage
  for (int32_t s = 0; s < d->num_stages; ++s) {
    rate_step *= d->factors[s];
    const nxdsp_fir_interpolator* ip = d->interpolators[s];
    if (ip->sub_length > 1) span += (ip->sub_length - 1) * rate_step;
  }
  return span;
}

int32_t nxdsp_dual_rate_delay(const nxdsp_dual_rate* d, int32_t input) {
  if (!d || !d->delays_in_use || input < 0 || input >= d->num_inputs) return -1;
  int32_t delay = -1;
  if (nxdsp_delay_line_get_delay(d->delays[input], &delay) != NXDSP_OK) return -1;
  return delay;
}

int32_t nxdsp_dual_rate_set_finish(nxdsp_dual_rate* d, nxdsp_dual_rate_finish finish, void* data) {
  if (!d) return NXDSP_INVALID_ARGUMENT;
  d->finish = finish;
  d->finish_data = data;
  return NXDSP_OK;
}
