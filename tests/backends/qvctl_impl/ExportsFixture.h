// Process-wide set-up of the export tests: a configuration directory whose
// qvctl_impl_com.json starts the fake engine, the log callback that records what the
// library forwards, and a fixture that restarts the engine with a fresh script.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "EngineFixture.h"
#include "qvctl_impl/qvctl.h"

namespace qvctltest {

struct Forwarded {
    int level;
    std::string file;
    int line;
    std::string text;
};

class ForwardLog {
public:
    static void callback(void* user, int level, const char* file, int line, const char* text) {
        auto* self = static_cast<ForwardLog*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, file, line, text});
    }
    std::vector<Forwarded> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // The first forwarded line whose text starts with `prefix`, or null.
    std::optional<Forwarded> find(const std::string& prefix) const {
        for (const auto& l : lines())
            if (l.text.compare(0, prefix.size(), prefix) == 0) return l;
        return std::nullopt;
    }
    int count(int level) const {
        int n = 0;
        for (const auto& l : lines()) n += l.level == level;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Forwarded> lines_;
};

// Owned by the environment below; alive for the whole test program.
struct Shared {
    EngineFiles engine;
    testsupport::TempDir config_dir;
    ForwardLog log;
};

Shared& shared();

// A handle of instance `instance` on the current engine (default reply: status 0).
inline qvctl_handle allocHandle(int32_t instance = 0) {
    qvdsp_config config = *qvdsp_default_config();
    config.instance_index = instance;
    qvdsp_io_config io{0, nullptr, 0, nullptr};
    qvctl_handle h = nullptr;
    EXPECT_EQ(qvctl_alloc(nullptr, &h, &config, &io, 48000, 48000, 256), 0);
    return h;
}

class ExportsTest : public ::testing::Test {
protected:
    void SetUp() override { restart(nlohmann::json::object()); }
    void TearDown() override {
        for (auto h : handles_) qvctl_destroy(h);
        qvctl_lib_terminate();
    }
    // Ends the current engine (when no handle holds it); the next call starts one with `script`.
    void restart(const nlohmann::json& script) {
        for (auto h : handles_) qvctl_destroy(h);
        handles_.clear();
        qvctl_lib_terminate();
        engine().setScript(script);
        log().clear();
    }
    qvctl_handle handle(int32_t instance = 0) {
        qvctl_handle h = allocHandle(instance);
        handles_.push_back(h);
        return h;
    }
    void forget(qvctl_handle h) { handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end()); }
    EngineFiles& engine() { return shared().engine; }
    ForwardLog& log() { return shared().log; }

    std::vector<qvctl_handle> handles_;
};

// The fake engine's reply to a control call that succeeds, with the result's other fields.
inline nlohmann::json ok(nlohmann::json extra = nlohmann::json::object()) {
    if (!extra.contains("status")) extra["status"] = 0;
    return {{"result", extra}};
}

}  // namespace qvctltest
