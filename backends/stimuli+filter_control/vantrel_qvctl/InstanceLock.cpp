#include "vantrel_qvctl/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace vantrel_qvctl_cli {

namespace {

constexpr const char* kIpcScheme = "ipc://";
constexpr const char* kLockName = "vantrel_qvctl.lock";
// The holder writes its pid right after it took the lock; this long a newcomer waits to
// read it.
constexpr auto kHolderPidBound = std::chrono::seconds(1);
constexpr auto kRetryInterval = std::chrono::milliseconds(10);

std::string errnoText(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// The pid the holder wrote ("<digits>\n"); empty while it has not written it whole.
std::string holderPid(int fd) {
    char text[32];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 1) return std::string();
    const std::string content(text, static_cast<size_t>(n));
    const size_t end = content.find('\n');
    if (end == std::string::npos || end == 0 || content.find_first_not_of("0123456789") != end) return std::string();
    return content.substr(0, end);
}

// True when path names the file open on fd (it was not removed or replaced meanwhile).
bool namesOpenFile(const std::string& path, int fd) {
    struct stat atPath {};
    struct stat open {};
    return ::lstat(path.c_str(), &atPath) == 0 && ::fstat(fd, &open) == 0 && atPath.st_dev == open.st_dev &&
           atPath.st_ino == open.st_ino;
}

}  // namespace

std::string instanceLockPath(const std::string& endpointUrl) {
    std::string socket = endpointUrl;
    if (socket.compare(0, std::strlen(kIpcScheme), kIpcScheme) == 0) socket = socket.substr(std::strlen(kIpcScheme));
    const std::filesystem::path folder = std::filesystem::absolute(socket).lexically_normal().parent_path();
    return (folder / kLockName).string();
}

InstanceLock::InstanceLock(const std::string& endpointUrl, const orpc::SocketAccess& access)
    : path_(instanceLockPath(endpointUrl)) {
    orpc::prepareSocketDirectoryOf(endpointUrl, access);
    const auto pidDeadline = std::chrono::steady_clock::now() + kHolderPidBound;
    for (;;) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
        if (fd < 0) throw std::runtime_error(errnoText("Cannot open the control daemon's lock file", path_, errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw std::runtime_error("The control daemon's lock file " + path_ + " is no regular file");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!namesOpenFile(path_, fd)) {
                // A departing holder removed it between our open and our lock.
                ::close(fd);
                continue;
            }
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
                const int error = errno;
                ::close(fd);
                throw std::runtime_error(errnoText("Cannot write the control daemon's lock file", path_, error));
            }
            fd_ = fd;
            return;
        }
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(fd);
            throw std::runtime_error(errnoText("Cannot lock the control daemon's lock file", path_, error));
        }
        const std::string pid = holderPid(fd);
        ::close(fd);
        if (!pid.empty() || std::chrono::steady_clock::now() >= pidDeadline) {
            throw std::runtime_error("Another control daemon (pid " + (pid.empty() ? std::string("unknown") : pid) +
                                     ") holds " + path_ + "; this one ends before it starts an engine");
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
}

InstanceLock::~InstanceLock() {
    if (fd_ < 0) return;
    // Removed while still held, so a newcomer either finds it held or opens a new one.
    if (namesOpenFile(path_, fd_)) ::unlink(path_.c_str());
    ::close(fd_);
}

}  // namespace vantrel_qvctl_cli
