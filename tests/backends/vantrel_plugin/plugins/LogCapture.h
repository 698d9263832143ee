// Collects the log lines of a test as "<LEVEL> <text>", at the level given, and puts
// the process level back when done.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/Log.h"

namespace testplugin {

class LogLines : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(orvan::log::levelName(e.level) + " " + e.message);
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Compares whole lines, level included. lines() takes the non-recursive mutex itself, so
    // neither has() nor count() may hold it.
    bool has(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // Searching backwards from position 0 tests only the start of a line, so the prefix "WARNING "
    // counts warnings whatever their text.
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class LogCapture {
public:
    // The old level is read in the initialiser list, before the body changes it, so nested
    // captures undo each other in reverse order.
    explicit LogCapture(int level = orvan::log::TRACE) : saved_(orvan::log::getLevel()) {
        orvan::log::setLevel(level);
    }
    ~LogCapture() { orvan::log::setLevel(saved_); }
    orvan::log::RegisteredSink<LogLines> sink;

private:
    int saved_;
};

}  // namespace testplugin
