/*
 * Checks a task queue by sending it small lambdas that record what they did and comparing the
 * records afterwards. The tests share no state, and each builds its own utils::Active. A record is
 * read once wait() has returned or the queue has been destroyed, which keeps the test thread off
 * data the worker is still writing. Log output is caught by the Errors sink, whose mutex covers
 * both the append in log() and the copy made by get().
 */
#include "common/utils/Active.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/log/Log.h"

namespace {

class Errors : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(e.message);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    std::mutex mutex;
    std::vector<std::string> messages;
};

TEST(Active, RunsInOrderAndWaitDrainsUpToItsPoint) {
    utils::Active active;
    std::vector<int> order;  // touched by the worker only until wait() returns
    std::atomic<bool> inside{false};
    for (int i = 0; i < 3; ++i) {
        active.send([&order, &inside, i] {
            // exchange() returns the previous value, so a task that begins while another is still
            // sleeping would read true here and fail the check.
            EXPECT_FALSE(inside.exchange(true));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            order.push_back(i);
            inside = false;
        });
    }
    active.wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    active.wait();  // idle: returns once the marker ran
}

TEST(Active, ThrowingTasksAreLoggedAndWorkGoesOn) {
    const int saved = orvan::log::getLevel();
    orvan::log::setLevel(orvan::log::ERROR);
    orvan::log::RegisteredSink<Errors> errors;
    utils::Active active;
    bool ran = false;
    active.send([] { throw std::runtime_error("bad thing"); });
    active.send([] { throw 42; });
    // An empty Task is accepted like the others, and running it must give a message with the same
    // prefix as the runtime_error; its remaining text is left open, so the check of messages[2]
    // compares the prefix alone.
    active.send(utils::Active::Task());
    active.send([&ran] { ran = true; });
    active.wait();
    EXPECT_TRUE(ran);
    const auto messages = errors.get();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Active worker exception: bad thing");
    EXPECT_EQ(messages[1], "Active unknown exception");
    EXPECT_EQ(messages[2].rfind("Active worker exception: ", 0), 0u);
    orvan::log::setLevel(saved);
}

TEST(Active, TaskSentFromATaskRunsAfterItReturns) {
    utils::Active active;
    std::vector<std::string> order;
    active.send([&] {
        active.send([&] { order.push_back("child"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        order.push_back("parent returns");
    });
    active.wait();  // the parent has run, so the child is queued ahead of the next marker
    active.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"parent returns", "child"}));
}

TEST(Active, DestructionRunsEverythingAlreadyQueued) {
    int ran = 0;
    {
        utils::Active active;
        for (int i = 0; i < 20; ++i) {
            active.send([&ran] {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                ++ran;
            });
        }
    }
    EXPECT_EQ(ran, 20);
}

TEST(Active, ManySendersKeepTheirOwnOrder) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::vector<int>> seen(kThreads);
    {
        utils::Active active;
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&active, &seen, t] {
                for (int i = 0; i < kEach; ++i) {
                    active.send([&seen, t, i] { seen[t].push_back(i); });
                    // With 200 tasks a sender waits after i = 0, 50, 100 and 150, so wait() is
                    // also called while other threads may still be sending.
                    if (i % 50 == 0) active.wait();
                }
            });
        }
        for (auto& s : senders) s.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
    }
}

}  // namespace
