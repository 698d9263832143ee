#include "oaudio/threadutil.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/oaudio/LogCapture.h"
#include "tests/support/TimeScale.h"

namespace threadutil_test {

namespace {

using Clock = std::chrono::steady_clock;

// Capabilities are per thread on Linux: this drops CAP_SYS_NICE for the calling thread
// only, so that real-time scheduling is refused whoever runs the test.
bool dropSysNiceForThisThread() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(ThreadUtil, RefusedRealtimePriorityIsLoggedAndTheThreadCarriesOn) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &old), 0);
    rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);

    oaudiotest::LogCapture capture(orvan::log::DEBUG);
    int policyAfter = -1;
    bool dropped = false;
    bool carriedOn = false;
    std::thread t([&] {
        dropped = dropSysNiceForThisThread();
        dminternal::setSchedulerHighPrio();
        policyAfter = sched_getscheduler(0);
        carriedOn = true;
    });
    t.join();
    setrlimit(RLIMIT_RTPRIO, &old);

    ASSERT_TRUE(dropped);
    EXPECT_TRUE(carriedOn);
    EXPECT_EQ(policyAfter, SCHED_OTHER);
    auto events = capture.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, orvan::log::INFO);
    EXPECT_EQ(events[0].message,
              "!!!Scheduler set to Round Robin with priority " + std::to_string(sched_get_priority_max(SCHED_RR)) +
                  " FAILED!");
    EXPECT_EQ(events[0].function, "setSchedulerHighPrio");
    EXPECT_NE(events[0].file.find("threadutil"), std::string::npos);
}

TEST(ThreadUtil, RealtimePriorityIsAskedForAndReported) {
    oaudiotest::LogCapture capture(orvan::log::DEBUG);
    int policyAfter = -1;
    std::thread t([&] {
        dminternal::setSchedulerHighPrio();
        policyAfter = sched_getscheduler(0);
    });
    t.join();
    auto events = capture.take();
    ASSERT_EQ(events.size(), 1u);
    const std::string priority = std::to_string(sched_get_priority_max(SCHED_RR));
    // Whether this machine grants it depends on its privileges; the report must match.
    if (policyAfter == SCHED_RR) {
        EXPECT_EQ(events[0].level, orvan::log::DEBUG);
        EXPECT_EQ(events[0].message, "Scheduler set to Round Robin with priority " + priority);
    } else {
        EXPECT_EQ(policyAfter, SCHED_OTHER);
        EXPECT_EQ(events[0].message, "!!!Scheduler set to Round Robin with priority " + priority + " FAILED!");
    }
}

TEST(ThreadUtil, PreciseSleepReturnsAtOnceForNothing) {
    const auto t0 = Clock::now();
    // Two thousand calls: a real sleep of even the shortest kind in each would add up to
    // well over the bound, which leaves room (stretched by the suite's factor) for a
    // loaded machine.
    for (int i = 0; i < 1000; ++i) {
        dminternal::preciseSleep(0);
        dminternal::preciseSleep(-5000000);
    }
    EXPECT_LT(Clock::now() - t0, testsupport::scaled(std::chrono::milliseconds(500)));
}

TEST(ThreadUtil, PreciseSleepWaitsAtLeastTheAskedTime) {
    for (int64_t ns : {100000LL, 3000000LL, 20000000LL}) {
        SCOPED_TRACE(ns);
        const auto t0 = Clock::now();
        dminternal::preciseSleep(ns);
        const auto waited = Clock::now() - t0;
        EXPECT_GE(waited, std::chrono::nanoseconds(ns));
        // Only a sign that the sleep ends at all; a loaded machine may wake it late.
        EXPECT_LT(waited, std::chrono::nanoseconds(ns) + testsupport::scaled(std::chrono::seconds(1)));
    }
}

TEST(ThreadUtil, StringHelpers) {
    EXPECT_EQ(dminternal::trimLeft("  a b  ", " "), "a b  ");
    EXPECT_EQ(dminternal::trimRight("  a b  ", " "), "  a b");
    EXPECT_EQ(dminternal::trim("\t xa bx \n", " \t\nx"), "a b");
    for (const char* text : {"", "   ", " \t "}) {
        EXPECT_EQ(dminternal::trimLeft(text, " \t"), "");
        EXPECT_EQ(dminternal::trimRight(text, " \t"), "");
        EXPECT_EQ(dminternal::trim(text, " \t"), "");
    }
    EXPECT_EQ(dminternal::trim("abc", ""), "abc");
    EXPECT_EQ(dminternal::toLower("Hw:0,DEV=1 Ab"), "hw:0,dev=1 ab");
}

}  // namespace

}  // namespace threadutil_test
