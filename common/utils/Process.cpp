/*
 * Starts a shell command in its own process group with optional pipes to its standard streams, and
 * tracks its output and its end separately. The constructor makes the pipes, forks and starts one
 * reader thread that passes output to the handlers; a second, internal pipe lets the destructor
 * stop that thread. Three mutexes split the state: one for the child's input, one for the reader's
 * completion, one for the exit status. pid_ is set only after a successful fork, and the status
 * and signal methods test it first.
 */
#include "common/utils/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "common/log/Log.h"

extern char** environ;

namespace utils {

namespace {

// Moves a descriptor that landed on 0, 1 or 2 (the host closed a standard stream) above
// them, so setting up the child's standard streams cannot clobber another pipe.
bool moveAboveStdio(int& fd) {
    if (fd > 2) {
        return true;
    }
    // Takes the lowest free descriptor from 3 up and keeps close-on-exec. On failure the old
    // descriptor stays open for makePipe to close.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return false;
    }
    ::close(fd);
    fd = moved;
    return true;
}

// On failure both entries are -1, so the caller can run its general cleanup over pipes that were
// never made.
bool makePipe(int fds[2]) {
    fds[0] = fds[1] = -1;
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    if (!moveAboveStdio(fds[0]) || !moveAboveStdio(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        fds[0] = fds[1] = -1;
        return false;
    }
    return true;
}

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Only async-signal-safe calls from here to exec.
[[noreturn]] void runChild(int stdin_fd, int stdout_fd, int stderr_fd, const char* dir,
                           char* const argv[], char* const envp[], int max_fd) {
    ::setpgid(0, 0);

    // Blocked and ignored signals survive exec, so without this reset the command would start with
    // the host's signal settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::sigaction(sig, &dfl, nullptr);
        }
    }

    // A source of -1 leaves that stream as inherited. The others are above 2, so dup2 makes a real
    // copy, and the copy does not carry close-on-exec.
    const int sources[3] = {stdin_fd, stdout_fd, stderr_fd};
    for (int target = 0; target < 3; ++target) {
        if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) {
            ::_exit(1);
        }
    }
    // Descriptors the host opened without close-on-exec must not reach the child.
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
        // Used when close_range is not available or fails.
        for (int fd = 3; fd < max_fd; ++fd) {
            ::close(fd);
        }
    }
    // A directory that cannot be entered ends the child with code 1, which the parent sees as an
    // ordinary exit, not as a failure to start.
    if (dir != nullptr && ::chdir(dir) != 0) {
        ::_exit(1);
    }
    ::execve("/bin/sh", argv, envp);
    ::_exit(1);
}

}  // namespace

