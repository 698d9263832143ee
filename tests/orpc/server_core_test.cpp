// The procedural server core, driven by raw nng requests.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include "orpc/Client.h"
#include "orpc/ServerCore.h"
#include "tests/orpc/RawPeer.h"
#include "tests/support/TimeScale.h"

using orpctest::Bytes;
using orpctest::closedByServer;
using orpctest::heldConnection;
using orpctest::concat;
using orpctest::word;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes header(int32_t status, const std::string& t) {
    return concat({word(static_cast<uint32_t>(status)), word(static_cast<uint32_t>(t.size())), text(t)});
}

// Replies status 0 with the user pointer's text, so tests can see which entry ran.
void replyUserText(void* user, nng_msg* msg) {
    orpc_msg_append_status(msg, 0, "%s", static_cast<const char*>(user));
}

// Echoes the argument bytes back as a "const char" result.
void echoArgument(void*, const void* argument, size_t length, nng_msg* msg) {
    orpc_msg_append_status(msg, 0, nullptr);
    orpc_msg_append_typed(msg, "const char", argument, length);
}

class CoreServer {
public:
    explicit CoreServer(const std::string& url) {
        EXPECT_EQ(orpc_server_create(&server, url.c_str()), 0);
    }
    ~CoreServer() { orpc_server_close(server); }
    // Registers "plain", which answers at once with the text "plain".
    void servePlain() {
        static char plain_text[] = "plain";
        orpc_server_set_handler(server, "plain", replyUserText, plain_text);
    }
    orpc_server_t* server = nullptr;
};

}  // namespace

TEST(OrpcServerCore, CreateArguments) {
    orpc_server_t* s = nullptr;
    EXPECT_EQ(orpc_server_create(nullptr, "ipc:///tmp/x.ipc"), -1);
    EXPECT_EQ(orpc_server_create(&s, nullptr), -1);
    EXPECT_EQ(orpc_server_create(&s, ("ipc:///tmp/" + std::string(59, 'a')).c_str()), 1);  // 65 characters
    EXPECT_EQ(s, nullptr);
    orpc_server_close(nullptr);
}

TEST(OrpcServerCore, DispatchBytes) {
    orpctest::Endpoint ep;
    CoreServer core(ep.url());
    core.servePlain();
    orpc_server_set_handler_with_arg(core.server, "echo", "index_msg", echoArgument, nullptr);
    ASSERT_EQ(orpc_server_start_server(core.server), 0);

    const uint32_t echo = orpc_tag("echo");
    const uint32_t index_tag = orpc_tag("index_msg");
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {"unknown method", word(orpc_tag("nope")), Bytes{0xFF, 0xFF, 0xFF, 0x9E, 0, 0, 0, 0}},
        {"plain method, stray payload ignored", concat({word(orpc_tag("plain")), word(1), text("junk")}),
         header(0, "plain")},
        {"argument missing", word(echo), header(-96, "Argument type index_msg expected for echo")},
        {"type tag cut short", concat({word(echo), Bytes{1, 2}}), header(-96, "Argument type index_msg expected for echo")},
        {"wrong argument type", concat({word(echo), word(orpc_tag("gain_msg")), text("abcd")}),
         header(-96, "Wrong argument type index_msg for echo")},
        {"argument copied whatever its length", concat({word(echo), word(index_tag), text("abcdefg")}),
         concat({header(0, ""), word(orpc_tag("const char")), text("abcdefg")})},
        {"type tag without bytes", concat({word(echo), word(index_tag)}), concat({header(0, ""), word(orpc_tag("const char"))})},
    };
    for (const auto& c : cases) {
        auto got = orpctest::rawRequest(ep.url(), c.request);
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(orpctest::hex(*got), orpctest::hex(c.reply)) << c.what;
    }
}

TEST(OrpcServerCore, ShortRequestsAreDroppedAndServingGoesOn) {
    orpctest::Endpoint ep;
    CoreServer core(ep.url());
    static char ok[] = "ok";
    orpc_server_set_handler(core.server, "ping", replyUserText, ok);
    ASSERT_EQ(orpc_server_start_server(core.server), 0);
    for (size_t n = 1; n <= 3; ++n) {
        EXPECT_FALSE(orpctest::rawRequest(ep.url(), Bytes(n, 0xAB), 150).has_value()) << n;
    }
    EXPECT_FALSE(orpctest::rawRequest(ep.url(), Bytes{}, 150).has_value());
    // Every context still serves.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(orpctest::rawRequest(ep.url(), word(orpc_tag("ping"))), header(0, "ok"));
    }
}

// Requests up to the size limit are read (an unknown tag gets -98); a longer one is
// dropped by the transport before it is held in memory, and serving goes on.
TEST(OrpcServerCore, RequestsLongerThanTheLimitAreDropped) {
    orpctest::Endpoint ep;
    CoreServer core(ep.url());
    static char ok[] = "ok";
    orpc_server_set_handler(core.server, "ping", replyUserText, ok);
    ASSERT_EQ(orpc_server_start_server(core.server), 0);
    Bytes longest = concat({word(0x5EEDBEEF), Bytes(ORPC_MAX_REQUEST_SIZE - 4, 0x5A)});
    auto got = orpctest::rawRequest(ep.url(), longest);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(orpctest::hex(Bytes(got->begin(), got->begin() + 4)), orpctest::hex(word(static_cast<uint32_t>(-98))));
    longest.resize(longest.size() + 4096, 0x5A);
    EXPECT_TRUE(orpctest::serverDropsRequest(ep.url(), longest));
    EXPECT_TRUE(orpctest::serverDropsRequest(ep.url(), Bytes(16u << 20, 0x5A)));
    EXPECT_EQ(orpctest::rawRequest(ep.url(), word(orpc_tag("ping"))), header(0, "ok"));
}

