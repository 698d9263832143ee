/*
 * Keeps one process-wide count that noteAllocation() raises while a living AllocationCounter has
 * switched on the global or the thread's own flag.
 */
#include "tests/support/AllocationCounter.h"

#include <atomic>

namespace testsupport {

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
// Plain thread-local flag (no constructor), readable from inside malloc without allocating.
thread_local bool t_counting = false;
}  // namespace

void noteAllocation() {
    if (t_counting || g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

AllocationCounter::AllocationCounter(Scope scope) : thread_only_(scope == Scope::kThisThread) {
    // Zeroed before the flag goes up, or allocations noted in between would be lost.
    g_allocations = 0;
    if (thread_only_) {
        t_counting = true;
    } else {
        g_counting = true;
    }
}
AllocationCounter::~AllocationCounter() {
    if (thread_only_) {
        t_counting = false;
    } else {
        g_counting = false;
    }
}
size_t AllocationCounter::count() const { return g_allocations.load(); }

}  // namespace testsupport
