// The engine as a child process: "/bin/sh -c <cmd>" in its own process group, requests on
// its standard input, replies from its standard output, its standard error copied to the
// host's line by line within a bound (StderrCopy below).
//
// Writes go through one writer thread so that a caller can give up on a frame the engine
// does not take (its pipe is full) without blocking past its deadline: the writer sends a
// frame in small pieces, drops the rest of an abandoned frame, and closes it with 0x03
// before the next one.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../Logging.h"
#include "Transport.h"
#include "common/utils/Process.h"

namespace jsonrpc {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReadBufferBytes = 131072;
// Below the pipe's atomic size: between two pieces the writer can notice an abandoned frame.
constexpr size_t kWritePiece = 4096;
constexpr int kExitPolls = 49;
constexpr auto kExitPollInterval = 20ms;
// After SIGINT, how long the group gets before SIGKILL, and how long reaping may take.
constexpr int kAfterSignalPolls = 25;
constexpr int kReapPolls = 50;
// The same two waits once the process is going down: its whole stop has about two seconds,
// and an engine that has not left by then is held by something it waits on.
constexpr int kExitPollsGoingDown = 10;
constexpr int kAfterSignalPollsGoingDown = 10;
// Longest wait for the output pipes to close once the child has ended or been killed.
constexpr auto kOutputCloseBound = 500ms;
// Longest wait for the writer thread once the group was killed.
constexpr auto kWriterStopBound = 200ms;

void sleepFor(std::chrono::milliseconds d) {
    // std::this_thread::sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(d);
}

// The engine's standard error reaches the host's line by line within a bound, so that an
// engine, or anything else that holds its standard error, writing without pause cannot
// fill the host's log: lines are copied at most kStderrBurstLines at once and
// kStderrLinesPerSecond on average (a token bucket), each cut to kStderrLineBytes bytes
// and then marked with kStderrCutMark. What does not fit is counted, and the count goes
// out as one line at the first drop, then at most once a second while drops go on, and
// at the transport's end. Over any T seconds the copy adds at most 200 + 100 T lines of
// at most 1031 bytes and T + 2 count lines: about 6.3 MB in a minute of flooding.
// The reader keeps reading at full speed meanwhile, so the engine never blocks on a full
// pipe and goes on answering.
constexpr double kStderrLinesPerSecond = 100;
constexpr double kStderrBurstLines = 200;
constexpr size_t kStderrLineBytes = 1024;
constexpr const char* kStderrCutMark = " [cut]";
constexpr auto kDropCountInterval = 1s;

class StderrCopy {
public:
    using Clock = std::chrono::steady_clock;

    // On the reader thread, for each chunk read.
    void take(const char* bytes, size_t n, Clock::time_point now) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        while (n > 0) {
            const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', n));
            const size_t part = newline != nullptr ? static_cast<size_t>(newline - bytes) : n;
            const size_t room = kStderrLineBytes - line_.size();
            line_.append(bytes, std::min(part, room));
            if (part > room) {
                cut_ = true;
                dropped_bytes_ += part - room;
            }
            if (newline == nullptr) break;
            endLine(out, now);
            bytes += part + 1;
            n -= part + 1;
        }
        countDrops(out, now, false);
        write(out);
    }

    // At the transport's end: the line the engine did not end, and the count not yet told.
    void finish(Clock::time_point now) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        if (!line_.empty() || cut_) endLine(out, now);
        countDrops(out, now, true);
        write(out);
    }

private:
    void endLine(std::string& out, Clock::time_point now) {
        if (refilled_ == Clock::time_point()) refilled_ = now;
        tokens_ = std::min(kStderrBurstLines,
                           tokens_ + std::chrono::duration<double>(now - refilled_).count() * kStderrLinesPerSecond);
        refilled_ = now;
        if (tokens_ >= 1) {
            tokens_ -= 1;
            out += line_;
            if (cut_) out += kStderrCutMark;
            out.push_back('\n');
        } else {
            ++dropped_lines_;
            dropped_bytes_ += line_.size() + 1;
        }
        line_.clear();
        cut_ = false;
    }

    void countDrops(std::string& out, Clock::time_point now, bool force) {
        if (dropped_lines_ == 0 && dropped_bytes_ == 0) return;
        if (!force && counted_ != Clock::time_point() && now - counted_ < kDropCountInterval) return;
        out += "qvctl_impl: the engine's standard error is over its bound (" +
               std::to_string(static_cast<int>(kStderrLinesPerSecond)) + " lines a second, " +
               std::to_string(kStderrLineBytes) + " bytes a line); dropped since the last count: " +
               std::to_string(dropped_lines_) + " lines, " + std::to_string(dropped_bytes_) + " bytes\n";
        dropped_lines_ = 0;
        dropped_bytes_ = 0;
        counted_ = now;
    }

    static void write(const std::string& out) {
        if (out.empty()) return;
        std::cerr << out;
        std::cerr.flush();
    }

    std::mutex mutex_;  // the reader's chunks against the end's finish()
    std::string line_;  // the line being read, at most kStderrLineBytes
    bool cut_ = false;  // line_ lost its tail
    double tokens_ = kStderrBurstLines;
    Clock::time_point refilled_{};
    uint64_t dropped_lines_ = 0;
    uint64_t dropped_bytes_ = 0;  // of dropped lines and of cut tails
    Clock::time_point counted_{};
};

