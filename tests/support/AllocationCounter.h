// Counts heap allocations while a counter lives: operator new, and malloc, calloc and
// realloc from every object of a test executable linked with
// -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc.
//
// The counting itself sits in vantrel_test_support; the wrappers and the replaced
// operator new, which must be defined once per test executable, are in
// CountedAllocations.h. One counter at a time: a new one starts the count from zero.
// An executable without the wrappers counts nothing: pair every "no allocation" check
// with one that an allocation is seen.
#pragma once

#include <cstddef>

namespace testsupport {

class AllocationCounter {
public:
    // Which allocations count: every thread's, or only those made on the thread that
    // constructs the counter (which must also destroy it), while others allocate freely.
    enum class Scope { kProcess, kThisThread };

    explicit AllocationCounter(Scope scope = Scope::kProcess);
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Allocations since construction; safe to read while other threads allocate.
    size_t count() const;

private:
    bool thread_only_;
};

// Called by the wrappers on every allocation; allocates nothing itself.
void noteAllocation();

}  // namespace testsupport