TEST(OrpcServerCore, HandlersChangeWhileServing) {
    orpctest::Endpoint ep;
    CoreServer core(ep.url());
    static char first[] = "first";
    static char second[] = "second";
    ASSERT_EQ(orpc_server_start_server(core.server), 0);
    EXPECT_EQ(orpc_server_start_server(core.server), 1);  // started already; keeps serving

    const Bytes req = word(orpc_tag("late"));
    EXPECT_EQ(orpctest::rawRequest(ep.url(), req), header(-98, ""));
    orpc_server_set_handler(core.server, "late", replyUserText, first);
    orpc_server_set_handler(core.server, "other", replyUserText, second);
    EXPECT_EQ(orpctest::rawRequest(ep.url(), req), header(0, "first"));
    EXPECT_EQ(orpc_server_set_user_data(core.server, "late", second), 0);
    EXPECT_EQ(orpctest::rawRequest(ep.url(), req), header(0, "second"));
    EXPECT_EQ(orpc_server_set_user_data(core.server, "unknown", first), -1);
    EXPECT_EQ(orpc_server_remove_handler(core.server, "unknown"), 0);
    EXPECT_EQ(orpc_server_remove_handler(core.server, "late"), 0);
    EXPECT_EQ(orpctest::rawRequest(ep.url(), req), header(-98, ""));
    EXPECT_EQ(orpctest::rawRequest(ep.url(), word(orpc_tag("other"))), header(0, "second"));
}

TEST(OrpcServerCore, TableChangesRaceWithRequests) {
    orpctest::Endpoint ep;
    CoreServer core(ep.url());
    static char on[] = "on";
    ASSERT_EQ(orpc_server_start_server(core.server), 0);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            while (!done) {
                auto r = orpctest::rawRequest(ep.url(), word(orpc_tag("flip")));
                if (!r || (*r != header(0, "on") && *r != header(-98, ""))) {
                    ++bad;
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        orpc_server_set_handler(core.server, "flip", replyUserText, on);
        orpc_server_set_handler(core.server, ("other" + std::to_string(i)).c_str(), replyUserText, on);
        orpc_server_remove_handler(core.server, "flip");
    }
    done = true;
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(bad, 0);
}

namespace {

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    int peak = 0;
    int entered = 0;  // requests that reached the handler
    bool open = false;
    std::atomic<bool> finished{false};
    // How long a handler waits for the gate before it returns all the same.
    std::chrono::milliseconds hold{10000};
};

// Lets every handler held at the gate, and every one that comes later, go on.
void openGate(Gate& gate) {
    std::lock_guard<std::mutex> lock(gate.m);
    gate.open = true;
    gate.cv.notify_all();
}

// Whether `handlers` handlers are held at the gate within 10 s (stretched by the suite's
// factor).
bool handlersHeld(Gate& gate, int handlers) {
    std::unique_lock<std::mutex> lock(gate.m);
    return gate.cv.wait_for(lock, testsupport::scaled(std::chrono::seconds(10)),
                            [&] { return gate.running == handlers; });
}

// Opens the gate and joins the clients held behind it, also when an assertion ends the
// test early, so that no thread outlives its test.
struct OpenGateAndJoin {
    Gate& gate;
    std::vector<std::thread>& busy;
    ~OpenGateAndJoin() {
        openGate(gate);
        for (auto& t : busy) t.join();
    }
};

void gatedHandler(void* user, nng_msg* msg) {
    auto* g = static_cast<Gate*>(user);
    std::unique_lock<std::mutex> lock(g->m);
    ++g->running;
    ++g->entered;
    g->peak = std::max(g->peak, g->running);
    g->cv.notify_all();
    g->cv.wait_for(lock, g->hold, [g] { return g->open; });
    --g->running;
    g->finished = true;
    orpc_msg_append_status(msg, 0, nullptr);
}

// Starts `core` with a "slow" handler that waits at `gate` (for up to a minute, stretched
// by the suite's factor) and a "plain" one that answers at once.
void startGatedServer(CoreServer& core, Gate& gate) {
    gate.hold = testsupport::scaled(std::chrono::seconds(60));
    orpc_server_set_handler(core.server, "slow", gatedHandler, &gate);
    core.servePlain();
    ASSERT_EQ(orpc_server_start_server(core.server), 0);
}

}  // namespace

TEST(OrpcServerCore, EightRequestsRunAtOnce) {
    orpctest::Endpoint ep;
    CoreServer core(ep.url());
    Gate gate;
    orpc_server_set_handler(core.server, "slow", gatedHandler, &gate);
    ASSERT_EQ(orpc_server_start_server(core.server), 0);
    // Each context has a thread of its own, however few nng's callback threads are.
    const int expected = 8;

    std::vector<std::thread> clients;
    std::atomic<int> replies{0};
    for (int i = 0; i < 9; ++i) {
        clients.emplace_back([&] {
            if (orpctest::rawRequest(ep.url(), word(orpc_tag("slow")), 20000) == header(0, "")) {
                ++replies;
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock(gate.m);
        EXPECT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.running == expected; }));
        // Give a ninth request the chance to start, which it must not.
        gate.cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return gate.running > expected; });
        EXPECT_EQ(gate.running, expected);
        gate.open = true;
        gate.cv.notify_all();
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(replies, 9);
    EXPECT_EQ(gate.peak, expected);
}

