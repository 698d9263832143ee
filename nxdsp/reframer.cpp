// Reframer: fixed frames behind a caller of any block length.
#include "nxdsp/reframer.h"

#include <cstring>
#include <new>

namespace {

nxdsp_reframer* as_reframer(nxdsp_processor* p) { return reinterpret_cast<nxdsp_reframer*>(p); }

int32_t reframer_type_id() { return NXDSP_TYPE_REFRAMER; }

// A sample comes out one whole frame after it went in, plus whatever the inner processor adds:
// frames of 256 around an inner latency of 19 report 275.
int32_t reframer_latency(nxdsp_processor* self) {
  nxdsp_reframer* r = as_reframer(self);
  return r->frame_size + (r->inner ? nxdsp_processor_latency(r->inner) : 0);
}

// Silences both sets of frames and rewinds the position, so the next frame_size samples handed out
// are zeros. Clearing the current frame_size is enough, because process touches nothing beyond it.
int32_t reframer_reset(nxdsp_processor* self) {
  nxdsp_reframer* r = as_reframer(self);
  for (int32_t i = 0; i < r->num_in; ++i) std::memset(r->in_frames[i], 0, r->frame_size * sizeof(float));
  for (int32_t i = 0; i < r->num_out; ++i) std::memset(r->out_frames[i], 0, r->frame_size * sizeof(float));
  r->fill = 0;
  return r->inner ? nxdsp_processor_reset(r->inner) : static_cast<int32_t>(NXDSP_OK);
}

// One position, fill, serves both directions: new input is stored at fill while the previous
// frame's output is read from the same place. Each pass takes the shorter of the room in the frame
// and the rest of the call. With frames of 4 and fill at 0, a call of 6 splits into 4 (the inner
// processor runs) and 2; a following call of 3 splits into 2 (it runs again) and 1, leaving fill
// at 1.
void reframer_process(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                      float* const* out, int32_t num_out, uint32_t frames, int32_t mode) {
  nxdsp_reframer* r = as_reframer(self);
  if (!r->inner) {
    NXDSP_FAIL(status, NXDSP_BAD_STATE);
    return;
  }
  if (num_in < 0) num_in = 0;
  if (num_out < 0 || !out) num_out = 0;
  const int32_t used_out = num_out < r->num_out ? num_out : r->num_out;
  uint32_t offset = 0;
  while (offset < frames) {
    // fill is below frame_size at the top of each pass, so room is at least 1 and the loop
    // advances.
    const uint32_t room = static_cast<uint32_t>(r->frame_size - r->fill);
    const uint32_t left = frames - offset;
    const uint32_t n = room < left ? room : left;
    // Input for this piece is stored for all channels before any output is written, so a buffer
    // passed as both input and output is read before it is overwritten.
    for (int32_t c = 0; c < r->num_in; ++c) {
      float* dst = r->in_frames[c] + r->fill;
      const float* src = (in && c < num_in) ? in[c] : nullptr;
      if (src) {
        std::memcpy(dst, src + offset, n * sizeof(float));
      } else {
        std::memset(dst, 0, n * sizeof(float));
      }
    }
    if (mode == 0 || mode == 1) {
      for (int32_t c = 0; c < used_out; ++c) {
        float* dst = out[c];
        if (!dst) continue;
        const float* src = r->out_frames[c] + r->fill;
        if (mode == 0) {
          std::memcpy(dst + offset, src, n * sizeof(float));
        } else {
          for (uint32_t i = 0; i < n; ++i) dst[offset + i] += src[i];
        }
      }
      // Caller channels beyond the reframer's own get silence when overwriting; when adding,
      // leaving them alone has the same effect.
      if (mode == 0) {
        for (int32_t c = used_out; c < num_out; ++c) {
          if (out[c]) std::memset(out[c] + offset, 0, n * sizeof(float));
        }
      }
    }
    r->fill += static_cast<int32_t>(n);
    offset += n;
    if (r->fill == r->frame_size) {
      // Rewound before the inner call, so the early return on failure leaves the next call at the
      // start of a frame.
      r->fill = 0;
      // Always overwrite: in add mode the caller's outputs are where the sum belongs, not
      // the frame buffers, which would otherwise keep every earlier frame in them.
      nxdsp_processor_process(r->inner, status, r->in_frames, r->num_in, r->out_frames, r->num_out,
                              static_cast<uint32_t>(r->frame_size), 0);
      if (status->code) return;
    }
  }
}

const nxdsp_processor_ops kReframerOps = {reframer_type_id, reframer_latency, reframer_reset, reframer_process};

}  // namespace

void nxdsp_reframer_create(nxdsp_allocator* a, nxdsp_processor** out, int32_t num_in, int32_t num_out,
                           int32_t frame_size) {
  if (!out) {
    nxdsp_report_error(a, "reframer: out == NULL");
    return;
  }
  *out = nullptr;
  if (num_in < 0 || num_out < 0 || frame_size < 1) {
    nxdsp_report_error(a, "reframer: invalid parameters");
    return;
  }
  // A sizing pass makes the same allocation calls in the same order as a real one, but stores no
  // pointers and leaves *out null.
  const bool sizing = nxdsp_allocator_is_sizing(a);
  void* record = nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_reframer));
  auto** in_frames = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, num_in, sizeof(float*)));
  auto** out_frames = static_cast<float**>(nxdsp_alloc_persistent_zeroed(a, num_out, sizeof(float*)));
  for (int32_t i = 0; i < num_in; ++i) {
    auto* buffer = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, frame_size, sizeof(float)));
    if (!sizing && in_frames) in_frames[i] = buffer;
  }
  for (int32_t i = 0; i < num_out; ++i) {
    auto* buffer = static_cast<float*>(nxdsp_alloc_persistent_zeroed(a, frame_size, sizeof(float)));
    if (!sizing && out_frames) out_frames[i] = buffer;
  }
  if (sizing || !record || !nxdsp_allocator_ok(a)) return;
  // Value initialisation leaves inner null, which makes process report NXDSP_BAD_STATE until init
  // binds a processor.
  auto* r = new (record) nxdsp_reframer();
  r->base.ops = &kReframerOps;
  r->in_frames = in_frames;
  r->out_frames = out_frames;
  r->max_in = r->num_in = num_in;
  r->max_out = r->num_out = num_out;
  r->max_frame_size = r->frame_size = frame_size;
  *out = &r->base;
}

int32_t nxdsp_reframer_init(nxdsp_processor* reframer, int32_t num_in, int32_t num_out, int32_t frame_size,
                            nxdsp_processor* inner) {
  if (!reframer || !inner) return NXDSP_INVALID_ARGUMENT;
  nxdsp_reframer* r = as_reframer(reframer);
  // The maxima are the sizes the buffers were allocated with; a larger count or frame would run
  // past them.
  if (num_in < 0 || num_out < 0 || frame_size < 1 || num_in > r->max_in || num_out > r->max_out ||
      frame_size > r->max_frame_size) {
    return NXDSP_INVALID_ARGUMENT;
  }
  r->num_in = num_in;
  r->num_out = num_out;
  r->frame_size = frame_size;
  r->inner = inner;
  // Only the position is rewound here; the frame contents stay until reset clears them.
  r->fill = 0;
  return NXDSP_OK;
}

// Between calls the result lies in 0..frame_size - 1, because a full frame rewinds at once; -1
// marks a null reframer.
int32_t nxdsp_reframer_fill(const nxdsp_processor* reframer) {
  return reframer ? reinterpret_cast<const nxdsp_reframer*>(reframer)->fill : -1;
}
