/*
 * Opens a path for reading and accepts it only if the descriptor turns out to be a regular file.
 * The constructor does the open and the checks, and records a refusal as text instead of throwing.
 * Content then flows from the descriptor through a 64 KiB buffer into a std::istream. A read that
 * fails midway looks like end of file to the stream's reader, so callers must consult
 * failureText() or readError() after reading to tell a complete file from a cut one.
 */
#include "common/RegularFile.h"

#include <cerrno>
#include <streambuf>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utils {

// A read-only stream buffer over a descriptor; keeps the first read error.
class RegularFile::Buffer : public std::streambuf {
public:
    explicit Buffer(int fd) : fd_(fd), buffer_(64 * 1024) {}

    int readError() const { return readError_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        // The first read error is final: later calls report end of file without touching the
        // descriptor. A negative descriptor, left by a refused open, acts as an empty stream.
        if (fd_ < 0 || readError_ != 0) {
            return traits_type::eof();
        }
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                readError_ = errno;
                return traits_type::eof();
            }
            if (n == 0) {
                return traits_type::eof();
            }
            setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
            return traits_type::to_int_type(*gptr());
        }
    }

private:
    int fd_;
    int readError_ = 0;
    std::vector<char> buffer_;
};

// Only the type bits count, so permissions in the mode are ignored. A regular file lands in the
// default branch; the constructor calls this after ruling that out.
std::string fileKindOf(unsigned int mode) {
    switch (mode & S_IFMT) {
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFDIR:
            return "a directory";
        case S_IFLNK:
            return "a symbolic link";
        default:
            return "of unknown type";
    }
}

RegularFile::RegularFile(const std::string& path) : path_(path) {
    // A FIFO opened without O_NONBLOCK waits for a writer; a device may wait too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat status {};
    if (fd < 0) {
        // Saved first because the stat() below may overwrite errno.
        const int err = errno;
        // A socket does not open at all (ENXIO): say what it is rather than that.
        notRegular_ = ::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
        failure_ = notRegular_ ? "not a regular file (" + fileKindOf(status.st_mode) + ")"
                               : std::error_code(err, std::generic_category()).message();
    } else if (::fstat(fd, &status) != 0) {
        // The text is built before close(), which could change errno.
        failure_ = std::error_code(errno, std::generic_category()).message();
        ::close(fd);
    } else if (!S_ISREG(status.st_mode)) {
        notRegular_ = true;
        failure_ = "not a regular file (" + fileKindOf(status.st_mode) + ")";
        ::close(fd);
    } else {
        fd_ = fd;
    }
    // Built even after a refusal, so stream() and readError() always have an object to use.
    buffer_ = std::make_unique<Buffer>(fd_);
    stream_ = std::make_unique<std::istream>(buffer_.get());
}

RegularFile::~RegularFile() {
    // The stream holds a raw pointer to the buffer, so it goes first.
    stream_.reset();
    buffer_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::istream& RegularFile::stream() { return *stream_; }

int RegularFile::readError() const { return buffer_->readError(); }

std::string RegularFile::failureText() const {
    // A refusal at open takes precedence; an empty result means no failure so far.
    if (!failure_.empty()) {
        return path_ + ": " + failure_;
    }
    if (readError() != 0) {
        return path_ + ": " + std::error_code(readError(), std::generic_category()).message();
    }
    return std::string();
}

}  // namespace utils