// State that the reader and writer threads use; shared so it outlives the transport
// when a writer is stuck on a pipe that a stray descendant keeps open.
struct SharedState {
    std::mutex callback_mutex;
    Transport::ReceiveCallback callback;
    Transport::EndCallback end_callback;  // guarded by callback_mutex
    // An end the reaper saw before anyone set the end callback, kept for the callback set
    // later; guarded by callback_mutex. After shutdown began, no end is told.
    bool end_untold = false;
    std::string end_how;
    bool shutting_down = false;

    // The engine's standard error as it passes: the line being written and the last
    // whole line, so the end can be told with the engine's own last words.
    std::mutex stderr_mutex;
    std::condition_variable stderr_cv;  // a line was completed
    std::string stderr_partial;
    std::string stderr_last;
    StderrCopy stderr_copy;

    struct Job {
        std::string bytes;
        bool frame = false;      // abandoned frames are cut; raw writes are never abandoned
        bool abandoned = false;  // guarded by writer_mutex
        bool done = false;
        bool ok = false;
    };
    std::mutex writer_mutex;
    std::condition_variable writer_cv;  // new job, or stop
    std::condition_variable job_cv;     // a job finished
    std::deque<std::shared_ptr<Job>> queue;
    bool stopping = false;
    bool writing = false;  // the writer holds a job taken off the queue
    bool writer_exited = false;
    bool frame_open = false;  // a frame was cut short: close it before the next one
};

void writerLoop(std::shared_ptr<SharedState> s, std::shared_ptr<utils::Process> process) {
    std::unique_lock<std::mutex> lock(s->writer_mutex);
    for (;;) {
        s->writer_cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
        if (s->stopping) {
            break;
        }
        auto job = s->queue.front();
        s->queue.pop_front();
        if (job->abandoned) {
            continue;  // never started: nothing on the wire
        }
        s->writing = true;
        bool ok = true;
        bool cut = false;
        const bool close_first = job->frame && s->frame_open;
        lock.unlock();
        if (close_first) {
            ok = process->write("\x03", 1);
        }
        size_t offset = 0;
        while (ok && offset < job->bytes.size()) {
            const size_t n = std::min(kWritePiece, job->bytes.size() - offset);
            ok = process->write(job->bytes.data() + offset, n);
            offset += n;
            if (ok && offset < job->bytes.size() && job->frame) {
                std::lock_guard<std::mutex> check(s->writer_mutex);
                if (job->abandoned || s->stopping) {
                    cut = true;
                    break;
                }
            }
        }
        lock.lock();
        if (close_first && ok) {
            s->frame_open = false;
        }
        if (cut || (!ok && offset > 0 && job->frame)) {
            s->frame_open = true;
        }
        job->done = true;
        job->ok = ok && !cut;
        s->writing = false;
        s->job_cv.notify_all();
    }
    s->writer_exited = true;
    s->job_cv.notify_all();
}

// The reader may still hold the engine's last line when its exit is reaped; this long
// it is waited for.
constexpr auto kLastLineBound = 300ms;
constexpr size_t kLastLineLimit = 1024;

void noteStderr(SharedState& s, const std::string& text) {
    std::lock_guard<std::mutex> lock(s.stderr_mutex);
    for (char c : text) {
        if (c == '\n') {
            if (!s.stderr_partial.empty()) {
                s.stderr_last.swap(s.stderr_partial);
                s.stderr_partial.clear();
                s.stderr_cv.notify_all();
            }
        } else if (s.stderr_partial.size() < kLastLineLimit) {
            s.stderr_partial.push_back(c);
        }
    }
}

