#include "common/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <streambuf>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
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

bool AtomicFile::isTemporaryNameOf(const std::string& fileName, const std::string& targetName) {
    return isTemporaryName(fileName) && fileName.size() == 1 + targetName.size() +
                                                               std::char_traits<char>::length(kTemporaryMarker) +
                                                               kSuffixLength &&
           fileName.compare(1, targetName.size(), targetName) == 0;
}

size_t AtomicFile::removeStaleTemporaries(const std::string& directory, const std::string& targetName) {
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (targetName.empty() ? isTemporaryName(name) : isTemporaryNameOf(name, targetName)) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    size_t removed = 0;
    for (const std::string& name : names) {
        const std::string path = (std::filesystem::path(directory.empty() ? "." : directory) / name).string();
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat own {};
        struct stat named {};
        // A writer that still runs holds the lock; the name must still name the file
        // locked here, or another cleaner or writer got there first.
        if (::fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::lstat(path.c_str(), &named) == 0 && own.st_ino == named.st_ino && own.st_dev == named.st_dev &&
            ::unlink(path.c_str()) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    return removed;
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
        std::filesystem::path candidate = target.parent_path() / temporaryNameFor(name);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            // Held until the rename: a cleaner that takes the lock first (between the
            // creation and here) removes the file, so the name must still be ours. A
            // file system without locks leaves the file unlocked, and cleaners, which
            // cannot lock it either, leave it alone.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                ::close(fd);
                continue;
            }
            struct stat own {};
            struct stat named {};
            if (::fstat(fd, &own) != 0 || ::lstat(candidate.c_str(), &named) != 0 || own.st_ino != named.st_ino ||
                own.st_dev != named.st_dev) {
                ::close(fd);
                continue;
            }
            fd_ = fd;
            completed_ = false;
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

void AtomicFile::complete() {
    if (fd_ < 0) {
        throw std::filesystem::filesystem_error("file is not open for writing", target_,
                                                std::make_error_code(std::errc::bad_file_descriptor));
    }
    if (completed_) {
        return;
    }
    stream_->flush();
    if (buffer_->writeError() != 0) {
        fail("cannot write", buffer_->writeError());
    }
    if (!*stream_) {
        fail("cannot write", EIO);
    }
    // Keep the permission bits of the file being replaced (not of a link's target), but
    // never write access for the group or others, nor the set-id bits: a file that an
    // earlier umask left writable to all is narrowed by its next rewrite.
    struct stat old {};
    if (::lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd_, old.st_mode & 0755) != 0) {
            fail("cannot set the mode of", errno);
        }
    }
    if (::fsync(fd_) != 0) {
        fail("cannot sync", errno);
    }
    completed_ = true;
}

void AtomicFile::commit() { publish(true); }

void AtomicFile::commitNew() { publish(false); }

void AtomicFile::publish(bool replace) {
    complete();
    // Renamed while the descriptor (and with it the lock) is held, so no cleaner can
    // take the temporary file between its last write and the rename.
    int result;
    bool linked = false;
    if (replace) {
        result = ::rename(temporary_.c_str(), target_.c_str());
    } else {
        result = ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a second link fails as well when the
            // target exists; the temporary name is dropped below.
            result = ::link(temporary_.c_str(), target_.c_str());
            linked = result == 0;
        }
    }
    if (result != 0) {
        const int err = errno;
        fail(replace ? "cannot replace" : "cannot create", err);
    }
    if (linked) {
        ::unlink(temporary_.c_str());
    }
    temporary_.clear();
    // The content is synced already; a late close error cannot take back the rename.
    ::close(fd_);
    fd_ = -1;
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

KeptFile::KeptFile(const std::string& path) : path_(path) {
    const std::filesystem::path target(path);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("cannot keep", path, std::error_code(errno, std::generic_category()));
    }
    // The lock is on the file, whatever its name: a cleaner finds the second name locked.
    if (::flock(fd, LOCK_EX) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::filesystem::filesystem_error("cannot keep", path, std::error_code(err, std::generic_category()));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate =
            (target.parent_path() / temporaryNameFor(target.filename().string())).string();
        if (::link(path.c_str(), candidate.c_str()) == 0) {
            fd_ = fd;
            kept_ = candidate;
            return;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    const int err = errno;
    ::close(fd);
    throw std::filesystem::filesystem_error("cannot keep", path, std::error_code(err, std::generic_category()));
}

KeptFile::~KeptFile() {
    if (!kept_.empty()) {
        ::unlink(kept_.c_str());
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void KeptFile::restore() {
    if (kept_.empty()) {
        ::unlink(path_.c_str());
        return;
    }
    if (::rename(kept_.c_str(), path_.c_str()) == 0) {
        kept_.clear();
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

std::string temporaryNameFor(const std::string& name) { return "." + name + kTemporaryMarker + randomSuffix(); }

}  // namespace utils
