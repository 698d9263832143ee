// Multichannel IIR, FIR and IIR resamplers, pass-through.
#include "nxdsp/multichannel.h"

#include <new>

#include "nxdsp/vec.h"

namespace {

// Runs one filter per channel behind the common processor interface, either as a plain IIR, as an
// FIR or IIR resampler, or as a pass-through. The filtering types share a pattern: create
// allocates every element for the largest channel count, init binds coefficients, and process then
// works with what those two prepared. The multichannel IIR and the FIR resampler hand each block
// to a router that maps input i to output i through element i. The IIR resampler wraps a
// multichannel IIR and adds a work area, where it filters before dropping samples or inserts zeros
// before filtering. Creation makes the same allocation calls when the allocator is only sizing,
// but stores nothing through the results.
int32_t zero_latency(nxdsp_processor*) { return 0; }

// Recovers the concrete type from the interface pointer, so T must have its processor base at its
// very start.
template <typename T>
T* as(nxdsp_processor* p) {
  return reinterpret_cast<T*>(p);
}

// --- multichannel IIR ---

int32_t mc_iir_type_id() { return NXDSP_TYPE_MULTI_IIR; }

int32_t mc_iir_reset(nxdsp_processor* self) {
  return nxdsp_processor_reset(&as<nxdsp_multichannel_iir>(self)->router->base);
}

void mc_iir_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                    float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_multichannel_iir* mc = as<nxdsp_multichannel_iir>(self);
  nxdsp_processor_process(&mc->router->base, status, in, num_in, out, num_out, frames, accumulate);
}

const nxdsp_processor_ops mc_iir_ops = {mc_iir_type_id, zero_latency, mc_iir_reset, mc_iir_process};

}  // namespace

void nxdsp_multichannel_iir_create(nxdsp_allocator* a, nxdsp_multichannel_iir** out, int32_t channels,
                                   int32_t sections) {
  // A negative count would turn into a huge size in the cast to size_t below.
  if (channels < 0) channels = 0;
  const bool sizing = nxdsp_allocator_is_sizing(a);
  nxdsp_multichannel_iir* mc =
      static_cast<nxdsp_multichannel_iir*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_multichannel_iir)));
  nxdsp_iir_filter** filters = static_cast<nxdsp_iir_filter**>(
      nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(channels), sizeof(nxdsp_iir_filter*)));
  // Filters are created in the sizing pass too, so that their memory is counted; only the store
  // into the pointer array is skipped.
  for (int32_t i = 0; i < channels; ++i) {
    nxdsp_iir_filter* f = nullptr;
    nxdsp_iir_filter_create(a, &f, sections);
    if (!sizing && filters) filters[i] = f;
  }
  nxdsp_router* router = nullptr;
  nxdsp_router_create(a, &router, channels);
  if (mc && !sizing) {
    mc->base.ops = &mc_iir_ops;
    mc->filters = filters;
    mc->channels = channels;
    mc->router = router;
  }
  if (out) *out = mc;
}

// Rebuilds the routing from scratch for the first count channels, so count may be smaller than at
// creation. One bank serves every channel. The first error is returned at once, before begin and
// commit are reached.
int32_t nxdsp_multichannel_iir_init(nxdsp_multichannel_iir* mc, const nxdsp_biquad_bank* bank, int32_t count) {
  if (!mc || !mc->router || !bank || count < 0 || count > mc->channels) return NXDSP_INVALID_ARGUMENT;
  int32_t rc = nxdsp_router_init(mc->router, count);
  if (rc != NXDSP_OK) return rc;
  mc->count = count;
  for (int32_t i = 0; i < count; ++i) {
    rc = nxdsp_iir_filter_bind(mc->filters[i], bank);
    if (rc != NXDSP_OK) return rc;
    rc = nxdsp_router_add(mc->router, i, i, &mc->filters[i]->base);
    if (rc != NXDSP_OK) return rc;
  }
  // Begin and commit come after the last add, so the router takes up the complete set of routes.
  rc = nxdsp_router_begin(mc->router);
  if (rc != NXDSP_OK) return rc;
  return nxdsp_router_commit(mc->router);
}

// --- FIR resampler ---

namespace {

int32_t fir_rs_type_id() { return NXDSP_TYPE_FIR_RESAMPLER; }

int32_t fir_rs_reset(nxdsp_processor* self) {
  return nxdsp_processor_reset(&as<nxdsp_fir_resampler>(self)->router->base);
}

void fir_rs_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                    float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_fir_resampler* rs = as<nxdsp_fir_resampler>(self);
  nxdsp_processor_process(&rs->router->base, status, in, num_in, out, num_out, frames, accumulate);
}

