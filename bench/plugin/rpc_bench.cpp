// The engine's request path: the standard-input loop's throughput through a pipe, and
// the JSON-RPC core's tokenize + envelope + scan of one loader write against parsing the
// same text with nlohmann-json.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/jsonrpc/jsonrpc.h"
#include "common/utils/DispatchLoop.h"
#include "nxdsp/allocator.h"

namespace {

// Three benchmarks share one kind of request text, a loader write whose data is filler in the
// base64 alphabet. The first frames many of them and pushes them from a writer thread through a
// pipe into the dispatch loop, whose handler only counts bytes. The other two take one request
// padded to a fixed length and run it through the JSON-RPC core and through nlohmann-json, so
// their times compare on identical text.
std::string loaderWriteRequest(int id, size_t chunk) {
    std::string data(chunk, 'A');
    for (size_t i = 0; i < chunk; ++i) data[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
    // size is the decoded length, three bytes for each four characters: a chunk of 1024 gives 768.
    return "{\"id\":" + std::to_string(id) +
           ",\"jsonrpc\":\"2.0\",\"method\":\"qvctl_filter_loader_write\",\"params\":{\"_instance\":1,"
           "\"loader\":\"ld000001\",\"data\":\"" + data + "\",\"size\":" + std::to_string(chunk * 3 / 4) + "}}";
}

// 1 MiB of filter blob as base64 in 1024-byte chunks, framed, through a pipe into the loop.
void BM_DispatchLoopThroughput(benchmark::State& state) {
    const size_t blob = 1 << 20;
    const size_t chunk = 1024;
    std::string input;
    // Base64 grows the blob by a third, so the loop runs until 1398101 characters are covered:
    // 1366 requests, the last one also full.
    for (size_t sent = 0, id = 1; sent < blob * 4 / 3; sent += chunk, ++id) {
        input += '\x02' + loaderWriteRequest(static_cast<int>(id), chunk) + '\x03';
    }
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        // The input is larger than a pipe's buffer, so writing it on this thread would block
        // before the loop began to read. Closing the write end gives the loop its end of file.
        std::thread writer([&] {
            size_t off = 0;
            while (off < input.size()) {
                ssize_t n = write(fds[1], input.data() + off, input.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            close(fds[1]);
        });
        FILE* in = fdopen(fds[0], "r");
        FILE* out = std::fopen("/dev/null", "w");
        size_t bytes = 0;
        utils::do_dispatch_loop([&](const char*, unsigned long len) { bytes += len; return std::string("{}"); },
                                65536, in, out);
        writer.join();
        std::fclose(in);
        std::fclose(out);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_DispatchLoopThroughput)->Unit(benchmark::kMillisecond);

int scanningHandler(int id, void*, void*, const jsonrpc_request* req, char* out, size_t out_size) {
    int instance = 0, size = 0;
    // Eight characters and the terminating NUL: ld000001 just fits.
    char loader[9];
    const jsonrpc_token* data = nullptr;
    jsonrpc_scan_params(req, "_instance:?d,loader:9s,data:t,size:d", &instance, loader, &data, &size);
    return jsonrpc_write_result(id, out, out_size, "{\"status\":%d}", size);
}

// A request of 1368 characters, the size of a loader write with a 1024-byte chunk.
std::string request1368() {
    // The text is 1151 characters long at first; 217 spaces go in before the data key, where JSON
    // allows white space, so the parsed values stay the same.
    std::string r = loaderWriteRequest(7, 1024);
    while (r.size() < 1368) r.insert(r.find("\"data\":\""), 1, ' ');
    return r;
}

void BM_JsonRpcCoreLoaderWrite(benchmark::State& state) {
    nxdsp_malloc_allocator allocator;
    nxdsp_malloc_allocator_init(0, &allocator);
    jsonrpc_server* server = nullptr;
    jsonrpc_init(&allocator.base, &server, 4, 256);
    jsonrpc_add_rpc_handler(server, "qvctl_filter_loader_write", scanningHandler, nullptr);
    const std::string request = request1368();
    char out[256];
    for (auto _ : state) {
        // Each pass sends the same id, 7, so last_id is reset to let each call start from the same
        // server state.
        server->last_id = -1;
        benchmark::DoNotOptimize(jsonrpc_process(server, request.c_str(), request.size(), out, sizeof out, nullptr));
    }
    state.SetLabel(std::to_string(request.size()) + " characters");
    nxdsp_malloc_allocator_release(&allocator);
}
BENCHMARK(BM_JsonRpcCoreLoaderWrite);

void BM_NlohmannParseLoaderWrite(benchmark::State& state) {
    const std::string request = request1368();
    for (auto _ : state) {
        auto j = nlohmann::json::parse(request);
        benchmark::DoNotOptimize(j["params"]["size"].get<int>());
    }
    state.SetLabel(std::to_string(request.size()) + " characters");
}
BENCHMARK(BM_NlohmannParseLoaderWrite);

}  // namespace

BENCHMARK_MAIN();
