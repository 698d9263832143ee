/*
 * Implements two test helpers: one ties an allocator to an object's lifetime, the other collects
 * log messages at trace level and restores the previous level afterwards.
 */
#include "qvdsp_rt/qvdsp.h"
#include "tests/backends/vantrel_plugin/TestAllocator.h"
#include "tests/support/CountedAllocations.h"

namespace testsupport_dsp {

TestAllocator::TestAllocator() { nxdsp_malloc_allocator_init(0, &allocator_); }
TestAllocator::~TestAllocator() { nxdsp_malloc_allocator_release(&allocator_); }

LogCapture::LogCapture() : saved_level_(qvdsp_get_log_level()) {
    qvdsp_set_log_callback(&LogCapture::callback, this);
    qvdsp_set_log_level(QVDSP_LOG_LEVEL_TRACE);
}
LogCapture::~LogCapture() {
    // The callback holds this object's address, so it is unhooked before lines_ goes away.
    qvdsp_set_log_callback(nullptr, nullptr);
    qvdsp_set_log_level(saved_level_);
}
void LogCapture::callback(void* user, int, const char*, int, const char* message) {
    static_cast<LogCapture*>(user)->lines_.emplace_back(message);
}

}  // namespace testsupport_dsp