// Requests in their handlers when the close begins are answered, each reply reaching
// its client before the socket goes: a client is told, not cut off.
TEST(OrpcServerCore, CloseWaitsForRunningHandlersAndSendsTheirReplies) {
    orpctest::Endpoint ep;
    auto* gate = new Gate;
    orpc_server_t* server = nullptr;
    ASSERT_EQ(orpc_server_create(&server, ep.url().c_str()), 0);
    orpc_server_set_handler(server, "slow", gatedHandler, gate);
    ASSERT_EQ(orpc_server_start_server(server), 0);
    constexpr int kHeld = 3;
    std::atomic<int> replies{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kHeld; ++i) {
        clients.emplace_back([&] {
            if (orpctest::rawRequest(ep.url(), word(orpc_tag("slow")), 20000) == header(0, "")) {
                ++replies;
            }
        });
    }
    {
        std::unique_lock<std::mutex> lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->running == kHeld; }));
    }
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> lock(gate->m);
        gate->open = true;
        gate->cv.notify_all();
    });
    orpc_server_close(server);
    EXPECT_TRUE(gate->finished);
    opener.join();
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(replies, kHeld);
    delete gate;
}

TEST(OrpcServerCoreDeathTest, CollisionsAndFatalLogAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    orpctest::Endpoint ep;
    EXPECT_DEATH(
        {
            orpc_set_log_callback(nullptr, nullptr);
            orpc_server_t* s = nullptr;
            orpc_server_create(&s, ep.url().c_str());
            orpc_server_set_handler(s, "twice", replyUserText, nullptr);
            orpc_server_set_handler(s, "twice", replyUserText, nullptr);
        },
        "\\[compare_function_map_qsort\\] hash collision!!");
    // Two names with one tag: 33 x 'A' + 'b' == 33 x 'B' + 'A'.
    ASSERT_EQ(orpc_tag("Ab"), orpc_tag("BA"));
    EXPECT_DEATH(
        {
            orpc_set_log_callback(nullptr, nullptr);
            orpc_server_t* s = nullptr;
            orpc_server_create(&s, ep.url().c_str());
            orpc_server_set_handler(s, "Ab", replyUserText, nullptr);
            orpc_server_set_handler_with_arg(s, "BA", "index_msg", echoArgument, nullptr);
        },
        "hash collision!!");
    // With no callback installed nothing is written, and level 5 still aborts.
    EXPECT_DEATH(orpc_log(5, "f", "%s", "gone"), "");
}

TEST(OrpcServerCore, LoggerThresholdAndCallback) {
    struct Line {
        int level;
        std::string function;
        std::string text;
    };
    static std::vector<Line> lines;
    lines.clear();
    orpc_set_log_callback([](void*, int level, const char* f, const char* t) { lines.push_back({level, f, t}); },
                          nullptr);
    orpc_set_log_level(3);
    orpc_log(2, "below", "%d", 1);
    orpc_log(4, "fn", "value %d %s", 7, "%n");
    orpc_log(-1, "huge", "unsigned comparison lets it through");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].function, "fn");
    EXPECT_EQ(lines[0].text, "value 7 %n");
    EXPECT_EQ(lines[1].function, "huge");

    orpc_set_log_callback(nullptr, nullptr);
    testing::internal::CaptureStderr();
    orpc_log(4, "fn", "to %s", "stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[fn] to stderr");
    orpc_set_log_level(4);
}

namespace {

int ownDescriptors() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace

namespace {

// An orpc client's call of "plain" with the given time-out; empty when answered as it
// should be, else what went wrong.
std::string callPlain(const std::string& url, int timeout_ms) {
    try {
        orpc::Client client(url, timeout_ms);
        client.send("plain");
        const orpc::StatusPtr status = client.receive();
        if (status->status == 0 && std::string(status->text, status->length) == "plain") return "";
        return "status " + std::to_string(status->status);
    } catch (const orpc::ClientException& e) {
        return e.what();
    }
}

// One request as the ipc transport frames it: type 1, the 64-bit length, the request ID
// (high bit set), the body.
Bytes framed(uint32_t id, const Bytes& body) {
    Bytes out{1};
    const uint64_t length = body.size() + 4;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
    return concat({out, word(id), body});
}

bool sendAll(int fd, const Bytes& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The next message on a raw connection (its request ID and body), or nothing when none
// arrives within the wait.
std::optional<std::pair<uint32_t, Bytes>> readFramed(int fd, std::chrono::milliseconds wait) {
    timeval bound{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    uint8_t head[13];
    if (::recv(fd, head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head) || head[0] != 1) return {};
    uint64_t length = 0;
    for (int i = 1; i <= 8; ++i) length = length << 8 | head[i];
    if (length < 4 || length > 4096) return {};
    const uint32_t id = uint32_t(head[9]) << 24 | uint32_t(head[10]) << 16 | uint32_t(head[11]) << 8 | head[12];
    Bytes body(length - 4);
    if (!body.empty() && ::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return {};
    return std::make_pair(id, body);
}

}  // namespace

// Peers that connect, negotiate and stall, three times as many as the bound: each one
// beyond the bound has the longest-idle one give way to it, so the server keeps at most
// ORPC_MAX_CONNECTIONS of them open, the newest, and its descriptors stay within the
// bound; an honest request is answered while they are held, and once the peers leave
// what they held is freed.
TEST(OrpcServerCore, IdleConnectionsBeyondTheBoundGiveWayToNewOnes) {
    orpctest::Endpoint ep;
    CoreServer core(ep.url());
    core.servePlain();
    ASSERT_EQ(orpc_server_start_server(core.server), 0);
    const Bytes request = word(orpc_tag("plain"));
    ASSERT_TRUE(orpctest::rawRequest(ep.url(), request).has_value());
    const int before = ownDescriptors();

    const int peers = 3 * static_cast<int>(ORPC_MAX_CONNECTIONS);
    std::vector<int> held;
    for (int i = 0; i < peers; ++i) {
        const int fd = heldConnection(ep.path());
        if (fd >= 0) held.push_back(fd);
    }
    // Some are closed before the negotiation while the place of one that gave way is
    // still being freed; the others got in.
    ASSERT_GT(held.size(), static_cast<size_t>(ORPC_MAX_CONNECTIONS));
    const auto openOnes = [&] {
        return std::count_if(held.begin(), held.end(), [](int fd) { return !closedByServer(fd); });
    };
    for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(30));
         openOnes() > static_cast<long>(ORPC_MAX_CONNECTIONS) && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(openOnes(), static_cast<long>(ORPC_MAX_CONNECTIONS)) << held.size() << " peers held";
    EXPECT_TRUE(closedByServer(held.front())) << "the longest-idle connection did not give way";
    EXPECT_FALSE(closedByServer(held.back())) << "the newest connection gave way";
    // The server's side of this process: what is open beyond the peers' own ends (the
    // one place let in beyond the bound, the listener's probe).
    int serverSide = ownDescriptors() - before - static_cast<int>(held.size());
    for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(30));
         serverSide > static_cast<int>(ORPC_MAX_CONNECTIONS) + 3 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        serverSide = ownDescriptors() - before - static_cast<int>(held.size());
    }
    EXPECT_LE(serverSide, static_cast<int>(ORPC_MAX_CONNECTIONS) + 3);
    // Its dial may meet the moment a place is being freed, and dials again.
    EXPECT_EQ(callPlain(ep.url(), testsupport::scaledMs(2000)), "") << "a client was kept out by idle connections";

