// FIR convolver: a matrix of short time-domain FIR cells from inputs to outputs, behind a
// router; it offers the same loading interface as the partitioned convolver.
//
// Every input has one history buffer that all its cells share, so a block costs one
// history per input rather than one per cell. Cells of one input therefore run over one
// history layout: at commit, shorter cells of an input are padded with zeros to the
// longest cell of that input (the response is unchanged). When an input feeds more than
// one cell, the history is saved before its first cell and restored before each further
// cell, so every cell starts from the same history.
//
// Loading (begin_load, add_cell, commit) edits the router's idle route table on a control
// thread; the new table is used from the next `process`. The cells' coefficients are
// written in place, so the convolver must not be processed while it loads (the runtime
// loads into an idle crossfade lane). `process` never allocates, locks or logs.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/convolver.h"
#include "nxdsp/filters.h"
#include "nxdsp/router.h"

struct nxdsp_fir_convolver_config {
  int32_t max_taps;  // at init: the tap count the histories are sized for
  int32_t num_inputs;
  int32_t num_outputs;
  int32_t max_cells;
  int32_t block_size;
};

struct nxdsp_fir_convolver_cell {
  nxdsp_fir_state* state;
  nxdsp_fir* filter;
  int32_t in;
  int32_t out;
};

struct nxdsp_fir_convolver {
  nxdsp_processor base;  // type 6
  const nxdsp_convolver_ops* convolver_ops;
  nxdsp_router* router;
  float** history;  // num_inputs buffers of max_taps + block_size floats
  int32_t history_length;
  nxdsp_fir_convolver_cell* cells;
  int32_t num_cells;
  int32_t block_size;
  int32_t cursor;
  int32_t max_taps;  // from init
  int32_t num_inputs;
  int32_t num_outputs;
  // Whether no input feeds more than one cell in any table committed since init; the
  // history save and restore is skipped while it holds.
  std::atomic<bool> one_route_per_input;
  float* saved_history;  // scratch
  nxdsp_fir_convolver_config created;
};

void nxdsp_fir_convolver_create(nxdsp_allocator* allocator, nxdsp_fir_convolver** out,
                                const nxdsp_fir_convolver_config* config);
int32_t nxdsp_fir_convolver_init(nxdsp_fir_convolver* c, const nxdsp_fir_convolver_config* config);
