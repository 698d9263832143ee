// The task state without an engine: the queue's order and thread, the bounded waits of
// the endpoint's requests, a task that fails, shutdown, and the end of the loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orpc/Client.h"
#include "tests/backends/qvctl_impl/EngineFixture.h"
#include "tests/support/TempDir.h"
#include "vantrel_qvctl/CliEndpoint.h"
#include "vantrel_qvctl/TaskLoop.h"

namespace {

using ::testing::HasSubstr;
using vantrel_qvctl_cli::do_update_data;

// A task that holds the main thread until released.
class Gate {
public:
    std::function<void()> task() {
        return [this] {
            started_.set_value();
            release_.get_future().wait();
        };
    }
    void waitStarted() { started_.get_future().wait(); }
    void open() { release_.set_value(); }

private:
    std::promise<void> started_;
    std::promise<void> release_;
};

struct Outcome {
    int32_t status = 0;
    std::string text;
};

template <typename F>
Outcome outcomeOf(F call) {
    try {
        call();
        return {};
    } catch (const orpc::ClientException& e) {
        return {e.status, e.what()};
    }
}

class TaskLoopTest : public ::testing::Test {
protected:
    void SetUp() override { orvan::log::setLevel(orvan::log::DEBUG); }

    std::string url() const { return "ipc://" + (dir_.path() / "cli.ipc").string(); }

    // A request as the cli subcommand sends it, but waiting longer than the state does.
    Outcome request(vantrel_qvctl_cli::Request r, do_update_data update = {}) {
        return outcomeOf([&] { vantrel_qvctl_cli::sendRequest(url(), r, update, 20000); });
    }

    bool logged(int level, const std::string& text) const {
        for (const auto& r : log_.records())
            if (r.level == level && r.message == text) return true;
        return false;
    }

