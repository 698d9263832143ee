// Fixtures for tests of the engine's procedural parts: a heap allocator of the DSP
// package released at the end of the test, a capture of the runtime's log sink, and a
// counter of heap allocations made by this process while it is alive.
#pragma once

#include <string>
#include <vector>

#include "nxdsp/allocator.h"

namespace testsupport_dsp {

class TestAllocator {
public:
    TestAllocator();
    ~TestAllocator();
    TestAllocator(const TestAllocator&) = delete;
    TestAllocator& operator=(const TestAllocator&) = delete;
    nxdsp_allocator* get() { return &allocator_.base; }

private:
    nxdsp_malloc_allocator allocator_;
};

// Installs a runtime log callback at TRACE for its lifetime and keeps the messages.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::vector<std::string>& lines() const { return lines_; }

private:
    static void callback(void* user, int level, const char* file, int line, const char* message);
    std::vector<std::string> lines_;
    int saved_level_;
};

}  // namespace testsupport_dsp
