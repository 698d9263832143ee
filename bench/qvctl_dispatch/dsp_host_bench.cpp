// Round trips of "dispatch" as the engine's DSP-host back end makes them (a new client,
// a dial, send, receive, check for every request) to the DSP host stand-in answering
// qvctl_version from its dispatcher, and to a bare orpc handler that returns a fixed
// text of the same length on the same kind of endpoint. The two alternate call by call in
// the same run; counters p50_us and p99_us of each, and ratio_p50 (target: at most 1.1).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "orpc/Client.h"
#include "orpc/Server.h"
#include "qvdsp_rt/qvdsp.h"
#include "sim/dsp_host/DspHost.h"

namespace {

constexpr char kRequest[] = "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":null}";
constexpr char kReply[] = "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0,\"version\":\"v7.6.16\"}}";

// A server whose "dispatch" answers every request with kReply.
class FixedText : public orpc::Server {
public:
    explicit FixedText(const std::string& url) : orpc::Server(url) {
        orpc_server_set_handler_with_arg(
            server, "dispatch", "const char",
            [](void*, const void*, size_t, nng_msg* message) {
                orpc_msg_append_status(message, STATUS_ACK, nullptr);
                orpc_msg_append_typed(message, "const char", kReply, sizeof kReply - 1);
            },
            nullptr);
    }
    ~FixedText() { stop(); }
};

double roundTripUs(const std::string& url) {
    const auto start = std::chrono::steady_clock::now();
    orpc::Client client(url, 2000);
    client.send("dispatch", "const char", kRequest, sizeof kRequest - 1);
    std::string reply;
    client.check(client.receiveString(reply, "dispatch"), "dispatch");
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reply);
    return std::chrono::duration<double, std::micro>(end - start).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void run(benchmark::State& state, const std::filesystem::path& dir);

void BM_DispatchRoundTrip(benchmark::State& state) {
    static const bool library = [] {
        qvdsp_lib_init(nullptr);
        return true;
    }();
    (void)library;
    char pattern[] = "/tmp/dsp_host_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::filesystem::path dir(pattern);
    run(state, dir);
    std::filesystem::remove_all(dir);
}

void run(benchmark::State& state, const std::filesystem::path& dir) {
    dsp_host::Options options;
    options.url = "ipc://" + (dir / "host.ipc").string();
    const std::string raw_url = "ipc://" + (dir / "raw.ipc").string();
    dsp_host::DspHost host(options);
    host.startServer();
    FixedText raw(raw_url);
    raw.startServer();

    std::vector<double> host_us;
    std::vector<double> raw_us;
    for (auto _ : state) {
        host_us.clear();
        raw_us.clear();
        for (int i = 0; i < 1000; ++i) {
            host_us.push_back(roundTripUs(options.url));
            raw_us.push_back(roundTripUs(raw_url));
        }
    }
    const double host_p50 = percentile(host_us, 0.5);
    const double raw_p50 = percentile(raw_us, 0.5);
    state.counters["host_p50_us"] = host_p50;
    state.counters["host_p99_us"] = percentile(host_us, 0.99);
    state.counters["raw_p50_us"] = raw_p50;
    state.counters["raw_p99_us"] = percentile(raw_us, 0.99);
    state.counters["ratio_p50"] = host_p50 / raw_p50;
}
BENCHMARK(BM_DispatchRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
