// Counts heap allocations (operator new, and malloc/calloc/realloc from the objects of
// the test executable, which is linked with --wrap for them) while an instance lives.
#pragma once

#include <cstddef>

namespace testsupport_dsp {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    size_t count() const;
};

}  // namespace testsupport_dsp
