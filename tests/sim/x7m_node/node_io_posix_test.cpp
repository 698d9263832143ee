/*
 * Checks the NodeIo implementation that forwards to the system, on a real file, a pipe and a lock
 * contested by two processes. It also checks how ScopedNodeIo swaps the object that nodeIo()
 * returns. The file tests need a temporary directory, and the process test uses a pipe and exit
 * codes to bring the child's findings back to the parent.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/NodeIo.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(PosixNodeIo, BehavesAsTheSystemCallsOnAFile) {
    testsupport::TempDir dir;
    const std::string path = dir.write("node", "").string();
    x7m::NodeIo& io = *x7m::posixNodeIo();

    const int fd = io.open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(io.flock(fd, LOCK_EX), 0);
    EXPECT_EQ(io.write(fd, "GET a/b", 7), 7);
    // Seeking by 0 from the current position moves nothing and reports the offset, here the 7
    // bytes just written.
    EXPECT_EQ(io.lseek(fd, 0, SEEK_CUR), 7);
    EXPECT_EQ(io.lseek(fd, 0, SEEK_SET), 0);
    char buffer[16] = {};
    EXPECT_EQ(io.read(fd, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "GET ");
    // Only 3 of the 7 bytes are left after the first read, so the larger buffer is filled in part.
    EXPECT_EQ(io.read(fd, buffer, sizeof buffer), 3);
    EXPECT_EQ(std::string(buffer, 3), "a/b");
    EXPECT_EQ(io.read(fd, buffer, sizeof buffer), 0);
    EXPECT_EQ(io.flock(fd, LOCK_UN), 0);
    EXPECT_EQ(io.close(fd), 0);
    EXPECT_EQ(testsupport::readFile(path), "GET a/b");

    // Failures are -1 with the system's errno.
    errno = 0;
    EXPECT_EQ(io.open((dir.path() / "missing").string(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // The descriptor was closed above and the failed open did not reuse its number, so these calls
    // meet a descriptor that is not open.
    EXPECT_EQ(io.read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(io.write(fd, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(io.lseek(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(io.flock(fd, LOCK_EX), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(io.close(fd), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(PosixNodeIo, SeekOnAPipeFailsWithEspipe) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    errno = 0;
    EXPECT_EQ(x7m::posixNodeIo()->lseek(fds[0], 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    ::close(fds[0]);
    ::close(fds[1]);
}

// The child locks the node after the parent and reports what the file held once it had
// the lock: the parent's words, written just before the parent closed, prove the order.
TEST(PosixNodeIo, FlockSerialisesTwoProcesses) {
    testsupport::TempDir dir;
    const std::string path = dir.write("node", "").string();
    x7m::NodeIo& io = *x7m::posixNodeIo();

    const int fd = io.open(path, O_RDWR);
    ASSERT_GE(fd, 0);
    // Taken before the fork, so the child cannot get to the lock first.
    ASSERT_EQ(io.flock(fd, LOCK_EX), 0);

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit() so that it never runs the rest of the gtest program. Codes
    // 2 to 6 tell the parent which step failed.
    if (child == 0) {
        ::close(report[0]);
        // The inherited descriptor shares the parent's locked open file; only the
        // parent's own must hold the lock.
        ::close(fd);
        x7m::NodeIo& childIo = *x7m::posixNodeIo();
        // flock() locks belong to the open file, not to the process, so the child needs its own
        // open() to compete with the parent.
        const int own = childIo.open(path, O_RDWR);
        if (own < 0) {
            ::_exit(2);
        }
        // Still locked by the parent: a non-blocking attempt must be refused.
        if (childIo.flock(own, LOCK_EX | LOCK_NB) != -1 || errno != EWOULDBLOCK) {
            ::_exit(3);
        }
        // Tells the parent that the non-blocking attempt was refused and the blocking one comes
        // next.
        if (::write(report[1], "w", 1) != 1) {
            ::_exit(4);
        }
        if (childIo.flock(own, LOCK_EX) != 0) {
            ::_exit(5);
        }
        char seen[64];
        // Reads from offset 0. Had the lock come too early, the file would still be empty and the
        // parent would collect nothing instead of "first".
        const ssize_t n = ::pread(own, seen, sizeof seen, 0);
        if (n < 0 || ::write(report[1], seen, static_cast<size_t>(n)) != n) {
            ::_exit(6);
        }
        childIo.close(own);
        ::_exit(0);
    }
    ::close(report[1]);

    // With the parent's copy of the write end closed, a child that exits early makes this read
    // return 0 instead of blocking forever.
    char byte = 0;
    ASSERT_EQ(::read(report[0], &byte, 1), 1);  // the child is about to block
    EXPECT_EQ(byte, 'w');
    // Give a child that (wrongly) got the lock a moment to say so; it must stay silent.
    pollfd p{report[0], POLLIN, 0};
    // A result of 0 means that 100 ms passed with neither data nor a hang-up, so the child is
    // still waiting.
    EXPECT_EQ(::poll(&p, 1, 100), 0);
    ASSERT_EQ(io.write(fd, "first", 5), 5);
    // The child has closed its inherited copy, so this close drops the last reference to the
    // locked file and releases the lock without LOCK_UN.
    ASSERT_EQ(io.close(fd), 0);

    std::string seen;
    char buffer[64];
    p = {report[0], POLLIN, 0};
    // Ends when the child exits and the read returns 0, or after 5 s of silence.
    while (::poll(&p, 1, 5000) > 0) {
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(report[0]);
    int status = 0;
    pid_t reaped = 0;
    // Polls up to 500 times, 10 ms apart, so a stuck child costs about 5 s and not the whole run.
    for (int i = 0; i < 500 && (reaped = ::waitpid(child, &status, WNOHANG)) == 0; ++i) {
        ::usleep(10000);
    }
    // A child still blocked on the lock is killed and reaped before the test fails, so no process
    // is left behind.
    if (reaped == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the second process never got the lock";
    }
    ASSERT_EQ(reaped, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen, "first");
}

// Gives fixed successful answers without touching the system. The test below compares only which
// object is installed and calls none of these methods.
class CountingIo final : public x7m::NodeIo {
public:
    int open(const std::string&, int) override { return 7; }
    int flock(int, int) override { return 0; }
    off_t lseek(int, off_t, int) override { return 0; }
    ssize_t read(int, void*, size_t) override { return 0; }
    ssize_t write(int, const void*, size_t count) override { return static_cast<ssize_t>(count); }
    int close(int) override { return 0; }
};

TEST(NodeIo, ScopedReplacementNestsAndRestoresTheDefault) {
    EXPECT_EQ(x7m::nodeIo(), x7m::posixNodeIo());
    auto outer = std::make_shared<CountingIo>();
    auto inner = std::make_shared<CountingIo>();
    {
        x7m::ScopedNodeIo a(outer);
        EXPECT_EQ(x7m::nodeIo(), outer);
        {
            x7m::ScopedNodeIo b(inner);
            EXPECT_EQ(x7m::nodeIo(), inner);
        }
        // Leaving the inner scope must bring back the outer replacement, not the default.
        EXPECT_EQ(x7m::nodeIo(), outer);
    }
    EXPECT_EQ(x7m::nodeIo(), x7m::posixNodeIo());
    // A null replacement is refused at construction, so nodeIo() never comes to hold it.
    EXPECT_THROW(x7m::ScopedNodeIo(nullptr), std::invalid_argument);
}

}  // namespace
