// orpc::Client against a raw nng REP stub that answers with scripted bytes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>

#include <memory>

#include <gtest/gtest.h>

#include "orpc/Client.h"
#include "orpc/Messages.h"
#include "tests/orpc/RawPeer.h"
#include "tests/support/TimeScale.h"

using orpctest::Bytes;
using orpctest::bytesOf;
using orpctest::concat;
using orpctest::word;

namespace {

constexpr uint32_t kGainTag = 0xB1EB1E0A;  // "gain_msg"

Bytes reply(int32_t status, const std::string& text, const Bytes& rest = {}) {
    return concat({word(static_cast<uint32_t>(status)), word(static_cast<uint32_t>(text.size())),
                   Bytes(text.begin(), text.end()), rest});
}

struct Exchange {
    orpc::StatusPtr status;
    gain_msg result;
};

// One typed call for a gain_msg result against a stub that answers with bytes.
Exchange callForGain(const std::string& url, const Bytes& answer, int timeout_ms = 2000) {
    orpctest::RepStub stub(url, [&](const Bytes&) { return answer; });
    orpc::Client client(url, timeout_ms);
    Exchange ex;
    ex.result = gain_msg{7, 7.0f};
    client.send("vantrel_master_volume_get");
    ex.status = client.receive(orpc::typeName<gain_msg>(), &ex.result, sizeof ex.result);
    return ex;
}

// A client whose dial completed. The time-out covers the dial too, and on a loaded
// machine a short one can run out there; the call then fails as a refused dial does, and
// the tests of what follows the dial try again.
std::unique_ptr<orpc::Client> dialed(const std::string& url, int timeout_ms) {
    for (int attempt = 0;; ++attempt) {
        try {
            return std::make_unique<orpc::Client>(url, timeout_ms);
        } catch (const orpc::ClientException& e) {
            if (e.status != STATUS_CONNECTION_REFUSED || attempt == 20) throw;
        }
    }
}

}  // namespace

TEST(OrpcClient, TypedRequestBytesAndResult) {
    orpctest::Endpoint ep;
    gain_msg sent{2, -6.0f};
    gain_msg back{0, -12.5f};
    orpctest::RepStub stub(ep.url(), [&](const Bytes&) { return reply(0, "", concat({word(kGainTag), bytesOf(back)})); });
    orpc::Client client(ep.url(), 2000);
    client.send("vantrel_stimuli_gain_set", orpc::typeName<gain_msg>(), &sent, sizeof sent);
    gain_msg got{};
    auto status = client.receive(orpc::typeName<gain_msg>(), &got, sizeof got);
    client.check(status, "vantrel_stimuli_gain_set");
    EXPECT_EQ(got.gain, -12.5f);
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0], concat({word(orpc_tag("vantrel_stimuli_gain_set")), word(kGainTag), bytesOf(sent)}));
}

TEST(OrpcClient, ArgumentGoesOutOnlyWithTypeAndBytes) {
    orpctest::Endpoint ep;
    orpctest::RepStub stub(ep.url(), [](const Bytes&) { return reply(0, ""); });
    const int32_t value = 5;
    for (int i = 0; i < 3; ++i) {
        orpc::Client client(ep.url(), 2000);
        if (i == 0) client.send("m", "index_msg", nullptr, 4);
        if (i == 1) client.send("m", nullptr, &value, 4);
        if (i == 2) client.send("m", "index_msg", &value, 0);
        client.check(client.receive(), "m");
    }
    for (const auto& r : stub.requests()) {
        EXPECT_EQ(r, word(orpc_tag("m")));
    }
}