// "exit status <n>", and the engine's last line on standard error when it wrote one.
std::string endText(SharedState& s, int status) {
    std::unique_lock<std::mutex> lock(s.stderr_mutex);
    // An engine that ends at once writes its reason just before it exits: wait a little
    // for that line to come through the pipe.
    s.stderr_cv.wait_for(lock, kLastLineBound, [&] { return s.stderr_last.rfind("FATAL: ", 0) == 0; });
    std::string last = !s.stderr_partial.empty() ? s.stderr_partial : s.stderr_last;
    std::string text = "exit status " + std::to_string(status);
    if (!last.empty()) {
        text += ", last words: " + last;
    }
    return text;
}

class StdTransportImpl final : public Transport {
public:
    explicit StdTransportImpl(const std::string& cmd) : shared_(std::make_shared<SharedState>()), command_(cmd) {
        utils::Process::Options options;
        options.openStdin = true;
        options.bufferSize = kReadBufferBytes;
        options.closeTimeout = kOutputCloseBound;
        std::shared_ptr<SharedState> s = shared_;
        options.readStdout = [s](const char* bytes, size_t n) {
            std::lock_guard<std::mutex> lock(s->callback_mutex);
            if (s->callback) {
                s->callback(bytes, n);
            }
        };
        options.readStderr = [s](const char* bytes, size_t n) {
            s->stderr_copy.take(bytes, n, StderrCopy::Clock::now());
            noteStderr(*s, std::string(bytes, n));
        };
        process_ = std::make_shared<utils::Process>(cmd, std::move(options));
        if (process_->getId() <= 0) {
            process_.reset();
            throw std::runtime_error("Failed to start: '" + cmd + "'");
        }
        QVCTL_LOG_AS(orvan::log::INFO, "StdTransportImpl", "Cmd: '" << cmd << "', pid = " << process_->getId());
        writer_ = std::thread(writerLoop, shared_, process_);
        // Waits for the engine's end and reaps it at once, so an engine that died is no
        // zombie and waiting callers learn of it without running into their time-outs.
        reaper_ = std::thread([s, process = process_] {
            const int status = process->getExitStatus();
            bool shutting_down = false;
            {
                std::lock_guard<std::mutex> lock(s->callback_mutex);
                shutting_down = s->shutting_down;
            }
            // An engine ended by the transport's own shutdown needs no account.
            const std::string how = shutting_down ? std::string() : endText(*s, status);
            std::lock_guard<std::mutex> lock(s->callback_mutex);
            if (s->shutting_down) {
                return;
            }
            QVCTL_LOG_AS(orvan::log::WARNING, "StdTransportImpl",
                         "Engine (pid " << process->getId() << ") ended, status = " << status);
            if (s->end_callback) {
                s->end_callback(how);
            } else {
                // The client sets its callback after the transport is built; an engine
                // that cannot start may end before that.
                s->end_untold = true;
                s->end_how = how;
            }
        });
    }

    ~StdTransportImpl() override { shutdown(); }

    void goingDown() override { going_down_.store(true); }

    void setReceiveCallback(ReceiveCallback callback) override {
        {
            std::lock_guard<std::mutex> lock(shared_->callback_mutex);
            shared_->callback.swap(callback);
        }
        // The old callback is destroyed here, outside the mutex.
    }

    void setEndCallback(EndCallback callback) override {
        {
            std::lock_guard<std::mutex> lock(shared_->callback_mutex);
            shared_->end_callback.swap(callback);
            if (shared_->end_untold && shared_->end_callback) {
                shared_->end_untold = false;
                shared_->end_callback(shared_->end_how);
            }
        }
    }

    void write(const char* data, size_t len) override {
        auto job = std::make_shared<SharedState::Job>();
        job->bytes.assign(data, len);
        std::lock_guard<std::mutex> lock(shared_->writer_mutex);
        if (shared_->stopping) {
            return;
        }
        shared_->queue.push_back(std::move(job));
        shared_->writer_cv.notify_one();
    }

