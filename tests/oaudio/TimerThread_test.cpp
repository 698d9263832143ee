#include "oaudio/TimerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/oaudio/LogCapture.h"
#include "tests/support/TimeScale.h"

namespace timer_thread_test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using testsupport::scaled;

// An interval no test here waits out: a call that follows one has come too early.
constexpr int kNever = 1000000;

// Waits up to a generous deadline (stretched by the suite's factor) for `done`; false
// when it never came.
template <typename Pred>
bool waitUntil(Pred done, milliseconds bound = milliseconds(10000)) {
    for (const auto end = Clock::now() + scaled(bound); Clock::now() < end;) {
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
            kNever, 0);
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
    // The timer plans each call one interval after the start of the previous one, and the
    // first starts after t0; a time stamp is taken inside the function, at or after its
    // start. So the k-th stamp lies at least k intervals after t0 however late any call
    // began on a loaded machine, while the gap between two stamps may be shorter than an
    // interval by the lateness of the first. The upper bound is only a sign that the
    // interval is kept at all.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(times.size(), 4u);
    // Never more calls than the time allows: the first at once, then one per interval.
    EXPECT_LE(times.size(), static_cast<size_t>(ran / milliseconds(100)) + 2) << (ran / milliseconds(1)) << " ms";
    for (size_t i = 1; i < times.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(times[i] - t0, milliseconds(100) * static_cast<int>(i));
        EXPECT_LT(times[i] - times[i - 1], scaled(milliseconds(2000)));
    }
}

TEST(TimerThread, StopReturnsPromptly) {
    // The constructor returns after the first call, so the thread is then on its way to
    // the wait for the next one, which the stop must cut short.
    auto timer = std::make_unique<dminternal::TimerThread>([] {}, kNever, 0);
    const auto t0 = Clock::now();
    timer.reset();
    EXPECT_LT(Clock::now() - t0, scaled(milliseconds(1000)));  // far below the interval
}

TEST(TimerThread, NonZeroFirstDelayDoesNotWait) {
    std::atomic<int> calls{0};
    // A first delay that a constructor which waited for the first call would show.
    const milliseconds first_delay = scaled(milliseconds(1000));
    const auto t0 = Clock::now();
    dminternal::TimerThread timer([&] { ++calls; }, kNever, static_cast<int>(first_delay.count()));
    EXPECT_LT(Clock::now() - t0, first_delay);
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    EXPECT_GE(Clock::now() - t0, first_delay);  // not before the first delay
    EXPECT_EQ(calls, 1);  // the next only after the interval
    dminternal::TimerThread negative([&] { ++calls; }, kNever, -1);  // first call after one interval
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
