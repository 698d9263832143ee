// Fixture of the RPC handler tests: a device description and daemon properties in a
// private directory, private ipc endpoints, the scripted fake engine started by the
// real control library, a notification peer and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/filterstore/FilterManager.h"
#include "common/Properties.h"
#include "common/ServerInfo.h"
#include "common/log/Log.h"
#include "orpc/Client.h"
#include "orpc/Server.h"
#include "tests/backends/qvctl_impl/EngineFixture.h"
#include "tests/support/TempDir.h"
#include "vantrel_qvctl/RpcHandler.h"

namespace handlertest {

using nlohmann::json;
using orvan::log::DEBUG;
using orvan::log::ERROR;
using orvan::log::FATAL;
using orvan::log::INFO;
using orvan::log::TRACE;
using orvan::log::WARNING;

// One control-library configuration per test program: the library reads its property
// file once, and every handler restarts the engine with the script then written.
struct Shared {
    qvctltest::EngineFiles engine;
    testsupport::TempDir config_dir;
};
Shared& shared();

// Serves the notification back-end's sample-rate notice and records each one.
class NotificationPeer : public orpc::Server {
public:
    explicit NotificationPeer(const std::string& url) : orpc::Server(url) {
        setHandlerWithArg<notification_sample_rate_updated>(
            "vantrel_notification_sample_rate_updated", [this](const notification_sample_rate_updated& n) {
                std::lock_guard<std::mutex> lock(mutex_);
                notices_.push_back(n);
            });
        startServer();
    }
    ~NotificationPeer() { stop(); }
    std::vector<notification_sample_rate_updated> notices() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<notification_sample_rate_updated> notices_;
};

// Stands in for the daemon's task loop: runs what a handler's peer watch posts, one task
// at a time, on a thread of its own, until stop(); what is posted after that is dropped.
class TaskWorker {
public:
    TaskWorker() : thread_([this] { run(); }) {}
    ~TaskWorker() { stop(); }
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }
    // Returns once a running task has ended; nothing runs after it.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            tasks_.clear();
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (stop_) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

// A handler whose peer watch runs on a TaskWorker: the worker stops before the handler
// goes, as the daemon's loop ends before its handler is destroyed.
struct WatchedDeleter {
    std::shared_ptr<TaskWorker> worker;
    void operator()(qvctl::RpcHandler* h) const {
        if (worker) worker->stop();
        delete h;
    }
};
using WatchedHandler = std::unique_ptr<qvctl::RpcHandler, WatchedDeleter>;

inline WatchedHandler watched(std::unique_ptr<qvctl::RpcHandler> h) {
    auto worker = std::make_shared<TaskWorker>();
    std::weak_ptr<TaskWorker> weak = worker;
    h->watchPeers([weak](std::function<void()> task) {
        if (auto w = weak.lock()) w->post(std::move(task));
    });
    return WatchedHandler(h.release(), WatchedDeleter{std::move(worker)});
}

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        orvan::log::setLevel(orvan::log::DEBUG);
        system_ = {
            {"deviceInfo",
             {{"manufacturer", "Acme"}, {"model_name", "X1"}, {"speaker_alignment_info", json::object()},
              {"uuid", {{"seed_value", "abc"}}}}},
            {"speakerInfo",
             {{{"name", "L"}, {"type", "FULLRANGE_SPEAKER"}, {"group_id", 0}},
              {{"name", "R"}, {"type", "FULLRANGE_SPEAKER"}, {"group_id", 1}}}},
            {"topology",
             {{"fiirInfo", {{{"variant", 0}, {"samplerate", 48000}}}},
              {"filterStorePath", (dir_.path() / "store").string()},
              {"filterStateFilePath", (dir_.path() / "state.json").string()}}},
            {"backends",
             {{"filter_control", url("fc")}, {"stimuli", url("st")}, {"notification", url("nt")}}}};
        daemon_ = {{"samplerate", 48000}, {"block_size", 256}};
        setScript(json::object());
    }

    std::string url(const std::string& name) const { return "ipc://" + (dir_.path() / (name + ".ipc")).string(); }

    // The engine answers qvctl_version with a compatible text and qvctl_runtime_parameters
    // with 48000 Hz, 256 frames and two channels each way unless `methods` says otherwise;
    // every other method answers status 0 by default.
    void setScript(json methods) {
        if (!methods.contains("qvctl_version"))
            methods["qvctl_version"] = json::array({{{"result", {{"status", 0}, {"version", "v7.6.2"}}}}});
        // What the peer watch's probe asks.
        if (!methods.contains("qvctl_runtime_parameters"))
            methods["qvctl_runtime_parameters"] = json::array({{{"result",
                                                                 {{"status", 0},
                                                                  {"sample_rate", 48000},
                                                                  {"block_size", 256},
                                                                  {"num_inputs", 2},
                                                                  {"num_outputs", 2}}}}});
        std::filesystem::remove(payloadLogPath());
        shared().engine.setScript({{"methods", methods}, {"payloads", payloadLogPath()}});
    }

    static std::string payloadLogPath() { return (shared().engine.dir() / "payloads.log").string(); }

    // One {"method", "loader", "bytes"} per request the engine received, in order.
    static std::vector<json> payloads() {
        std::vector<json> out;
        std::ifstream in(payloadLogPath());
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    std::filesystem::path storePath() const { return dir_.path() / "store"; }

    // Writes a slot with the store's own writer, as the outside program does.
    void storeSlot(int index, const oxi::endpoint::FilterSlot& slot) const {
        filter::FilterManager writer(4, storePath().string(), false);
        writer.storeFilterSlot(index, std::make_shared<oxi::endpoint::FilterSlot>(slot), {}, "");
    }

    static json status(int s) { return json::array({{{"result", {{"status", s}}}}}); }

    void writeSystem() const { std::ofstream(dir_.path() / "vantrel.json") << system_.dump(); }
    void writeState(const std::string& text) const { std::ofstream(dir_.path() / "state.json") << text; }

    std::unique_ptr<qvctl::RpcHandler> make() {
        writeSystem();
        auto systemProps = properties::createFromPath((dir_.path() / "vantrel.json").string());
        auto daemonProps = properties::createFromString(daemon_.dump());
        info_ = std::make_shared<ServerInfo>(systemProps);
        filter::FilterManager::Config store;
        store.numSlots = 4;
        store.storePath = info_->getFilterStorePath();
        store.readOnly = true;
        store.lockWait = filter::kStoreLockWait;  // as the daemon's
        filters_ = std::make_shared<filter::FilterManager>(store);
        // As the daemon does before it builds its handler.
        if (std::filesystem::exists(info_->getFilterStorePath())) filters_->populateFromFilterStore();
        return std::make_unique<qvctl::RpcHandler>(daemonProps, systemProps, info_, filters_,
                                             shared().config_dir.path().string(), daemon_["samplerate"].get<int>(),
                                             daemon_["block_size"].get<int>());
    }

    // The methods the engine received, in order.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : shared().engine.requests()) out.push_back(r.value("method", ""));
        return out;
    }
    // How many calls of the engine's requests opened, wrote or committed a filter load.
    size_t filterLoadCalls() const {
        size_t n = 0;
        for (const std::string& m : methods())
            if (m == "qvctl_drc_load_filter" || m == "qvctl_filter_loader_write" || m == "qvctl_filter_loader_commit")
                ++n;
        return n;
    }
    std::vector<json> paramsOf(const std::string& method) const {
        std::vector<json> out;
        for (const auto& r : shared().engine.requests())
            if (r.value("method", "") == method) out.push_back(r["params"]);
        return out;
    }

    bool logged(int level, const std::string& text) const {
        for (const auto& r : log_.records())
            if (r.level == level && r.message == text) return true;
        return false;
    }
    bool loggedContaining(int level, const std::string& text) const {
        for (const auto& r : log_.records())
            if (r.level == level && r.message.find(text) != std::string::npos) return true;
        return false;
    }

    testsupport::TempDir dir_;
    json system_;
    json daemon_;
    std::shared_ptr<ServerInfo> info_;
    std::shared_ptr<filter::FilterManager> filters_;
    qvctltest::CaptureSink log_;
};

// A runtime whose loaders take every byte and are ready once the opened size is in;
// `methods` scripts the rest and may replace any of these.
inline json loadingEngine(json methods = json::object()) {
    for (const char* open : {"qvctl_bc_load_filter", "qvctl_drc_load_filter", "qvctl_sub_sampling_load_filter"})
        if (!methods.contains(open)) methods[open] = json::array({{{"load", true}}});
    if (!methods.contains("qvctl_filter_loader_write"))
        methods["qvctl_filter_loader_write"] = json::array({{{"consume", true}}});
    return methods;
}

// How a call on the handler's endpoint ended: status 0 and no text, or the refusal's
// status and text.
struct Outcome {
    int32_t status;
    std::string text;
};

template <typename F>
Outcome outcomeOf(F call) {
    try {
        call();
        return {0, ""};
    } catch (const orpc::ClientException& e) {
        return {e.status, e.what()};
    }
}

// The handler's status for a call on its endpoint: 0, or the refusal's status.
template <typename F>
int32_t statusOf(F call) {
    return outcomeOf(call).status;
}

}  // namespace handlertest