    bool writeFrame(const std::string& text, Deadline deadline) override {
        auto job = std::make_shared<SharedState::Job>();
        job->frame = true;
        job->bytes.reserve(text.size() + 2);
        job->bytes.push_back('\x02');
        job->bytes += text;
        job->bytes.push_back('\x03');
        std::unique_lock<std::mutex> lock(shared_->writer_mutex);
        if (shared_->stopping) {
            return false;
        }
        shared_->queue.push_back(job);
        shared_->writer_cv.notify_one();
        if (!shared_->job_cv.wait_until(lock, deadline, [&] { return job->done || shared_->writer_exited; })) {
            job->abandoned = true;
            return false;
        }
        return job->done && job->ok;
    }

private:
    void shutdown() {
        auto& s = *shared_;
        {
            // Ending the engine below is no news for the client.
            EndCallback released;
            {
                std::lock_guard<std::mutex> lock(s.callback_mutex);
                released.swap(s.end_callback);
                s.shutting_down = true;
                s.end_untold = false;
            }
        }
        bool writer_free = false;
        {
            std::unique_lock<std::mutex> lock(s.writer_mutex);
            s.stopping = true;
            for (auto& job : s.queue) job->abandoned = true;
            s.queue.clear();
            s.writer_cv.notify_all();
            // A writer that holds no job never writes again once stopping is set, so the
            // input can be closed without waiting for that thread to be scheduled (on a
            // busy host that alone can outlast the bound and cost the engine its end of
            // input).
            writer_free =
                s.job_cv.wait_for(lock, kWriterStopBound, [&] { return s.writer_exited || !s.writing; });
        }

        QVCTL_LOG_AS(orvan::log::DEBUG, "~StdTransportImpl", "Closing stdin file descriptors");
        if (writer_free) {
            // With the writer stuck in a write, closing would wait for that write; the
            // signals below end it instead.
            process_->closeStdin();
        }
        bool ended = false;
        int status = 0;
        const bool hurry = going_down_.load();
        for (int i = 0; i < (hurry ? kExitPollsGoingDown : kExitPolls); ++i) {
            if (process_->tryGetExitStatus(status)) {
                ended = true;
                break;
            }
            sleepFor(kExitPollInterval);
        }
        if (!ended && process_->tryGetExitStatus(status)) {
            ended = true;
        }
        if (ended) {
            QVCTL_LOG_AS(orvan::log::DEBUG, "~StdTransportImpl", "Exit status = " << status);
        } else {
            QVCTL_LOG_AS(orvan::log::WARNING, "~StdTransportImpl", "Sending signal to terminate");
            process_->kill(false);
            for (int i = 0; i < (hurry ? kAfterSignalPollsGoingDown : kAfterSignalPolls) && !ended; ++i) {
                sleepFor(kExitPollInterval);
                ended = process_->tryGetExitStatus(status);
            }
            if (!ended) {
                // The engine ignores SIGINT: it must not hold up the daemon's reload or exit.
                QVCTL_LOG_AS(orvan::log::WARNING, "~StdTransportImpl",
                             "Child " << process_->getId() << " ignores the signal; killing its group");
                process_->kill(true);
                for (int i = 0; i < kReapPolls && !process_->tryGetExitStatus(status); ++i) {
                    sleepFor(kExitPollInterval);
                }
            }
        }

        if (writer_free) {
            writer_.join();  // holds no job: it leaves as soon as it runs
        } else {
            std::unique_lock<std::mutex> lock(s.writer_mutex);
            if (s.job_cv.wait_for(lock, kWriterStopBound, [&] { return s.writer_exited; })) {
                lock.unlock();
                writer_.join();
            } else {
                // A descendant outside the group still holds the engine's input and does not
                // read it. The writer keeps its own references to the process and the shared
                // state and releases them if its write ever returns.
                lock.unlock();
                writer_.detach();
            }
        }
        int final_status = 0;
        if (process_->tryGetExitStatus(final_status)) {
            reaper_.join();
        } else {
            // A child that outlived SIGKILL: the reaper keeps its own reference.
            reaper_.detach();
        }
        // Waits for the reader thread, at most kOutputCloseBound, unless the detached
        // writer still holds the process.
        process_.reset();
        s.stderr_copy.finish(StderrCopy::Clock::now());
        {
            std::lock_guard<std::mutex> lock(s.callback_mutex);
            s.callback = nullptr;  // no chunk reaches the client after this
        }
        command_.clear();
    }

    std::shared_ptr<utils::Process> process_;
    std::shared_ptr<SharedState> shared_;
    std::atomic<bool> going_down_{false};
    std::string command_;
    std::thread writer_;
    std::thread reaper_;
};

}  // namespace

std::unique_ptr<Transport> createStdTransport(const std::string& cmd) { return std::make_unique<StdTransportImpl>(cmd); }

}  // namespace jsonrpc
