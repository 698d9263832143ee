// The stand-in DSP host program as a child of a test: started with the given arguments,
// waited for until it prints "listening" (bounded), ended with SIGTERM.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/utils/Process.h"

namespace testplugin {

class DspHostProcess {
public:
    DspHostProcess(const std::string& binary, const std::string& args) {
        utils::Process::Options options;
        options.readStdout = [this](const char* b, size_t n) {
            std::lock_guard<std::mutex> lock(mutex_);
            out_.append(b, n);
        };
        options.readStderr = [](const char*, size_t) {};
        process_ = std::make_unique<utils::Process>("exec '" + binary + "' " + args, std::move(options));
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             !listening() && std::chrono::steady_clock::now() < end;) {
            int status = 0;
            if (process_->tryGetExitStatus(status)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~DspHostProcess() { stop(); }
    DspHostProcess(const DspHostProcess&) = delete;
    DspHostProcess& operator=(const DspHostProcess&) = delete;

    bool listening() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_.find("listening") != std::string::npos;
    }
    void stop() {
        if (!process_) return;
        int status = 0;
        if (!process_->tryGetExitStatus(status)) {
            process_->signal(SIGTERM);
            process_->getExitStatus();
        }
        process_.reset();
    }

private:
    std::mutex mutex_;
    std::string out_;
    std::unique_ptr<utils::Process> process_;
};

}  // namespace testplugin
