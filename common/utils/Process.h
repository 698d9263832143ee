// A child process run through "/bin/sh" "-c", with each standard stream either piped
// to the host or inherited from it.
//
// What you may rely on:
// - The child runs in a process group of its own, with an empty signal mask and every
//   signal disposition at its default, and holds no descriptor of the host beyond its
//   three standard streams. A child that cannot set itself up or exec the shell exits
//   with status 1.
// - Output of the piped standard output and standard error reaches the handlers from
//   one reader thread per process, chunk by chunk in the order read; the two handlers
//   never run at the same time.
// - Writes to standard input are serialised per process. A write to a child that has
//   closed its input or ended returns false; it never raises SIGPIPE in the host.
// - closeStdin() may be called any number of times, from any thread.
// - The exit status can be queried without blocking (tryGetExitStatus) or waited for
//   (getExitStatus); both are safe to call from several threads.
// - The destructor closes standard input, then waits for the reader thread (until the
//   child and everything it started have closed their output, at most closeTimeout),
//   then releases every descriptor. It must not run inside one of the handlers.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace utils {

class Process {
public:
    using Handler = std::function<void(const char* bytes, std::size_t n)>;
    using Environment = std::map<std::string, std::string>;

    struct Options {
        // Empty: the child starts in the host's current directory.
        std::string workingDirectory;
        // Set: the stream is a pipe whose chunks go here. Empty: the child inherits
        // the host's stream. Pass a handler that ignores its input to read and discard.
        Handler readStdout;
        Handler readStderr;
        // True: standard input is a pipe written through write(); false: inherited.
        bool openStdin = false;
        // Set: the child's environment is exactly these variables; unset: the host's.
        std::optional<Environment> environment;
        std::size_t bufferSize = 131072;
        // Longest wait of the destructor for the child to close its output. Past it the
        // reader stops reading and the remaining output is dropped. Negative: no bound.
        std::chrono::milliseconds closeTimeout{10000};
    };

    Process(const std::string& command, Options options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The child's process id (also its process group), or -1 when none was started.
    pid_t getId() const { return pid_; }

    // Writes all n bytes to the child's standard input. False when standard input is
    // not piped, was closed, or the child no longer reads it.
    bool write(const char* bytes, std::size_t n);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    void closeStdin();

    // The exit code for a normal exit; the raw wait status when a signal ended the
    // child; -1 when no child was started. Blocks until the child has ended.
    int getExitStatus();
    // Non-blocking: true and the status (as getExitStatus) when the child has ended.
    bool tryGetExitStatus(int& status);
    // The wait status as waitpid reports it (exit code times 256 for a normal exit);
    // -1 when no child was started. Blocks until the child has ended.
    int getRawStatus();

    // True once the child and everything that shares its output have closed both
    // piped output streams and the last chunk was handed on (or nothing is piped).
    bool waitForOutput(std::chrono::milliseconds timeout);

    // Sends a signal to the child's whole process group. kill(false) sends SIGINT,
    // kill(true) SIGKILL. False when no child was started or the group is gone.
    bool signal(int sig);
    bool kill(bool force = false);

    // Exit code for a normal exit, else the raw status.
    static int statusFromRaw(int raw);

private:
    void readerLoop();
    bool reapLocked(bool block);
    void closeFd(int& fd);

    Options options_;
    pid_t pid_ = -1;

    std::mutex write_mutex_;
    int stdin_fd_ = -1;

    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int wake_read_fd_ = -1;   // lets the destructor stop a reader that waits too long
    int wake_write_fd_ = -1;
    std::thread reader_;
    std::mutex reader_mutex_;
    std::condition_variable reader_done_cv_;
    bool reader_done_ = true;

    std::mutex status_mutex_;
    bool reaped_ = false;
    int raw_status_ = -1;
};

}  // namespace utils
