// A program of ours run as a child of a test, both of its streams collected: started
// with the given arguments (a shell word list), through the build's emulator when it names
// one (a program of the build machine itself, such as cmake or a peer tool, is started as
// it is: Machine::Host), and waited for (bounded) until its
// standard output shows the word it prints once it serves, or not at all when that word
// is empty; that patience is stretched by the suite's time factor (TimeScale.h). It ends
// by itself (wait()), with SIGTERM by stop(), or is killed outright when the test leaves
// while it still runs.
//
// Header only: it runs the child through utils::Process, so a test that includes it links
// vantrel_common.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/utils/Process.h"
#include "tests/support/Emulator.h"
#include "tests/support/TimeScale.h"

namespace testsupport {

// Which machine a child program is built for: this build's target (run through its
// emulator when it names one) or the build machine (run as it is).
enum class Machine { Target, Host };

class ChildProgram {
public:
    // An empty `workingDirectory` keeps the test's own.
    ChildProgram(const std::string& binary, const std::string& args, const std::string& ready = std::string(),
                 std::chrono::seconds patience = std::chrono::seconds(30),
                 const std::string& workingDirectory = std::string(), Machine machine = Machine::Target) {
        utils::Process::Options options;
        options.workingDirectory = workingDirectory;
        options.readStdout = [this](const char* b, size_t n) {
            std::lock_guard<std::mutex> lock(mutex_);
            out_.append(b, n);
        };
        options.readStderr = [this](const char* b, size_t n) {
            std::lock_guard<std::mutex> lock(mutex_);
            err_.append(b, n);
        };
        const std::string through = machine == Machine::Target ? emulatorPrefix() : std::string();
        process_ = std::make_unique<utils::Process>("exec " + through + "'" + binary + "' " + args, std::move(options));
        for (const auto end = std::chrono::steady_clock::now() + scaled(patience);
             out().find(ready) == std::string::npos && std::chrono::steady_clock::now() < end;) {
            int status = 0;
            if (process_->tryGetExitStatus(status)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~ChildProgram() {
        int status = 0;
        if (process_ && !process_->tryGetExitStatus(status)) process_->kill(true);
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    std::string out() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_;
    }
    std::string err() {
        std::lock_guard<std::mutex> lock(mutex_);
        return err_;
    }
    bool running() {
        int status = 0;
        return process_ && !process_->tryGetExitStatus(status);
    }
    // False once the child has been waited for.
    bool signal(int number) { return process_ && process_->signal(number); }
    // The child's process id; -1 once it has been waited for.
    pid_t pid() const { return process_ ? process_->getId() : -1; }

    // The exit status once the child ends by itself, with both streams read to their end.
    // Later calls (and stop()) answer the same status.
    int wait() {
        if (!process_) return status_;
        status_ = process_->getExitStatus();
        process_.reset();
        return status_;
    }
    // SIGTERM unless the child has ended already; its exit status. A second call answers
    // the status of the first.
    int stop() {
        if (!process_) return status_;
        if (!process_->tryGetExitStatus(status_)) {
            process_->signal(SIGTERM);
            status_ = process_->getExitStatus();
        }
        process_.reset();
        return status_;
    }

private:
    std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::unique_ptr<utils::Process> process_;
    int status_ = 0;
};

}  // namespace testsupport
