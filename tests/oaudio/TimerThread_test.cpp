#include "oaudio/TimerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/oaudio/LogCapture.h"

namespace timer_thread_test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits up to a generous deadline for `done`; false when it never came.
template <typename Pred>
bool waitUntil(Pred done, milliseconds bound = milliseconds(10000)) {
    for (const auto end = Clock::now() + bound; Clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return done();
}

TEST(TimerThread, FirstDelayZeroReturnsAfterTheFirstCallOnTheTimerThread) {
    std::atomic<int> calls{0};
    std::thread::id caller;
    const auto t0 = Clock::now();
    {
        dminternal::TimerThread timer(
            [&] {
                if (calls == 0) {
                    caller = std::this_thread::get_id();
                    std::this_thread::sleep_for(milliseconds(100));
                }
                ++calls;
            },
            10000, 0);
        EXPECT_EQ(calls, 1);
        EXPECT_GE(Clock::now() - t0, milliseconds(100));
        EXPECT_NE(caller, std::this_thread::get_id());
    }
    EXPECT_EQ(calls, 1);
}

TEST(TimerThread, CallsFollowTheInterval) {
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    const auto t0 = Clock::now();
    Clock::duration ran{};
    {
        dminternal::TimerThread timer(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                times.push_back(Clock::now());
            },
            100, 0);
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return times.size() >= 4;
        }));
        ran = Clock::now() - t0;
    }
    // The timer plans each call one interval after the start of the previous
    // one; the time stamps are taken inside the function, so a late start of
    // one call on a loaded machine may shorten the gap to the next by that
    // delay. The lower tolerance covers that, not a timer running early; the
    // upper one is only a sign that the interval is kept at all.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(times.size(), 4u);
    // Never more calls than the time allows: the first at once, then one per interval.
    EXPECT_LE(times.size(), static_cast<size_t>(ran / milliseconds(100)) + 2) << (ran / milliseconds(1)) << " ms";
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], milliseconds(75));
        EXPECT_LT(times[i] - times[i - 1], milliseconds(2000));
    }
}

TEST(TimerThread, StopReturnsPromptly) {
    auto timer = std::make_unique<dminternal::TimerThread>([] {}, 10000, 0);
    std::this_thread::sleep_for(milliseconds(20));
    const auto t0 = Clock::now();
    timer.reset();
    EXPECT_LT(Clock::now() - t0, milliseconds(1000));  // far below the interval
}

TEST(TimerThread, NonZeroFirstDelayDoesNotWait) {
    std::atomic<int> calls{0};
    const auto t0 = Clock::now();
    dminternal::TimerThread timer([&] { ++calls; }, 10000, 1000);
    EXPECT_LT(Clock::now() - t0, milliseconds(800));
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    EXPECT_GE(Clock::now() - t0, milliseconds(1000));  // not before the first delay
    EXPECT_EQ(calls, 1);  // the next only after the 10 s interval
    dminternal::TimerThread negative([&] { ++calls; }, 100000, -1);  // first call after one interval
}

TEST(TimerThread, AThrowingFunctionIsLoggedAndTheTimerGoesOn) {
    oaudiotest::LogCapture capture(orvan::log::ERROR);
    std::atomic<int> calls{0};
    {
        dminternal::TimerThread timer(
            [&] {
                ++calls;
                throw std::runtime_error("tick failed");
            },
            20, 0);
        EXPECT_GE(calls, 1);  // the throwing first call released the constructor
        EXPECT_TRUE(waitUntil([&] { return calls >= 3; }));
    }
    EXPECT_GE(calls, 3);
    auto events = capture.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].level, orvan::log::ERROR);
    EXPECT_NE(events[0].message.find("tick failed"), std::string::npos);
}

}  // namespace

}  // namespace timer_thread_test
