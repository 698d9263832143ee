// The router: connects single-channel elements between the channels of a multichannel
// block, one route {element, input, output} at a time.
//
// A router holds two route tables: the audio thread processes the live one while a
// control thread edits the other (begin, add, commit or cancel). Commit sorts the edited
// table by input, then output, and publishes it with a release store of the swap flag; the
// next `process` takes it up with an acquire load, resets the new table's elements and
// clears the flag. One editor at a time. While a swap is pending the edited table belongs
// to the audio thread: begin, add and commit then answer NXDSP_BAD_STATE.
#pragma once

#include <atomic>
#include <cstdint>

#include "nxdsp/allocator.h"
#include "nxdsp/processor.h"

struct nxdsp_route {
  nxdsp_filter* element;
  int32_t input;
  int32_t output;
  int32_t output_slot;  // index of `output` among the table's distinct outputs
};

struct nxdsp_route_table {
  nxdsp_route* routes;
  int32_t count;
  int32_t* outputs;  // distinct outputs, ascending
  int32_t num_outputs;
};

typedef void (*nxdsp_router_callback)(void* user, int32_t input, int32_t output);

struct nxdsp_router {
  nxdsp_processor base;
  nxdsp_route_table tables[2];
  int32_t capacity;
  std::atomic<int32_t> live;  // index of the live table; changed only by the audio thread, at a swap
  bool editing;
  std::atomic<bool> swap_pending;
  uint8_t* touched;  // capacity flags, one per distinct output, used inside process
  nxdsp_router_callback callback;
  void* callback_user;
};

void nxdsp_router_create(nxdsp_allocator* a, nxdsp_router** out, int32_t capacity);
// Both tables empty, table 0 live, no edit or swap. NXDSP_INVALID_ARGUMENT when `capacity`
// exceeds the created one.
int32_t nxdsp_router_init(nxdsp_router* router, int32_t capacity);
int32_t nxdsp_router_begin(nxdsp_router* router);
int32_t nxdsp_router_add(nxdsp_router* router, int32_t input, int32_t output, nxdsp_filter* element);
int32_t nxdsp_router_commit(nxdsp_router* router);
int32_t nxdsp_router_cancel(nxdsp_router* router);
int32_t nxdsp_router_count_pending(const nxdsp_router* router);
int32_t nxdsp_router_find(const nxdsp_router* router, int32_t input, int32_t output, nxdsp_filter** element);
void nxdsp_router_set_callback(nxdsp_router* router, nxdsp_router_callback fn, void* user);
