// A processor built the way the runtime builds one: its creator run on a sizing allocator,
// then again on an arena of the measured size. For the benchmarks, which time only what
// runs on the built processor.
#pragma once

#include <cstdint>

#include "nxdsp/allocator.h"

namespace bench_nxdsp {

// A processor built twice through the library's allocators, released at the end.
class Built {
 public:
  template <class Create>
  explicit Built(Create&& create) {
    nxdsp_sizing_allocator sizing;
    nxdsp_sizing_allocator_init(&sizing, 0);
    run(&sizing.base, create);
    ok_ = nxdsp_allocator_ok(&sizing.base);
    nxdsp_sizing_allocator_finish(&sizing);
    bytes_ = nxdsp_sizing_get_total(&sizing);
    if (!ok_ || nxdsp_arena_allocator_init(&sizing, &arena_) != 0) {
      ok_ = false;
      return;
    }
    arena_built_ = true;
    run(&arena_.base, create);
    ok_ = nxdsp_allocator_ok(&arena_.base);
  }
  ~Built() {
    if (arena_built_) nxdsp_arena_allocator_release(&arena_);
  }
  Built(const Built&) = delete;
  Built& operator=(const Built&) = delete;
  bool ok() const { return ok_; }
  uint64_t bytes() const { return bytes_; }

 private:
  template <class Create>
  static void run(nxdsp_allocator* a, Create& create) {
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    create(a);
    nxdsp_scratch_pop(a, &area);
  }
  nxdsp_arena_allocator arena_{};
  bool arena_built_ = false;
  bool ok_ = false;
  uint64_t bytes_ = 0;
};

}  // namespace bench_nxdsp