TEST(OrpcClient, ReplyShapes) {
    orpctest::Endpoint ep;
    const gain_msg record{1, 2.5f};
    struct Case {
        const char* what;
        Bytes answer;
        int32_t status;
        std::string text;
        float gain;  // the caller's record after the call (7 = untouched)
    } cases[] = {
        {"status only leaves the record", reply(0, ""), 0, "", 7.0f},
        {"longer result is cut", reply(0, "", concat({word(kGainTag), bytesOf(record), Bytes{1, 2, 3}})), 0, "", 2.5f},
        {"outcome 2 with text", reply(2, "cancelled"), 2, "cancelled", 7.0f},
        {"short header", Bytes{0, 0, 0, 0, 0, 0, 0}, -100, "orpc_client_receive (type = 'gain_msg'): CLIENT_RECV_ERROR", 7.0f},
        {"text longer than reply", concat({word(0), word(10), Bytes{'a', 'b'}}), -100,
         "orpc_client_receive (type = 'gain_msg'): CLIENT_RECV_ERROR", 7.0f},
        {"stray bytes after text", reply(0, "ab", Bytes{1, 2}), -100,
         "orpc_client_receive (type = 'gain_msg'): CLIENT_RECV_TYPE_NO_HASH_ERROR", 7.0f},
        {"wrong type tag", reply(0, "", concat({word(orpc_tag("index_msg")), bytesOf(record)})), -100,
         "orpc_client_receive (type = 'gain_msg'): CLIENT_RECV_TYPE_ERROR", 7.0f},
        {"short result", reply(0, "", concat({word(kGainTag), Bytes{1, 2, 3, 4}})), -100,
         "orpc_client_receive (type = 'gain_msg'): CLIENT_RECV_LENGTH_ERROR", 7.0f},
    };
    for (const auto& c : cases) {
        Exchange ex = callForGain(ep.url(), c.answer);
        ASSERT_NE(ex.status, nullptr) << c.what;
        EXPECT_EQ(ex.status->status, c.status) << c.what;
        EXPECT_EQ(std::string(ex.status->text, ex.status->length), c.text) << c.what;
        EXPECT_EQ(ex.status->text[ex.status->length], '\0') << c.what;
        EXPECT_EQ(ex.result.gain, c.gain) << c.what;
    }
}

TEST(OrpcClient, LateReplyTimesOut) {
    orpctest::Endpoint ep;
    orpctest::RepStub stub(ep.url(), [](const Bytes&) -> std::optional<Bytes> {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return reply(0, "");
    });
    auto dialedClient = dialed(ep.url(), 150);
    orpc::Client& client = *dialedClient;
    client.send("vantrel_master_volume_get");
    gain_msg g{};
    auto status = client.receive(orpc::typeName<gain_msg>(), &g, sizeof g);
    EXPECT_EQ(status->status, STATUS_RPC_TIMEOUT);
    try {
        client.check(status, "vantrel_master_volume_get");
        FAIL() << "no exception";
    } catch (const orpc::ClientException& e) {
        EXPECT_EQ(e.status, STATUS_RPC_TIMEOUT);
        EXPECT_EQ(std::string(e.what()), "orpc::ClientException " + ep.url() +
                                             " vantrel_master_volume_get STATUS_RPC_TIMEOUT orpc_client_receive "
                                             "(type = 'gain_msg'): CLIENT_TIMEOUT");
    }
}

// A REP server whose workers each answer a request after a fixed delay, so that with
// a client time-out of the same length the replies arrive as the clients give up.
class EdgeServer {
public:
    EdgeServer(const std::string& url, std::chrono::microseconds delay, int workers) : delay_(delay) {
        EXPECT_EQ(nng_rep0_open(&socket_), 0);
        EXPECT_EQ(nng_listen(socket_, url.c_str(), nullptr, 0), 0);
        for (int i = 0; i < workers; ++i) {
            threads_.emplace_back([this, i] { run(i); });
        }
    }
    ~EdgeServer() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        nng_close(socket_);
    }
    void setDelay(std::chrono::microseconds delay) { delay_ = delay; }

private:
    void run(int seed) {
        nng_ctx ctx;
        nng_aio* aio = nullptr;
        if (nng_ctx_open(&ctx, socket_) != 0 || nng_aio_alloc(&aio, nullptr, nullptr) != 0) return;
        nng_ctx_set_ms(ctx, NNG_OPT_RECVTIMEO, 50);
        unsigned jitter = static_cast<unsigned>(seed);
        while (!stop_) {
            nng_ctx_recv(ctx, aio);
            nng_aio_wait(aio);
            if (nng_aio_result(aio) != 0) continue;
            nng_msg* msg = nng_aio_get_msg(aio);
            // Spread the replies over +-1 ms around the edge.
            jitter = jitter * 1103515245u + 12345u;
            std::this_thread::sleep_for(delay_.load() + std::chrono::microseconds(jitter % 2000) -
                                        std::chrono::microseconds(1000));
            nng_msg_clear(msg);
            nng_msg_append_u32(msg, 0);
            nng_msg_append_u32(msg, 0);
            nng_aio_set_msg(aio, msg);
            nng_ctx_send(ctx, aio);
            nng_aio_wait(aio);
            if (nng_aio_result(aio) != 0) nng_msg_free(msg);
        }
        nng_aio_free(aio);
        nng_ctx_close(ctx);
    }

    nng_socket socket_;
    std::atomic<std::chrono::microseconds> delay_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Replies that arrive as the receive time-out ends used to leave a close waiting for
