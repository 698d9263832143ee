#include "tools/transcode/OutputFile.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "common/AtomicFile.h"
#include "common/DirectoryUnit.h"
#include "common/filterstore/FilterStoreNames.h"

#include <sys/stat.h>

#include <memory>

namespace transcode {

namespace fs = std::filesystem;

namespace {

// The same bound the kernel puts on a chain of links.
constexpr int kMaxLinkDepth = 40;

std::string ownerText(uid_t uid) {
    std::string text = std::to_string(uid);
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        text = std::string(found->pw_name) + " (" + text + ")";
    }
    return text;
}

// The temporary file of the write in progress, for the signal handler: prepared while
// the signals are blocked, so the handler sees either no path or a whole one.
char pendingTemporary[PATH_MAX + 1];
volatile sig_atomic_t havePendingTemporary = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

extern "C" void removePendingTemporary(int signalNumber) {
    const int saved = errno;
    if (havePendingTemporary) {
        ::unlink(pendingTemporary);  // async-signal-safe; the path was prepared beforehand
        havePendingTemporary = 0;
    }
    // The default action (ending the process) follows, so the exit status tells the signal.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signalNumber, &fallback, nullptr);
    ::raise(signalNumber);
    errno = saved;
}

// Blocks the cleanup signals for its lifetime.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        ::sigemptyset(&set);
        for (int number : kCleanupSignals) {
            ::sigaddset(&set, number);
        }
        ::sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};

// The temporary file of one write, known to the signal handler from its creation until
// the write ends (renamed or removed).
class PendingTemporary {
public:
    explicit PendingTemporary(utils::AtomicFile& file) : file_(file) {}
    // Removes an abandoned temporary file before the handler forgets it.
    ~PendingTemporary() {
        file_.abandon();
        havePendingTemporary = 0;
    }
    PendingTemporary(const PendingTemporary&) = delete;
    PendingTemporary& operator=(const PendingTemporary&) = delete;

    bool open() {
        SignalsHeld held;
        if (!file_.open()) {
            return false;
        }
        const std::string& path = file_.temporaryPath();
        if (path.size() <= PATH_MAX) {
            std::memcpy(pendingTemporary, path.c_str(), path.size() + 1);
            havePendingTemporary = 1;
        }
        return true;
    }

private:
    utils::AtomicFile& file_;
};

[[noreturn]] void openFailed(const std::string& path, std::error_code cause) {
    throw std::runtime_error("Failed to open output file: " + path + ": " + cause.message());
}

[[noreturn]] void openFailed(const std::string& path, int errnum) {
    openFailed(path, std::error_code(errnum, std::generic_category()));
}

void writeAll(int fd, const std::string& bytes, const std::string& path) {
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fs::filesystem_error("cannot write output", path, std::error_code(errno, std::generic_category()));
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

// The project's writers of a filter store lock filter::kLockFile in the store's root
// around each slot change, so an output into a store takes the same lock and never
// interleaves with the daemon's store of that slot. A store is told by its lock file:
// beside the output (the single-file layout) or above the output's numbered slot
// directory. Null when the output is in no store.
std::unique_ptr<utils::DirectoryLock> lockStoreOf(const fs::path& target) {
    const fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::vector<fs::path> roots{directory};
    if (filter::isSlotDirectoryName(directory.filename().string())) {
        roots.push_back(directory.parent_path().empty() ? fs::path(".") : directory.parent_path());
    }
    for (const fs::path& root : roots) {
        struct stat status {};
        const fs::path lockPath = root / filter::kLockFile;
        if (::lstat(lockPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        try {
            auto lock = std::make_unique<utils::DirectoryLock>(fd, filter::kLockFile, lockPath.string(),
                                                               filter::kLockWait);
            ::close(fd);
            return lock;
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    return nullptr;
}

}  // namespace

fs::path followAsTheKernelWould(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    std::deque<fs::path> rest;
    for (const fs::path& part : (ec ? path : absolute).relative_path()) {
        rest.push_back(part);
    }
    fs::path current = (ec ? path : absolute).root_path();
    int links = 0;
    while (!rest.empty()) {
        const fs::path name = rest.front();
        rest.pop_front();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            current = current.parent_path();
            continue;
        }
        const fs::path next = current / name;
        struct stat link {};
        if (::lstat(next.c_str(), &link) != 0) {
            current = next;
            break;
        }
        if (!S_ISLNK(link.st_mode) || ++links > kMaxLinkDepth) {
            // No link, or a loop the open itself will report.
            current = next;
            continue;
        }
        const fs::path folder = current.empty() ? fs::path(".") : current;
        struct stat holder {};
        if (::lstat(folder.c_str(), &holder) == 0 && (holder.st_mode & S_ISVTX) != 0 &&
            (holder.st_mode & S_IWOTH) != 0 && link.st_uid != ::geteuid() && link.st_uid != holder.st_uid) {
            const fs::path target = fs::read_symlink(next, ec);
            throw LinkRefused("the symbolic link " + next.string() + (ec ? std::string() : " -> " + target.string()) +
                              " belongs to " + ownerText(link.st_uid) + ", neither this user nor the owner of " +
                              folder.string() + ", a sticky folder anyone may write: it is not followed there; " +
                              "remove the link or choose another output");
        }
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) {
            current = next;
            continue;
        }
        std::deque<fs::path> resolved;
        for (const fs::path& part : target.relative_path()) {
            resolved.push_back(part);
        }
        rest.insert(rest.begin(), resolved.begin(), resolved.end());
        if (target.is_absolute()) {
            current = target.root_path();
        }
    }
    for (const fs::path& part : rest) {
        current /= part;
    }
    return current;
}

void writeOutputFile(const std::string& path, const std::string& bytes) {
    if (path.empty()) {
        openFailed(path, ENOENT);
    }
    fs::path target;
    try {
        target = followAsTheKernelWould(path);
    } catch (const LinkRefused& e) {
        throw std::runtime_error("Failed to open output file: " + path + ": " + e.what());
    }
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        if (fs::is_directory(status)) {
            openFailed(path, EISDIR);
        }
        const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            openFailed(path, errno);
        }
        try {
            writeAll(fd, bytes, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return;
    }
    const std::unique_ptr<utils::DirectoryLock> storeLock = lockStoreOf(target);
    // What earlier runs that were killed (kill -9, a power cut) left of this output.
    const fs::path directory = target.parent_path();
    utils::AtomicFile::removeStaleTemporaries(directory.empty() ? std::string(".") : directory.string(),
                                              target.filename().string());
    utils::AtomicFile file(target.string());
    PendingTemporary pending(file);
    if (!pending.open()) {
        openFailed(path, file.error());
    }
    file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.commit();
}

void installInterruptCleanup() {
    struct sigaction action {};
    action.sa_handler = removePendingTemporary;
    ::sigemptyset(&action.sa_mask);
    for (int number : kCleanupSignals) {
        ::sigaddset(&action.sa_mask, number);
    }
    for (int number : kCleanupSignals) {
        ::sigaction(number, &action, nullptr);
    }
}

void writeStandardOutput(const std::string& bytes) {
    errno = 0;
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    if (!std::cout) {
        const int err = errno;
        throw std::runtime_error("Failed to write to standard output" +
                                 (err != 0 ? ": " + std::error_code(err, std::generic_category()).message() : std::string()));
    }
}

}  // namespace transcode
