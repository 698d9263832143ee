// Round trips through the control library to the fake engine: calls per second from one
// and from eight threads, and the throughput of a 1 MiB filter blob through a loader
// (base64 chunks of the default 1024 bytes, one round trip each).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qvctl_impl/qvctl.h"

namespace {

// Measures calls of the control library against an engine process that main configures. main
// writes the configuration into a temporary directory, points the library at it and allocates the
// one handle, all before the benchmarks run; the benchmark threads then share that handle, and
// main destroys it after they finish.
qvctl_handle g_handle = nullptr;

void BM_Calls(benchmark::State& state) {
    for (auto _ : state) {
        if (qvctl_delay_set(g_handle, 0, 1.0f) != 0) state.SkipWithError("call failed");
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time is used because the calling thread spends part of each call waiting for a reply, which
// CPU time would not show.
BENCHMARK(BM_Calls)->Threads(1)->Threads(8)->UseRealTime();

void BM_LoaderBlob(benchmark::State& state) {
    const std::vector<char> blob(1 << 20, 'x');
    qvdsp_filter_metadata m{};
    m.size = blob.size();
    for (auto _ : state) {
        qvctl_filter_loader loader = nullptr;
        if (qvctl_drc_load_filter(g_handle, &loader, &m) != 0) state.SkipWithError("load failed");
        size_t offset = 0;
        while (offset < blob.size()) {
            int written = 0;
            const int status = qvctl_filter_loader_write(loader, blob.data() + offset,
                                                         static_cast<int>(blob.size() - offset), &written);
            // Every write has to answer QVDSP_LOAD_MORE, the last one too. The check on written
            // keeps an offset that does not advance from looping forever.
            if (status != QVDSP_LOAD_MORE || written <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            offset += static_cast<size_t>(written);
        }
        qvctl_filter_loader_commit(loader);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(blob.size()));
}
BENCHMARK(BM_LoaderBlob)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    char dir_template[] = "/tmp/qvctl_bench_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return 1;
    const std::string d(dir);
    // Each stream is a temporary, closed at the end of its statement, so the file is complete
    // before the library is pointed at the directory.
    std::ofstream(d + "/script.json")
        << nlohmann::json({{"methods", {{"qvctl_filter_loader_write", {{{"consume", true}}}}}}}).dump();
    std::ofstream(d + "/qvctl_impl_com.json")
        << nlohmann::json({{"cmd", std::string(QVCTL_BENCH_ENGINE) + " " + d + "/script.json"}}).dump();
    std::ofstream(d + "/vantrel_log.json") << R"({"level": "WARNING"})";
    qvctl_set_config_path(dir);
    qvdsp_io_config io{0, nullptr, 0, nullptr};
    if (qvctl_alloc(nullptr, &g_handle, qvdsp_default_config(), &io, 48000, 48000, 256) != 0) return 1;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    qvctl_destroy(g_handle);
    qvctl_lib_terminate();
    // rmdir removes only an empty directory, so each file written above must be in this list.
    for (const char* f : {"/script.json", "/qvctl_impl_com.json", "/vantrel_log.json"}) std::remove((d + f).c_str());
    ::rmdir(dir);
    return 0;
}