// ever (and every later close of the process behind it). Every call must end, and the
// endpoint must keep serving the same process afterwards.
TEST(OrpcClient, CloseAfterTimeOutEndsWhenTheReplyArrivesAtTheEdge) {
    orpctest::Endpoint ep;
    constexpr int kTimeoutMs = 20;
    EdgeServer server(ep.url(), std::chrono::milliseconds(kTimeoutMs), 16);
    constexpr int kThreads = 8;
    constexpr int kCalls = 60;
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;
    std::atomic<int> answered{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                // The time-out covers the dial as well: on a busy machine it can run out
                // there, and the call then fails as a refused dial does.
                try {
                    orpc::Client client(ep.url(), kTimeoutMs);
                    client.send("m");
                    auto status = client.receive();
                    (status->status == STATUS_RPC_TIMEOUT ? timedOut : answered)++;
                } catch (const orpc::ClientException& e) {
                    EXPECT_EQ(e.status, STATUS_CONNECTION_REFUSED) << e.what();
                    timedOut++;
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            ++finished;
            cv.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return finished == kThreads; })) {
            // The stuck threads cannot be joined; end the test program here.
            std::fprintf(stderr, "orpc client calls still open after 120 s: %d of %d threads done\n", finished,
                         kThreads);
            std::abort();
        }
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered + timedOut, kThreads * kCalls);
    EXPECT_GT(timedOut.load(), 0);

    server.setDelay(std::chrono::milliseconds(1));
    for (int i = 0; i < 20; ++i) {
        orpc::Client client(ep.url(), 2000);
        client.call("m");
    }
}

// A socket whose request went unanswered serves the next call to the same URL; the
// late reply to the old request must not be taken for the new one.
TEST(OrpcClient, LateReplyIsNotTheNextCallsReply) {
    orpctest::Endpoint ep;
    orpctest::RepStub stub(ep.url(), [](const Bytes& r) -> std::optional<Bytes> {
        if (r == word(orpc_tag("slow"))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return reply(0, "late");
        }
        return reply(0, "fresh");
    });
    {
        auto first = dialed(ep.url(), 50);
        first->send("slow");
        EXPECT_EQ(first->receive()->status, STATUS_RPC_TIMEOUT);
    }
    for (int i = 0; i < 3; ++i) {
        orpc::Client next(ep.url(), 2000);
        next.send("quick");
        auto status = next.receive();
        ASSERT_EQ(status->status, 0);
        EXPECT_EQ(std::string(status->text, status->length), "fresh");
    }
}

// A server that is gone is still refused at once after a call to it timed out.
TEST(OrpcClient, StoppedServerIsRefusedAfterATimedOutCall) {
    orpctest::Endpoint ep;
    {
        orpctest::RepStub stub(ep.url(), [](const Bytes&) -> std::optional<Bytes> { return std::nullopt; });
        auto client = dialed(ep.url(), 50);
        client->send("m");
        EXPECT_EQ(client->receive()->status, STATUS_RPC_TIMEOUT);
    }
    // The socket of the timed-out call learns of the closed peer shortly after the
    // stub is gone; until then an attempt may time out instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int32_t last = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            orpc::Client client(ep.url(), 200);
            client.call("m");
            last = 0;
        } catch (const orpc::ClientException& e) {
            last = e.status;
            if (last == STATUS_CONNECTION_REFUSED) break;
        }
    }
    EXPECT_EQ(last, STATUS_CONNECTION_REFUSED);
}