    for (int fd : held) ::close(fd);
    bool answered = false;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); !answered && std::chrono::steady_clock::now() < end;) {
        try {
            answered = orpctest::rawRequest(ep.url(), request).has_value();
        } catch (const std::exception&) {
            // Closed at once while the places of the peers are still being freed.
        }
    }
    EXPECT_TRUE(answered);
    int after = ownDescriptors();
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         after > before + 2 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = ownDescriptors();
    }
    EXPECT_LE(after, before + 2);
}

// Clients that dial while every place under the bound is held by a connection with a
// request in hand (none idle, so none gives way) have their connections closed as they
// come, before or while they send their half of the negotiation; each one's dialer dials
// again, and once the holders are answered and leave every client is connected and
// answered within its time-out, none told "Failed to connect" while the server had room
// again.
TEST(OrpcServerCore, ClientsClosedAtTheBoundDialAgainUntilAPlaceFrees) {
    orpctest::Endpoint ep;
    Gate gate;  // outlives the server, whose handlers use it
    CoreServer core(ep.url());
    ASSERT_NO_FATAL_FAILURE(startGatedServer(core, gate));
    std::vector<int> held;
    std::vector<std::thread> none;
    const OpenGateAndJoin opener{gate, none};
    struct CloseAll {
        std::vector<int>& fds;
        ~CloseAll() {
            for (int fd : fds) ::close(fd);
        }
    } closeHeld{held};
    uint32_t id = 0x80000000u;
    for (int i = 0; i < 3 * static_cast<int>(ORPC_MAX_CONNECTIONS) &&
                    held.size() < static_cast<size_t>(ORPC_MAX_CONNECTIONS);
         ++i) {
        const int fd = heldConnection(ep.path());
        if (fd < 0) continue;
        held.push_back(fd);
        // In a handler (the first eight) or waiting for one: in hand, so never idle.
        ASSERT_TRUE(sendAll(fd, framed(++id, word(orpc_tag("slow")))));
    }
    ASSERT_EQ(held.size(), static_cast<size_t>(ORPC_MAX_CONNECTIONS));
    ASSERT_TRUE(handlersHeld(gate, 8));

    std::mutex mutex;
    std::vector<std::string> failures;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            try {
                orpc::Client client(ep.url(), testsupport::scaledMs(10000));
                client.send("plain");
                const orpc::StatusPtr status = client.receive();
                if (status->status == 0 && std::string(status->text, status->length) == "plain") {
                    ++answered;
                    return;
                }
                std::lock_guard<std::mutex> lock(mutex);
                failures.push_back("status " + std::to_string(status->status));
            } catch (const orpc::ClientException& e) {
                std::lock_guard<std::mutex> lock(mutex);
                failures.push_back(e.what());
            }
        });
    }
    // Long enough for each client's dial to be closed at the bound again and again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(answered, 0) << "a client was served beyond the bound";
    for (int fd : held) ::close(fd);
    held.clear();
    openGate(gate);
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered, 8);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of 8 failed; the first: " << failures.front();
}

