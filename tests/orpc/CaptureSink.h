// A process log sink for the orpc tests that keeps every event it is given; register it
// with orvan::log::RegisteredSink for the span of a test.
#pragma once

#include <mutex>
#include <vector>

#include "common/log/Log.h"

namespace orpctest {

class CaptureSink : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<orvan::log::LogEvent> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<orvan::log::LogEvent> events;
};

}  // namespace orpctest