    testsupport::TempDir dir_;
    qvctltest::CaptureSink log_;
};

TEST_F(TaskLoopTest, TasksRunInQueueOrderOnTheLoopThreadOnly) {
    qvctl::server_state_t state([] { return nullptr; });
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 5; ++i) {
        done.push_back(state.enqueue([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        }));
    }
    state.run([&] { return order.size() == 5; });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    for (auto& d : done) EXPECT_EQ(d.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST_F(TaskLoopTest, RequestsOfManyThreadsAreAllAnsweredOnce) {
    qvctl::server_state_t state([] { return nullptr; });
    vantrel_qvctl_cli::CliEndpoint endpoint(state, url(), orpc::SocketAccess());
    std::atomic<int> answered{0};
    std::atomic<bool> finished{false};
    std::thread loop([&] { state.run([&] { return finished.load(); }); });
    std::vector<std::thread> requesters;
    for (int i = 0; i < 6; ++i) {
        requesters.emplace_back([&] {
            // No handler yet: each update is only a warning, answered 0.
            if (request(vantrel_qvctl_cli::Request::Update, do_update_data{44100, 0, 0, 0}).status == 0) ++answered;
        });
    }
    for (auto& t : requesters) t.join();
    finished = true;
    loop.join();
    EXPECT_EQ(answered.load(), 6);
    EXPECT_TRUE(logged(orvan::log::WARNING, "Received do_update_data message but RpcHandler has not been created yet!"));
}

TEST_F(TaskLoopTest, AWaitPastItsBoundFailsWhileTheTaskStillRunsLater) {
    qvctl::server_state_t state([]() -> std::unique_ptr<qvctl::RpcHandler> { throw std::runtime_error("no factory here"); },
                                std::chrono::milliseconds(300));
    vantrel_qvctl_cli::CliEndpoint endpoint(state, url(), orpc::SocketAccess());
    Gate gate;
    state.enqueue(gate.task());
    std::thread loop([&] {
        try {
            state.run([] { return false; });
        } catch (const std::exception&) {
            // the reload's factory; judged below
        }
    });
    gate.waitStarted();

    const Outcome update = request(vantrel_qvctl_cli::Request::Update);
    EXPECT_EQ(update.status, -99);
    EXPECT_THAT(update.text, HasSubstr("Failed to wait for update data"));
    const Outcome reload = request(vantrel_qvctl_cli::Request::Reload);
    EXPECT_EQ(reload.status, -99);
    EXPECT_THAT(reload.text, HasSubstr("Failed to wait for reload"));
    EXPECT_TRUE(logged(orvan::log::ERROR, "Failed to wait for update data"));
    EXPECT_TRUE(logged(orvan::log::INFO, "Received reload message"));
    EXPECT_FALSE(logged(orvan::log::DEBUG, "Creating new RpcHandler"));

    gate.open();
    loop.join();
    // Both queued tasks ran after their requests had given up.
    EXPECT_TRUE(logged(orvan::log::WARNING, "Received do_update_data message but RpcHandler has not been created yet!"));
    EXPECT_TRUE(logged(orvan::log::DEBUG, "Creating new RpcHandler"));
}

TEST_F(TaskLoopTest, AFailingTaskIsTheRequestersAnswerAndEndsTheLoop) {
    qvctl::server_state_t state([]() -> std::unique_ptr<qvctl::RpcHandler> {
        throw std::runtime_error("Failed to open RSA public key file: /nowhere/key.pem");
    });
    vantrel_qvctl_cli::CliEndpoint endpoint(state, url(), orpc::SocketAccess());
    std::promise<std::string> loopEnd;
    std::thread loop([&] {
        try {
            state.run([] { return false; });
            loopEnd.set_value("returned");
        } catch (const std::exception& e) {
            loopEnd.set_value(e.what());
        }
    });
    const Outcome reload = request(vantrel_qvctl_cli::Request::Reload);
    loop.join();
    EXPECT_EQ(reload.status, -99);
    EXPECT_THAT(reload.text, HasSubstr("Failed to open RSA public key file: /nowhere/key.pem"));
    EXPECT_EQ(loopEnd.get_future().get(), "Failed to open RSA public key file: /nowhere/key.pem");
    EXPECT_TRUE(logged(orvan::log::DEBUG, "Closing previous RpcHandler (previous server = 0x0)"));
}

// A shutdown is answered while the loop is still held by a task (its hook, where the
// daemon cuts its calls to peers off, has run by then), goes ahead of what was queued
// before it, and ends the loop once the held task is over, even when that task fails
// (as a call cut off fails); nothing queued before or after it runs.
TEST_F(TaskLoopTest, AShutdownIsAnsweredAtOnceGoesAheadOfTheQueueAndEndsTheLoop) {
    qvctl::server_state_t state([] { return nullptr; });
    vantrel_qvctl_cli::CliEndpoint endpoint(state, url(), orpc::SocketAccess());
    std::atomic<int> hookRuns{0};
    state.onShutdownAsked([&] { ++hookRuns; });
    std::promise<void> started;
    std::promise<void> release;
    state.enqueue([&] {
        started.set_value();
        release.get_future().wait();
        throw std::runtime_error("cut off");
    });
    bool earlierRan = false;
    auto earlier = state.enqueue([&] { earlierRan = true; });
    std::thread loop([&] { EXPECT_NO_THROW(state.run([] { return false; })); });
    started.get_future().wait();
    EXPECT_EQ(request(vantrel_qvctl_cli::Request::Shutdown).status, 0);
    EXPECT_EQ(hookRuns.load(), 1);
    // Asked again: answered too, with nothing more queued.
    EXPECT_EQ(request(vantrel_qvctl_cli::Request::Shutdown).status, 0);
    EXPECT_EQ(hookRuns.load(), 1);
    EXPECT_EQ(state.pending(), 2u);
    bool lateRan = false;
    auto late = state.enqueue([&] { lateRan = true; });
    release.set_value();
    loop.join();
    EXPECT_TRUE(state.isShutdown());
    EXPECT_FALSE(earlierRan);
    EXPECT_FALSE(lateRan);
    EXPECT_THROW(earlier.get(), std::future_error);
    EXPECT_THROW(late.get(), std::future_error);
    EXPECT_TRUE(logged(orvan::log::WARNING, "Task ended by the stop: cut off"));
    EXPECT_TRUE(logged(orvan::log::DEBUG, "Closing previous RpcHandler (previous server = 0x0)"));
}

TEST_F(TaskLoopTest, AStopDuringATaskLetsItFinishAndRunsNoOther) {
    qvctl::server_state_t state([] { return nullptr; });
    std::atomic<bool> stop{false};
    bool firstFinished = false;
    bool secondRan = false;
    state.enqueue([&] {
        stop = true;  // as SIGINT would, while the task still has work to do
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        firstFinished = true;
    });
    state.enqueue([&] { secondRan = true; });
    state.run([&] { return stop.load(); });
    EXPECT_TRUE(firstFinished);
    EXPECT_FALSE(secondRan);
    EXPECT_FALSE(state.isShutdown());
}

}  // namespace