// Clients that send requests while every handler is busy and leave before they are
// served, three times as many as the connection bound: the server reads on from each
// connection while its request waits, sees the client go and drops what it left unserved,
// so the places they took are free as they leave and an honest client gets in while the
// handlers are still busy. Of the requests one connection sent while they wait only the
// latest is served: an orpc client sends again on its connection after a time-out, and
// the earlier request is withdrawn with it.
TEST(OrpcServerCore, DepartedClientsRequestsNeitherKeepPlacesNorRun) {
    orpctest::Endpoint ep;
    Gate gate;  // outlives the server, whose handlers use it
    CoreServer core(ep.url());
    ASSERT_NO_FATAL_FAILURE(startGatedServer(core, gate));
    ASSERT_TRUE(orpctest::rawRequest(ep.url(), word(orpc_tag("plain"))).has_value());
    const Bytes slow = word(orpc_tag("slow"));

    // Every handler busy with a client that stays.
    constexpr int kHandlers = 8;
    std::atomic<int> busyReplies{0};
    std::vector<std::thread> busy;
    const OpenGateAndJoin release{gate, busy};
    for (int i = 0; i < kHandlers; ++i) {
        busy.emplace_back([&] {
            if (orpctest::rawRequest(ep.url(), slow, testsupport::scaledMs(120000)) == header(0, "")) ++busyReplies;
        });
    }
    ASSERT_TRUE(handlersHeld(gate, kHandlers));
    // The least of a few looks: the listener watch's probe may hold a descriptor a moment.
    int before = ownDescriptors();
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        before = std::min(before, ownDescriptors());
    }

    // One to three requests each, then gone.
    uint32_t id = 0x80000000u;
    for (int i = 0; i < 3 * static_cast<int>(ORPC_MAX_CONNECTIONS); ++i) {
        const int fd = heldConnection(ep.path());
        if (fd < 0) continue;  // beyond the bound while places are being freed
        Bytes requests;
        for (int k = 0; k <= i % 3; ++k) requests = concat({requests, framed(++id, slow)});
        sendAll(fd, requests);
        ::close(fd);
    }
    // What the server holds beyond the busy clients is freed whatever the handlers do.
    int now = ownDescriptors();
    for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(10));
         now > before && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = ownDescriptors();
    }
    EXPECT_LE(now, before) << "connections kept by clients that left with their requests unserved";

    // An honest client, with a request it withdrew and the one it waits for.
    int honest = -1;
    for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(10));
         honest < 0 && std::chrono::steady_clock::now() < end;) {
        honest = heldConnection(ep.path());
        if (honest < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(honest, 0) << "no place for an honest client while the handlers are busy";
    // It sends again after a while, as an orpc client does after its time-out: requests
    // sent back to back are taken up by the contexts in either order. Both wait behind the
    // busy handlers (the time for the server to read them), where the later one takes the
    // earlier one's turn.
    ASSERT_TRUE(sendAll(honest, framed(0x80000001u, slow)));
    std::this_thread::sleep_for(testsupport::scaled(std::chrono::milliseconds(100)));
    ASSERT_TRUE(sendAll(honest, framed(0x80000002u, word(orpc_tag("plain")))));
    std::this_thread::sleep_for(testsupport::scaled(std::chrono::milliseconds(200)));
    openGate(gate);
    const auto reply = readFramed(honest, testsupport::scaled(std::chrono::seconds(10)));
    ::close(honest);
    ASSERT_TRUE(reply.has_value()) << "the honest client was not answered";
    EXPECT_EQ(reply->first, 0x80000002u) << "the withdrawn request was answered";
    EXPECT_EQ(reply->second, header(0, "plain"));
    for (auto& t : busy) t.join();
    busy.clear();
    EXPECT_EQ(busyReplies, kHandlers);
    std::lock_guard<std::mutex> lock(gate.m);
    EXPECT_EQ(gate.entered, kHandlers) << "requests of departed clients or withdrawn ones were served";
}

// Clients that send two or three requests back to back on one connection while every
// handler is busy (each sent again at once, withdrawing the one before): nng hands one
// connection's requests to the contexts in either order, and whichever is taken up last,
// the one served is the one sent last. The earlier ones ("slow") never reach a handler.
TEST(OrpcServerCore, OfRequestsSentBackToBackTheLastSentIsServed) {
    orpctest::Endpoint ep;
    Gate gate;  // outlives the server, whose handlers use it
    CoreServer core(ep.url());
    ASSERT_NO_FATAL_FAILURE(startGatedServer(core, gate));
    const Bytes slow = word(orpc_tag("slow"));

    constexpr int kHandlers = 8;
    std::vector<std::thread> busy;
    const OpenGateAndJoin release{gate, busy};
    for (int i = 0; i < kHandlers; ++i) {
        busy.emplace_back([&] { orpctest::rawRequest(ep.url(), slow, testsupport::scaledMs(120000)); });
    }
    ASSERT_TRUE(handlersHeld(gate, kHandlers));

    struct Sender {
        int fd;
        uint32_t last;
    };
    std::vector<Sender> senders;
    uint32_t id = 0x80000100u;
    for (int i = 0; i < 40; ++i) {
        const int fd = heldConnection(ep.path());
        ASSERT_GE(fd, 0) << "connection " << i;
        Bytes requests;
        for (int k = 0; k <= 1 + i % 2; ++k) requests = concat({requests, framed(++id, slow)});
        requests = concat({requests, framed(++id, word(orpc_tag("plain")))});
        ASSERT_TRUE(sendAll(fd, requests));
        senders.push_back({fd, id});
    }
    // The time for the server to read them all while the handlers are busy.
    std::this_thread::sleep_for(testsupport::scaled(std::chrono::milliseconds(300)));
    openGate(gate);
    for (size_t i = 0; i < senders.size(); ++i) {
        const auto reply = readFramed(senders[i].fd, testsupport::scaled(std::chrono::seconds(10)));
        ASSERT_TRUE(reply.has_value()) << "connection " << i << " was not answered";
        EXPECT_EQ(reply->first, senders[i].last) << "connection " << i << ": a withdrawn request was answered";
        EXPECT_EQ(reply->second, header(0, "plain")) << "connection " << i;
    }
    for (const Sender& s : senders) ::close(s.fd);
    for (auto& t : busy) t.join();
    busy.clear();
    std::lock_guard<std::mutex> lock(gate.m);
    EXPECT_EQ(gate.entered, kHandlers) << "withdrawn requests were served";
}

namespace {

// Holds the test process's one nng reaper thread, which frees every pipe of the process
// and reports its removal: a pipe of a socket pair of its own is closed, and the removal
// callback of that pipe waits until the hold is released (also when an assertion ends
// the test early). Meanwhile no connection of the process is reported gone, as under a
// load that keeps the reaper behind the clients.
class ReaperHold {
public:
    ReaperHold() {
        const std::string url = "inproc://reaper-hold-" + std::to_string(::getpid());
        if (nng_rep0_open(&listener_) != 0 || nng_req0_open(&dialer_) != 0) return;
        nng_pipe_notify(dialer_, NNG_PIPE_EV_ADD_POST, &ReaperHold::added, this);
        nng_pipe_notify(dialer_, NNG_PIPE_EV_REM_POST, &ReaperHold::removed, this);
        if (nng_listen(listener_, url.c_str(), nullptr, 0) != 0 || nng_dial(dialer_, url.c_str(), nullptr, 0) != 0) return;
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, testsupport::scaled(std::chrono::seconds(10)), [this] { return pipe_.id != 0; })) return;
        const nng_pipe pipe = pipe_;
        lock.unlock();
        nng_pipe_close(pipe);
        lock.lock();
        holding_ = cv_.wait_for(lock, testsupport::scaled(std::chrono::seconds(10)), [this] { return entered_; });
    }
    ~ReaperHold() {
        release();
        nng_close(dialer_);
        nng_close(listener_);
    }
    bool holding() const { return holding_; }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    static void added(nng_pipe pipe, nng_pipe_ev, void* arg) {
        auto* self = static_cast<ReaperHold*>(arg);
        std::lock_guard<std::mutex> lock(self->m_);
        self->pipe_ = pipe;
        self->cv_.notify_all();
    }
    static void removed(nng_pipe, nng_pipe_ev, void* arg) {
        auto* self = static_cast<ReaperHold*>(arg);
        std::unique_lock<std::mutex> lock(self->m_);
        self->entered_ = true;
        self->cv_.notify_all();
        self->cv_.wait(lock, [self] { return self->released_; });
    }

    nng_socket listener_ = NNG_SOCKET_INITIALIZER;
    nng_socket dialer_ = NNG_SOCKET_INITIALIZER;
    std::mutex m_;
    std::condition_variable cv_;
    nng_pipe pipe_ = NNG_PIPE_INITIALIZER;
    bool entered_ = false;
    bool released_ = false;
    bool holding_ = false;
};

}  // namespace

