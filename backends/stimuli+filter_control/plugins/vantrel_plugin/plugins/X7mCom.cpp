/*
 * Exchanges text requests with the request node and turns the event node's byte stream into
 * callbacks. A request is built as a path, written in one piece, and its answer collected by
 * rewinding and reading until a short read; the Com around it holds the file lock, so requests of
 * different users cannot mix. Events take a separate way: a reader thread polls its own
 * descriptor, cuts the bytes at each zero and passes the records on until its owner stops it.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/X7mCom.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/log/Log.h"

namespace x7m {

namespace {

constexpr size_t kChunk = 1024;
constexpr std::chrono::seconds kAnswerLimit{2};
constexpr size_t kRecordLimit = 512;
constexpr int kPollMs = 10;

const char* methodName(Method method) {
    switch (method) {
        case GET:
            return "GET";
        case PUT:
            return "PUT";
        case POST:
            return "POST";
    }
    // Reached only by a value cast into the enumeration, since each named one returns above.
    throw std::logic_error("Method not in enum");
}

std::string errorText(const char* what) { return std::string(what) + std::to_string(errno); }

}  // namespace

Method methodFromString(const std::string& text) {
    static const std::map<std::string, Method> methods = {{"GET", GET}, {"PUT", PUT}, {"POST", POST}};
    auto found = methods.find(text);
    if (found == methods.end()) {
        throw std::runtime_error("Method " + text + " invalid");
    }
    return found->second;
}

std::string send_raw(int& fd, Method method, const std::string& path) {
    return send_raw(*nodeIo(), fd, method, path);
}

std::string send_raw(NodeIo& io, int& fd, Method method, const std::string& path) {
    if (fd < 0) {
        ORVAN_LOG_WARNING("File descriptor " << fd);
        return std::string();
    }
    const std::string text = std::string(methodName(method)) + " " + path;
    if (io.write(fd, text.data(), text.size()) < 0) {
        throw std::runtime_error(errorText("write error: "));
    }
    if (io.lseek(fd, 0, SEEK_SET) < 0) {
        throw std::runtime_error(errorText("lseek error: "));
    }
    // Monotonic, so a step of the wall clock neither ends nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    std::string reply;
    char buffer[kChunk];
    for (;;) {
        // Checked before every read, so it also limits an answer that keeps arriving in full
        // chunks; a read that blocks is not interrupted by it.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("read timeout");
        }
        const ssize_t n = io.read(fd, buffer, sizeof buffer);
        if (n < 0) {
            throw std::runtime_error(errorText("read error: "));
        }
        if (n == 0 && reply.empty()) {
            // Not answered yet: spin, since a sleep would cost far more than the answer.
            sched_yield();
            continue;
        }
        reply.append(buffer, static_cast<size_t>(n));
        // An answer of 1500 bytes comes as 1024 and 476 and ends here at the second read; one of
        // 2048 needs a third read, which returns 0 and appends nothing.
        if (static_cast<size_t>(n) < kChunk) {
            return reply;
        }
    }
}

Com::Com(const std::string& path) : io_(nodeIo()) {
    fd_ = io_->open(path, O_RDWR);
    if (fd_ < 0) {
        throw std::runtime_error(errorText("Failed to connect to PPP device: "));
    }
    if (io_->flock(fd_, LOCK_EX) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor has to be
        // closed here.
        io_->close(fd_);
        fd_ = -1;
        throw std::runtime_error("error locking file");
    }
    char scratch[256];
    // Rewinds before each read until one returns nothing, so a leftover answer is not taken for
    // the reply to the first request. A failing seek or read just ends the draining.
    while (io_->lseek(fd_, 0, SEEK_SET) == 0 && io_->read(fd_, scratch, sizeof scratch) > 0) {
    }
}

Com::~Com() {
    if (fd_ >= 0) {
        io_->flock(fd_, LOCK_UN);
        io_->close(fd_);
    }
}

// For example PUT with URL "a/b", property "gain" and an empty value sends "PUT a/b/gain={}"; a
// GET ignores the value.
std::string Com::request(Method method, const std::string& url, const std::string& property,
                         const std::string& value) {
    std::string path = url;
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    path += property;
    if (method == PUT || method == POST) {
        path += '=';
        path += value.empty() ? std::string("{}") : value;
    }
    return send_raw(*io_, fd_, method, path);
}

ComReadOnly::ComReadOnly(const std::string& path, Callback callback) : callback_(std::move(callback)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::runtime_error("Failed to connect to device '" + path + "': " + std::to_string(errno));
    }
    stop_.store(false);
    // Started last, because the thread uses the descriptor, the stop flag and the callback at
    // once.
    reader_ = std::async(std::launch::async, [this] { readLoop(); });
}

ComReadOnly::~ComReadOnly() {
    if (fd_ >= 0) {
        stop_.store(true);
        if (reader_.valid()) {
            // The reader must have finished before the descriptor is closed, or it could poll a
            // number that the system has already given to another file.
            reader_.wait();
            try {
                reader_.get();
            } catch (...) {
                // What the callback threw ended the reader; it must not end the owner.
            }
        }
        ::close(fd_);
    }
}

void ComReadOnly::readLoop() {
    // Kept across reads, so a record split between two of them is joined: "ab\0cd" delivers "ab"
    // and leaves "cd" waiting for its zero.
    std::string record;
    record.reserve(kRecordLimit);
    char chunk[kRecordLimit];
    while (!stop_.load()) {
        struct pollfd p = {fd_, POLLIN, 0};
        // The short timeout lets the loop see the stop flag even when no event arrives.
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready < 0) {
            return;
        }
        if (ready == 0) {
            continue;
        }
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\0') {
                if (record.size() < kRecordLimit) {
                    record.push_back(chunk[i]);
                }
            } else {
                // The callback gets a reference to a buffer that is cleared right after, so it
                // must copy what it wants to keep. Two zeros in a row deliver an empty record.
                callback_(record);
                record.clear();
            }
        }
    }
}

}  // namespace x7m
