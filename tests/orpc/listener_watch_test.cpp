// The listener watch of the server core, through orpc::Server: local peers that connect
// below nng and leave during the SP negotiation must not stop an endpoint; and a listener
// replaced (as the watch replaces one it judges broken) while clients dial loses no dial.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/Log.h"
#include "orpc/Client.h"
#include "orpc/Messages.h"
#include "orpc/Server.h"
#include "orpc/ServerCore.h"
#include "tests/orpc/CaptureSink.h"
#include "tests/orpc/RawPeer.h"
#include "tests/support/TimeScale.h"

using orpctest::Bytes;
using orpctest::closedByServer;
using orpctest::heldConnection;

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


namespace {

void replyPing(void*, nng_msg* msg) { orpc_msg_append_status(msg, 0, "%s", "pong"); }


}  // namespace

// Clients dial and call in a loop while the server's listener is replaced again and
// again: the socket file is there all along (the new listener takes it over before the
// former one closes, and that one's close leaves it), so no dial fails; a call whose
// connection the replaced listener closed goes again on a new one and is answered. The
// file keeps the mode it was given, no other file is left in its folder, and the close of
// the last listener removes it.
TEST(OrpcListenerWatch, AListenerReplacedWhileClientsDialLosesNoDialAndKeepsTheFile) {
    orpctest::Endpoint ep;
    orpc_server_t* server = nullptr;
    ASSERT_EQ(orpc_server_create(&server, ep.url().c_str()), 0);
    EXPECT_EQ(orpc_server_listen_again(server), 1) << "not started";
    orpc_server_set_handler(server, "ping", replyPing, nullptr);
    orpc_server_set_socket_mode(server, 0640);
    ASSERT_EQ(orpc_server_start_server(server), 0);
    EXPECT_EQ(orpc_server_listen_again(nullptr), 1);

    std::atomic<bool> dialling{true};
    std::atomic<int> answered{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&] {
            while (dialling) {
                try {
                    orpc::Client client(ep.url(), testsupport::scaledMs(10000));
                    client.send("ping");
                    const orpc::StatusPtr status = client.receive();
                    if (status->status != 0 || std::string(status->text, status->length) != "pong") {
                        std::lock_guard<std::mutex> lock(failures_mutex);
                        failures.push_back("status " + std::to_string(status->status) + ": " +
                                           std::string(status->text, status->length));
                    } else {
                        ++answered;
                    }
                } catch (const orpc::ClientException& e) {
                    std::lock_guard<std::mutex> lock(failures_mutex);
                    failures.push_back(e.what());
                }
            }
        });
    }
    const auto waitAnswers = [&](int beyond) {
        for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(10));
             answered <= beyond && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return answered > beyond;
    };
    EXPECT_TRUE(waitAnswers(0));
    const int replacements = 25;
    for (int i = 0; i < replacements; ++i) {
        const int before = answered;
        ASSERT_EQ(orpc_server_listen_again(server), 0) << "replacement " << i;
        struct stat st {};
        ASSERT_EQ(::stat(ep.path().c_str(), &st), 0) << "replacement " << i << ": the socket file is gone";
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "replacement " << i;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "replacement " << i;
        EXPECT_TRUE(waitAnswers(before)) << "no call answered after replacement " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 * 10));
    }
    dialling = false;
    for (auto& c : clients) c.join();
    {
        std::lock_guard<std::mutex> lock(failures_mutex);
        EXPECT_TRUE(failures.empty()) << failures.size() << " calls of " << failures.size() + answered
                                      << " failed; the first: " << failures.front();
    }
    // Once the clients are gone every place under the connection bound is free again:
    // no replacement left a connection counted (one closed as it was being added).
    std::vector<int> held;
    const auto open = [&] {
        return std::count_if(held.begin(), held.end(), [](int fd) { return !closedByServer(fd); });
    };
    for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(10));
         std::chrono::steady_clock::now() < end;) {
        const int fd = heldConnection(ep.path());
        if (fd >= 0) held.push_back(fd);
        if (static_cast<uint64_t>(held.size()) < ORPC_MAX_CONNECTIONS) {
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (static_cast<uint64_t>(open()) == ORPC_MAX_CONNECTIONS) break;
        // Closed while what the clients left was still being freed: try those again.
        for (auto it = held.begin(); it != held.end();) {
            if (closedByServer(*it)) {
                ::close(*it);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }
    EXPECT_EQ(static_cast<uint64_t>(open()), ORPC_MAX_CONNECTIONS) << "places under the bound lost for good";
    for (int fd : held) ::close(fd);

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ep.dir().path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{std::filesystem::path(ep.path()).filename().string()});
    orpc_server_close(server);
    EXPECT_FALSE(std::filesystem::exists(ep.path())) << "the last listener left its socket file";
    std::printf("%d calls answered across %d replacements\n", answered.load(), replacements);
}
