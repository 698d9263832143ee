// The loading interface shared by the partitioned (FDL) and the time-domain FIR convolver,
// so that the room-correction processors can fill either.
//
// A convolver record starts with its processor ops and then points to its convolver ops
// (nxdsp_convolver). Loading runs on a control thread, `process` on the audio thread; one
// loader at a time. Each operation returns an nxdsp status code (0 = success).
#pragma once

#include <cstdint>

#include "nxdsp/processor.h"

struct nxdsp_convolver_ops {
  int32_t (*init)(void* self, const void* config);  // the convolver's own configuration record
  int32_t (*begin_load)(void* self);
  int32_t (*add_cell)(void* self, int32_t in, int32_t out, const float* taps, int32_t count);
  // Taps as IEEE 754 half-precision values (subnormals flushed to signed zero).
  int32_t (*add_cell_f16)(void* self, int32_t in, int32_t out, const uint16_t* taps, int32_t count);
  int32_t (*commit)(void* self);
  int32_t (*cancel)(void* self);
  int32_t (*reserved)(void* self);  // does nothing
};

// The common head of every convolver record.
struct nxdsp_convolver {
  nxdsp_processor base;
  const nxdsp_convolver_ops* convolver_ops;
};

inline const nxdsp_convolver_ops* nxdsp_convolver_get_ops(nxdsp_processor* p) {
  return reinterpret_cast<nxdsp_convolver*>(p)->convolver_ops;
}
