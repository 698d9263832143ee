#include "common/utils/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using utils::Process;

// Collects a piped stream; the reader thread appends while the test thread reads
// only after the output has ended.
struct Sink {
    std::mutex mutex;
    std::string text;
    Process::Handler handler() {
        return [this](const char* bytes, std::size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            text.append(bytes, n);
        };
    }
    std::string get() {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }
};

TEST(Process, ChildEndsOnEndOfInputAndEchoesWhatWasWritten) {
    Sink out;
    Process::Options options;
    options.readStdout = out.handler();
    options.openStdin = true;
    Process child("cat", options);
    ASSERT_GT(child.getId(), 0);
    EXPECT_TRUE(child.write("hello "));
    EXPECT_TRUE(child.write(std::string("wor\0ld", 6)));
    child.closeStdin();
    child.closeStdin();
    EXPECT_FALSE(child.write("late"));
    EXPECT_EQ(child.getExitStatus(), 0);
    ASSERT_TRUE(child.waitForOutput(10s));
    EXPECT_EQ(out.get(), std::string("hello wor\0ld", 12));
    int status = -5;
    EXPECT_TRUE(child.tryGetExitStatus(status));
    EXPECT_EQ(status, 0);
}

TEST(Process, WriteToEndedChildFailsWithoutSigpipe) {
    // Default SIGPIPE disposition: a raised signal would end this test binary.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    struct sigaction old {};
    sigaction(SIGPIPE, &dfl, &old);
    {
        Process::Options options;
        options.openStdin = true;
        Process child("exec 0<&-; exit 0", options);
        EXPECT_EQ(child.getExitStatus(), 0);
        std::string big(1 << 20, 'x');
        EXPECT_FALSE(child.write(big));
        EXPECT_FALSE(child.write("again"));
    }
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(Process, StatusesOfExitCodesSignalsAndFailedStarts) {
    struct Case {
        std::string command;
        std::string dir;
        int status;
        int raw;
    };
    const std::vector<Case> cases = {
        {"exit 0", "", 0, 0},
        {"exit 3", "", 3, 3 << 8},
        {"kill -TERM $$", "", SIGTERM, SIGTERM},
        {"no-such-command-here 2>/dev/null", "", 127, 127 << 8},
        {"exit 0", "/no/such/directory", 1, 1 << 8},
    };
    for (const auto& c : cases) {
        Process::Options options;
        options.workingDirectory = c.dir;
        Process child(c.command, options);
        ASSERT_GT(child.getId(), 0) << c.command;
        EXPECT_EQ(child.getRawStatus(), c.raw) << c.command;
        EXPECT_EQ(child.getExitStatus(), c.status) << c.command;
    }
}

TEST(Process, LingeringChildIsSignalledWithItsGrandchild) {
    Sink out;
    Process::Options options;
    options.readStdout = out.handler();
    options.openStdin = true;
    // The background sleep is the grandchild; it holds the output pipe open too.
    Process child("sleep 60 & echo started; sleep 60", options);
    while (out.get().find("started") == std::string::npos) {
        std::this_thread::sleep_for(1ms);
    }
    child.closeStdin();
    int status = 0;
    EXPECT_FALSE(child.tryGetExitStatus(status));
    EXPECT_FALSE(child.waitForOutput(50ms));
    // Non-interactive shells ignore SIGINT in background jobs, so use SIGTERM here.
    ASSERT_TRUE(child.signal(SIGTERM));
    EXPECT_EQ(child.getExitStatus(), SIGTERM);
    // Output ends only once the grandchild is gone as well.
    EXPECT_TRUE(child.waitForOutput(10s));
}

TEST(Process, ForcedKillEndsAChildThatIgnoresInterrupt) {
    Process::Options options;
    Sink out;
    options.readStdout = out.handler();
    // The shell says when it has handled the interrupt, and goes on; the sleeps of its
    // group ignore it, so the loop never pauses on one ended early.
    Process child("trap 'echo interrupted' INT; echo ready; while :; do sh -c 'trap \"\" INT; sleep 0.05'; done",
                  options);
    while (out.get().find("ready") == std::string::npos) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(child.kill(false));
    for (const auto end = std::chrono::steady_clock::now() + 20s;
         out.get().find("interrupted") == std::string::npos && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(out.get().find("interrupted"), std::string::npos);
    int status = 0;
    EXPECT_FALSE(child.tryGetExitStatus(status));
    EXPECT_TRUE(child.kill(true));
    EXPECT_EQ(child.getExitStatus(), SIGKILL);
}

TEST(Process, BothStreamsCapturedTogetherWithoutDeadlock) {
    Sink out;
    Sink err;
    Process::Options options;
    options.readStdout = out.handler();
    options.readStderr = err.handler();
    options.bufferSize = 4096;
    // Each stream far exceeds a pipe's capacity and they alternate, so a reader that
    // drained one stream at a time would stall the child.
    Process child(
        "for i in 1 2 3 4; do head -c 300000 /dev/zero | tr '\\0' o; head -c 300000 /dev/zero | tr '\\0' e >&2; done",
        options);
    EXPECT_EQ(child.getExitStatus(), 0);
    ASSERT_TRUE(child.waitForOutput(30s));
    EXPECT_EQ(out.get(), std::string(1200000, 'o'));
    EXPECT_EQ(err.get(), std::string(1200000, 'e'));
}

TEST(Process, ChildHoldsNoDescriptorBeyondItsStandardStreams) {
    int stray = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(stray, 3);
    Sink out;
    Process::Options options;
    options.readStdout = out.handler();
    options.readStderr = [](const char*, std::size_t) {};
    options.openStdin = true;
    // ls lists the shell's descriptors; "; true" keeps the shell from exec'ing ls.
    Process child("ls /proc/$$/fd; true", options);
    child.closeStdin();
    EXPECT_EQ(child.getExitStatus(), 0);
    ASSERT_TRUE(child.waitForOutput(10s));
    EXPECT_EQ(out.get(), "0\n1\n2\n");
    close(stray);
}

TEST(Process, EnvironmentIsExactlyTheOneGiven) {
    setenv("VANTREL_PROCESS_TEST_HOST_ONLY", "host", 1);
    Sink out;
    Process::Options options;
    options.readStdout = out.handler();
    options.environment = Process::Environment{{"A", "1 2"}, {"B", ""}};
    Process child("echo \"$A|${B-unset}|${VANTREL_PROCESS_TEST_HOST_ONLY-unset}|${HOME-unset}\"", options);
    EXPECT_EQ(child.getExitStatus(), 0);
    ASSERT_TRUE(child.waitForOutput(10s));
    EXPECT_EQ(out.get(), "1 2||unset|unset\n");

    Sink inherited;
    Process::Options host;
    host.readStdout = inherited.handler();
    Process second("echo \"$VANTREL_PROCESS_TEST_HOST_ONLY\"", host);
    EXPECT_EQ(second.getExitStatus(), 0);
    ASSERT_TRUE(second.waitForOutput(10s));
    EXPECT_EQ(inherited.get(), "host\n");
    unsetenv("VANTREL_PROCESS_TEST_HOST_ONLY");
}

TEST(Process, SignalMaskAndDispositionsAreReset) {
    // Ignored and blocked in the host; both would otherwise carry over into the child.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    struct sigaction old {};
    sigaction(SIGTERM, &ign, &old);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    {
        Process child("kill -TERM $$; kill -USR1 $$; exit 0", {});
        EXPECT_EQ(child.getExitStatus(), SIGTERM);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGTERM, &old, nullptr);
}

TEST(Process, WritesFromManyThreadsStayWhole) {
    Sink out;
    Process::Options options;
    options.readStdout = out.handler();
    options.openStdin = true;
    Process child("cat", options);
    constexpr std::size_t kBlock = 200000;  // far above the pipe's atomic write size
    constexpr int kThreads = 4;
    constexpr int kWrites = 5;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&child, t] {
            const std::string block(kBlock, static_cast<char>('a' + t));
            for (int i = 0; i < kWrites; ++i) {
                EXPECT_TRUE(child.write(block));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    child.closeStdin();
    EXPECT_EQ(child.getExitStatus(), 0);
    ASSERT_TRUE(child.waitForOutput(30s));
    const std::string text = out.get();
    ASSERT_EQ(text.size(), kBlock * kThreads * kWrites);
    for (std::size_t at = 0; at < text.size(); at += kBlock) {
        EXPECT_EQ(text.compare(at, kBlock, std::string(kBlock, text[at])), 0) << "block at " << at << " is mixed";
    }
}

TEST(Process, DestructorStopsWaitingAfterItsBound) {
    Process::Options options;
    options.readStdout = [](const char*, std::size_t) {};
    options.closeTimeout = 100ms;
    pid_t pid;
    {
        Process child("trap '' INT TERM; exec sleep 60", options);
        pid = child.getId();
        ASSERT_GT(pid, 0);
    }
    // The object is gone though the child still runs; clean it up here.
    EXPECT_EQ(kill(-pid, SIGKILL), 0);
}

}  // namespace