TEST(OrpcClient, UntypedReceiveTextAndCheckTexts) {
    orpctest::Endpoint ep;
    {
        orpctest::RepStub stub(ep.url(), [](const Bytes&) { return Bytes{1, 2}; });
        orpc::Client client(ep.url(), 2000);
        client.send("x");
        auto status = client.receive();
        EXPECT_EQ(status->status, STATUS_FAILED);
        EXPECT_STREQ(status->text, "orpc_client_receive : CLIENT_RECV_ERROR");
    }
    {
        orpctest::RepStub stub(ep.url(), [](const Bytes&) { return reply(-94, "busy %s"); });
        orpc::Client client(ep.url(), 2000);
        try {
            client.call("vantrel_stimuli_start");
            FAIL() << "no exception";
        } catch (const orpc::ClientException& e) {
            EXPECT_EQ(e.status, STATUS_INVALID_STATE);
            EXPECT_EQ(std::string(e.what()),
                      "orpc::ClientException " + ep.url() + " vantrel_stimuli_start STATUS_INVALID_STATE busy %s");
        }
    }
    {
        // Empty text leaves a trailing blank; no method name leaves it out; unknown
        // negative statuses are named "Unknown".
        orpctest::RepStub stub(ep.url(), [](const Bytes& r) { return reply(r.size() == 4 ? -95 : -5, ""); });
        orpc::Client client(ep.url(), 2000);
        client.send("y");
        try {
            client.check(client.receive(), nullptr);
            FAIL() << "no exception";
        } catch (const orpc::ClientException& e) {
            EXPECT_EQ(std::string(e.what()), "orpc::ClientException " + ep.url() + " STATUS_INVALID_ARGUMENT ");
        }
        orpc::Client second(ep.url(), 2000);
        second.send("y", "index_msg", "abcd", 4);
        try {
            second.check(second.receive(), "y");
            FAIL() << "no exception";
        } catch (const orpc::ClientException& e) {
            EXPECT_EQ(e.status, -5);
            EXPECT_EQ(std::string(e.what()), "orpc::ClientException " + ep.url() + " y Unknown ");
        }
    }
}

TEST(OrpcClient, MissingEndpointFailsAtOnce) {
    orpctest::Endpoint ep;
    auto start = std::chrono::steady_clock::now();
    try {
        orpc::Client client(ep.url(), 0);
        FAIL() << "no exception";
    } catch (const orpc::ClientException& e) {
        EXPECT_EQ(e.status, STATUS_CONNECTION_REFUSED);
        EXPECT_EQ(std::string(e.what()), "Failed to connect to " + ep.url());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A server at its bound closes a connection as it accepts it, and a place comes free as
// soon as a departed client's connection is freed: a bounded dial tries again within a
// few tens of milliseconds, not after nng's own wait of up to a second, which let two
// refused attempts spend a 2 s call's whole time-out. A listener below nng that closes
// every connection it accepts times the attempts of one dial; the call still fails as a
// refused dial does.
TEST(OrpcClient, ABoundedDialTriesARefusedConnectionAgainSoon) {
    using Clock = std::chrono::steady_clock;
    orpctest::Endpoint ep;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", ep.path().c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    std::atomic<bool> stop{false};
    std::vector<Clock::time_point> attempts;  // the refuser's own until it is joined
    std::thread refuser([&] {
        while (!stop.load()) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                const int fd = ::accept(listener, nullptr, nullptr);
                if (fd >= 0) {
                    attempts.push_back(Clock::now());
                    ::close(fd);
                }
            }
        }
    });
    const int timeout_ms = testsupport::scaledMs(2000);
    const auto start = Clock::now();
    try {
        orpc::Client client(ep.url(), timeout_ms);
        ADD_FAILURE() << "a listener that closes every connection let the dial through";
    } catch (const orpc::ClientException& e) {
        EXPECT_EQ(e.status, STATUS_CONNECTION_REFUSED);
        EXPECT_EQ(std::string(e.what()), "Failed to connect to " + ep.url());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    stop = true;
    refuser.join();
    ::close(listener);
    // Past the time-out by no more than the last attempt's wait (below 100 ms) and the
    // machine's own delays, stretched by the suite's factor; nng's redial, up to a second,
    // would be past it.
    EXPECT_LT(took.count(), timeout_ms + testsupport::scaledMs(300)) << "the dial outlasted its time-out";
    ASSERT_GE(attempts.size(), 5u) << "attempts in " << took.count() << " ms";
    // Each wait is drawn below 100 ms; nng's own, below 1 s, has several of a call's few
    // attempts wait more than half a second.
    std::chrono::milliseconds longest{0};
    for (size_t i = 1; i < attempts.size(); ++i) {
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - attempts[i - 1]));
    }
    EXPECT_LT(longest.count(), testsupport::scaledMs(350))
        << "ms, the longest wait between " << attempts.size() << " attempts";
}

