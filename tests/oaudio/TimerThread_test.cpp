#include "oaudio/TimerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/oaudio/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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
    {
        dminternal::TimerThread timer(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                times.push_back(Clock::now());
            },
            100, 0);
        std::this_thread::sleep_for(milliseconds(350));
    }
    // The timer plans each call one interval after the start of the previous
    // one; the time stamps are taken inside the function, so a late start of
    // one call on a loaded machine may shorten the gap to the next by that
    // delay. The tolerance covers that, not a timer running early.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(times.size(), 2u);
    ASSERT_LE(times.size(), 4u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], milliseconds(75));
        EXPECT_LT(times[i] - times[i - 1], milliseconds(300));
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
    std::this_thread::sleep_for(milliseconds(1600));
    EXPECT_EQ(calls, 1);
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
        std::this_thread::sleep_for(milliseconds(150));
    }
    EXPECT_GE(calls, 3);
    auto events = capture.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].level, orvan::log::ERROR);
    EXPECT_NE(events[0].message.find("tick failed"), std::string::npos);
}

}  // namespace
