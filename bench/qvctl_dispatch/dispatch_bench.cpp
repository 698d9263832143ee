// The two costs of the dispatcher that a caller's time-outs bound: qvctl_alloc (the
// control library waits 10000 ms for it, every other method 2000 ms; target 200 ms) of
// each room-correction topology's largest configuration, with the arena it places
// (counter arena_bytes), and one 1024-byte chunk through qvctl_filter_loader_write
// (tokenize, scan, base64 decode, a real FIIR loader), whose target is 2% of the 1 ms a
// chunk may take when 1 MiB is sent in one second (counter share_of_1ms_percent).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/base64.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvctl_dispatch.h"
#include "bench/vantrel_plugin/FiirBlob.h"
#include "nxdsp/allocator.h"

namespace {

// Drives a dispatcher in-process with JSON request texts and times two of its methods. Each
// benchmark prepares the library once, creates its own dispatcher and destroys it at the end.
// BM_Alloc repeats one allocation request and then adds up the arena of instance 0.
// BM_LoaderWriteChunk allocates an instance, encodes a filter blob into ready-made write requests
// and sends one per iteration, reopening the loader outside the timing whenever the requests run
// out.
constexpr int kChannels = QVDSP_MAX_CHANNELS;

void printRuntimeLog(void*, int32_t, const char*, int32_t, const char* message) {
    std::fprintf(stderr, "runtime: %s\n", message);
}

// The static runs the set-up once per process, however often the benchmarks are entered. The log
// callback is set ahead of qvdsp_lib_init so that errors during initialisation can be printed too.
void initLibrary() {
    static const bool done = [] {
        qvdsp_set_log_callback(printRuntimeLog, nullptr);
        qvdsp_set_log_level(QVDSP_LOG_LEVEL_ERROR);
        qvdsp_lib_init(nullptr);
        return true;
    }();
    (void)done;
}

// The buffer is static and shared by all calls, so this is for one thread at a time; the returned
// string is a copy that the next call leaves alone.
std::string process(qvctl_dispatch* d, const std::string& text) {
    static char out[4096];
    qvctl_dispatch_process(d, text.c_str(), text.size(), out, sizeof out, nullptr);
    return out;
}

// params must already be JSON text, since it is pasted in unescaped. The id grows by one with each
// request built, not with each one sent.
std::string request(const std::string& method, const std::string& params) {
    static int id = 0;
    return "{\"id\":" + std::to_string(++id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + method +
           "\",\"params\":" + params + "}";
}

std::string channelArray() {
    std::string s = "[";
    for (int i = 0; i < kChannels; ++i) s += (i ? "," : "") + std::to_string(i);
    return s + "]";
}

// The largest configurations per topology: 64 in, 64 out (the most a runtime takes), two
// lanes, input delay-gain and two input-EQ sections, at 48000 Hz in blocks of 256.
std::string allocRequest(int topology) {
    std::string config = "{\"live_topology\":" + std::to_string(topology) +
                         ",\"num_lanes\":2,\"input_delay_gain_enabled\":true,\"input_eq_num_sos\":2";
    // The dots are part of one flat key name; no nested object is built. Topology 0 adds no key
    // here.
    if (topology == 1) config += ",\"topology_details.drfir.max_num_cells_low\":64";
    if (topology == 2) config += ",\"topology_details.mrfir.max_num_cells_low\":64";
    config += "}";
    return request("qvctl_alloc", "{\"_instance\":0,\"config\":" + config + ",\"input_groups\":" + channelArray() +
                                      ",\"max_block_size\":256,\"output_channels\":" + channelArray() +
                                      ",\"samplerate\":48000,\"stimuli_samplerate\":48000}");
}

void BM_Alloc(benchmark::State& state) {
    initLibrary();
    const int topology = static_cast<int>(state.range(0));
    qvctl_dispatch* d = qvctl_dispatch_create(64);
    const std::string text = allocRequest(topology);
    // Nothing in this loop releases the instance, so after a first success the request meets an
    // instance that is already there.
    for (auto _ : state) {
        const std::string reply = process(d, text);
        if (reply.find("{\"status\":0}") == std::string::npos) {
            state.SkipWithError(reply.c_str());
            break;
        }
    }
    if (qvctl_dispatch_is_allocated(d, 0)) {
        uint64_t bytes = 0;
        const nxdsp_arena_allocator& arena = d->instances[0].arena;
        for (const auto& kind : arena.regions) {
            for (const nxdsp_arena_region& r : kind) bytes += r.size;
        }
        // Shared blocks are kept apart from the regions and have to be added for the full arena
        // size.
        for (int i = 0; i < arena.num_shared; ++i) bytes += arena.shared[i].size;
        state.counters["arena_bytes"] = static_cast<double>(bytes);
    }
    state.SetLabel(topology == 0 ? "FIIR" : topology == 1 ? "DRFIR" : "MRFIR");
    qvctl_dispatch_destroy(d);
}
BENCHMARK(BM_Alloc)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

std::vector<uint8_t> fiirBlob() {
    // The tap count equals max_num_fir_taps in the configuration of BM_LoaderWriteChunk; change
    // both together.
    std::vector<float> taps(1024);
    for (size_t k = 0; k < taps.size(); ++k) taps[k] = 1.0f / static_cast<float>(k + 1);
    return plugin_bench::fiirBlob(kChannels, taps);
}

void BM_LoaderWriteChunk(benchmark::State& state) {
    initLibrary();
    qvctl_dispatch* d = qvctl_dispatch_create(64);
    std::string config = "{\"num_lanes\":2,\"topology_details.fiir.max_num_fir_taps\":1024}";
    const std::string alloc = process(
        d, request("qvctl_alloc", "{\"config\":" + config + ",\"input_groups\":" + channelArray() +
                                      ",\"max_block_size\":256,\"output_channels\":" + channelArray() +
                                      ",\"samplerate\":48000,\"stimuli_samplerate\":48000}"));
    if (alloc.find("{\"status\":0}") == std::string::npos) {
        state.SkipWithError(alloc.c_str());
        qvctl_dispatch_destroy(d);
        return;
    }
    const std::vector<uint8_t> blob = fiirBlob();
    const std::string open = request(
        "qvctl_drc_load_filter", "{\"filter_id\":0,\"filter_tech\":1,\"ignore_cache\":true,\"legacy_id\":0,"
                                 "\"sample_rate\":48000,\"size\":" + std::to_string(blob.size()) +
                                     ",\"slot_index\":0,\"sub_sampling_factor\":1}");
    std::vector<std::string> chunks;
    for (size_t at = 0; at < blob.size(); at += 1024) {
        const size_t n = std::min<size_t>(1024, blob.size() - at);
        // The first call, without an output buffer, only returns the size needed; the second fills
        // it. A chunk is 1024 raw bytes here, so a full one becomes 1368 characters of base64; the
        // last may be shorter.
        std::vector<char> text(nxdsp_base64_encode(nullptr, n, nullptr));
        nxdsp_base64_encode(reinterpret_cast<const char*>(blob.data()) + at, n, text.data());
        chunks.push_back(request("qvctl_filter_loader_write",
                                 "{\"_instance\":0,\"data\":\"" + std::string(text.data()) + "\",\"loader\":\"rc\"}"));
    }
    const std::string cancel = request("qvctl_filter_loader_cancel", "{\"loader\":\"rc\"}");
    // Starting at the end makes the first iteration open the loader before it writes.
    size_t next = chunks.size();
    char out[512];
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        if (next == chunks.size()) {
            state.PauseTiming();
            // The earlier pass sent the whole blob without a commit, so its loader is cancelled
            // before a new one is opened.
            process(d, cancel);
            process(d, open);
            next = 0;
            state.ResumeTiming();
        }
        const std::string& text = chunks[next++];
        const auto start = std::chrono::steady_clock::now();
        qvctl_dispatch_process(d, text.c_str(), text.size(), out, sizeof out, nullptr);
        spent += std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(out);
    }
    // At 0.015 ms per chunk the share of 1 ms is 1.5 percent. spent covers the dispatcher call
    // alone, and the max avoids a division by zero when no iteration ran.
    const double per_chunk_ms =
        std::chrono::duration<double, std::milli>(spent).count() / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["share_of_1ms_percent"] = per_chunk_ms * 100.0;
    qvctl_dispatch_destroy(d);
}
BENCHMARK(BM_LoaderWriteChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
