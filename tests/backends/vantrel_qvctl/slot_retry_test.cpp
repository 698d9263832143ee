// The slot retry on its own: attempts a period apart until one gets through or the window
// has passed, one WARNING per attempt, a newer schedule or a supersession in place of the
// pending slot, and a stop that neither waits out a period nor lets an attempt start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/Log.h"
#include "tests/backends/qvctl_impl/EngineFixture.h"
#include "tests/support/TimeScale.h"
#include "vantrel_qvctl/SlotRetry.h"

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Records each attempt's slot and answers from a list (the last answer repeating).
class Attempts {
public:
    explicit Attempts(std::vector<bool> answers) : answers_(std::move(answers)) {}

    bool operator()(int slot, uint64_t, std::string& failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_.push_back(slot);
        const bool done = answers_[std::min(slots_.size(), answers_.size()) - 1];
        if (!done) failure = "the engine failed: attempt " + std::to_string(slots_.size());
        changed_.notify_all();
        return done;
    }
    // Waits (bounded) for n attempts.
    bool await(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testsupport::scaled(10s), [&] { return slots_.size() >= n; });
    }
    std::vector<int> slots() {
        std::lock_guard<std::mutex> lock(mutex_);
        return slots_;
    }

private:
    const std::vector<bool> answers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> slots_;
};

size_t countContaining(const qvctltest::CaptureSink& log, int level, const std::string& text) {
    size_t n = 0;
    for (const auto& r : log.records())
        if (r.level == level && r.message.find(text) != std::string::npos) ++n;
    return n;
}

TEST(SlotRetry, AttemptsComeAPeriodApartUntilOneGetsThrough) {
    qvctltest::CaptureSink log;
    orvan::log::setLevel(orvan::log::DEBUG);
    Attempts attempts({false, false, true});
    std::vector<Clock::time_point> starts;
    std::mutex startsMutex;
    const auto scheduled = Clock::now();
    {
        qvctl::SlotRetry retry(
            [&](int slot, uint64_t ticket, std::string& failure) {
                {
                    std::lock_guard<std::mutex> lock(startsMutex);
                    starts.push_back(Clock::now());
                }
                return attempts(slot, ticket, failure);
            },
            100ms, 60s);
        retry.schedule(3, "the engine failed: first");
        ASSERT_TRUE(attempts.await(3));
        // Nothing is pending once one got through.
        const auto deadline = Clock::now() + testsupport::scaled(10s);
        while (retry.pending() != -1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(retry.pending(), -1);
    }
    EXPECT_EQ(attempts.slots(), (std::vector<int>{3, 3, 3}));
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[0] - scheduled, 100ms);
    EXPECT_GE(starts[1] - starts[0], 100ms);
    EXPECT_GE(starts[2] - starts[1], 100ms);
    // One WARNING per attempt, each naming the failure before it.
    EXPECT_EQ(countContaining(log, orvan::log::WARNING, "Sending slot 3 again"), 3u);
    EXPECT_EQ(countContaining(log, orvan::log::WARNING, "Sending slot 3 again, attempt 1, after: the engine failed: first"),
              1u);
    EXPECT_EQ(countContaining(log, orvan::log::WARNING, "attempt 3, after: the engine failed: attempt 2"), 1u);
}

TEST(SlotRetry, AfterTheWindowItGivesUpWithOneError) {
    qvctltest::CaptureSink log;
    orvan::log::setLevel(orvan::log::DEBUG);
    Attempts attempts({false});
    qvctl::SlotRetry retry(std::ref(attempts), 20ms, 300ms);
    retry.schedule(1, "the engine failed");
    const auto deadline = Clock::now() + testsupport::scaled(10s);
    while (retry.pending() != -1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(retry.pending(), -1);
    const size_t made = attempts.slots().size();
    EXPECT_GE(made, 1u);
    EXPECT_LE(made, 15u);  // 300 ms at one attempt per 20 ms at most
    EXPECT_EQ(countContaining(log, orvan::log::ERROR, "Slot 1 not sent again within 0.3 s"), 1u);
    EXPECT_EQ(countContaining(log, orvan::log::WARNING, "Sending slot 1 again"), made);
}

TEST(SlotRetry, ANewerScheduleOrASupersessionTakesThePendingSlotsPlace) {
    Attempts attempts({true});
    qvctl::SlotRetry retry(std::ref(attempts), 200ms, 60s);
    retry.schedule(1, "x");
    EXPECT_EQ(retry.pending(), 1);
    // Another slot's supersession leaves it; its own drops it.
    EXPECT_FALSE(retry.supersede(2));
    EXPECT_EQ(retry.pending(), 1);
    EXPECT_TRUE(retry.supersede(1));
    EXPECT_EQ(retry.pending(), -1);
    EXPECT_FALSE(retry.supersede());
    retry.schedule(1, "x");
    retry.schedule(2, "y");
    EXPECT_EQ(retry.pending(), 2);
    ASSERT_TRUE(attempts.await(1));
    EXPECT_EQ(attempts.slots(), std::vector<int>{2});
    retry.schedule(4, "z");
    EXPECT_TRUE(retry.supersede());
    retry.stop();
    EXPECT_EQ(attempts.slots(), std::vector<int>{2});
}

TEST(SlotRetry, AnAttemptOfAnEarlierScheduleIsToldItNoLongerStands) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stoodAtEnd{true};
    qvctl::SlotRetry* self = nullptr;
    qvctl::SlotRetry retry(
        [&](int, uint64_t ticket, std::string& failure) {
            entered.set_value();
            released.wait();
            stoodAtEnd = self->current(ticket);
            failure = "again";
            return false;
        },
        20ms, 60s);
    self = &retry;
    retry.schedule(5, "x");
    ASSERT_EQ(entered.get_future().wait_for(testsupport::scaled(10s)), std::future_status::ready);
    retry.schedule(6, "y");
    release.set_value();
    retry.stop();
    EXPECT_FALSE(stoodAtEnd.load());
}

TEST(SlotRetry, StopEndsAWaitAtOnceAndARunningAttemptSeesIt) {
    // A period of an hour: a stop that waited for it would never return.
    {
        Attempts attempts({false});
        auto retry = std::make_unique<qvctl::SlotRetry>(std::ref(attempts), std::chrono::hours(1), std::chrono::hours(2));
        retry->schedule(0, "x");
        auto stopped = std::async(std::launch::async, [&] { retry.reset(); });
        EXPECT_EQ(stopped.wait_for(testsupport::scaled(10s)), std::future_status::ready);
        stopped.wait();
        EXPECT_TRUE(attempts.slots().empty());
    }
    // An attempt running at the stop learns it, and nothing starts after it.
    std::promise<void> entered;
    std::atomic<int> calls{0};
    std::atomic<bool> sawStop{false};
    qvctl::SlotRetry* self = nullptr;
    qvctl::SlotRetry retry(
        [&](int, uint64_t, std::string& failure) {
            if (calls++ == 0) entered.set_value();
            const auto deadline = Clock::now() + testsupport::scaled(10s);
            while (!self->stopping() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
            sawStop = self->stopping();
            failure = "stopping";
            return false;
        },
        10ms, 60s);
    self = &retry;
    retry.schedule(0, "x");
    ASSERT_EQ(entered.get_future().wait_for(testsupport::scaled(10s)), std::future_status::ready);
    retry.stop();
    EXPECT_TRUE(sawStop.load());
    EXPECT_EQ(calls.load(), 1);
    // A schedule after the stop is ignored.
    retry.schedule(1, "late");
    EXPECT_EQ(retry.pending(), -1);
}

}  // namespace
