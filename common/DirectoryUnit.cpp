#include "common/DirectoryUnit.h"

#include "common/AtomicFile.h"
#include "common/RegularFile.h"
#include "common/log/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace utils {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void failWith(const std::string& what, const std::string& path, int errnum) {
    throw fs::filesystem_error(what, path, std::error_code(errnum, std::generic_category()));
}

std::string systemText(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

// The names in an open directory but "." and ".."; 0, or the system's error when the
// listing could not be made or read to its end (a short list is never answered).
int listEntries(int dirFd, std::vector<std::string>& names) {
    names.clear();
    const int listed = ::dup(dirFd);
    if (listed < 0) {
        return errno;
    }
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        const int err = errno;
        ::close(listed);
        return err;
    }
    ::rewinddir(dir);
    int err = 0;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            err = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    if (err != 0) {
        names.clear();
    }
    return err;
}

// Removes everything below an open directory (links are removed, never followed); what
// cannot be removed is logged with the path (for messages) and left to the next cleaner.
void removeContents(int dirFd, const std::string& path) {
    std::vector<std::string> names;
    if (const int err = listEntries(dirFd, names)) {
        ORVAN_LOG_WARNING("Cannot list " << path << " to remove it: " << systemText(err));
        return;
    }
    for (const std::string& name : names) {
        const std::string entryPath = (fs::path(path) / name).string();
        if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) {
            continue;
        }
        if (errno != EISDIR && errno != EPERM) {
            ORVAN_LOG_WARNING("Cannot remove " << entryPath << ": " << systemText(errno));
            continue;
        }
        const int sub = openDirectoryAt(dirFd, name);
        if (sub >= 0) {
            removeContents(sub, entryPath);
            ::close(sub);
        }
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            ORVAN_LOG_WARNING("Cannot remove " << entryPath << ": " << systemText(errno));
        }
    }
}

// Removes a directory left below parentFd under `name`, logging what stays.
void removeDirectoryAt(int parentFd, const std::string& name, const std::string& path) {
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        ORVAN_LOG_WARNING("Cannot remove " << path << ": " << systemText(errno));
    }
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A copy of a regular file with its mode and times, for file systems without hard links.
void copyFile(int fromDir, const std::string& name, int toDir, const std::string& toName, const std::string& path) {
    const int in = ::openat(fromDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        failWith("cannot carry over", path, errno);
    }
    struct stat status {};
    if (::fstat(in, &status) != 0) {
        const int err = errno;
        ::close(in);
        failWith("cannot carry over", path, err);
    }
    const int out = ::openat(toDir, toName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             status.st_mode & kCarriedMode);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        failWith("cannot carry over", path, err);
    }
    char buffer[65536];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || (n > 0 && !writeAll(out, buffer, static_cast<size_t>(n)))) {
            err = errno != 0 ? errno : EIO;
            break;
        }
        if (n == 0) {
            break;
        }
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (err == 0 && (::fchmod(out, status.st_mode & kCarriedMode) != 0 || ::futimens(out, times) != 0 || ::fsync(out) != 0)) {
        err = errno;
    }
    ::close(in);
    ::close(out);
    if (err != 0) {
        failWith("cannot carry over", path, err);
    }
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

void logFallbackOnce(const std::string& path, const std::string& why) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        ORVAN_LOG_WARNING("Cannot swap " << path << " in as a whole (" << why
                                         << "); its files are replaced one by one");
    }
}

}  // namespace

void carryFile(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
               const std::string& path) {
    if (::linkat(fromDir, fromName.c_str(), toDir, toName.c_str(), 0) == 0) {
        return;
    }
    const int err = errno;
    struct stat status {};
    if ((err == EPERM || err == EMLINK || err == EXDEV || err == EOPNOTSUPP) &&
        ::fstatat(fromDir, fromName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
        copyFile(fromDir, fromName, toDir, toName, path);
        return;
    }
    failWith("cannot carry over", path, err);
}

LockUnavailable::LockUnavailable(const std::string& path, std::error_code cause, std::string holder)
    : fs::filesystem_error("cannot lock", path, cause), holder_(std::move(holder)) {
    text_ = fs::filesystem_error::what();
    if (!holder_.empty()) {
        text_ += "; held by " + holder_;
    }
}

namespace {

// The process /proc/locks names as holding a flock on the open file, as "process <pid>
// (<command>)"; empty when there is none (no /proc, a holder in another namespace).
std::string flockHolderOf(int fd) {
    struct stat own {};
    if (::fstat(fd, &own) != 0) {
        return std::string();
    }
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 812 08:01:131090 0 EOF"; a waiter's line has "->".
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, device;
        if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK" ||
            !(fields >> mode >> access >> pid >> device)) {
            continue;
        }
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3 ||
            inode != static_cast<unsigned long long>(own.st_ino) || major != ::major(own.st_dev) ||
            minor != ::minor(own.st_dev)) {
            continue;
        }
        std::ifstream commFile("/proc/" + pid + "/comm");
        std::string command;
        std::getline(commFile, command);
        return "process " + pid + (command.empty() ? std::string() : " (" + command + ")");
    }
    return std::string();
}

}  // namespace

