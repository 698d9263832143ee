// FIR-delay bank: up to one route per element, each an FIR filter followed by a delay line
// from one input to one output (the sub-sampler's path filters).
//
// Filters are set through an edit of the router's idle route table and become live at the
// next `process` after commit. An element's coefficients and delay are written in place, so
// the bank must not be processed while filters are set. `process` never allocates, locks
// or logs.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/filters.h"
#include "nxdsp/router.h"

// One route's element (an nxdsp_filter, type 24): FIR, then delay line.
struct nxdsp_fir_delay {
  nxdsp_filter base;
  nxdsp_fir_state* state;
  nxdsp_fir* filter;
  nxdsp_delay_line* delay;
  float* temp;  // block_size floats (scratch)
  int32_t block_size;
};

struct nxdsp_fir_delay_bank {
  nxdsp_processor base;  // type 8
  nxdsp_router* router;
  nxdsp_fir_delay** elements;
  int32_t count;
  int32_t block_size;
  int32_t max_delay;
  int32_t max_taps;
  int32_t created_channels;
  int32_t created_max_delay;
  int32_t created_block_size;
};

void nxdsp_fir_delay_bank_create(nxdsp_allocator* allocator, nxdsp_fir_delay_bank** out, int32_t max_delay,
                                 int32_t max_taps, int32_t channels, int32_t block_size);
// Routes element i from input i to output i, silent until a filter is set.
int32_t nxdsp_fir_delay_bank_init(nxdsp_fir_delay_bank* bank, int32_t max_delay, int32_t count, int32_t block_size);
// Taps may be null (the element keeps its coefficients; silent if it never had any).
int32_t nxdsp_fir_delay_bank_set_filter(nxdsp_fir_delay_bank* bank, int32_t in, int32_t out, int32_t delay,
                                        const float* taps, int32_t count);
int32_t nxdsp_fir_delay_bank_commit(nxdsp_fir_delay_bank* bank);
