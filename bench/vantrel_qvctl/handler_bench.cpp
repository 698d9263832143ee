// Round trips of two handler operations against a bare orpc server answering the same
// record: vantrel_filtering_state_get (no engine call) and vantrel_stimuli_progress_get
// (one call to the fake engine), with 1 and 8 clients. Counters p50_us and p99_us are
// per call, in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "HandlerBench.h"
#include "common/filterstore/FilterManager.h"
#include "common/Properties.h"
#include "common/ServerInfo.h"
#include "common/log/Log.h"
#include "orpc/Client.h"
#include "orpc/Server.h"
#include "tests/support/TempDir.h"
#include "vantrel_qvctl/RpcHandler.h"

namespace {

using nlohmann::json;

struct Setup {
    testsupport::TempDir dir;
    std::unique_ptr<qvctl::RpcHandler> handler;
    std::unique_ptr<orpc::Server> bare;

    std::string url(const std::string& name) const { return qvctlbench::ipcUrl(dir, name); }

    // The script, the library's configuration and vantrel.json must be on disk before the handler
    // is built: systemProps is read back from that file, and configureLibrary also sets the
    // environment variable that points to the directory.
    Setup() {
        // Fixed answers for the fake engine, so the stimuli benchmark measures the path to the
        // engine and back and no real signal work.
        const json script = {{"methods",
                              {{"qvctl_version", json::array({{{"result", {{"status", 0}, {"version", "v7.6.0"}}}}})},
                               {"qvctl_stimuli_watchdog",
                                json::array({{{"result",
                                               {{"status", 0}, {"progress", 0.5}, {"current_channel_mask", 3}}}}})}}}};
        dir.write("script.json", script.dump());
        qvctlbench::configureLibrary(dir);
        qvctlbench::writeSystem(dir, {{"filter_control", url("fc")}, {"stimuli", url("st")}, {"notification", url("nt")}});
        auto systemProps = properties::createFromPath((dir.path() / "vantrel.json").string());
        auto info = std::make_shared<ServerInfo>(systemProps);
        auto filters = std::make_shared<filter::FilterManager>(4, info->getFilterStorePath(), true);
        handler = std::make_unique<qvctl::RpcHandler>(
            properties::createFromString(R"({"samplerate": 48000, "block_size": 256})"), systemProps, info, filters,
            dir.path().string(), 48000, 256);
        handler->update(48000, 256, false, false);

        bare = std::make_unique<orpc::Server>(url("bare"));
        // Returns a constant of the same message type that BM_FilteringStateGet reads, so the
        // reply record is alike in both and the gap between them comes from the handler's side.
        bare->setHandlerWithReturnValue<filter_control_state_msg>(
            "bare", [] { return filter_control_state_msg{1, 0, 1}; });
        bare->startServer();
    }
};

// A function-local static is initialised once even when 8 benchmark threads arrive together; the
// others wait. The object is never deleted, so its servers are not torn down during static
// destruction at exit.
Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

// Runs in every benchmark thread with its own client and its own samples, so no lock is needed.
// The caller has already evaluated setup(), which keeps the cost of building it out of the loop.
template <typename Ret>
void roundTrips(benchmark::State& state, const std::string& url, const char* method) {
    orpc::Client client(url, 5000);
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Ret reply{};
        client.call(method, &reply);
        // The duration is computed before push_back runs, so a reallocation beyond the 65536
        // reserved entries doesn't enter the sample.
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
        // With 200 samples this reads index 198, and with one sample index 0, so it stays in
        // range. Counters are summed over the threads and kAvgThreads divides by their number:
        // with 8 clients the result is the mean of eight per-thread percentiles, not a percentile
        // of all calls pooled.
        state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }
}

void BM_RawOrpcRoundTrip(benchmark::State& state) {
    roundTrips<filter_control_state_msg>(state, setup().url("bare"), "bare");
}
void BM_FilteringStateGet(benchmark::State& state) {
    roundTrips<filter_control_state_msg>(state, setup().url("fc"), filter_control::kFilteringStateGet);
}
void BM_StimuliProgressGet(benchmark::State& state) {
    roundTrips<stimuli_progress_msg>(state, setup().url("st"), stimuli::kStimuliProgressGet);
}

// Real time is used because a client mostly waits for its reply, which its CPU time would not
// show.
BENCHMARK(BM_RawOrpcRoundTrip)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FilteringStateGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StimuliProgressGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
