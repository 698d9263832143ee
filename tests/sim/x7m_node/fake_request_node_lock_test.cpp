/*
 * Checks that the fake node's flock keeps connections apart, first with one forced wait and then
 * with two threads competing over many rounds. A MiniClient takes the lock in its constructor and
 * gives it up in its destructor, so a client's lifetime is the locked span. The node's request
 * log, with the connection and lock state of each entry, then shows the order in which requests
 * were served.
 */
#include "sim/x7m_node/FakeRequestNode.h"
#include "tests/sim/x7m_node/MiniClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using x7m::sim::FakeRequestNode;

const std::string kLoglevel = "GET pipeline0/qvdsp_x7m.elt/qvdsp0/loglevel";
const std::string kGain = "pipeline0/volume.elt/0/gain";

TEST(FakeRequestNodeLock, SecondConnectionWaitsForTheFirstToClose) {
    FakeRequestNode node;
    const std::string path = FakeRequestNode::Settings{}.path;
    // On the heap so that reset() can release the lock midway through the test.
    auto first = std::make_unique<testx7m::MiniClient>(node, path);
    std::string secondAnswer;
    int secondFd = -1;
    std::thread second([&] {
        testx7m::MiniClient client(node, path);
        secondFd = client.fd();
        secondAnswer = client.exchange(kLoglevel);
    });
    // Makes sure the second client is already blocked on the lock before the first sends anything.
    ASSERT_TRUE(node.waitForLockWaiters(1));
    EXPECT_EQ(first->exchange("PUT " + kGain + "=0.5"), "OK");
    EXPECT_TRUE(node.requests().size() == 1u);  // the second is still waiting
    const int firstFd = first->fd();
    first.reset();
    // The second thread writes secondFd and secondAnswer without a lock, so they are read only
    // after this join.
    second.join();

    EXPECT_EQ(secondAnswer, "loglevel=3");
    const auto log = node.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].connection, firstFd);
    EXPECT_EQ(log[1].connection, secondFd);
    EXPECT_TRUE(log[0].locked && log[1].locked);
    EXPECT_EQ(node.lockHolder(), -1);
    EXPECT_TRUE(node.failures().empty());
}

// A client thread and a contender each hold the lock across a PUT and the GET that
// reads it back; with the lock working, each GET sees its own PUT and each connection's
// requests lie together in the log.
TEST(FakeRequestNodeLock, ClientAndContenderSerialise) {
    FakeRequestNode::Settings s;
    std::atomic<int> dispatched{0};
    s.dispatch = [&](const std::string& request) {
        ++dispatched;
        return "{" + request + "}";
    };
    FakeRequestNode node(s);
    constexpr int kRounds = 40;
    std::atomic<int> mismatches{0};
    auto run = [&](const std::string& value) {
        for (int i = 0; i < kRounds; ++i) {
            testx7m::MiniClient client(node, s.path);
            if (client.exchange("PUT " + kGain + "=" + value) != "OK" ||
                client.exchange("GET " + kGain) != "gain=" + value ||
                client.exchange("PUT pipeline0/qvdsp_x7m.elt/qvdsp0/dispatch=" + value) !=
                    "{" + value + "}") {
                // The condition stops at the first wrong answer, so a round adds at most one
                // mismatch and may send fewer than three requests.
                ++mismatches;
            }
        }
    };
    std::thread client(run, "0.1");
    std::thread contender(run, "0.2");
    client.join();
    contender.join();

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(dispatched.load(), 2 * kRounds);
    const auto log = node.requests();
    // Two threads of 40 rounds with three requests each give 240 entries.
    ASSERT_EQ(log.size(), static_cast<std::size_t>(2 * kRounds * 3));
    std::map<int, int> seen;
    for (std::size_t i = 0; i < log.size(); i += 3) {
        EXPECT_TRUE(log[i].locked);
        EXPECT_EQ(log[i + 1].connection, log[i].connection);
        EXPECT_EQ(log[i + 2].connection, log[i].connection);
        ++seen[log[i].connection];
    }
    // Expects 80 distinct keys, one per client, so the node must not reuse a descriptor number
    // after a close.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kRounds));
    EXPECT_TRUE(node.failures().empty());
    EXPECT_EQ(node.openConnections(), 0);
}

}  // namespace
