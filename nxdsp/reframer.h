// Reframer: lets a caller process any number of frames per call while the processor behind
// it always receives whole frames of one fixed size.
//
// Input is collected into a frame; when the frame is full the inner processor runs on it,
// and the caller receives the output of the previous frame, at the price of one frame of
// latency. Null channel pointers (or a null array) read as silence and are not written.
// Modes: 0 overwrites the caller's outputs, 1 adds into them, 2 writes nothing. The inner
// processor always overwrites the reframer's own output frame, whatever the mode, so an
// adding caller receives each frame's output exactly once. `process` never allocates,
// locks or logs.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"
#include "nxdsp/status.h"

struct nxdsp_reframer {
  nxdsp_processor base;  // type 20
  int32_t num_in;
  int32_t num_out;
  int32_t frame_size;
  int32_t fill;  // fill position within the frame
  nxdsp_processor* inner;
  float** in_frames;   // num_in buffers of frame_size floats
  float** out_frames;  // num_out buffers of frame_size floats
  // Sizes fixed at creation.
  int32_t max_in;
  int32_t max_out;
  int32_t max_frame_size;
};

void nxdsp_reframer_create(nxdsp_allocator* allocator, nxdsp_processor** out, int32_t num_in, int32_t num_out,
                           int32_t frame_size);
// Counts and frame size must be at least 1 (channels 0 allowed) and not exceed those given
// at creation, and the inner processor must be given: NXDSP_INVALID_ARGUMENT otherwise.
int32_t nxdsp_reframer_init(nxdsp_processor* reframer, int32_t num_in, int32_t num_out, int32_t frame_size,
                            nxdsp_processor* inner);
// Fill position within the current frame, for diagnostics and tests.
int32_t nxdsp_reframer_fill(const nxdsp_processor* reframer);
