// The chain processor (type 1): a fixed sequence of processors, the outputs of each the
// inputs of the next.
//
// A chain is built once per construction pass through the caller's element factory and
// then behaves like any other processor. Intermediate channel buffers are scratch memory,
// valid only during `process`; the last element writes straight into the caller's
// outputs. Build errors are recorded on the allocator (nxdsp_allocator_ok tells).
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"

struct nxdsp_chain_node {
  nxdsp_chain_node* next;
  nxdsp_processor* processor;
  int32_t num_in;
  int32_t num_out;
};

struct nxdsp_chain {
  nxdsp_processor base;
  nxdsp_chain_node* first;
  int32_t count;
  int32_t block_size;
  int32_t max_channels;
  float** buffers_a;
  float** buffers_b;
  int32_t limit;   // channel pointers in each buffer set
  uint32_t frames;  // floats per intermediate buffer
};

// Stores the element with `index` in *element (null = no more) with its channel counts.
typedef int32_t (*nxdsp_chain_element_factory)(nxdsp_allocator* allocator, nxdsp_processor** element, void* user,
                                               int32_t index, int32_t* num_in, int32_t* num_out);

void nxdsp_chain_processor_create(nxdsp_allocator* a, nxdsp_chain** out, int32_t max_in, int32_t max_out,
                                  uint32_t frames, nxdsp_chain_element_factory factory, void* user);
int32_t nxdsp_chain_processor_init(nxdsp_chain* chain, int32_t num_in, int32_t num_out, int32_t block_size);
int32_t nxdsp_chain_get_count(const nxdsp_chain* chain);
nxdsp_processor* nxdsp_chain_get_element(const nxdsp_chain* chain, int32_t index);
