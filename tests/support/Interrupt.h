// Tools for tests of writers that must survive interruption and a full disk: a body run
// in a forked child that reports back in text, a child killed at a chosen moment of its
// writing, and a filesystem with little room left.
//
// A full disk is a small tmpfs mounted over a directory in the child's own mount
// namespace (it vanishes with the child, so a failed test leaves no mount behind). Where
// the process may not mount, the same room is imposed as a file size limit
// (RLIMIT_FSIZE, SIGXFSZ ignored), so every write beyond it fails with EFBIG at the
// writer's own write call: the test still runs, against an injected write failure.
//
// Header only; the bodies run in a child, so they report with text rather than through
// gtest assertions.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// Runs body in a forked child and answers what it answered ("" for success), or how the
// child ended when it did not answer.
inline std::string runInChild(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return "fork failed";
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string answer;
        try {
            answer = body();
        } catch (const std::exception& e) {
            answer = std::string("exception: ") + e.what();
        }
        answer = "answer:" + answer;
        for (size_t done = 0; done < answer.size();) {
            const ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out.compare(0, 7, "answer:") != 0) {
        return "child ended without answering, status " + std::to_string(status);
    }
    return out.substr(7);
}

// Waits for a child to end (through EINTR) and answers its wait status.
inline int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Starts writer in a forked child, waits until `ready` answers true (when given; up to a
// generous deadline), lets it run for `after`, then kills it with SIGKILL and reaps it.
// The writer should write without pause (a loop), so that the kill lands inside a
// write. True when the child was still running when killed.
inline bool killWhileWriting(const std::function<void()>& writer, std::chrono::microseconds after,
                             const std::function<bool()>& ready = nullptr) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        try {
            writer();
        } catch (...) {
        }
        ::_exit(0);
    }
    if (ready) {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             !ready() && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::this_thread::sleep_for(after);
    const bool running = ::kill(pid, SIGKILL) == 0;
    const int status = waitForExit(pid);
    return running && WIFSIGNALED(status);
}

// A predicate for killWhileWriting: true once the file at path differs (inode, size or
// modification time) from what it was when this was made, that is once a write landed.
inline std::function<bool()> fileChanged(const std::filesystem::path& path) {
    struct stat before {};
    ::stat(path.c_str(), &before);
    return [path, before] {
        struct stat now {};
        return ::stat(path.c_str(), &now) == 0 &&
               (now.st_ino != before.st_ino || now.st_size != before.st_size ||
                now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
    };
}

// A directory with little room, for use inside a runInChild body only.
class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` over dir (which must exist) when the process may.
    SmallDisk(const std::filesystem::path& dir, size_t bytes) : dir_(dir) {
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    bool mounted() const { return mounted_; }
    std::string kind() const { return mounted_ ? "tmpfs" : "file size limit"; }

    // From now on at most `bytes` more may be written: the tmpfs is filled up to that,
    // or a file size limit of `bytes` is set.
    std::string leaveFree(size_t bytes) {
        if (!mounted_) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = bytes;
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? std::string() : "setrlimit failed";
        }
        const std::string filler = (dir_ / "filler").string();
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return "cannot create the filler";
        }
        static const char block[65536] = {1};
        off_t size = 0;
        for (;;) {
            const ssize_t n = ::write(fd, block, sizeof block);
            if (n <= 0) break;
            size += n;
        }
        const off_t keep = size > static_cast<off_t>(bytes) ? size - static_cast<off_t>(bytes) : 0;
        const bool ok = ::ftruncate(fd, keep) == 0;
        ::close(fd);
        return ok ? std::string() : "cannot size the filler";
    }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
};

}  // namespace testsupport
