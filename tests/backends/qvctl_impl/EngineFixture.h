// Helpers of the control-library tests: the scripted fake engine (its script, its log of
// raw request frames, its start-up report) and a sink that captures log records.
#pragma once

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/Log.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempDir.h"

namespace qvctltest {

inline std::string fakeEnginePath() { return QVCTL_FAKE_ENGINE; }

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// One fake engine set-up: the script file it reads at start, the files it writes.
class EngineFiles {
public:
    EngineFiles() { setScript(nlohmann::json::object()); }

    const std::filesystem::path& dir() const { return tmp_.path(); }
    std::string logPath() const { return (tmp_.path() / "requests.log").string(); }
    std::string infoPath() const { return (tmp_.path() / "info.json").string(); }
    std::string scriptPath() const { return (tmp_.path() / "script.json").string(); }

    // Writes the script; "log" and "info" are filled in unless given.
    void setScript(nlohmann::json script) {
        if (!script.contains("log")) script["log"] = logPath();
        if (!script.contains("info")) script["info"] = infoPath();
        std::ofstream(scriptPath()) << script.dump();
        std::remove(logPath().c_str());
    }

    // The shell command line that starts the engine with this script.
    std::string cmd() const { return testsupport::emulatorPrefix() + shellQuote(fakeEnginePath()) + " " + shellQuote(scriptPath()); }

    // Every raw frame the engine received, in order ("<eof>" marks end of input).
    std::vector<std::string> frames() const {
        std::vector<std::string> out;
        std::ifstream in(logPath(), std::ios::binary);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The parsed requests, end-of-input marker and unparsable frames left out.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        for (const auto& f : frames()) {
            auto j = nlohmann::json::parse(f, nullptr, false);
            if (!j.is_discarded()) out.push_back(j);
        }
        return out;
    }

    nlohmann::json lastParams() const {
        auto r = requests();
        return r.empty() ? nlohmann::json("<none>") : r.back().value("params", nlohmann::json("<missing>"));
    }

    // Waits (bounded) for a file the engine writes; an engine started on a loaded machine
    // can take seconds.
    bool waitFor(const std::string& path, std::chrono::milliseconds bound = std::chrono::milliseconds(30000)) const {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            std::ifstream in(path);
            if (in && in.peek() != std::ifstream::traits_type::eof()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    nlohmann::json info() const {
        if (!waitFor(infoPath())) return nlohmann::json();
        std::ifstream in(infoPath());
        return nlohmann::json::parse(in, nullptr, false);
    }

private:
    testsupport::TempDir tmp_;
};

struct Captured {
    int level;
    std::string file;
    int line;
    std::string function;
    std::string message;
};

class CaptureSinkBase : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back({e.level, e.file, e.line, e.function, e.message});
    }
    std::vector<Captured> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    bool has(int level, const std::string& function, const std::string& message) const {
        for (const auto& r : records())
            if (r.level == level && r.function == function && r.message == message) return true;
        return false;
    }
    bool hasMessage(const std::string& message) const {
        for (const auto& r : records())
            if (r.message == message) return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Captured> records_;
};

using CaptureSink = orvan::log::RegisteredSink<CaptureSinkBase>;

}  // namespace qvctltest
