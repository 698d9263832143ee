// The listener watch of the server core, through orpc::Server: local peers that connect
// below nng and leave during the SP negotiation must not stop an endpoint.
//
// Each broken listener of this nng release keeps its endpoint and negotiated pipes for
// good (they form a cycle nng never frees), so this program runs with those leaks
// suppressed; the other orpc tests keep full leak checking.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/Log.h"
#include "orpc/Client.h"
#include "orpc/Messages.h"
#include "orpc/Server.h"
#include "tests/orpc/CaptureSink.h"
#include "tests/orpc/RawPeer.h"

using orpctest::Bytes;

// A local peer that connects below nng and leaves during the SP negotiation (no bytes,
// half a header, a whole header, garbage, many in a row) must not stop the endpoint:
// a client that retries is answered again within two seconds.
TEST(OrpcListenerWatch, EndpointServesAgainAfterPeersThatLeaveDuringNegotiation) {
    const Bytes spHeader{0x00, 'S', 'P', 0x00, 0x00, 0x30, 0x00, 0x00};
    struct Case {
        const char* name;
        Bytes bytes;
        int peers;
    };
    const Case cases[] = {
        {"connect and close", {}, 1},
        {"half a header", Bytes(spHeader.begin(), spHeader.begin() + 4), 1},
        {"a whole header only", spHeader, 1},
        {"garbage", Bytes{'G', 'E', 'T', ' ', '/', '\r', '\n'}, 1},
        {"twenty in a row", {}, 20},
    };
    const int old_level = orvan::log::getLevel();
    orvan::log::setLevel(orvan::log::INFO);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvan::log::RegisteredSink<orpctest::CaptureSink> sink;
        orpctest::Endpoint ep;
        orpc::Server server(ep.url());
        std::atomic<int> calls{0};
        server.setHandlerWithReturnValueAndArg<index_msg, index_msg>(
            "echo", [&calls](const index_msg& i) { ++calls; return index_msg{i.index + 1}; });
        server.startServer();
        {
            orpc::Client client(ep.url(), 2000);
            index_msg out{};
            client.call("echo", index_msg{1}, &out);
            EXPECT_EQ(out.index, 2);
        }
        for (int i = 0; i < c.peers; ++i) {
            orpctest::rawConnectAndClose(ep.url(), c.bytes);
        }
        const auto start = std::chrono::steady_clock::now();
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
            try {
                orpc::Client client(ep.url(), 250);
                index_msg out{};
                client.call("echo", index_msg{5}, &out);
                answered = out.index == 6;
            } catch (const orpc::ClientException&) {
                // A request on a pipe of the broken listener times out; the next dial
                // reaches the new one.
            }
        }
        EXPECT_TRUE(answered) << "no answer within 2 s";
        int warnings = 0;
        for (const auto& e : sink.taken()) {
            if (e.level == orvan::log::WARNING && e.message.find(ep.url()) != std::string::npos) {
                ++warnings;
            }
        }
        EXPECT_LE(warnings, c.peers);
    }
    orvan::log::setLevel(old_level);
}

