// Collects the log lines of the process while it lives, at the level it sets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log/Log.h"

namespace oaudiotest {

class CaptureSink : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
    std::vector<orvan::log::LogEvent> take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Moving out leaves the vector empty, so a second call returns just the events logged
        // since the first.
        return std::move(events);
    }

private:
    std::mutex mutex;
    std::vector<orvan::log::LogEvent> events;
};

class LogCapture {
public:
    // The old level is read before the body sets the new one, so the destructor can put it back.
    // Overlapping captures must therefore end in reverse order of creation.
    explicit LogCapture(int level) : previous(orvan::log::getLevel()) { orvan::log::setLevel(level); }
    ~LogCapture() { orvan::log::setLevel(previous); }
    std::vector<orvan::log::LogEvent> take() { return sink.take(); }

private:
    int previous;
    orvan::log::RegisteredSink<CaptureSink> sink;
};

}  // namespace oaudiotest
