/*
 * Creates a FIFO in its own temporary directory and writes NUL-terminated records to it, either
 * whole or cut into chosen pieces. writeRecords encodes the records and hands the bytes to
 * writePieces, which writes a piece and waits until the reader has emptied the pipe before it goes
 * on. Waiting for room and waiting for the reader each give up with an exception after waitLimit_.
 * The descriptor is open from construction until close, after which writing throws.
 */
#include "sim/x7m_node/EventFifo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace x7m {
namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

EventFifo::EventFifo(std::chrono::milliseconds waitLimit) : waitLimit_(waitLimit) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/x7m-events-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw systemError("cannot create a directory for the event FIFO");
    }
    directory_ = pattern;
    path_ = directory_ + "/af-event";
    if (::mkfifo(path_.c_str(), 0600) != 0) {
        // Built before the clean-up call, which could change errno.
        const auto error = systemError("cannot create the event FIFO " + path_);
        ::rmdir(directory_.c_str());
        throw error;
    }
    // Read-write: Linux opens a FIFO so without waiting for a reader, and the pipe then
    // always has a reader, so writes made before the client opens its end do not fail.
    fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const auto error = systemError("cannot open the event FIFO " + path_);
        ::unlink(path_.c_str());
        ::rmdir(directory_.c_str());
        throw error;
    }
}

EventFifo::~EventFifo() {
    // rmdir removes only an empty directory, so the FIFO is unlinked first.
    close();
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
}

// The records "ab" and "c" become five bytes: a, b, NUL, c, NUL. An empty record yields a lone
// NUL.
std::string EventFifo::encode(const std::vector<std::string>& records) {
    std::string bytes;
    for (const std::string& record : records) {
        bytes += record;
        bytes.push_back('\0');
    }
    return bytes;
}

void EventFifo::write(const std::string& bytes) {
    if (fd_ < 0) {
        throw std::runtime_error("event FIFO " + path_ + " is closed");
    }
    // One deadline covers the whole call, so partial writes do not extend it.
    const auto deadline = Clock::now() + waitLimit_;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw systemError("cannot write to the event FIFO " + path_);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("event FIFO " + path_ + " stayed full for " +
                                     std::to_string(waitLimit_.count()) + " ms");
        }
        // The result of poll is not needed: the loop tries the write again and checks the deadline
        // itself.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

void EventFifo::waitDrained() {
    if (fd_ < 0) {
        throw std::runtime_error("event FIFO " + path_ + " is closed");
    }
    const auto deadline = Clock::now() + waitLimit_;
    for (;;) {
        // Counts the bytes still in the pipe, which can be asked on this descriptor because it is
        // open for reading too.
        int queued = 0;
        if (::ioctl(fd_, FIONREAD, &queued) != 0) {
            throw systemError("cannot query the event FIFO " + path_);
        }
        if (queued == 0) {
            return;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("reader of the event FIFO " + path_ + " left " +
                                     std::to_string(queued) + " bytes unread for " +
                                     std::to_string(waitLimit_.count()) + " ms");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void EventFifo::writePieces(const std::string& bytes, const std::vector<std::size_t>& pieces) {
    std::size_t offset = 0;
    for (std::size_t piece : pieces) {
        // Clips to what is left: for 8 bytes, pieces of 3, 0 and 10 write 3, skip the zero and
        // write 5. offset never passes the size, so the subtraction cannot wrap.
        piece = std::min(piece, bytes.size() - offset);
        if (piece == 0) {
            continue;
        }
        write(bytes.substr(offset, piece));
        // Without this wait the reader could receive two pieces in one read.
        waitDrained();
        offset += piece;
    }
    if (offset < bytes.size()) {
        write(bytes.substr(offset));
        waitDrained();
    }
}

void EventFifo::writeRecords(const std::vector<std::string>& records,
                             const std::vector<std::size_t>& pieces) {
    writePieces(encode(records), pieces);
}

void EventFifo::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the FIFO closed, so a second close does nothing and the old descriptor number is
        // not used again.
        fd_ = -1;
    }
}

}  // namespace sim
}  // namespace x7m