// Clients that send a request while every handler is busy and leave before it is taken
// up, while the transport is too far behind to report their connections gone (its
// reaper held): a handler that takes such a request up drops it unserved and goes on to
// the next, so none of them runs and the honest client that sent after them is answered
// as soon as a handler is free.
TEST(OrpcServerCore, RequestsOfDepartedClientsDoNotRunWhileTheirConnectionsWaitToBeFreed) {
    orpctest::Endpoint ep;
    Gate gate;  // outlives the server, whose handlers use it
    CoreServer core(ep.url());
    ASSERT_NO_FATAL_FAILURE(startGatedServer(core, gate));
    const Bytes slow = word(orpc_tag("slow"));

    // Every handler busy with a client that stays (raw peers: the test's own nng must not
    // need the held reaper to go on).
    constexpr int kHandlers = 8;
    std::vector<std::thread> none;
    const OpenGateAndJoin opener{gate, none};
    std::vector<int> busy;
    struct CloseAll {
        std::vector<int>& fds;
        ~CloseAll() {
            for (int fd : fds) ::close(fd);
        }
    } closeBusy{busy};
    uint32_t id = 0x80000000u;
    for (int i = 0; i < kHandlers; ++i) {
        const int fd = heldConnection(ep.path());
        ASSERT_GE(fd, 0) << "busy client " << i;
        busy.push_back(fd);
        ASSERT_TRUE(sendAll(fd, framed(++id, slow)));
    }
    ASSERT_TRUE(handlersHeld(gate, kHandlers));

    // Declared last: released first, before the server's close, which needs the reaper.
    ReaperHold reaper;
    ASSERT_TRUE(reaper.holding()) << "the reaper was not held";
    constexpr int kDeparted = 40;  // within the bound with the busy and honest clients
    for (int i = 0; i < kDeparted; ++i) {
        const int fd = heldConnection(ep.path());
        ASSERT_GE(fd, 0) << "departing client " << i;
        ASSERT_TRUE(sendAll(fd, framed(++id, slow)));
        ::close(fd);
    }
    const int honest = heldConnection(ep.path());
    ASSERT_GE(honest, 0) << "no place for an honest client";
    ASSERT_TRUE(sendAll(honest, framed(0x80000001u, word(orpc_tag("plain")))));
    // The time for the server to read them all while the handlers are busy.
    std::this_thread::sleep_for(testsupport::scaled(std::chrono::milliseconds(300)));
    openGate(gate);
    const auto reply = readFramed(honest, testsupport::scaled(std::chrono::seconds(10)));
    ::close(honest);
    ASSERT_TRUE(reply.has_value()) << "the honest client was not answered";
    EXPECT_EQ(reply->second, header(0, "plain"));
    for (size_t i = 0; i < busy.size(); ++i) {
        EXPECT_TRUE(readFramed(busy[i], testsupport::scaled(std::chrono::seconds(10))).has_value())
            << "busy client " << i << " was not answered";
    }
    std::lock_guard<std::mutex> lock(gate.m);
    EXPECT_EQ(gate.entered, kHandlers) << gate.entered - kHandlers << " requests of departed clients were served";
}

