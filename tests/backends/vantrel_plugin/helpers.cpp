#include <atomic>
#include <cstdlib>
#include <new>

#include "qvdsp_rt/qvdsp.h"
#include "tests/backends/vantrel_plugin/AllocationCounter.h"
#include "tests/backends/vantrel_plugin/TestAllocator.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
void note() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
void* __wrap_malloc(size_t size) {
    note();
    return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
    note();
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* p, size_t size) {
    note();
    return __real_realloc(p, size);
}
}

void* operator new(size_t size) {
    note();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace testsupport_dsp {

AllocationCounter::AllocationCounter() {
    g_allocations = 0;
    g_counting = true;
}
AllocationCounter::~AllocationCounter() { g_counting = false; }
size_t AllocationCounter::count() const { return g_allocations.load(); }

TestAllocator::TestAllocator() { nxdsp_malloc_allocator_init(0, &allocator_); }
TestAllocator::~TestAllocator() { nxdsp_malloc_allocator_release(&allocator_); }

LogCapture::LogCapture() : saved_level_(qvdsp_get_log_level()) {
    qvdsp_set_log_callback(&LogCapture::callback, this);
    qvdsp_set_log_level(QVDSP_LOG_LEVEL_TRACE);
}
LogCapture::~LogCapture() {
    qvdsp_set_log_callback(nullptr, nullptr);
    qvdsp_set_log_level(saved_level_);
}
void LogCapture::callback(void* user, int, const char*, int, const char* message) {
    static_cast<LogCapture*>(user)->lines_.emplace_back(message);
}

}  // namespace testsupport_dsp