TEST(OrpcClient, TextResultAndItsFailures) {
    orpctest::Endpoint ep;
    {
        orpctest::RepStub stub(ep.url(), [](const Bytes&) {
            return reply(0, "", concat({word(0x717D4BCA), Bytes{'o', 'k', '%', 'n'}}));
        });
        orpc::Client client(ep.url(), 2000);
        client.send("dispatch", "const char", "{}", 2);
        std::string text = "<";
        client.check(client.receiveString(text, "dispatch"), "dispatch");
        EXPECT_EQ(text, "<ok%n");
        EXPECT_EQ(stub.requests()[0], concat({word(orpc_tag("dispatch")), word(0x717D4BCA), Bytes{'{', '}'}}));
    }
    {
        orpctest::RepStub stub(ep.url(), [](const Bytes&) { return reply(0, "", concat({word(1), Bytes{'x'}})); });
        orpc::Client client(ep.url(), 2000);
        client.send("dispatch");
        std::string text;
        try {
            client.receiveString(text, "dispatch");
            FAIL() << "no exception";
        } catch (const orpc::ClientException& e) {
            EXPECT_EQ(e.status, STATUS_FAILED);
            EXPECT_STREQ(e.what(), "orpc_client_receive: CLIENT_RECV_TYPE_ERROR rpc:dispatch");
        }
    }
}

TEST(OrpcClient, CheckPassesOutcomesAndRefusesNull) {
    orpctest::Endpoint ep;
    orpctest::RepStub stub(ep.url(), [](const Bytes&) { return reply(0, ""); });
    orpc::Client client(ep.url(), 2000);
    EXPECT_THROW(
        {
            try {
                client.check(static_cast<const orpc_status_t*>(nullptr), "m");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "orpc: status null !?");
                throw;
            }
        },
        std::runtime_error);
    for (int32_t s : {0, 1, 2, 3, 4}) {
        orpc_status_t block{};
        block.status = s;
        EXPECT_NO_THROW(client.check(&block, "m")) << s;
    }
    EXPECT_EQ(orpc::clientErrorToStatus(CLIENT_SUCCESS), 0);
    EXPECT_EQ(orpc::clientErrorToStatus(CLIENT_TIMEOUT), STATUS_RPC_TIMEOUT);
    EXPECT_EQ(orpc::clientErrorToStatus(CLIENT_RECV_LENGTH_ERROR), STATUS_FAILED);
}

TEST(OrpcClientCore, ResultCodesOfTheCoreFunctions) {
    orpctest::Endpoint ep;
    orpctest::RepStub stub(ep.url(), [](const Bytes&) { return reply(0, "", concat({word(kGainTag), Bytes(8, 1)})); });
    orpc_client_t* c = nullptr;
    EXPECT_EQ(orpc_client_open(&c, (ep.url() + ".missing").c_str(), 100), CLIENT_CONNECTION_ERROR);
    EXPECT_EQ(c, nullptr);
    ASSERT_EQ(orpc_client_open(&c, ep.url().c_str(), 2000), CLIENT_SUCCESS);
    orpc_status_t* st = nullptr;
    EXPECT_EQ(orpc_client_receive(c, &st, nullptr, nullptr, nullptr), CLIENT_INVALID_ARGUMENT);
    EXPECT_EQ(orpc_client_receive(c, nullptr, nullptr, orpc_buffer_sink, nullptr), CLIENT_INVALID_ARGUMENT);
    ASSERT_EQ(orpc_client_send(c, "m", nullptr, nullptr, 0), CLIENT_SUCCESS);
    // Any type is accepted when none is expected; a null destination takes nothing.
    ASSERT_EQ(orpc_client_receive_into(c, &st, nullptr, nullptr, 0), CLIENT_SUCCESS);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->status, 0);
    EXPECT_EQ(st->length, 0u);
    EXPECT_EQ(st->text[0], '\0');
    orpc_status_free(st);
    // A request longer than any server takes is refused before it goes out; the longest
    // one still goes.
    const std::vector<uint8_t> body(ORPC_MAX_REQUEST_SIZE - 7, 0);
    EXPECT_EQ(orpc_client_send(c, "m", "gain_msg", body.data(), body.size()), CLIENT_SEND_ERROR);
    EXPECT_EQ(stub.requests().size(), 1u);
    ASSERT_EQ(orpc_client_send(c, "m", "gain_msg", body.data(), body.size() - 1), CLIENT_SUCCESS);
    ASSERT_EQ(orpc_client_receive_into(c, &st, nullptr, nullptr, 0), CLIENT_SUCCESS);
    orpc_status_free(st);
    EXPECT_EQ(stub.requests().size(), 2u);
    orpc_client_close(c);
    orpc_client_close(nullptr);
}