namespace {

nng_pipe pipeOf(uint32_t id) {
    nng_pipe pipe = NNG_PIPE_INITIALIZER;
    pipe.id = id;
    return pipe;
}

// Waits up to the test's deadline for `done`, looking every millisecond.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds deadline = testsupport::scaled(std::chrono::seconds(20))) {
    for (const auto end = std::chrono::steady_clock::now() + deadline; !done();) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// A client that sends requests and never reads its replies, on one connection after
// another as the server closes them: its replies fill the connection, each later one
// would wait on it holding its context, and the connection is closed once it has more
// requests in hand than it may. Meanwhile eight clients, as many as the handlers, call
// again and again and each call is answered within its time-out.
TEST(OrpcServerCore, AClientThatSendsAndNeverReadsTakesNoServiceFromOthers) {
    orpctest::Endpoint ep;
    CoreServer core(ep.url());
    core.servePlain();
    ASSERT_EQ(orpc_server_start_server(core.server), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};
    std::atomic<int> closedUnder{0};
    std::thread flooder([&] {
        const Bytes request = framed(0x80000001u, word(orpc_tag("plain")));
        Bytes batch;
        for (int i = 0; i < 64; ++i) batch = concat({batch, request});
        while (!stop) {
            const int fd = heldConnection(ep.path());
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            timeval bound{0, 100 * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
            while (!stop) {
                const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    if (closedByServer(fd)) break;
                    continue;
                }
                if (n <= 0) break;
                flooded += n / static_cast<long>(request.size());
                if (closedByServer(fd)) break;
            }
            if (!stop) ++closedUnder;
            ::close(fd);
        }
    });
    struct StopFlooder {
        std::atomic<bool>& stop;
        std::thread& flooder;
        ~StopFlooder() {
            stop = true;
            flooder.join();
        }
    } stopFlooder{stop, flooder};
    ASSERT_TRUE(eventually([&] { return closedUnder.load() >= 1; })) << "the server never closed the flooder";

    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    constexpr int kCalls = 25;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                const std::string failure = callPlain(ep.url(), testsupport::scaledMs(2000));
                if (!failure.empty()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failures.push_back(failure);
                }
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << 8 * kCalls << " calls failed; the first: "
                                  << failures.front();
    EXPECT_GE(closedUnder.load(), 2) << "the flooder held one connection throughout";
    std::printf("%ld requests sent unread on %d connections the server closed\n", flooded.load(), closedUnder.load());
}

// A reply that its connection does not take within the send bound (a client that asked
// for a large result twice and reads nothing: the first fills the connection, the second
// waits behind it) is dropped and the connection closed, though the connection has no
// more in hand than it may and, with a third request in a handler, is not idle; the other
// contexts serve meanwhile.
TEST(OrpcServerCore, AReplyNotTakenWithinTheSendBoundClosesItsConnection) {
    orpctest::Endpoint ep;
    Gate gate;  // outlives the server, whose handlers use it
    CoreServer core(ep.url());
    core.servePlain();
    static std::atomic<int> bigReplies{0};
    bigReplies = 0;
    orpc_server_set_handler(core.server, "big", [](void*, nng_msg* msg) {
        static const std::vector<uint8_t> bytes(1u << 20, 0x5A);
        orpc_msg_append_status(msg, 0, nullptr);
        orpc_msg_append_typed(msg, "const char", bytes.data(), bytes.size());
        ++bigReplies;
    }, nullptr);
    gate.hold = testsupport::scaled(std::chrono::seconds(60));
    orpc_server_set_handler(core.server, "slow", gatedHandler, &gate);
    ASSERT_EQ(orpc_server_start_server(core.server), 0);
    std::vector<std::thread> none;
    const OpenGateAndJoin opener{gate, none};

    const int fd = heldConnection(ep.path());
    ASSERT_GE(fd, 0);
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } closeFd{fd};
    ASSERT_TRUE(sendAll(fd, framed(0x80000001u, word(orpc_tag("big")))));
    ASSERT_TRUE(eventually([] { return bigReplies.load() == 1; }));
    ASSERT_TRUE(sendAll(fd, framed(0x80000002u, word(orpc_tag("big")))));
    ASSERT_TRUE(eventually([] { return bigReplies.load() == 2; }));
    ASSERT_TRUE(sendAll(fd, framed(0x80000003u, word(orpc_tag("slow")))));
    ASSERT_TRUE(handlersHeld(gate, 1));
    // While the second reply waits for its connection, others are served.
    EXPECT_EQ(callPlain(ep.url(), testsupport::scaledMs(2000)), "");
    EXPECT_TRUE(eventually([&] { return closedByServer(fd); }))
        << "a reply waits for a connection that does not read, without bound";
    EXPECT_EQ(callPlain(ep.url(), testsupport::scaledMs(2000)), "");
}

// A connection may have four requests in hand (here each in a handler, as a client that
// calls again while its earlier calls are still being served): one more closes it,
// and that request reaches no handler. The other handlers serve meanwhile.
TEST(OrpcServerCore, AConnectionWithMoreRequestsInHandThanItMayIsClosed) {
    orpctest::Endpoint ep;
    Gate gate;  // outlives the server, whose handlers use it
    CoreServer core(ep.url());
    ASSERT_NO_FATAL_FAILURE(startGatedServer(core, gate));
    std::vector<std::thread> none;
    const OpenGateAndJoin opener{gate, none};
    const int fd = heldConnection(ep.path());
    ASSERT_GE(fd, 0);
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } closeFd{fd};
    constexpr int kMayHave = 4;
    for (int k = 1; k <= kMayHave; ++k) {
        // Each once the one before is in its handler: none takes another's turn.
        ASSERT_TRUE(sendAll(fd, framed(0x80000000u + k, word(orpc_tag("slow")))));
        ASSERT_TRUE(handlersHeld(gate, k)) << "request " << k;
    }
    EXPECT_FALSE(closedByServer(fd));
    EXPECT_EQ(orpctest::rawRequest(ep.url(), word(orpc_tag("plain")), testsupport::scaledMs(2000)), header(0, "plain"));
    ASSERT_TRUE(sendAll(fd, framed(0x80000000u + kMayHave + 1, word(orpc_tag("slow")))));
    EXPECT_TRUE(eventually([&] { return closedByServer(fd); })) << "a connection holds more requests than it may";
    std::lock_guard<std::mutex> lock(gate.m);
    EXPECT_EQ(gate.entered, kMayHave);
}

