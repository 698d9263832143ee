// Runs blob writers on a sizing allocator and then on an arena, as the converter does,
// and returns the bytes they placed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "nxdsp/allocator.h"

namespace qvdsp_test {

inline std::vector<uint8_t> written(const std::function<void(nxdsp_allocator*)>& write) {
  nxdsp_sizing_allocator sizing;
  EXPECT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
  write(&sizing.base);
  nxdsp_sizing_allocator_finish(&sizing);
  const uint64_t size = nxdsp_sizing_get_region_size(&sizing, 0, 2);
  nxdsp_arena_allocator arena;
  EXPECT_EQ(nxdsp_arena_allocator_init(&sizing, &arena), NXDSP_OK);
  write(&arena.base);
  const uint8_t* base = static_cast<const uint8_t*>(nxdsp_arena_get_region(&arena, 0, 2));
  std::vector<uint8_t> bytes(base, base + size);
  nxdsp_arena_allocator_release(&arena);
  return bytes;
}

}  // namespace qvdsp_test
