// Files and file systems that make readers and writers fail: things that are not regular
// files (a FIFO, a socket, a device node) put where a reader expects a file, a directory
// that refuses writes (read-only, or not writable by the user), and a child that must
// answer within a bound, so a reader that blocks fails the test instead of hanging it.
//
// Header only. The mount and identity changes act on the calling process, so they belong
// in a runInChild body (tests/support/Interrupt.h): the child's mount namespace and user
// go with it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/Interrupt.h"

namespace testsupport {

// What may stand where a regular file belongs. The link case reaches a FIFO through a
// symbolic link, since readers follow links.
enum class OddFile { Fifo, Socket, CharDevice, LinkToFifo };

inline std::vector<OddFile> allOddFiles() {
    return {OddFile::Fifo, OddFile::Socket, OddFile::CharDevice, OddFile::LinkToFifo};
}

inline const char* nameOf(OddFile kind) {
    switch (kind) {
        case OddFile::Fifo:
            return "FIFO";
        case OddFile::Socket:
            return "socket";
        case OddFile::CharDevice:
            return "character device";
        case OddFile::LinkToFifo:
            return "link to a FIFO";
    }
    return "?";
}

// How a reader that refuses it describes what it found.
inline std::string kindTextOf(OddFile kind) {
    switch (kind) {
        case OddFile::Fifo:
        case OddFile::LinkToFifo:
            return "not a regular file (a FIFO)";
        case OddFile::Socket:
            return "not a regular file (a socket)";
        case OddFile::CharDevice:
            return "not a regular file (a character device)";
    }
    return "?";
}

// Replaces whatever is at path by an odd file; "" on success, else why not. A device
// node that may not be made is reached through a link to /dev/null instead.
inline std::string makeOddFile(const std::filesystem::path& path, OddFile kind) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    switch (kind) {
        case OddFile::Fifo:
            return ::mkfifo(path.c_str(), 0644) == 0 ? "" : "mkfifo: " + std::string(std::strerror(errno));
        case OddFile::LinkToFifo: {
            const std::filesystem::path fifo = path.string() + ".fifo";
            std::filesystem::remove(fifo, ec);
            if (::mkfifo(fifo.c_str(), 0644) != 0) return "mkfifo: " + std::string(std::strerror(errno));
            return ::symlink(fifo.filename().c_str(), path.c_str()) == 0 ? ""
                                                                          : "symlink: " + std::string(std::strerror(errno));
        }
        case OddFile::Socket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (path.string().size() >= sizeof(address.sun_path)) return "socket path too long";
            std::strcpy(address.sun_path, path.c_str());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0) return "socket: " + std::string(std::strerror(errno));
            const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            const int err = errno;
            ::close(fd);  // the socket file stays
            return bound ? "" : "bind: " + std::string(std::strerror(err));
        }
        case OddFile::CharDevice:
            if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return "";
            return ::symlink("/dev/null", path.c_str()) == 0 ? "" : "symlink: " + std::string(std::strerror(errno));
    }
    return "unknown kind";
}

// Lets a reader blocked on the FIFO at path (links followed) go on: a writer that opens
// and closes it gives the reader an end of file. Nothing happens for anything else.
inline void releaseFifoReaders(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// Runs body in a child (runInChild) that SIGALRM ends after `bound`: a body that blocks
// answers "child ended without answering, status ..." instead of hanging the test.
inline std::string runInChildWithin(std::chrono::seconds bound, const std::function<std::string()>& body) {
    return runInChild([&]() -> std::string {
        ::alarm(static_cast<unsigned>(bound.count()));
        return body();
    });
}

// In a child only: makes dir read-only in a mount namespace of the child's own (a bind
// mount of dir over itself, remounted read-only). False when the process may not.
inline bool mountReadOnly(const std::filesystem::path& dir) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// In a child only: gives up root for an unprivileged user, so that permission bits hold.
// False when the process cannot (it was not root), or when the user still bypasses them.
inline bool becomeUnprivileged(const std::filesystem::path& probe) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
        return false;
    }
    // A directory nobody may write: still writable means the bits do not hold here.
    return ::access(probe.c_str(), W_OK) != 0 && errno == EACCES;
}

}  // namespace testsupport
