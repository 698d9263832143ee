// Bass control: the five-section processor between the input EQ and the room correction,
// its banks of cells, and the bypass that copies input c to output c.
//
// Sections 0, 1 and 3 are banks of biquad cascades, sections 2 and 4 banks of delays
// with gains; each bank routes its cells from the section's inputs to its outputs through
// a router, and the five routers form a chain in section order. A loader writes cells
// into the banks of a lane that is not playing and commits the five routers; the audio
// thread takes each new routing up at its next block (the router's swap). Cells are
// checked against what the bank was created with before anything is written, so a cell
// never reaches past its buffers. Everything is placed at creation; processing neither
// allocates nor logs.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/chain.h"
#include "nxdsp/filters.h"
#include "nxdsp/processor.h"
#include "nxdsp/router.h"
#include "qvdsp_rt/qvdsp.h"

enum {
  QVDSP_BC_NUM_SECTIONS = 5,
  QVDSP_BC_BIQUADS_PER_CELL = 4,
  QVDSP_BC_MAX_DELAY_SECTION_2 = 0,
  QVDSP_BC_MAX_DELAY_SECTION_4 = 150,
};

// A bank of biquad cells: cell i is a cascade of up to `sections_per_cell` biquads.
struct qvdsp_iir_bank {
  int32_t num_cells;
  int32_t capacity;
  int32_t sections_per_cell;
  nxdsp_biquad_bank** coefficients;  // per cell
  nxdsp_iir_filter** filters;        // per cell
  nxdsp_router* router;
};

void qvdsp_iir_bank_create(nxdsp_allocator* allocator, qvdsp_iir_bank** bank, int32_t cells,
                           int32_t sections_per_cell, int32_t block_size);
// NXDSP_INVALID_ARGUMENT above the created cells.
int32_t qvdsp_iir_bank_set_cells(qvdsp_iir_bank* bank, int32_t n);
// `biquads`: count x {a1, a2, b0, b1, b2}. NXDSP_INVALID_ARGUMENT for a cell outside
// 0..cells-1, a count outside 1..sections per cell or null biquads; else the cell's
// cascade is replaced, its state cleared and the route input -> output added to the
// pending routing. Only on a lane that is not playing.
int32_t qvdsp_iir_bank_set_cell(qvdsp_iir_bank* bank, int32_t cell, int32_t input, int32_t output,
                                const float* biquads, int32_t count);
int32_t qvdsp_iir_bank_commit(qvdsp_iir_bank* bank);

// A bank of delay-gain cells.
struct qvdsp_dg_bank {
  int32_t num_cells;
  int32_t capacity;
  int32_t max_delay;
  nxdsp_delay_line** cells;
  nxdsp_router* router;
};

void qvdsp_dg_bank_create(nxdsp_allocator* allocator, qvdsp_dg_bank** bank, int32_t cells, int32_t max_delay,
                          int32_t block_size);
// Cells 0..n-1 start again with that maximum delay (histories cleared, delay 0, gain
// 1.0); the pending and live routings are emptied. NXDSP_INVALID_ARGUMENT beyond creation.
int32_t qvdsp_dg_bank_configure(qvdsp_dg_bank* bank, int32_t n, int32_t max_delay, int32_t block_size);
// NXDSP_INVALID_ARGUMENT for a cell outside 0..cells-1 or a delay outside 0..maximum.
int32_t qvdsp_dg_bank_set_cell(qvdsp_dg_bank* bank, int32_t cell, int32_t input, int32_t output, int32_t delay,
                               float gain);
int32_t qvdsp_dg_bank_commit(qvdsp_dg_bank* bank);

// The bass-control processor (type 1005).
struct qvdsp_bc_processor {
  nxdsp_processor base;
  nxdsp_chain* chain;
  qvdsp_iir_bank* iir[QVDSP_BC_NUM_SECTIONS];  // sections 0, 1, 3; null elsewhere
  qvdsp_dg_bank* dg[QVDSP_BC_NUM_SECTIONS];    // sections 2, 4; null elsewhere
  int32_t first_section;                       // index of section 0 in the section list
};

// "BC not supported" when the configuration has no biquad section; "BC Invalid argument
// section %d" when a section cannot be described (both reported on the allocator). The
// processor is configured for the figures given.
void qvdsp_bc_processor_create(nxdsp_allocator* allocator, qvdsp_bc_processor** bc, const qvdsp_config* config,
                               const qvdsp_io_config* io, int32_t block_size);
// Clears every history and routing: a filter must be loaded again afterwards.
// NXDSP_NOT_AVAILABLE without a biquad section, NXDSP_INVALID_ARGUMENT for figures beyond
// those of creation.
int32_t qvdsp_bc_processor_configure(qvdsp_bc_processor* bc, const qvdsp_config* config, const qvdsp_io_config* io,
                                     int32_t block_size);
// Commits the five routers in section order; the first failure is returned.
int32_t qvdsp_bc_processor_commit(qvdsp_bc_processor* bc);
// The bank of a section, or null (a delay section has no biquad bank and the reverse).
qvdsp_iir_bank* qvdsp_bc_iir_bank(qvdsp_bc_processor* bc, int32_t section);
qvdsp_dg_bank* qvdsp_bc_dg_bank(qvdsp_bc_processor* bc, int32_t section);

// The bypass (type 1010): input c to output c for c below the configured count.
struct qvdsp_bc_bypass {
  nxdsp_processor base;
  nxdsp_router* router;
  nxdsp_filter copy;  // type 26, shared by every route
  int32_t capacity;
};

void qvdsp_bc_bypass_create(nxdsp_allocator* allocator, qvdsp_bc_bypass** bypass, int32_t channels);
int32_t qvdsp_bc_bypass_configure(qvdsp_bc_bypass* bypass, int32_t n);

// The switch's take-over between two bass-control lanes (audio thread, both lanes held by
// it). A lane whose committed cells are those of the playing lane (a reload of the same
// blob) continues its state: every biquad's and delay's memory is copied, so the lane
// coming in plays what the playing one would have. NXDSP_NOT_AVAILABLE when any cell,
// route or coefficient differs: the lane comes in from rest instead.
int32_t qvdsp_bc_take_history(qvdsp_bc_processor* to, const qvdsp_bc_processor* from);
// Samples of a settled input a lane started at rest runs before its output is within
// 1e-9 of its steady state: the sections in series, each its slowest pole's decay (and a
// sample per biquad) or its longest delay, as the cells it will play hold them (a
// committed routing not taken up yet included). INT32_MAX for a cell that never settles.
int32_t qvdsp_bc_settle_from_rest(const qvdsp_bc_processor* bc);
