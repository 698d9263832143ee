/*
 * Connects a RuntimeDispatch to a FakeRequestNode and checks the JSON-RPC answers that come back
 * through the node's dispatch property. A PUT written by MiniClient reaches the dispatcher's
 * function, and its reply is what the exchange reads. An error reply still counts as an answer, so
 * the node records no failure.
 */
#include "sim/x7m_node/FakeRequestNode.h"
#include "sim/x7m_node/RuntimeDispatch.h"
#include "tests/sim/x7m_node/MiniClient.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using x7m::sim::FakeRequestNode;

const std::string kDsp = "pipeline0/qvdsp_x7m.elt/qvdsp0/";

TEST(FakeRequestNodeDsp, DispatchIsAnsweredByTheRuntimesDispatcher) {
    x7m::sim::RuntimeDispatch dsp;
    FakeRequestNode::Settings s;
    s.dispatch = dsp.function();
    FakeRequestNode node(s);
    testx7m::MiniClient client(node, s.path);

    EXPECT_EQ(client.exchange("PUT " + kDsp +
                              R"(dispatch={"id":0,"jsonrpc":"2.0","method":"qvctl_version","params":null})"),
              R"({"id":0,"jsonrpc":"2.0","result":{"status":0,"version":"v7.6.16"}})");
    // A runtime call before any runtime exists is the dispatcher's own refusal, not the node's.
    const std::string enabled = client.exchange(
        "PUT " + kDsp + R"(dispatch={"id":7,"jsonrpc":"2.0","method":"qvctl_is_enabled","params":{"_instance":0}})");
    // Finding the text at position 0 makes this a prefix test, which leaves the status value open.
    EXPECT_EQ(enabled.rfind(R"({"id":7,"jsonrpc":"2.0","result":{"status":)", 0), 0u) << enabled;
    EXPECT_EQ(client.exchange("PUT " + kDsp + R"(dispatch={"id":1,"jsonrpc":"2.0","method":"no_such","params":null})"),
              R"({"id":1,"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: no_such"}})");
    EXPECT_TRUE(node.failures().empty());
}

}  // namespace