// Connections with nothing in hand are closed once idle: one whose request was answered,
// one that never sent a request. Those whose requests are in the handlers (all eight,
// held for longer than the idle time, each connected before the silent one) are not, and
// are answered.
TEST(OrpcServerCore, ConnectionsWithNothingInHandAreClosedOnceIdle) {
    orpctest::Endpoint ep;
    Gate gate;  // outlives the server, whose handlers use it
    CoreServer core(ep.url());
    ASSERT_NO_FATAL_FAILURE(startGatedServer(core, gate));
    std::vector<std::thread> none;
    const OpenGateAndJoin opener{gate, none};
    std::vector<int> fds;
    struct CloseAll {
        std::vector<int>& fds;
        ~CloseAll() {
            for (int fd : fds) ::close(fd);
        }
    } closeAll{fds};
    const int answered = heldConnection(ep.path());
    ASSERT_GE(answered, 0);
    fds.push_back(answered);
    ASSERT_TRUE(sendAll(answered, framed(0x80000001u, word(orpc_tag("plain")))));
    ASSERT_TRUE(readFramed(answered, testsupport::scaled(std::chrono::seconds(10))).has_value());
    std::vector<int> busy;
    for (int i = 0; i < 8; ++i) {
        const int fd = heldConnection(ep.path());
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        busy.push_back(fd);
        ASSERT_TRUE(sendAll(fd, framed(0x80000001u, word(orpc_tag("slow")))));
    }
    ASSERT_TRUE(handlersHeld(gate, 8));
    const int silent = heldConnection(ep.path());
    ASSERT_GE(silent, 0);
    fds.push_back(silent);

    EXPECT_TRUE(eventually([&] { return closedByServer(answered) && closedByServer(silent); }))
        << "an idle connection stays";
    for (size_t i = 0; i < busy.size(); ++i) {
        EXPECT_FALSE(closedByServer(busy[i])) << "connection " << i << " was closed with its request in a handler";
    }
    openGate(gate);
    for (size_t i = 0; i < busy.size(); ++i) {
        EXPECT_TRUE(readFramed(busy[i], testsupport::scaled(std::chrono::seconds(10))).has_value())
            << "connection " << i << " was not answered";
    }
}

namespace {

// Holds the first request a handler thread takes up, at the point before it looks
// whether the request's client is still there, until the test has had the connection
// brought to the row's state.
struct TakenUpHold {
    enum class Row { ClientClosed, ClosedHere, Gone };
    Row row = Row::Gone;
    std::mutex m;
    std::condition_variable cv;
    bool armed = true;
    bool entered = false;
    bool released = false;
    bool reached = false;  // the connection was in the row's state as the hold ended
    uint32_t pipe = 0;

    static void seam(void* context, uint32_t pipe, int where) {
        auto* self = static_cast<TakenUpHold*>(context);
        if (where != ORPC_SEAM_TAKEN_UP) return;
        std::unique_lock<std::mutex> lock(self->m);
        if (!self->armed) return;
        self->armed = false;
        self->pipe = pipe;
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait_for(lock, testsupport::scaled(std::chrono::seconds(20)), [self] { return self->released; });
        const Row row = self->row;
        lock.unlock();
        if (row == Row::ClosedHere) nng_pipe_close(pipeOf(pipe));
        const bool reached = eventually([&] {
            bool closed = false;
            const int rv = nng_pipe_get_bool(pipeOf(pipe), NNG_OPT_IPC_PEER_CLOSED, &closed);
            return row == Row::Gone ? rv == NNG_ENOENT : (rv == NNG_ENOENT || (rv == 0 && closed));
        });
        lock.lock();
        self->reached = reached;
    }
};

}  // namespace

// A request that a handler thread has taken up while its connection goes (its client
// closes it, the server closes it, or the transport has already freed it, removal
// reported and all) is not served: the handler thread looks at the connection after it
// has the request, and goes on to the next one.
TEST(OrpcServerCore, ARequestTakenUpAsItsConnectionGoesIsNotServed) {
    static std::atomic<int> departedRuns{0};
    const TakenUpHold::Row rows[] = {TakenUpHold::Row::ClientClosed, TakenUpHold::Row::ClosedHere, TakenUpHold::Row::Gone};
    for (const TakenUpHold::Row row : rows) {
        SCOPED_TRACE(static_cast<int>(row));
        departedRuns = 0;
        orpctest::Endpoint ep;
        Gate gate;  // outlives the server, whose handlers use it
        TakenUpHold hold;
        hold.row = row;
        CoreServer core(ep.url());
        orpc_server_set_handler(core.server, "departed", [](void*, nng_msg* msg) {
            ++departedRuns;
            orpc_msg_append_status(msg, 0, nullptr);
        }, nullptr);
        ASSERT_NO_FATAL_FAILURE(startGatedServer(core, gate));
        orpc_server_set_test_seam(&TakenUpHold::seam, &hold);
        struct ClearSeam {
            TakenUpHold& hold;
            ~ClearSeam() {
                {
                    std::lock_guard<std::mutex> lock(hold.m);
                    hold.released = true;
                    hold.cv.notify_all();
                }
                orpc_server_set_test_seam(nullptr, nullptr);
            }
        } clearSeam{hold};
        std::vector<std::thread> busy;
        const OpenGateAndJoin opener{gate, busy};

        int fd = heldConnection(ep.path());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, framed(0x80000001u, word(orpc_tag("departed")))));
        {
            std::unique_lock<std::mutex> lock(hold.m);
            ASSERT_TRUE(hold.cv.wait_for(lock, testsupport::scaled(std::chrono::seconds(10)), [&] { return hold.entered; }));
        }
        if (row != TakenUpHold::Row::ClosedHere) {
            ::close(fd);
            fd = -1;
        }
        {
            std::lock_guard<std::mutex> lock(hold.m);
            hold.released = true;
            hold.cv.notify_all();
        }
        // Once every handler thread is in a handler, the held one has done with the
        // request it took up.
        for (int i = 0; i < 8; ++i) {
            busy.emplace_back([&] { orpctest::rawRequest(ep.url(), word(orpc_tag("slow")), testsupport::scaledMs(60000)); });
        }
        ASSERT_TRUE(handlersHeld(gate, 8));
        if (fd >= 0) ::close(fd);
        {
            std::lock_guard<std::mutex> lock(hold.m);
            EXPECT_TRUE(hold.reached) << "the connection was not brought to the row's state";
        }
        EXPECT_EQ(departedRuns.load(), 0) << "a request was served for a connection that had gone";
    }
}
