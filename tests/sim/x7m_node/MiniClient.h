// The framework client's exchange, reduced to its node calls, for driving the fake
// request node the way the engine does: open, lock, drain, then per request one write,
// a rewind and reads until a read gives fewer than 1024 bytes after the first answer
// byte, within a deadline.
#pragma once

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/NodeIo.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/file.h>

namespace testx7m {

class MiniClient {
public:
    MiniClient(x7m::NodeIo& io, const std::string& path) : io_(io) {
        fd_ = io_.open(path, O_RDWR);
        if (fd_ < 0) {
            throw std::runtime_error("open: " + std::to_string(errno));
        }
        if (io_.flock(fd_, LOCK_EX) != 0) {
            const int error = errno;
            io_.close(fd_);
            throw std::runtime_error("flock: " + std::to_string(error));
        }
        char scratch[256];
        while (io_.lseek(fd_, 0, SEEK_SET) == 0 && io_.read(fd_, scratch, sizeof scratch) > 0) {
        }
    }
    ~MiniClient() {
        io_.flock(fd_, LOCK_UN);
        io_.close(fd_);
    }
    MiniClient(const MiniClient&) = delete;
    MiniClient& operator=(const MiniClient&) = delete;

    int fd() const { return fd_; }

    std::string exchange(const std::string& request,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
        if (io_.write(fd_, request.data(), request.size()) < 0) {
            throw std::runtime_error("write: " + std::to_string(errno));
        }
        if (io_.lseek(fd_, 0, SEEK_SET) < 0) {
            throw std::runtime_error("lseek: " + std::to_string(errno));
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string reply;
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("read timeout");
            }
            char buffer[1024];
            const ssize_t n = io_.read(fd_, buffer, sizeof buffer);
            if (n < 0) {
                throw std::runtime_error("read: " + std::to_string(errno));
            }
            if (n == 0 && reply.empty()) {
                sched_yield();
                continue;
            }
            reply.append(buffer, static_cast<size_t>(n));
            if (n < 1024) {
                return reply;
            }
        }
    }

private:
    x7m::NodeIo& io_;
    int fd_ = -1;
};

}  // namespace testx7m
