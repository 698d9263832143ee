// The "bc" loader: parses a bass-control blob, arriving in chunks of any size, into the
// bass-control processor of the lane that is not playing, and switches lanes on commit.
//
// Each write takes bytes of at most one item (blob header, section header, cell header,
// biquads or delay-gain cell). A refused item leaves the loader where it stopped; only
// cancel follows. Nothing reaches the audio thread before the commit, and the lanes are
// switched only when all five section routers committed. Runs on one control thread at a
// time; never allocates.
#pragma once

#include <cstdint>

#include "qvdsp_rt/bass_control.h"
#include "qvdsp_rt/loader.h"

enum : int32_t {
  QVDSP_BC_LOAD_IDLE = 0,
  QVDSP_BC_LOAD_HEADER,
  QVDSP_BC_LOAD_SECTION_HEADER,
  QVDSP_BC_LOAD_DG_CELL,
  QVDSP_BC_LOAD_IIR_CELL_HEADER,
  QVDSP_BC_LOAD_BIQUADS,
  QVDSP_BC_LOAD_COMPLETE,
};

enum { QVDSP_BC_LOADER_MAX_BIQUADS = 8 };

struct qvdsp_bc_loader {
  qvdsp_filter_loader head;
  int32_t state;
  uint64_t filled;  // bytes gathered of the current item
  uint32_t blob_header[2];     // version, number of sections
  uint32_t section_header[3];  // index, kind, number of cells
  uint8_t cell[20];  // IIR cell header {cell, input, output, n} or delay-gain cell {.., delay, gain}
  uint32_t cell_index;
  float coefficients[QVDSP_BC_LOADER_MAX_BIQUADS * 5];
  uint32_t section_mask;  // bit k: section k complete
  qvdsp_bc_processor* lanes[2];
  qvdsp_bc_processor* target;
  qvdsp_lane_load lane;
};

// Binds the loader to a host whose bass-control group plays `lane0` (and `lane1` with two
// lanes). The loader starts idle.
void qvdsp_bc_loader_init(qvdsp_bc_loader* loader, qvdsp_loader_host* host, qvdsp_bc_processor* lane0,
                          qvdsp_bc_processor* lane1);
// Opens a load: QVDSP_INVALID_ARGUMENT without a loader, QVDSP_NOT_IMPLEMENTED when the
// host has no bass-control group; lane failures as they come; then the cache step (null
// cache: no cache), which may answer QVDSP_CACHE_HIT with a replaying loader.
int32_t qvdsp_bc_loader_open(qvdsp_bc_loader* loader, const qvdsp_filter_metadata* metadata,
                             qvdsp_filter_cache* cache, qvdsp_filter_loader** out);
qvdsp_status qvdsp_bc_loader_write(qvdsp_filter_loader* loader, const uint8_t* data, uint64_t size,
                                   uint64_t* consumed);
qvdsp_status qvdsp_bc_loader_commit(qvdsp_filter_loader* loader);
qvdsp_status qvdsp_bc_loader_cancel(qvdsp_filter_loader* loader);
