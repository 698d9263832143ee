// A recording back end for the tests of the engine's request handler: it keeps every
// call in one ordered journal (shared with the test, so it outlives the handler) and
// answers requests with a fixed text.
#pragma once

#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/RpcHandler.h"

namespace testengine {

struct Journal {
    std::mutex mutex;
    std::vector<std::string> calls;  // "dispatch <text>", "mode 1", "set -3.000000", "get", "range"
    void add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    size_t count(const std::string& prefix) {
        size_t n = 0;
        for (const auto& c : all()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

struct FakeSettings {
    bool gain = true;
    float value = -6.0206f;
    std::string reply = "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0,\"from\":\"backend\"}}";
    // "notimpl", "other" or "" for the gain calls.
    std::string gainFailure;
    plugin::GainRange range{-12.0f, 0.0f, 0.5f, "dB"};
};

class FakeBackend final : public plugin::Plugin {
public:
    FakeBackend(std::shared_ptr<Journal> journal, FakeSettings settings)
        : journal_(std::move(journal)), settings_(std::move(settings)) {}
    ~FakeBackend() override { journal_->add("destroyed"); }

    std::string dispatchMessage(const char* text, size_t length) override {
        journal_->add("dispatch " + std::string(text, length));
        return settings_.reply;
    }
    void setMeasurementMode(bool on) override { journal_->add(std::string("mode ") + (on ? "1" : "0")); }
    plugin::GainRange getMasterGainRange() override {
        journal_->add("range");
        fail("getMasterGainRange");
        return settings_.range;
    }
    void setMasterGain(float value) override {
        journal_->add("set " + std::to_string(value));
        fail("setMasterGain");
    }
    float getMasterGain() override {
        journal_->add("get");
        fail("getMasterGain");
        return settings_.value;
    }
    bool hasMasterGain() override { return settings_.gain; }

private:
    void fail(const char* operation) {
        if (settings_.gainFailure == "notimpl") throw plugin::NotImplemented(operation);
        if (settings_.gainFailure == "other") throw std::runtime_error(std::string("broken ") + operation);
    }
    std::shared_ptr<Journal> journal_;
    FakeSettings settings_;
};

// A factory that builds a FakeBackend and notes what it was given.
struct FakeFactory {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    FakeSettings settings;
    std::string kind;
    std::string deviceName;
    std::string trustedOwner;
    oaudio::AudioDevice device;

    RpcHandler::Options options() {
        RpcHandler::Options o;
        o.factory = [this](const std::string& k, std::shared_ptr<properties::Props>, const std::string& name,
                           const oaudio::AudioDevice& d, const std::string& owner) -> std::unique_ptr<plugin::Plugin> {
            kind = k;
            deviceName = name;
            device = d;
            trustedOwner = owner;
            return std::make_unique<FakeBackend>(journal, settings);
        };
        return o;
    }
};

}  // namespace testengine