namespace {

// Takes the flock of fd within the deadline; throws as DirectoryLock says, closing fd.
void lockWithin(int fd, const std::string& path, std::chrono::steady_clock::time_point deadline) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) {
            ::close(fd);
            failWith("cannot lock", path, err);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string holder = flockHolderOf(fd);
            ::close(fd);
            throw LockUnavailable(path, std::error_code(EWOULDBLOCK, std::generic_category()), std::move(holder));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

DirectoryLock::DirectoryLock(int dirFd, const std::string& name, const std::string& path,
                             std::chrono::milliseconds wait)
    : directoryFd_(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), fd_(-1) {
    // The directory's own lock first: a lock file that someone removes or replaces while
    // it is held gives a newcomer another file to lock, never another directory. The file
    // stays locked too, for writers that know only the file.
    if (directoryFd_ < 0) {
        failWith("cannot lock", path, errno);
    }
    fd_ = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd_ < 0) {
        const int err = errno;
        ::close(directoryFd_);
        failWith("cannot lock", path, err);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    try {
        lockWithin(directoryFd_, path, deadline);
    } catch (...) {
        ::close(fd_);
        throw;
    }
    try {
        lockWithin(fd_, path, deadline);
    } catch (...) {
        ::close(directoryFd_);
        throw;
    }
}

DirectoryLock::~DirectoryLock() {
    ::close(fd_);
    ::close(directoryFd_);
}

int writeNewFileAt(int dirFd, const std::string& name, const std::string& bytes, bool& opened) {
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    opened = fd >= 0;
    if (fd < 0) {
        return errno;
    }
    int err = writeAll(fd, bytes.data(), bytes.size()) ? 0 : (errno != 0 ? errno : EIO);
    if (err == 0 && ::fsync(fd) != 0) {
        err = errno;
    }
    ::close(fd);
    return err;
}

int openDirectoryAt(int parentFd, const std::string& name) {
    return ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void syncDirectory(int fd, const std::string& path) {
    if (::fsync(fd) != 0 && errno != EINVAL) {
        failWith("cannot sync directory", path, errno);
    }
}

DirectoryReplacement::DirectoryReplacement(int parentFd, std::string name, std::string path, int currentFd,
                                           std::vector<std::string> replaced)
    : parentFd_(parentFd),
      name_(std::move(name)),
      path_(std::move(path)),
      currentFd_(currentFd),
      replaced_(std::move(replaced)) {
    const fs::path parentPath = fs::path(path_).parent_path();
    for (int attempt = 0; attempt < 100 && newFd_ < 0; ++attempt) {
        const std::string candidate = temporaryNameFor(name_);
        if (::mkdirat(parentFd_, candidate.c_str(), kDirectoryMode) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            const int err = errno;
            if (currentFd_ >= 0) {
                ::close(currentFd_);
            }
            failWith("cannot create directory", (parentPath / candidate).string(), err);
        }
        const int fd = openDirectoryAt(parentFd_, candidate);
        struct stat own {};
        struct stat named {};
        // A cleaner that locked the new directory before this did removes it: the name
        // must still name the directory locked here.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &own) == 0 &&
            ::fstatat(parentFd_, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(own, named)) {
            newFd_ = fd;
            temporaryName_ = candidate;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    if (newFd_ < 0) {
        if (currentFd_ >= 0) {
            ::close(currentFd_);
        }
        failWith("cannot create directory beside", path_, EEXIST);
    }
    if (currentFd_ < 0) {
        return;
    }
    try {
        struct stat directory {};
        // The old mode, never wider than a new directory's, whatever the umask.
        if (::fstat(currentFd_, &directory) == 0) {
            ::fchmod(newFd_, directory.st_mode & kDirectoryMode);
        } else {
            ::fchmod(newFd_, kDirectoryMode);
        }
        std::vector<std::string> entries;
        if (const int err = listEntries(currentFd_, entries)) {
            failWith("cannot list", path_, err);
        }
        for (const std::string& entry : entries) {
            struct stat seen {};
            if (::fstatat(currentFd_, entry.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) {
                seen_[entry] = {static_cast<uint64_t>(seen.st_dev), static_cast<uint64_t>(seen.st_ino)};
            }
        }
        for (const std::string& entry : entries) {
            if (std::find(replaced_.begin(), replaced_.end(), entry) != replaced_.end() ||
                AtomicFile::isTemporaryName(entry)) {
                continue;  // a writer's temporary file goes with the old set
            }
            struct stat status {};
            if (::fstatat(currentFd_, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
                // Replacing the files one by one around it would leave the set mixed after
                // a crash, and for every later change too: the user's entry stays, the
                // change is refused.
                failWith("cannot carry over " + fileKindOf(status.st_mode) + " into the new set of " + path_ +
                             "; move it away to change the set",
                         (fs::path(path_) / entry).string(), EOPNOTSUPP);
            }
            carryFile(currentFd_, entry, newFd_, entry, (fs::path(path_) / entry).string());
        }
    } catch (...) {
        removeContents(newFd_, newPath());
        removeDirectoryAt(parentFd_, temporaryName_, newPath());
        ::close(newFd_);
        ::close(currentFd_);
        throw;
    }
}

DirectoryReplacement::~DirectoryReplacement() {
    if (newFd_ >= 0) {
        if (!committed_) {
            removeContents(newFd_, newPath());
            removeDirectoryAt(parentFd_, temporaryName_, newPath());
        }
        ::close(newFd_);
    }
    if (currentFd_ >= 0) {
        ::close(currentFd_);
    }
}

std::string DirectoryReplacement::newPath() const {
    return (fs::path(path_).parent_path() / temporaryName_).string();
}

void DirectoryReplacement::commit() {
    syncDirectory(newFd_, newPath());
    const std::string parentPath = fs::path(path_).parent_path().string();
    if (currentFd_ < 0) {
        int result = ::renameat2(parentFd_, temporaryName_.c_str(), parentFd_, name_.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            result = ::renameat(parentFd_, temporaryName_.c_str(), parentFd_, name_.c_str());
        }
        if (result != 0) {
            failWith("cannot create", path_, errno);
        }
        committed_ = true;
        syncDirectory(parentFd_, parentPath);
        return;
    }
    if (::renameat2(parentFd_, temporaryName_.c_str(), parentFd_, name_.c_str(), RENAME_EXCHANGE) == 0) {
        committed_ = true;
        syncDirectory(parentFd_, parentPath);
        // The old set now sits under the temporary name; a crash from here on leaves it
        // to the next cleaner. What another writer put into it since the new set was
        // built goes into the new set first.
        carryBack();
        removeContents(currentFd_, newPath());
        removeDirectoryAt(parentFd_, temporaryName_, newPath());
        return;
    }
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP && err != EBUSY && err != EXDEV && err != EPERM) {
        failWith("cannot replace", path_, err);
    }
    logFallbackOnce(path_, std::error_code(err, std::generic_category()).message());
    fallBack();
}

void DirectoryReplacement::carryBack() {
    std::vector<std::string> entries;
    if (listEntries(currentFd_, entries) != 0) {
        return;
    }
    bool moved = false;
    for (const std::string& entry : entries) {
        struct stat status {};
        if (AtomicFile::isTemporaryName(entry) ||
            ::fstatat(currentFd_, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const std::pair<uint64_t, uint64_t> identity{static_cast<uint64_t>(status.st_dev),
                                                     static_cast<uint64_t>(status.st_ino)};
        auto seen = seen_.find(entry);
        if (seen != seen_.end() && seen->second == identity) {
            continue;  // what the new set was built from
        }
        const std::string entryPath = (fs::path(path_) / entry).string();
        struct stat inNew {};
        const bool taken = ::fstatat(newFd_, entry.c_str(), &inNew, AT_SYMLINK_NOFOLLOW) == 0;
        // Over the new set's entry only where that is the old one carried over (its link in
        // the new set keeps the inode, so the number cannot have been reused); a file the
        // new set wrote itself, or one another writer put into it meanwhile, stays.
        const bool written = std::find(replaced_.begin(), replaced_.end(), entry) != replaced_.end();
        const bool carriedOld = taken && !written && seen != seen_.end() &&
                                seen->second == std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(inNew.st_dev),
                                                                              static_cast<uint64_t>(inNew.st_ino)};
        if (taken && !carriedOld) {
            ORVAN_LOG_WARNING("Another writer put " << entryPath << " in place while the set of " << path_
                                                    << " was rewritten; the new set's own " << entry << " is kept");
            continue;
        }
        if (::renameat(currentFd_, entry.c_str(), newFd_, entry.c_str()) != 0) {
            ORVAN_LOG_WARNING("Another writer put " << entryPath << " in place while the set of " << path_
                                                    << " was rewritten, and it cannot be kept: " << systemText(errno));
            continue;
        }
        moved = true;
    }
    if (moved) {
        syncDirectory(newFd_, path_);
    }
}

void DirectoryReplacement::fallBack() {
    for (const std::string& entry : replaced_) {
        struct stat status {};
        const std::string entryPath = (fs::path(path_) / entry).string();
        if (::fstatat(newFd_, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (::renameat(newFd_, entry.c_str(), currentFd_, entry.c_str()) != 0) {
                failWith("cannot replace", entryPath, errno);
            }
        } else if (::unlinkat(currentFd_, entry.c_str(), 0) != 0 && errno != ENOENT) {
            failWith("cannot remove", entryPath, errno);
        }
    }
    committed_ = true;
    syncDirectory(currentFd_, path_);
    removeContents(newFd_, newPath());
    removeDirectoryAt(parentFd_, temporaryName_, newPath());
}

bool removeDirectoryUnit(int parentFd, const std::string& name, const std::string& path) {
    const std::string parentPath = fs::path(path).parent_path().string();
    struct stat status {};
    if (::fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        failWith("cannot remove slot directory", path, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        if (::unlinkat(parentFd, name.c_str(), 0) != 0) {
            failWith("cannot remove slot directory", path, errno);
        }
        syncDirectory(parentFd, parentPath);
        return true;
    }
    std::string away;
    for (int attempt = 0; attempt < 100; ++attempt) {
        away = temporaryNameFor(name);
        if (::renameat2(parentFd, name.c_str(), parentFd, away.c_str(), RENAME_NOREPLACE) == 0) {
            break;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            if (::renameat(parentFd, name.c_str(), parentFd, away.c_str()) == 0) {
                break;
            }
        }
        if (errno != EEXIST && errno != ENOTEMPTY) {
            failWith("cannot remove slot directory", path, errno);
        }
        away.clear();
    }
    if (away.empty()) {
        failWith("cannot remove slot directory", path, EEXIST);
    }
    syncDirectory(parentFd, parentPath);
    const std::string awayPath = (fs::path(parentPath) / away).string();
    const int fd = openDirectoryAt(parentFd, away);
    if (fd >= 0) {
        removeContents(fd, awayPath);
        ::close(fd);
    }
    removeDirectoryAt(parentFd, away, awayPath);
    return true;
}

size_t removeStaleDirectories(int parentFd, const std::string& name) {
    size_t removed = 0;
    std::vector<std::string> entries;
    if (const int err = listEntries(parentFd, entries)) {
        ORVAN_LOG_WARNING("Cannot list a directory for what interrupted writes left: " << systemText(err));
        return 0;
    }
    for (const std::string& entry : entries) {
        if (name.empty() ? !AtomicFile::isTemporaryName(entry) : !AtomicFile::isTemporaryNameOf(entry, name)) {
            continue;
        }
        const int fd = openDirectoryAt(parentFd, entry);
        if (fd < 0) {
            continue;
        }
        struct stat own {};
        struct stat named {};
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &own) == 0 &&
            ::fstatat(parentFd, entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(own, named)) {
            removeContents(fd, entry);
            if (::unlinkat(parentFd, entry.c_str(), AT_REMOVEDIR) == 0) {
                ++removed;
            } else {
                ORVAN_LOG_WARNING("Cannot remove " << entry << ": " << systemText(errno));
            }
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace utils
