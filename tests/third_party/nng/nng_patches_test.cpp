// The nng the build links carries every patch of third_party/nng: it was built from
// exactly the tree's series (scripts/build-nng records what it applied), and each option
// a patch adds, and each behaviour that can be seen from outside the library, is there.
// A library built before a patch was added or changed, or a series applied in part,
// fails here rather than in a churn test an hour later.
#include <gtest/gtest.h>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Sha256.h"
#include "tests/support/TempDir.h"
#include "tests/support/TimeScale.h"

// From posix_pollq.h of the patched source (ipc-free-async.patch); it has no option to ask.
extern "C" void nni_posix_pfd_fini_async() __attribute__((weak));

namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for pred up to the suite's scaled deadline.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + testsupport::scaled(deadline);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class NngPatches : public ::testing::Test {
protected:
    std::string url(const std::string& name) const { return "ipc://" + (dir_.path() / name).string(); }
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

    testsupport::TempDir dir_;
};

TEST_F(NngPatches, LibraryIsBuiltFromTheTreesSeriesInItsOrder) {
    std::string expected;
    std::istringstream series(readFile(VANTREL_NNG_SERIES));
    const std::string folder = std::filesystem::path(VANTREL_NNG_SERIES).parent_path().string();
    for (std::string line; std::getline(series, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::string text = readFile(folder + "/" + line);
        ASSERT_FALSE(text.empty()) << "the series names " << line << ", which " << folder << " does not hold";
        expected += sha256_hex(text) + "  " + line + "\n";
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(readFile(VANTREL_NNG_BUILT_SERIES), expected)
        << "the nng this tree links was not built from third_party/nng/series as it stands: "
           "run scripts/bootstrap (scripts/build-nng) again";
}

// ipc-connection-bound.patch: a listener holds at most NNG_OPT_IPC_MAX_CONNECTIONS
// connections; the one beyond is closed as it is accepted, and a place freed is taken again.
// ipc-redial.patch: a dialer whose connection that listener closed dials again by itself.
TEST_F(NngPatches, ListenerBoundsItsConnectionsAndAClosedDialerDialsAgain) {
    nng_socket server;
    ASSERT_EQ(nng_rep0_open(&server), 0);
    std::atomic<int> pipes{0};
    nng_pipe_notify(server, NNG_PIPE_EV_ADD_POST, [](nng_pipe, nng_pipe_ev, void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &pipes);
    nng_pipe_notify(server, NNG_PIPE_EV_REM_POST, [](nng_pipe, nng_pipe_ev, void* arg) { --*static_cast<std::atomic<int>*>(arg); }, &pipes);
    nng_listener listener;
    ASSERT_EQ(nng_listener_create(&listener, server, url("bound").c_str()), 0);
    ASSERT_EQ(nng_listener_set_int(listener, NNG_OPT_IPC_MAX_CONNECTIONS, 1), 0);
    ASSERT_EQ(nng_listener_start(listener, 0), 0);
    int bound = 0;
    ASSERT_EQ(nng_listener_get_int(listener, NNG_OPT_IPC_MAX_CONNECTIONS, &bound), 0);
    EXPECT_EQ(bound, 1);

    nng_socket first, second;
    ASSERT_EQ(nng_req0_open(&first), 0);
    ASSERT_EQ(nng_req0_open(&second), 0);
    ASSERT_EQ(nng_dial(first, url("bound").c_str(), nullptr, 0), 0);
    ASSERT_TRUE(eventually([&] { return pipes.load() == 1; }));
    // Beyond the bound: the synchronous dial's one attempt is closed under it.
    EXPECT_NE(nng_dial(second, url("bound").c_str(), nullptr, 0), 0);
    EXPECT_EQ(pipes.load(), 1);

    std::atomic<int> second_pipes{0};
    nng_pipe_notify(second, NNG_PIPE_EV_ADD_POST, [](nng_pipe, nng_pipe_ev, void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &second_pipes);
    nng_dialer dialer;
    ASSERT_EQ(nng_dialer_create(&dialer, second, url("bound").c_str()), 0);
    ASSERT_EQ(nng_dialer_set_ms(dialer, NNG_OPT_RECONNMINT, 10), 0);
    ASSERT_EQ(nng_dialer_set_ms(dialer, NNG_OPT_RECONNMAXT, 20), 0);
    ASSERT_EQ(nng_dialer_start(dialer, NNG_FLAG_NONBLOCK), 0);
    EXPECT_EQ(second_pipes.load(), 0);
    // Connected once the place is free, without a dial of its own.
    nng_close(first);
    EXPECT_TRUE(eventually([&] { return second_pipes.load() == 1; }))
        << "the background dialer stopped after the listener closed its connection";
    nng_close(second);
    nng_close(server);
}

// ipc-peer-closed.patch: NNG_OPT_IPC_PEER_CLOSED reads false while the peer is there and
// true once it has closed its end, while the pipe is still the server's.
TEST_F(NngPatches, PipeTellsWhetherItsPeerHasClosed) {
    nng_socket server, client;
    ASSERT_EQ(nng_rep0_open(&server), 0);
    ASSERT_EQ(nng_listen(server, url("peer").c_str(), nullptr, 0), 0);
    ASSERT_EQ(nng_req0_open(&client), 0);
    ASSERT_EQ(nng_dial(client, url("peer").c_str(), nullptr, 0), 0);
    ASSERT_EQ(nng_send(client, const_cast<char*>("q"), 1, 0), 0);
    nng_msg* request = nullptr;
    ASSERT_EQ(nng_recvmsg(server, &request, 0), 0);
    const nng_pipe pipe = nng_msg_get_pipe(request);
    bool closed = true;
    ASSERT_EQ(nng_pipe_get_bool(pipe, NNG_OPT_IPC_PEER_CLOSED, &closed), 0);
    EXPECT_FALSE(closed);
    nng_close(client);
    EXPECT_TRUE(eventually([&] {
        bool now = false;
        const int rv = nng_pipe_get_bool(pipe, NNG_OPT_IPC_PEER_CLOSED, &now);
        // A pipe already removed answers NNG_ENOENT: the option was there and it is gone.
        return rv == NNG_ENOENT || (rv == 0 && now);
    }));
    nng_msg_free(request);
    nng_close(server);
}

// ipc-replace.patch: a listener with NNG_OPT_IPC_REPLACE takes a live listener's path over,
// and the former one's close leaves the new one's socket file; without it the bind fails.
TEST_F(NngPatches, ListenerReplacesALiveOneWithoutLosingThePath) {
    nng_socket former, plain, successor, client;
    ASSERT_EQ(nng_rep0_open(&former), 0);
    ASSERT_EQ(nng_rep0_open(&plain), 0);
    ASSERT_EQ(nng_rep0_open(&successor), 0);
    ASSERT_EQ(nng_listen(former, url("replace").c_str(), nullptr, 0), 0);

    EXPECT_NE(nng_listen(plain, url("replace").c_str(), nullptr, 0), 0);
    nng_listener listener;
    ASSERT_EQ(nng_listener_create(&listener, successor, url("replace").c_str()), 0);
    ASSERT_EQ(nng_listener_set_bool(listener, NNG_OPT_IPC_REPLACE, true), 0);
    ASSERT_EQ(nng_listener_start(listener, 0), 0);
    nng_close(former);
    EXPECT_TRUE(std::filesystem::exists(path("replace")));

    ASSERT_EQ(nng_req0_open(&client), 0);
    ASSERT_EQ(nng_dial(client, url("replace").c_str(), nullptr, 0), 0);
    ASSERT_EQ(nng_send(client, const_cast<char*>("q"), 1, 0), 0);
    nng_msg* request = nullptr;
    ASSERT_EQ(nng_recvmsg(successor, &request, 0), 0);
    nng_msg_free(request);
    nng_close(client);
    nng_close(plain);
    nng_close(successor);
}

// rep-order.patch: a request handed to a context carries, in its header, its number among
// its pipe's requests (one big-endian 32-bit word, from 1); the reply on the wire is as before.
TEST_F(NngPatches, RequestCarriesItsPlaceAmongItsPipesRequests) {
    nng_socket server, client;
    ASSERT_EQ(nng_rep0_open(&server), 0);
    ASSERT_EQ(nng_listen(server, url("order").c_str(), nullptr, 0), 0);
    ASSERT_EQ(nng_req0_open(&client), 0);
    ASSERT_EQ(nng_dial(client, url("order").c_str(), nullptr, 0), 0);
    nng_ctx ctx;
    ASSERT_EQ(nng_ctx_open(&ctx, server), 0);
    nng_aio* aio = nullptr;
    ASSERT_EQ(nng_aio_alloc(&aio, nullptr, nullptr), 0);
    for (uint32_t n = 1; n <= 3; ++n) {
        const std::string body = "request " + std::to_string(n);
        ASSERT_EQ(nng_send(client, const_cast<char*>(body.data()), body.size(), 0), 0);
        nng_ctx_recv(ctx, aio);
        nng_aio_wait(aio);
        ASSERT_EQ(nng_aio_result(aio), 0);
        nng_msg* request = nng_aio_get_msg(aio);
        ASSERT_EQ(nng_msg_header_len(request), 4u);
        uint32_t arrival = 0;
        ASSERT_EQ(nng_msg_header_trim_u32(request, &arrival), 0);
        EXPECT_EQ(arrival, n);
        nng_aio_set_msg(aio, request);
        nng_ctx_send(ctx, aio);
        nng_aio_wait(aio);
        ASSERT_EQ(nng_aio_result(aio), 0);
        char* reply = nullptr;
        size_t size = 0;
        ASSERT_EQ(nng_recv(client, &reply, &size, NNG_FLAG_ALLOC), 0);
        EXPECT_EQ(std::string(reply, size), body);
        nng_free(reply, size);
    }
    nng_aio_free(aio);
    nng_ctx_close(ctx);
    nng_close(client);
    nng_close(server);
}

// rep-dispatch.patch: a context's receive completes on a task of its own, not inside the
// pipe's receive: a handler that holds its completion does not keep its client's closed
// pipe from being freed (the removal event comes while the handler still runs).
TEST_F(NngPatches, HandlerHoldingItsRequestDoesNotHoldThePipesRemoval) {
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool received = false;
        bool removed = false;
        bool removed_while_held = false;
        nng_aio* aio = nullptr;
    } held;
    nng_socket server, client;
    ASSERT_EQ(nng_rep0_open(&server), 0);
    nng_pipe_notify(server, NNG_PIPE_EV_REM_POST, [](nng_pipe, nng_pipe_ev, void* arg) {
        auto* h = static_cast<Held*>(arg);
        std::lock_guard<std::mutex> lock(h->mutex);
        h->removed = true;
        h->changed.notify_all();
    }, &held);
    ASSERT_EQ(nng_listen(server, url("dispatch").c_str(), nullptr, 0), 0);
    nng_ctx ctx;
    ASSERT_EQ(nng_ctx_open(&ctx, server), 0);
    ASSERT_EQ(nng_aio_alloc(&held.aio, [](void* arg) {
        auto* h = static_cast<Held*>(arg);
        std::unique_lock<std::mutex> lock(h->mutex);
        h->received = true;
        h->changed.notify_all();
        h->removed_while_held = h->changed.wait_for(lock, testsupport::scaled(5000ms), [h] { return h->removed; });
    }, &held), 0);
    nng_ctx_recv(ctx, held.aio);

    ASSERT_EQ(nng_req0_open(&client), 0);
    ASSERT_EQ(nng_dial(client, url("dispatch").c_str(), nullptr, 0), 0);
    ASSERT_EQ(nng_send(client, const_cast<char*>("q"), 1, 0), 0);
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, testsupport::scaled(5000ms), [&] { return held.received; }));
    }
    nng_close(client);
    nng_aio_wait(held.aio);
    EXPECT_TRUE(held.removed_while_held) << "the closed pipe was freed only after the handler returned";
    nng_msg* request = nng_aio_get_msg(held.aio);
    if (request != nullptr) nng_msg_free(request);
    nng_aio_free(held.aio);
    nng_ctx_close(ctx);
    nng_close(server);
}

// ipc-free-async.patch adds no option: its entry point is in the library. The patches
// that mend a race (ipc-pipes, pipe-events, req-send, ipc-dialer-rele) are held to the
// series record above and to the churn tests of tests/orpc.
TEST_F(NngPatches, PollerFreesAClosedConnectionsDescriptorItself) {
    EXPECT_NE(&nni_posix_pfd_fini_async, nullptr);
}

}  // namespace
