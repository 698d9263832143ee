// The engine's client of the outside framework's two device nodes: the request node,
// which takes one text request at a time under an exclusive file lock and answers it
// on the next reads, and the event node, a stream of zero-terminated text records.
//
// What you may rely on:
// - A Com holds the node's exclusive lock (flock) from construction to destruction, so
//   everything sent through one Com is atomic toward every other user that locks the
//   node, in this process or another. A Com is used by one thread and never shared.
// - The request node is reached only through the node-call seam (NodeIo.h), taken once
//   per connection.
// - An exchange waits at most 2 s on the monotonic clock, spinning with sched_yield.
//   An answer ends with the first read of fewer than 1024 bytes after its first byte
//   (0 included, so an answer of exactly 1024·k bytes ends too); 0 bytes before the
//   first answer byte means not answered yet. Answers come back untrimmed.
// - Every failure of the request node is a std::runtime_error (a method outside the
//   enumeration a std::logic_error); nothing is retried here.
// - A ComReadOnly calls its callback on its own reader thread, one record at a time,
//   with at most the first 512 characters of each record; a record cut off by end of
//   input is dropped. Its destructor returns within about 10 ms plus a running
//   callback, and never throws, not even what the callback threw.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/NodeIo.h"

namespace x7m {

enum Method : int { GET = 0, PUT = 1, POST = 2 };

// "GET", "PUT" or "POST"; any other text throws std::runtime_error "Method <text> invalid".
Method methodFromString(const std::string& text);

// One exchange on an open descriptor of the request node: writes "<METHOD> <path>" in
// one write, rewinds and reads the answer. A negative descriptor logs a WARNING and
// gives "" without touching the node. The first form uses the process-wide seam.
std::string send_raw(int& fd, Method method, const std::string& path);
std::string send_raw(NodeIo& io, int& fd, Method method, const std::string& path);

class Com {
public:
    // Opens the node read-write, locks it and drains what an earlier user left unread.
    // Throws "Failed to connect to PPP device: <errno>" or "error locking file".
    explicit Com(const std::string& path);
    ~Com();
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;

    // The path is the URL, '/' unless the URL ends with one, the property, and for PUT
    // and POST '=' and the value ("{}" for an empty value).
    std::string request(Method method, const std::string& url, const std::string& property,
                        const std::string& value = std::string());

    int& fd() { return fd_; }
    NodeIo& io() { return *io_; }

private:
    std::shared_ptr<NodeIo> io_;
    int fd_ = -1;
};

class ComReadOnly {
public:
    using Callback = std::function<void(const std::string& record)>;

    // Throws "Failed to connect to device '<path>': <errno>".
    ComReadOnly(const std::string& path, Callback callback);
    ~ComReadOnly();
    ComReadOnly(const ComReadOnly&) = delete;
    ComReadOnly& operator=(const ComReadOnly&) = delete;

private:
    void readLoop();

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::future<void> reader_;
    Callback callback_;
};

}  // namespace x7m
