/*
 * Forwards node calls straight to the system and keeps the process-wide choice of which NodeIo new
 * connections get. nodeIo() hands out the replacement a ScopedNodeIo has put in place, or else the
 * shared PosixNodeIo, and one mutex guards that slot.
 */
#include "NodeIo.h"

#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace x7m {

int PosixNodeIo::open(const std::string& path, int flags) { return ::open(path.c_str(), flags); }

int PosixNodeIo::flock(int fd, int operation) { return ::flock(fd, operation); }

off_t PosixNodeIo::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

ssize_t PosixNodeIo::read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }

ssize_t PosixNodeIo::write(int fd, const void* buffer, size_t count) {
    return ::write(fd, buffer, count);
}

int PosixNodeIo::close(int fd) { return ::close(fd); }

std::shared_ptr<NodeIo> posixNodeIo() {
    static const std::shared_ptr<NodeIo> instance = std::make_shared<PosixNodeIo>();
    return instance;
}

namespace {

std::mutex& currentMutex() {
    static std::mutex mutex;
    return mutex;
}

// Empty means the POSIX default.
std::shared_ptr<NodeIo>& current() {
    static std::shared_ptr<NodeIo> io;
    return io;
}

}  // namespace

std::shared_ptr<NodeIo> nodeIo() {
    {
        std::lock_guard<std::mutex> lock(currentMutex());
        if (current()) {
            // The copy is made under the lock, so the caller co-owns the object and can go on
            // using it after the slot changes.
            return current();
        }
    }
    return posixNodeIo();
}

ScopedNodeIo::ScopedNodeIo(std::shared_ptr<NodeIo> io) {
    if (!io) {
        throw std::invalid_argument("ScopedNodeIo needs a node interface");
    }
    std::lock_guard<std::mutex> lock(currentMutex());
    // The old value may be empty; putting that back in the destructor makes nodeIo() return the
    // POSIX default again.
    previous_ = std::move(current());
    current() = std::move(io);
}

ScopedNodeIo::~ScopedNodeIo() {
    std::lock_guard<std::mutex> lock(currentMutex());
    current() = std::move(previous_);
}

}  // namespace x7m
