// The definitions behind AllocationCounter: the malloc, calloc and realloc wrappers the
// linker's --wrap options route every call of the executable's objects to, and an
// operator new that counts and allocates through malloc.
//
// Include in exactly one source file of a test executable linked with
// -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc: they replace symbols of the
// whole program, so a second inclusion fails the link, and an executable without those
// options fails it on the missing __real_ functions.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "tests/support/AllocationCounter.h"

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
void* __wrap_malloc(size_t size) {
    testsupport::noteAllocation();
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    testsupport::noteAllocation();
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* p, size_t size) {
    testsupport::noteAllocation();
    return __real_realloc(p, size);
}
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    testsupport::noteAllocation();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
