// Round trips of a 4-byte request over ipc://: orpc against a raw nng REQ/REP pair on
// the same path, with 1 and 8 clients, and connect-call-close cycles as the
// command-line clients make them. Latency counters are per call, in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include "orpc/Client.h"
#include "orpc/Server.h"
#include "orpc/ServerCore.h"

namespace {

// The static initialiser runs once even when several threads call it, so every URL in the process
// shares one directory. mkdtemp replaces the X's in place, which is why the template is a writable
// string.
std::string scratchDir() {
    static std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orpc-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::abort();
        }
        return tmpl;
    }();
    return dir;
}

std::string url(const char* name) { return "ipc://" + scratchDir() + "/" + name + ".ipc"; }

// A raw REP peer with eight contexts answering the 8-byte reply, no handler thread.
class RawRep {
public:
    // Every context and its aio exist before the socket listens; then each context gets its first
    // receive. From there the callback keeps each one alternating between receive and send.
    explicit RawRep(const std::string& u) {
        nng_rep0_open(&sock_);
        for (auto& w : work_) {
            w.owner = this;
            nng_aio_alloc(&w.aio, callback, &w);
            nng_ctx_open(&w.ctx, sock_);
        }
        nng_listen(sock_, u.c_str(), nullptr, 0);
        for (auto& w : work_) {
            nng_ctx_recv(w.ctx, w.aio);
        }
    }
    // nng_aio_stop waits for a running callback and lets no further operation start, so the Work
    // can be torn down after it. A message still attached to the aio belongs to this side and is
    // freed here.
    ~RawRep() {
        for (auto& w : work_) {
            nng_aio_stop(w.aio);
            if (nng_msg* m = nng_aio_get_msg(w.aio)) {
                nng_msg_free(m);
            }
            nng_ctx_close(w.ctx);
            nng_aio_free(w.aio);
        }
        nng_close(sock_);
    }

private:
    struct Work {
        RawRep* owner;
        nng_aio* aio;
        nng_ctx ctx;
        // Tells the callback which operation has just finished, as receive and send share one aio
        // and one callback.
        bool sending = false;
    };
    static void callback(void* arg) {
        auto* w = static_cast<Work*>(arg);
        if (nng_aio_result(w->aio) != 0) {
            // A failed send leaves the message with the caller, so it is freed and detached from
            // the aio, which keeps the destructor from freeing it again; the context then receives
            // anew. A failed receive ends that context's loop.
            if (w->sending) {
                nng_msg_free(nng_aio_get_msg(w->aio));
                nng_aio_set_msg(w->aio, nullptr);
                w->sending = false;
                nng_ctx_recv(w->ctx, w->aio);
            }
            return;
        }
        if (w->sending) {
            w->sending = false;
            nng_ctx_recv(w->ctx, w->aio);
            return;
        }
        nng_msg* m = nng_aio_get_msg(w->aio);
        // The request message is reused as the reply: emptied, then filled with two 32-bit zeros,
        // 8 bytes. Once a send succeeds, nng owns the message.
        nng_msg_clear(m);
        nng_msg_append_u32(m, 0);
        nng_msg_append_u32(m, 0);
        w->sending = true;
        nng_ctx_send(w->ctx, w->aio);
    }
    nng_socket sock_;
    Work work_[8];
};

// Sorts the caller's samples in place and picks by index: of 200 calls, the median is entry 100
// and the 99th percentile entry 198. With several threads each one reports its own percentiles and
// kAvgThreads averages them; they are not percentiles of the pooled calls.
void noteLatencies(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) {
        return;
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(us[std::min(us.size() - 1, us.size() * 99 / 100)],
                                                  benchmark::Counter::kAvgThreads);
}

// Times every call by itself, so slow ones show up in the percentiles. The sample is stored after
// the second clock reading, so a growing vector doesn't count towards that call's latency.
template <typename Call>
void timeCalls(benchmark::State& state, Call call) {
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        call();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    noteLatencies(state, us);
}

void plainAck(void*, nng_msg* msg) { orpc_msg_append_status(msg, 0, nullptr); }

// Shared by all the benchmarks and closed explicitly in main, not left to static destruction.
std::unique_ptr<RawRep> raw_server;
orpc_server_t* core_server = nullptr;
std::unique_ptr<orpc::Server> class_server;

// Does its work once per process; later calls find raw_server set and return. The handlers are
// registered before their servers start.
void setUpServers() {
    if (raw_server) {
        return;
    }
    raw_server = std::make_unique<RawRep>(url("raw"));
    orpc::Server probe(url("unused"));  // installs the log bridge once
    orpc_server_create(&core_server, url("core").c_str());
    orpc_server_set_handler(core_server, "ping", plainAck, nullptr);
    orpc_server_start_server(core_server);
    class_server = std::make_unique<orpc::Server>(url("class"));
    class_server->setHandler("ping", [] {});
    class_server->startServer();
}

void BM_RawRoundTrip(benchmark::State& state) {
    setUpServers();
    nng_socket s;
    nng_req0_open(&s);
    nng_dial(s, url("raw").c_str(), nullptr, 0);
    uint8_t request[4] = {0, 0, 0, 1};
    timeCalls(state, [&] {
        nng_send(s, request, sizeof request, 0);
        void* buf = nullptr;
        size_t len = 0;
        // NNG_FLAG_ALLOC has nng allocate the buffer, which must go back through nng_free with its
        // length.
        nng_recv(s, &buf, &len, NNG_FLAG_ALLOC);
        nng_free(buf, len);
    });
    nng_close(s);
}

// Each benchmark thread opens a client of its own outside the timed calls, so the latency covers
// sending, receiving and freeing the status, but no connecting.
void orpcRoundTrip(benchmark::State& state, const char* which) {
    setUpServers();
    orpc_client_t* c = nullptr;
    orpc_client_open(&c, url(which).c_str(), 2000);
    timeCalls(state, [&] {
        orpc_client_send(c, "ping", nullptr, nullptr, 0);
        orpc_status_t* st = nullptr;
        orpc_client_receive_into(c, &st, nullptr, nullptr, 0);
        orpc_status_free(st);
    });
    orpc_client_close(c);
}

// The core with a plain handler: what the protocol itself costs.
void BM_OrpcCoreRoundTrip(benchmark::State& state) { orpcRoundTrip(state, "core"); }
// orpc::Server: every handler on a thread of its own.
void BM_OrpcServerRoundTrip(benchmark::State& state) { orpcRoundTrip(state, "class"); }

// The command-line clients' shape: connect, call, close.
void BM_OrpcConnectCallClose(benchmark::State& state) {
    setUpServers();
    const std::string u = url("class");
    // The client is built and destroyed inside the timed lambda, so its destructor runs before the
    // second clock reading.
    timeCalls(state, [&] {
        orpc::Client client(u, 2000);
        client.call("ping");
    });
}

}  // namespace

// Wall time is used because a caller spends most of a round trip waiting for other threads, which
// its own CPU time wouldn't show.
BENCHMARK(BM_RawRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OrpcCoreRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OrpcServerRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OrpcConnectCallClose)->Iterations(10000)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The messaging library shuts down at exit, so the servers go before.
    class_server.reset();
    orpc_server_close(core_server);
    raw_server.reset();
    // The socket paths lie in this directory, so it is removed only after the servers using them
    // are closed.
    std::filesystem::remove_all(scratchDir());
    return 0;
}