const nxdsp_processor_ops fir_rs_ops = {fir_rs_type_id, zero_latency, fir_rs_reset, fir_rs_process};

}  // namespace

void nxdsp_fir_resampler_create(nxdsp_allocator* a, nxdsp_fir_resampler** out, bool decimate, int32_t taps,
                                int32_t factor, int32_t channels, int32_t block_size) {
  if (channels < 0) channels = 0;
  const bool sizing = nxdsp_allocator_is_sizing(a);
  nxdsp_fir_resampler* rs =
      static_cast<nxdsp_fir_resampler*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_fir_resampler)));
  nxdsp_filter** elements = static_cast<nxdsp_filter**>(
      nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(channels), sizeof(nxdsp_filter*)));
  for (int32_t i = 0; i < channels; ++i) {
    // Each element is created inside its own scratch area, popped before the next one is pushed.
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    nxdsp_filter* e = nullptr;
    if (decimate) {
      nxdsp_fir_decimator* d = nullptr;
      nxdsp_fir_decimate_create(a, &d, taps, factor, block_size);
      // Passes a failed creation on as null instead of forming a base address from it; init
      // rejects such an element.
      e = d ? &d->base : nullptr;
    } else {
      nxdsp_fir_interpolator* p = nullptr;
      nxdsp_fir_interpolate_create(a, &p, taps, factor, block_size);
      e = p ? &p->base : nullptr;
    }
    nxdsp_scratch_pop(a, &area);
    if (!sizing && elements) elements[i] = e;
  }
  nxdsp_router* router = nullptr;
  nxdsp_router_create(a, &router, channels);
  if (rs && !sizing) {
    rs->base.ops = &fir_rs_ops;
    rs->elements = elements;
    rs->channels = channels;
    rs->decimate = decimate;
    rs->router = router;
  }
  if (out) *out = rs;
}

int32_t nxdsp_fir_resampler_init(nxdsp_fir_resampler* rs, const nxdsp_sample_buffer* coefficients, bool decimate,
                                 int32_t count, int32_t block_size) {
  // The direction must match creation because it selects the concrete type the stored elements are
  // cast to below; a mismatch would treat an interpolator as a decimator.
  if (!rs || !rs->router || !coefficients || count < 0 || count > rs->channels || decimate != rs->decimate)
    return NXDSP_INVALID_ARGUMENT;
  int32_t rc = nxdsp_router_init(rs->router, count);
  if (rc != NXDSP_OK) return rc;
  rs->count = count;
  for (int32_t i = 0; i < count; ++i) {
    if (!rs->elements[i]) return NXDSP_INVALID_ARGUMENT;
    rc = decimate ? nxdsp_fir_decimate_init(reinterpret_cast<nxdsp_fir_decimator*>(rs->elements[i]), coefficients,
                                            block_size)
                  : nxdsp_fir_interpolate_init(reinterpret_cast<nxdsp_fir_interpolator*>(rs->elements[i]),
                                               coefficients, block_size);
    if (rc != NXDSP_OK) return rc;
    rc = nxdsp_router_add(rs->router, i, i, rs->elements[i]);
    if (rc != NXDSP_OK) return rc;
  }
  rc = nxdsp_router_begin(rs->router);
  if (rc != NXDSP_OK) return rc;
  return nxdsp_router_commit(rs->router);
}

// --- IIR resampler ---

