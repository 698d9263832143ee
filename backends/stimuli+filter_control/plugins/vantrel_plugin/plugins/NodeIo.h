// The six calls the framework client makes on the framework's request node (open,
// flock, lseek, read, write, close), behind one small interface.
//
// The request node is a character device of the outside framework: it answers a
// written request on the next reads after a rewind and then drains. Nothing on a
// development machine behaves like that (a regular file reads its own request back, a
// FIFO cannot seek), so the client reaches the node only through NodeIo and tests hand
// it a stand-in. The POSIX default is what the product runs.
//
// What you may rely on:
// - Every call has the contract of the system call of the same name: it returns what
//   that call returns, and on failure -1 with errno set (and nothing else changed).
// - PosixNodeIo is stateless and safe to use from any number of threads at once.
// - nodeIo() returns the process-wide seam: the POSIX default unless a ScopedNodeIo is
//   alive. A user takes the pointer once per connection, so a connection keeps one
//   seam for its whole life even when the process-wide one changes meanwhile.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace x7m {

class NodeIo {
public:
    virtual ~NodeIo() = default;

    virtual int open(const std::string& path, int flags) = 0;
    virtual int flock(int fd, int operation) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t count) = 0;
    virtual ssize_t write(int fd, const void* buffer, size_t count) = 0;
    virtual int close(int fd) = 0;
};

// The system calls themselves, one to one (no retry on EINTR, no added checks).
class PosixNodeIo final : public NodeIo {
public:
    int open(const std::string& path, int flags) override;
    int flock(int fd, int operation) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    ssize_t read(int fd, void* buffer, size_t count) override;
    ssize_t write(int fd, const void* buffer, size_t count) override;
    int close(int fd) override;
};

// The one PosixNodeIo of the process.
std::shared_ptr<NodeIo> posixNodeIo();

// The seam the framework client uses for a new connection.
std::shared_ptr<NodeIo> nodeIo();

// Replaces the process-wide seam for its lifetime and puts the previous one back on
// destruction. Tokens nest; destroy them in reverse order of creation.
class ScopedNodeIo {
public:
    explicit ScopedNodeIo(std::shared_ptr<NodeIo> io);
    ~ScopedNodeIo();
    ScopedNodeIo(const ScopedNodeIo&) = delete;
    ScopedNodeIo& operator=(const ScopedNodeIo&) = delete;

private:
    std::shared_ptr<NodeIo> previous_;
};

}  // namespace x7m
