// Runs a creator twice, measuring on a sizing allocator and placing on an arena, as the
// runtime does; the arena is released when the fixture goes away.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "nxdsp/allocator.h"

namespace nxdsp_test {

class TwoPass {
 public:
  TwoPass() = default;
  TwoPass(const TwoPass&) = delete;
  TwoPass& operator=(const TwoPass&) = delete;
  ~TwoPass() {
    if (built_) nxdsp_arena_allocator_release(&arena_);
  }

  // Returns whether both passes succeeded; `create` is called as create(allocator*).
  template <class Create>
  bool build(Create&& create) {
    nxdsp_sizing_allocator sizing;
    if (nxdsp_sizing_allocator_init(&sizing, 0) != 0) return false;
    run_scoped(&sizing.base, create);
    const bool sized = nxdsp_allocator_ok(&sizing.base);
    nxdsp_sizing_allocator_finish(&sizing);
    if (!sized) return false;
    total_ = nxdsp_sizing_get_total(&sizing);
    if (nxdsp_arena_allocator_init(&sizing, &arena_) != 0) return false;
    built_ = true;
    run_scoped(&arena_.base, create);
    return nxdsp_allocator_ok(&arena_.base);
  }

  // Records the error of a creator run on a sizing allocator only (for creation failures).
  template <class Create>
  static int32_t sizing_error(Create&& create) {
    nxdsp_sizing_allocator sizing;
    if (nxdsp_sizing_allocator_init(&sizing, 0) != 0) return -1;
    run_scoped(&sizing.base, create);
    const int32_t error = sizing.base.error;
    nxdsp_sizing_allocator_finish(&sizing);
    return error;
  }

  nxdsp_allocator* allocator() { return &arena_.base; }
  uint64_t total_bytes() const { return total_; }

 private:
  // Creators may take scratch memory, which exists only inside a scope, as their owner
  // would give them.
  template <class Create>
  static void run_scoped(nxdsp_allocator* a, Create& create) {
    nxdsp_scratch_area area;
    nxdsp_scratch_push(a, &area);
    create(a);
    nxdsp_scratch_pop(a, &area);
  }

  nxdsp_arena_allocator arena_{};
  bool built_ = false;
  uint64_t total_ = 0;
};

// The library's last-error text (and empties it).
inline std::string last_error() {
  char buffer[256];
  const int32_t n = nxdsp_get_error_message(nullptr, buffer, sizeof buffer);
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace nxdsp_test