namespace {

int32_t iir_rs_type_id() { return NXDSP_TYPE_IIR_RESAMPLER; }

// Only the filter carries state between blocks. The work area is refilled in each block before it
// is read, so it needs no clearing.
int32_t iir_rs_reset(nxdsp_processor* self) {
  nxdsp_iir_resampler* rs = as<nxdsp_iir_resampler>(self);
  return rs->filter ? nxdsp_processor_reset(&rs->filter->base) : 0;
}

// Common gate of both directions. A stride of 0 means init has not yet succeeded in storing the
// geometry, since creation zeroes the object. Products are formed in 64 bits so that a large
// stride cannot wrap past the limit.
bool iir_rs_ready(nxdsp_iir_resampler* rs, nxdsp_status* status, int32_t channels, uint64_t floats_per_channel) {
  if (rs->stride == 0 || rs->factor <= 0 || channels > rs->channels ||
      static_cast<uint64_t>(rs->stride) < floats_per_channel ||
      static_cast<uint64_t>(rs->stride) * static_cast<uint64_t>(channels) > rs->work_floats) {
    NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
    return false;
  }
  return true;
}

// Filters at the higher rate into the work area, then thins each channel into its output by the
// factor.
void iir_rs_decimate(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                     float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_iir_resampler* rs = as<nxdsp_iir_resampler>(self);
  if (!iir_rs_ready(rs, status, num_in > num_out ? num_in : num_out, frames)) return;
  for (int32_t i = 0; i < num_in; ++i) rs->channel_buffers[i] = rs->work + static_cast<size_t>(i) * rs->stride;
  // The filter is asked for num_out channels, so outputs beyond the inputs need a buffer as well:
  // with 1 input and 2 outputs, this loop supplies buffer 1.
  for (int32_t i = num_in; i < num_out; ++i) rs->channel_buffers[i] = rs->work + static_cast<size_t>(i) * rs->stride;
  // Accumulate is 0 here because the work area still holds older samples; the caller's own flag is
  // applied in the copy to the outputs.
  nxdsp_processor_process(&rs->filter->base, status, in, num_in, rs->channel_buffers, num_out, frames, 0);
  // On an error the outputs are left alone instead of being fed from buffers that may be
  // incomplete.
  if (status->code != 0) return;
  const uint32_t factor = static_cast<uint32_t>(rs->factor);
  for (int32_t i = 0; i < num_out; ++i) nxdsp_strided_copy(rs->channel_buffers[i], out[i], frames, factor, accumulate);
}

void iir_rs_interpolate(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                        float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_iir_resampler* rs = as<nxdsp_iir_resampler>(self);
  // Here frames counts samples at the lower rate, so 16 frames at factor 4 give 64 to filter. A
  // non-positive factor counts as 0, as a negative one would become enormous when cast; the gate
  // below then rejects it.
  const uint64_t stuffed = static_cast<uint64_t>(frames) * static_cast<uint64_t>(rs->factor > 0 ? rs->factor : 0);
  // Input i occupies floats [stride * i * factor, + frames * factor) of the work area.
  if (!iir_rs_ready(rs, status, num_in, frames) ||
      static_cast<uint64_t>(rs->stride) * static_cast<uint64_t>(rs->factor) * static_cast<uint64_t>(num_in > 0 ? num_in - 1 : 0) +
              stuffed >
          rs->work_floats) {
    // The gate has already recorded its own failure, so only the work area bound still needs
    // reporting.
    if (status->code == 0) NXDSP_FAIL(status, NXDSP_INVALID_ARGUMENT);
    return;
  }
  const uint32_t factor = static_cast<uint32_t>(rs->factor);
  for (int32_t i = 0; i < num_in; ++i) {
    // Channels are spaced by stride times factor: with stride 16 and factor 4, channel 1 starts at
    // float 64, right after the 64 stuffed samples of channel 0.
    float* buffer = rs->work + static_cast<size_t>(rs->stride) * static_cast<size_t>(i) * factor;
    rs->channel_buffers[i] = buffer;
    nxdsp_zero_stuff(in[i], buffer, frames, factor);
  }
  // The filter writes straight to the outputs, so the caller's accumulate flag goes to it
  // directly, unlike in the decimator.
  nxdsp_processor_process(&rs->filter->base, status, rs->channel_buffers, num_in, out, num_out,
                          static_cast<uint32_t>(stuffed), accumulate);
}

const nxdsp_processor_ops iir_rs_decimate_ops = {iir_rs_type_id, zero_latency, iir_rs_reset, iir_rs_decimate};
const nxdsp_processor_ops iir_rs_interpolate_ops = {iir_rs_type_id, zero_latency, iir_rs_reset, iir_rs_interpolate};

}  // namespace

void nxdsp_iir_resampler_create(nxdsp_allocator* a, nxdsp_iir_resampler** out, bool decimate, int32_t sections,
                                int32_t factor, int32_t channels, int32_t block_size) {
  if (channels < 0) channels = 0;
  // The factor given here only sizes the work area; the one used while running is set by init.
  if (factor < 1) factor = 1;
  if (block_size < 0) block_size = 0;
  const bool sizing = nxdsp_allocator_is_sizing(a);
  nxdsp_iir_resampler* rs =
      static_cast<nxdsp_iir_resampler*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_iir_resampler)));
  float** buffers = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, static_cast<size_t>(channels), sizeof(float*)));
  // An interpolator needs room for the stuffed signal, a decimator only for its input block. Two
  // channels take 128 floats either way for a decimator with block 64 or an interpolator with
  // block 16 and factor 4.
  const uint64_t frames = decimate ? static_cast<uint64_t>(block_size)
                                   : static_cast<uint64_t>(block_size) * static_cast<uint64_t>(factor);
  const uint64_t work_floats = static_cast<uint64_t>(channels) * frames;
  // Taken before the filter's scratch area is pushed, so it lies outside that area: the filter
  // reads or writes these buffers while it runs.
  float* work = static_cast<float*>(nxdsp_alloc_scratch(a, static_cast<size_t>(work_floats), sizeof(float)));
  nxdsp_multichannel_iir* filter = nullptr;
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  nxdsp_multichannel_iir_create(a, &filter, channels, sections);
  nxdsp_scratch_pop(a, &area);
  if (rs && !sizing) {
    rs->base.ops = decimate ? &iir_rs_decimate_ops : &iir_rs_interpolate_ops;
    rs->filter = filter;
    rs->channel_buffers = buffers;
    rs->work = work;
    rs->channels = channels;
    // Without a work area the capacity is 0, which makes a first init with a positive count fail.
    rs->work_floats = work ? work_floats : 0;
    rs->decimate = decimate;
  }
  if (out) *out = rs;
}

