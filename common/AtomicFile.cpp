#include "common/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <streambuf>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace utils {

namespace {

constexpr const char* kTemporaryMarker = ".tmp-";
constexpr size_t kSuffixLength = 8;

std::string randomSuffix() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = std::random_device{}();
    // Unique within the process (counter), unlikely to collide across processes (seed,
    // pid, time); collisions are retried anyway because creation is exclusive.
    uint64_t x = seed ^ (static_cast<uint64_t>(::getpid()) << 32) ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (size_t i = 0; i < kSuffixLength; ++i) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        out.push_back(alphabet[x % (sizeof(alphabet) - 1)]);
    }
    return out;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// A write-only stream buffer over a file descriptor; keeps the first write error.
class AtomicFile::FdBuffer : public std::streambuf {
public:
    explicit FdBuffer(int fd) : fd_(fd), buffer_(64 * 1024) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

    int writeError() const { return writeError_; }

protected:
    int_type overflow(int_type ch) override {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n >= static_cast<std::streamsize>(buffer_.size())) {
            if (!drain() || !put(s, static_cast<size_t>(n))) {
                return 0;
            }
            return n;
        }
        return std::streambuf::xsputn(s, n);
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    bool put(const char* s, size_t n) {
        if (writeError_ != 0) {
            return false;
        }
        if (!writeAll(fd_, s, n)) {
            writeError_ = errno;
            return false;
        }
        return true;
    }

    bool drain() {
        size_t pending = static_cast<size_t>(pptr() - pbase());
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return pending == 0 ? writeError_ == 0 : put(buffer_.data(), pending);
    }

    int fd_;
    int writeError_ = 0;
    std::vector<char> buffer_;
};

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {}

AtomicFile::~AtomicFile() { abandon(); }

bool AtomicFile::isTemporaryName(const std::string& fileName) {
    const size_t marker = fileName.rfind(kTemporaryMarker);
    return !fileName.empty() && fileName[0] == '.' && marker != std::string::npos &&
           fileName.size() == marker + std::char_traits<char>::length(kTemporaryMarker) + kSuffixLength;
}

bool AtomicFile::open() {
    if (fd_ >= 0) {
        return true;
    }
    const std::filesystem::path target(target_);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") {
        error_ = std::make_error_code(std::errc::is_a_directory);
        return false;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate = target.parent_path() / ("." + name + kTemporaryMarker + randomSuffix());
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = candidate.string();
            error_.clear();
            buffer_ = std::make_unique<FdBuffer>(fd_);
            stream_ = std::make_unique<std::ostream>(buffer_.get());
            return true;
        }
        if (errno != EEXIST) {
            error_ = std::error_code(errno, std::generic_category());
            return false;
        }
    }
    error_ = std::make_error_code(std::errc::file_exists);
    return false;
}

bool AtomicFile::isOpen() const { return fd_ >= 0; }

std::ostream& AtomicFile::stream() {
    if (!stream_) {
        throw std::filesystem::filesystem_error("file is not open for writing", target_,
                                                std::make_error_code(std::errc::bad_file_descriptor));
    }
    return *stream_;
}

void AtomicFile::fail(const char* what, int errnum) {
    abandon();
    error_ = std::error_code(errnum, std::generic_category());
    throw std::filesystem::filesystem_error(what, target_, error_);
}

void AtomicFile::commit() {
    if (fd_ < 0) {
        throw std::filesystem::filesystem_error("file is not open for writing", target_,
                                                std::make_error_code(std::errc::bad_file_descriptor));
    }
    stream_->flush();
    if (buffer_->writeError() != 0) {
        fail("cannot write", buffer_->writeError());
    }
    if (!*stream_) {
        fail("cannot write", EIO);
    }
    // Keep the permission bits of the file being replaced (not of a link's target).
    struct stat old {};
    if (::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd_, old.st_mode & 07777) != 0) {
            fail("cannot set the mode of", errno);
        }
    }
    if (::fsync(fd_) != 0) {
        fail("cannot sync", errno);
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temporary_.c_str());
        temporary_.clear();
        error_ = std::error_code(err, std::generic_category());
        throw std::filesystem::filesystem_error("cannot write", target_, error_);
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        int err = errno;
        ::unlink(temporary_.c_str());
        temporary_.clear();
        error_ = std::error_code(err, std::generic_category());
        throw std::filesystem::filesystem_error("cannot replace", target_, error_);
    }
    temporary_.clear();
    stream_.reset();
    buffer_.reset();
    // Make the rename itself durable; the new content is already on disk.
    std::filesystem::path dir = std::filesystem::path(target_).parent_path();
    int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

void AtomicFile::abandon() {
    stream_.reset();
    buffer_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void writeFileAtomically(const std::string& path, const std::string& bytes) {
    AtomicFile file(path);
    if (!file.open()) {
        throw std::filesystem::filesystem_error("cannot create a file beside", path, file.error());
    }
    file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.commit();
}

}  // namespace utils
