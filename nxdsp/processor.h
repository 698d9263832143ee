// The calling convention every processing block of the library shares.
//
// A processor is a record whose first member is an nxdsp_processor (a pointer to a
// constant table of operations); a single-channel element is likewise a record starting
// with an nxdsp_filter. Concrete blocks embed the base as their first member, so a
// pointer to the block and to its base convert into each other. `process` never
// allocates, locks or logs: failures are written into the caller's nxdsp_status.
// `accumulate` 0 overwrites the outputs, 1 adds into them (2 is a per-layer mode of the
// multi-rate processor). Single-channel filters of this library accept in == out.
#pragma once

#include <cstdint>

#include "nxdsp/status.h"

enum : int32_t {
  NXDSP_TYPE_CHAIN = 1,
  NXDSP_TYPE_DELAY = 2,
  NXDSP_TYPE_DUAL_RATE = 3,
  NXDSP_TYPE_FDL_CONVOLVER = 4,
  NXDSP_TYPE_FIIR = 5,
  NXDSP_TYPE_FIR_CONVOLVER = 6,
  NXDSP_TYPE_FIR_DECIMATOR = 7,
  NXDSP_TYPE_FIR_DELAY_BANK = 8,
  NXDSP_TYPE_FIR = 9,
  NXDSP_TYPE_FIR_INTERPOLATOR = 10,
  NXDSP_TYPE_IIR = 12,
  NXDSP_TYPE_MULTI_IIR = 13,
  NXDSP_TYPE_ROUTER = 14,
  NXDSP_TYPE_MULTI_RATE = 15,
  NXDSP_TYPE_PARALLEL_IIR = 16,
  NXDSP_TYPE_PASS_THROUGH = 18,
  NXDSP_TYPE_CROSSFADE = 19,
  NXDSP_TYPE_REFRAMER = 20,
  NXDSP_TYPE_FIR_RESAMPLER = 21,
  NXDSP_TYPE_IIR_RESAMPLER = 22,
  NXDSP_TYPE_FIR_DELAY = 24,
  NXDSP_TYPE_BASS_CONTROL_FILTER = 26,
  NXDSP_TYPE_DELAY_GAIN = 1000,
  NXDSP_TYPE_MAIN_GRAPH = 1001,
  NXDSP_TYPE_SUB_SAMPLER = 1002,
  NXDSP_TYPE_RUNTIME_INSTANCE = 1003,
  NXDSP_TYPE_DRFIR_RC = 1004,
  NXDSP_TYPE_BASS_CONTROL_2 = 1005,
  NXDSP_TYPE_RC_CONTAINER = 1007,
  NXDSP_TYPE_FIIR_RC = 1008,
  NXDSP_TYPE_MRFIR_RC = 1009,
  NXDSP_TYPE_BASS_CONTROL = 1010,
  NXDSP_TYPE_INPUT_EQ = 1011,
  NXDSP_TYPE_STIMULI = 1012,
};

struct nxdsp_processor;

struct nxdsp_processor_ops {
  int32_t (*type_id)();
  int32_t (*latency)(nxdsp_processor* self);  // samples
  int32_t (*reset)(nxdsp_processor* self);    // clears histories, keeps coefficients
  void (*process)(nxdsp_processor* self, nxdsp_status* status, const float* const* in, int32_t num_in,
                  float* const* out, int32_t num_out, uint32_t frames, int32_t accumulate);
};

struct nxdsp_processor {
  const nxdsp_processor_ops* ops;
};

struct nxdsp_filter;

struct nxdsp_filter_ops {
  int32_t (*type_id)();
  int32_t (*reset)(nxdsp_filter* self);
  void (*process)(nxdsp_filter* self, nxdsp_status* status, const float* in, float* out, uint32_t frames,
                  int32_t accumulate);
};

struct nxdsp_filter {
  const nxdsp_filter_ops* ops;
};

inline int32_t nxdsp_processor_type(const nxdsp_processor* p) { return p->ops->type_id(); }
inline int32_t nxdsp_processor_latency(nxdsp_processor* p) { return p->ops->latency(p); }
inline int32_t nxdsp_processor_reset(nxdsp_processor* p) { return p->ops->reset(p); }
inline void nxdsp_processor_process(nxdsp_processor* p, nxdsp_status* status, const float* const* in,
                                    int32_t num_in, float* const* out, int32_t num_out, uint32_t frames,
                                    int32_t accumulate) {
  p->ops->process(p, status, in, num_in, out, num_out, frames, accumulate);
}

inline int32_t nxdsp_filter_type(const nxdsp_filter* f) { return f->ops->type_id(); }
inline int32_t nxdsp_filter_reset(nxdsp_filter* f) { return f->ops->reset(f); }
inline void nxdsp_filter_process(nxdsp_filter* f, nxdsp_status* status, const float* in, float* out,
                                 uint32_t frames, int32_t accumulate) {
  f->ops->process(f, status, in, out, frames, accumulate);
}