int32_t nxdsp_iir_resample_processor_init(nxdsp_iir_resampler* rs, const nxdsp_biquad_bank* bank, int32_t factor,
                                          int32_t count, int32_t stride) {
  if (!rs || !rs->filter || !bank || count < 0 || count > rs->channels) return NXDSP_INVALID_ARGUMENT;
  // The geometry is fixed by the first successful check. Later calls ignore factor and stride and
  // only initialise the filter again with the bank and count.
  if (rs->stride == 0) {
    if (factor <= 0 || stride <= 0) return NXDSP_INVALID_ARGUMENT;
    // With 128 floats, an interpolator of factor 4 and 2 channels accepts stride 16 (16 * 4 * 2 =
    // 128) and refuses 17 (136).
    const uint64_t per_channel = rs->decimate ? 1 : static_cast<uint64_t>(factor);
    if (static_cast<uint64_t>(stride) * per_channel * static_cast<uint64_t>(count) > rs->work_floats)
      return NXDSP_INVALID_ARGUMENT;
    rs->factor = factor;
    rs->count = count;
    rs->stride = stride;
  }
  return nxdsp_multichannel_iir_init(rs->filter, bank, count);
}

// --- pass-through ---

namespace {

int32_t pass_type_id() { return NXDSP_TYPE_PASS_THROUGH; }

int32_t pass_reset(nxdsp_processor*) { return 0; }

void pass_process(nxdsp_processor* self, nxdsp_status*, const float* const* in, int32_t num_in, float* const* out,
                  int32_t num_out, uint32_t frames, int32_t accumulate) {
  nxdsp_passthrough* p = as<nxdsp_passthrough>(self);
  // Any other value leaves the outputs untouched.
  if (accumulate != 0 && accumulate != 1) return;
  // Read once per block, so a switch takes effect at a block boundary, never inside one.
  if (p->enabled.load(std::memory_order_acquire)) {
    const int32_t n = num_in < num_out ? num_in : num_out;
    for (int32_t i = 0; i < n; ++i) {
      if (accumulate == 0) {
        nxdsp_vec_copy(out[i], in[i], frames);
      } else {
        nxdsp_vec_add(out[i], in[i], frames);
      }
    }
    if (accumulate == 0) {
      // Outputs without a matching input become silent when overwriting; when accumulating they
      // simply keep their content. The lower bound of 0 guards the index against a negative
      // channel count.
      for (int32_t i = n < 0 ? 0 : n; i < num_out; ++i) nxdsp_vec_zero(out[i], frames);
    }
  } else if (accumulate == 0) {
    for (int32_t i = 0; i < num_out; ++i) nxdsp_vec_zero(out[i], frames);
  }
}

const nxdsp_processor_ops pass_ops = {pass_type_id, zero_latency, pass_reset, pass_process};

}  // namespace

void nxdsp_passthrough_create(nxdsp_allocator* a, nxdsp_passthrough** out, bool enabled) {
  nxdsp_passthrough* p = static_cast<nxdsp_passthrough*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_passthrough)));
  if (p && !nxdsp_allocator_is_sizing(a)) {
    p->base.ops = &pass_ops;
    // The allocator returns raw zeroed storage, so the atomic is constructed in place before its
    // first use.
    new (&p->enabled) std::atomic<bool>(enabled);
  }
  if (out) *out = p;
}

// May run on another thread than process: the release store pairs with the acquire load there. A
// null pointer is ignored.
void nxdsp_passthrough_set_enabled(nxdsp_passthrough* p, bool enabled) {
  if (p) p->enabled.store(enabled, std::memory_order_release);
}