Process::Process(const std::string& command, Options options) : options_(std::move(options)) {
    if (options_.bufferSize == 0) {
        // With an empty buffer read() would return 0, which readerLoop takes for the end of the
        // stream.
        options_.bufferSize = 131072;
    }
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int wake[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {in, out, err, wake}) {
            closeIfOpen(p[0]);
            closeIfOpen(p[1]);
        }
    };
    if ((options_.openStdin && !makePipe(in)) || (options_.readStdout && !makePipe(out)) ||
        (options_.readStderr && !makePipe(err)) || !makePipe(wake)) {
        ORVAN_LOG_ERROR("Cannot create pipes for '" << command << "': " << std::strerror(errno));
        closeAll();
        return;
    }

    // Everything the child needs is built before fork: it may not allocate after.
    std::string shell = "/bin/sh";
    std::string dash_c = "-c";
    std::string cmd = command;
    char* argv[] = {&shell[0], &dash_c[0], &cmd[0], nullptr};
    std::vector<std::string> env_text;
    std::vector<char*> env_ptrs;
    char* const* envp = environ;
    if (options_.environment) {
        env_text.reserve(options_.environment->size());
        for (const auto& [name, value] : *options_.environment) {
            env_text.push_back(name + "=" + value);
        }
        // Pointers are collected only once env_text is complete, since growing the vector could
        // move the strings they point into.
        for (auto& entry : env_text) {
            env_ptrs.push_back(&entry[0]);
        }
        env_ptrs.push_back(nullptr);
        envp = env_ptrs.data();
    }
    const char* dir = options_.workingDirectory.empty() ? nullptr : options_.workingDirectory.c_str();
    struct rlimit limit;
    // Bound for the closing loop in the child when the limit is unknown or infinite; a known limit
    // is capped at 1048576 to keep that loop finite in practice.
    int max_fd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }

    pid_t pid = ::fork();
    if (pid == 0) {
        runChild(in[0], out[1], err[1], dir, argv, envp, max_fd);
    }
    if (pid < 0) {
        ORVAN_LOG_ERROR("Cannot start '" << command << "': " << std::strerror(errno));
        closeAll();
        return;
    }
    // Set here as well, so the group exists before anyone signals it.
    ::setpgid(pid, pid);
    pid_ = pid;

    // The parent must drop its copies of the child's ends: while it held a write end of an output
    // pipe, the reader would never see end of stream.
    closeIfOpen(in[0]);
    closeIfOpen(out[1]);
    closeIfOpen(err[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    wake_read_fd_ = wake[0];
    wake_write_fd_ = wake[1];

    if (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
        // Cleared before the thread exists, so a reader that finishes at once cannot have its true
        // overwritten.
        reader_done_ = false;
        reader_ = std::thread([this] { readerLoop(); });
    }
}

// The order matters. Closing the input first lets a child that reads to end of input finish, and
// the reader is joined before its descriptors are closed, so it never polls a closed or reused
// number. A negative closeTimeout waits for the output without limit.
Process::~Process() {
    closeStdin();
    if (reader_.joinable()) {
        {
            std::unique_lock<std::mutex> lock(reader_mutex_);
            auto done = [this] { return reader_done_; };
            if (options_.closeTimeout.count() < 0) {
                reader_done_cv_.wait(lock, done);
            } else if (!reader_done_cv_.wait_for(lock, options_.closeTimeout, done)) {
                ORVAN_LOG_WARNING("Child " << pid_ << " keeps its output open; stop reading it");
                char byte = 0;
                // One byte makes the wake pipe readable, which ends the reader's otherwise
                // unlimited poll.
                while (::write(wake_write_fd_, &byte, 1) < 0 && errno == EINTR) {
                }
            }
        }
        reader_.join();
    }
    closeFd(stdout_fd_);
    closeFd(stderr_fd_);
    closeFd(wake_read_fd_);
    closeFd(wake_write_fd_);
    // Reap a child that has already gone so no zombie outlives the object; one still
    // running is left to its own devices.
    if (pid_ > 0) {
        std::lock_guard<std::mutex> lock(status_mutex_);
        // Up to 20 tries with 5 ms between them, so a child that is still running delays
        // destruction by about 100 ms.
        for (int i = 0; i < 20 && !reapLocked(false); ++i) {
            ::usleep(5000);
        }
    }
}

// Waits for the reader to finish, not for the child to exit: a background process holding the pipe
// open keeps this false after the shell has gone.
bool Process::waitForOutput(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(reader_mutex_);
    return reader_done_cv_.wait_for(lock, timeout, [this] { return reader_done_; });
}

void Process::closeFd(int& fd) { closeIfOpen(fd); }

// Handlers run on this thread, one call at a time, with bytes valid only during the call. An
// exception leaving a handler would terminate the process.
void Process::readerLoop() {
    std::vector<char> buffer(options_.bufferSize);
    // Local copies: setting one to -1 makes poll skip that stream while the member keeps the
    // descriptor.
    int fds[2] = {stdout_fd_, stderr_fd_};
    const Handler* handlers[2] = {&options_.readStdout, &options_.readStderr};
    while (fds[0] >= 0 || fds[1] >= 0) {
        struct pollfd polls[3];
        polls[0] = {fds[0], POLLIN, 0};
        polls[1] = {fds[1], POLLIN, 0};
        polls[2] = {wake_read_fd_, POLLIN, 0};
        int n = ::poll(polls, 3, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Tested before the streams, so output still in the pipes is dropped once a stop is
        // requested.
        if (polls[2].revents != 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, because a hang-up may come without POLLIN and only read()
            // tells remaining data from the end.
            if (fds[i] < 0 || polls[i].revents == 0) {
                continue;
            }
            ssize_t got = ::read(fds[i], buffer.data(), buffer.size());
            if (got > 0) {
                (*handlers[i])(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of this stream; the descriptor itself is closed by the destructor.
                fds[i] = -1;
            }
        }
    }
    std::lock_guard<std::mutex> lock(reader_mutex_);
    reader_done_ = true;
    reader_done_cv_.notify_all();
}

// Sends all n bytes, blocking while the pipe is full. The lock is held throughout, so parallel
// writes do not mix and closeStdin cannot close the descriptor midway. A false result may follow a
// partial write.
bool Process::write(const char* bytes, std::size_t n) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (stdin_fd_ < 0) {
        return false;
    }
    // SIGPIPE is blocked on this thread for the write and a signal raised by it is
    // consumed, so the host's own disposition of SIGPIPE is never touched.
    sigset_t pipe_set;
    sigset_t old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE that was pending beforehand belongs to someone else and must not be consumed
    // below.
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    bool ok = true;
    bool broken = false;
    while (n > 0) {
        ssize_t put = ::write(stdin_fd_, bytes, n);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            broken = errno == EPIPE;
            ok = false;
            break;
        }
        bytes += put;
        n -= static_cast<std::size_t>(put);
    }
    if (broken && !already_pending) {
        struct timespec zero = {0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return ok;
}

void Process::closeStdin() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    // May be called repeatedly; later writes find -1 and return false.
    closeIfOpen(stdin_fd_);
}

// The caller must hold status_mutex_. Returns true once a final status is stored, and from then on
// never waits again, since the system may reuse the pid.
bool Process::reapLocked(bool block) {
    if (reaped_) {
        return true;
    }
    int status = 0;
    pid_t got;
    do {
        // Without blocking, waitpid returns 0 for a running child, which matches neither branch
        // below and leaves reaped_ false.
        got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        reaped_ = true;
        raw_status_ = status;
    } else if (got < 0 && errno == ECHILD) {
        // Reaped behind our back (SIGCHLD ignored, or a wait for any child elsewhere).
        reaped_ = true;
        raw_status_ = -1;
    }
    return reaped_;
}

int Process::getRawStatus() {
    if (pid_ <= 0) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(status_mutex_);
        if (reaped_) {
            return raw_status_;
        }
    }
    // Wait without reaping and without the lock, so tryGetExitStatus never blocks
    // behind a waiting thread; the reaping itself happens under the lock.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(status_mutex_);
    // The child has already ended by now, so this blocking call does not hold the lock for long;
    // another thread may have reaped it meanwhile, and then the stored status is used.
    reapLocked(true);
    return raw_status_;
}

int Process::getExitStatus() {
    int raw = getRawStatus();
    return pid_ <= 0 ? -1 : statusFromRaw(raw);
}

// False means the child is still running and status is left untouched. A child that never started
// counts as finished with -1.
bool Process::tryGetExitStatus(int& status) {
    if (pid_ <= 0) {
        status = -1;
        return true;
    }
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!reapLocked(false)) {
        return false;
    }
    status = statusFromRaw(raw_status_);
    return true;
}

int Process::statusFromRaw(int raw) {
    if (raw == -1) {
        return -1;
    }
    // On Linux a raw 768 is a normal exit and gives 3, while a raw 9 means death by SIGKILL and is
    // returned as 9.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : raw;
}

bool Process::signal(int sig) {
    if (pid_ <= 0) {
        return false;
    }
    // The negative pid addresses the whole process group, so programs started by the shell get the
    // signal too unless they moved to another group.
    return ::kill(-pid_, sig) == 0;
}

// SIGINT can be caught or ignored by the command; SIGKILL cannot.
bool Process::kill(bool force) { return signal(force ? SIGKILL : SIGINT); }

}  // namespace utils
