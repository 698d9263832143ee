// FIR-delay bank: up to one route per element, each an FIR filter followed by a delay line
// from one input to one output (the sub-sampler's path filters).
//
// Filters are set through an edit of the router's idle route table and become live at the
// next `process` after commit. An element's coefficients and delay are written in place, so
// the bank must not be processed while filters are set. `process` never allocates, locks
// or logs.
//
// A bank made with nxdsp_fir_delay_bank_create_partitioned holds long cells too: a cell of
// up to `direct_taps` taps runs in the time domain as in every bank, a longer one (up to
// `max_taps`) through a zero-latency uniformly partitioned convolver of its own (nxdsp_fdl,
// partitions of the block), which costs per sample some bins per partition instead of a
// multiply per tap. All its memory is placed at creation. Such an element takes only whole
// blocks of the size it was set up for; the convolver holds at most
// NXDSP_FDL_MAX_PARTITIONS partitions, so at a small block `max_taps` is what that many
// blocks hold (the bank's max_taps says what it took).
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/fdl.h"
#include "nxdsp/filters.h"
#include "nxdsp/router.h"

// One route's element (an nxdsp_filter, type 24): FIR, then delay line.
struct nxdsp_fir_delay {
  nxdsp_filter base;
  nxdsp_fir_state* state;
  nxdsp_fir* filter;
  nxdsp_fdl* partitioned;  // null in a bank of direct cells only
  bool long_cell;          // the cell set plays through `partitioned`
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
  int32_t direct_taps;  // cells up to this many taps run in the time domain
  int32_t created_channels;
  int32_t created_max_delay;
  int32_t created_block_size;
  int32_t created_max_taps;
};

void nxdsp_fir_delay_bank_create(nxdsp_allocator* allocator, nxdsp_fir_delay_bank** out, int32_t max_delay,
                                 int32_t max_taps, int32_t channels, int32_t block_size);
// A bank whose cells hold up to `max_taps` taps, those above `direct_taps` (at least 1, at
// most max_taps) played by partitioned convolution in blocks of `block_size`.
void nxdsp_fir_delay_bank_create_partitioned(nxdsp_allocator* allocator, nxdsp_fir_delay_bank** out,
                                             int32_t max_delay, int32_t max_taps, int32_t direct_taps,
                                             int32_t channels, int32_t block_size);
// Routes element i from input i to output i, silent until a filter is set. A bank with long
// cells takes blocks of `block_size` at most the created one; its max_taps becomes what the
// partitions at that block hold, at most the created figure.
int32_t nxdsp_fir_delay_bank_init(nxdsp_fir_delay_bank* bank, int32_t max_delay, int32_t count, int32_t block_size);
// Taps may be null (the element keeps its coefficients; silent if it never had any).
int32_t nxdsp_fir_delay_bank_set_filter(nxdsp_fir_delay_bank* bank, int32_t in, int32_t out, int32_t delay,
                                        const float* taps, int32_t count);
int32_t nxdsp_fir_delay_bank_commit(nxdsp_fir_delay_bank* bank);
