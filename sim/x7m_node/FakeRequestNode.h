// A stand-in for the outside framework's request node, for the tests of the framework
// client and of the framework back end. Install it with x7m::ScopedNodeIo (or hand it
// to a client directly); it answers as the framework does and records what it is sent.
//
// Toward the client:
// - Lock: LOCK_EX on a connection is held until LOCK_UN or close; a second connection
//   blocks until then, across threads. LOCK_NB gives EWOULDBLOCK instead of blocking.
// - Exchange: one write is one request "<METHOD> <path>[=<value>]". After a rewind
//   (lseek to 0), reads give 0 bytes until the answer is due, then the answer in reads
//   of at most 1024 bytes, then 0. The answer is handed out once: rewinding and reading
//   again gives 0, so the client's opening drain ends at once.
// - Answers: "<dsp url>/loglevel" -> "loglevel=3"; the pipeline element's "src_device"
//   (GET and PUT) and "state" (PUT "NULL" or "PLAYING"); the volume element's "gain"
//   (GET and PUT); PUT "<dsp url>/dispatch=<text>" -> the dispatch function's reply to
//   <text>. A PUT answers "OK". Anything else gets Settings::unknownAnswer.
//
// What you may rely on:
// - Nothing here waits without a bound: a lock wait, and a client that goes on reading
//   for an answer that is not due, end after Settings::waitLimit (steady clock) with
//   -1/ETIMEDOUT and an entry in failures(), so a faulty client fails its test instead
//   of hanging the run.
// - Every member is safe to call from any thread. The dispatch function runs on the
//   writing thread without the node's mutex held, so two connections that write
//   without the lock may run it on two threads at once.
// - File descriptors are numbers of this node only (from 1000 on, never reused).
#pragma once

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/NodeIo.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace x7m {
namespace sim {

class FakeRequestNode final : public NodeIo {
public:
    using Dispatch = std::function<std::string(const std::string& request)>;

    struct Settings {
        std::string path = "/dev/x7m-fake-ppp";  // never touched on disk
        std::string dspUrl = "pipeline0/qvdsp_x7m.elt/qvdsp0";
        std::string volumeUrl = "pipeline0/volume.elt/0";
        std::string source = "spdif-input";  // the pipeline's first source
        std::string gain = "1.000000";       // the volume element's first gain
        std::string unknownAnswer = "error";
        // Answers PUT "<dsp url>/dispatch=<text>"; without one those get unknownAnswer.
        Dispatch dispatch;
        std::chrono::milliseconds waitLimit{5000};
    };

    // How one request is answered, in place of the node's own way. A step applies to
    // the next request whose text begins with `match` ("" matches any), `times` times.
    // Steps are tried in the order they were scripted.
    struct Step {
        std::string match;
        unsigned times = 1;
        // Replaces the node's answer; the request then changes nothing (a refusal).
        std::optional<std::string> answer;
        // The request is taken (logged) but never answered and changes nothing.
        bool noAnswer = false;
        // The answer is padded with blanks to this many bytes.
        std::size_t padTo = 0;
        // Sizes of the first reads of the answer (each still at most 1024 bytes and
        // what the reader asks for); the rest goes in reads of up to 1024 bytes.
        std::vector<std::size_t> pieces;
        // Time from the write until the answer is due.
        std::chrono::milliseconds delay{0};
        // errno for the write of this request (the request is then not taken), for the
        // next rewind after it, and for the next read after it; 0 for none.
        int writeError = 0;
        int lseekError = 0;
        int readError = 0;
    };

    enum class Call { Open, Flock, Lseek, Read, Write, Close };

    struct Request {
        int connection;     // the descriptor it came on
        std::string bytes;  // exactly what was written
        bool locked;        // the connection held the lock
        int error;          // errno the write failed with, 0 when taken
    };

    FakeRequestNode();
    explicit FakeRequestNode(Settings settings);
    ~FakeRequestNode() override;

    int open(const std::string& path, int flags) override;
    int flock(int fd, int operation) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    ssize_t read(int fd, void* buffer, std::size_t count) override;
    ssize_t write(int fd, const void* buffer, std::size_t count) override;
    int close(int fd) override;

    void script(Step step);
    // The next call of that kind, on any connection, fails with `error` and does nothing.
    void failNext(Call call, int error);

    std::vector<Request> requests() const;
    // The bytes of the requests that were taken, in order.
    std::vector<std::string> requestTexts() const;
    std::vector<std::string> failures() const;

    std::string source() const;
    std::string pipelineState() const;
    std::string gain() const;
    // The descriptor that holds the lock, -1 when free.
    int lockHolder() const;
    int openConnections() const;

    // Bounded by waitLimit; false when the count was not reached in time.
    bool waitForLockWaiters(int count) const;
    bool waitForRequests(std::size_t count) const;

private:
    struct Answer {
        std::string text;
        std::size_t offset = 0;
        std::deque<std::size_t> pieces;
        std::chrono::steady_clock::time_point due;
        std::chrono::steady_clock::time_point written;
        bool never = false;
        int lseekError = 0;
        int readError = 0;
    };

    struct Connection {
        bool rewound = false;
        std::optional<Answer> answer;
    };

    bool takeFailure(Call call, int& error);
    // The connection of fd, or null with errno set: a failure scripted for `call`, or EBADF.
    // Caller holds mutex_.
    Connection* connectionFor(Call call, int fd);
    std::optional<Step> takeStep(const std::string& text);
    std::string answerFor(const std::string& text, std::unique_lock<std::mutex>& lock);
    void fail(const std::string& text);

    const Settings settings_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<int, Connection> connections_;
    int nextFd_ = 1000;
    int holder_ = -1;
    int waiters_ = 0;
    std::deque<Step> steps_;
    std::map<Call, std::deque<int>> callFailures_;
    std::vector<Request> requests_;
    std::vector<std::string> failures_;
    std::string source_;
    std::string state_ = "PLAYING";
    std::string gain_;
};

}  // namespace sim
}  // namespace x7m
