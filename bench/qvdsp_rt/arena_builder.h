// Builds a runtime object twice, measuring on a sizing allocator and placing on an arena,
// for the benchmarks of the runtime's processors. The arena is released on destruction.
#pragma once

#include "nxdsp/allocator.h"

namespace qvdsp_bench {

struct Arena {
  nxdsp_arena_allocator arena{};
  bool built = false;
  template <class F>
  bool build(F&& create) {
    nxdsp_sizing_allocator sizing;
    if (nxdsp_sizing_allocator_init(&sizing, 0) != 0) return false;
    nxdsp_scratch_area area;
    nxdsp_scratch_push(&sizing.base, &area);
    create(&sizing.base);
    nxdsp_scratch_pop(&sizing.base, &area);
    const bool ok = nxdsp_allocator_ok(&sizing.base);
    nxdsp_sizing_allocator_finish(&sizing);
    if (!ok || nxdsp_arena_allocator_init(&sizing, &arena) != 0) return false;
    built = true;
    nxdsp_scratch_push(&arena.base, &area);
    create(&arena.base);
    nxdsp_scratch_pop(&arena.base, &area);
    return nxdsp_allocator_ok(&arena.base);
  }
  ~Arena() {
    if (built) nxdsp_arena_allocator_release(&arena);
  }
};

}  // namespace qvdsp_bench
