// The capture path's costs: the recording callback per block of 2 x 256 frames as a
// share of the 5.33 ms block period at 48000 Hz (mean and 99th percentile), one client
// dialling per call (as the back-end clients do) fetching from a paced loopback capture,
// and the block queue's memory per configuration.
//
// BM_DataRequestRoundTrip runs for VANTREL_BENCH_CAPTURE_SECONDS (default 60) seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "backends/capture/AudioCallbackHandler.h"
#include "backends/capture/RpcHandler.h"
#include "common/Properties.h"
#include "oaudio/oaudio.h"
#include "orpc/Client.h"
#include "orpc/Messages.h"

namespace {

// At 256 frames and 48000 Hz this is about 5,333,333 ns, so a call of 53,333 ns is reported as 1
// percent. The block size and rate used in the benchmarks below have to stay in step with it.
constexpr double kPeriodNs = 256.0 / 48000.0 * 1e9;

// The view holds raw begin and end pointers into data, so data must be filled first and not
// resized later. A copy of the struct would still point at the samples of the one it was copied
// from.
struct Input {
    Input(size_t channels, size_t frames) : data(channels, std::vector<float>(frames, 0.25f)) {
        view.silent = false;
        for (auto& ch : data) view.channels.push_back({ch.data(), ch.data() + ch.size()});
    }
    std::vector<std::vector<float>> data;
    oaudio::AudioBufferView<const float> view;
};

// Each call is timed by hand because a 99th percentile needs the single durations, which the
// framework's own average does not give.
void BM_RecordingCallback(benchmark::State& state) {
    Input in(2, 256);
    audio::Fifo fifo(2, 256, 187, false);
    std::atomic<bool> stop{false};
    std::atomic<bool> overflow{false};
    auto callback = capture::makeRecordingCallback(&fifo, &stop, false, &overflow);
    std::vector<float> left(256), right(256);
    float* out[2] = {left.data(), right.data()};
    std::vector<double> samples;
    // Room for 1,048,576 durations up front keeps reallocation of this vector out of the run until
    // that many calls were made.
    samples.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        callback(in.view);
        const auto t1 = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        state.PauseTiming();
        fifo.read(out, 0);  // the reader keeps room, as a client would
        state.ResumeTiming();
    }
    std::sort(samples.begin(), samples.end());
    double mean = 0;
    for (double s : samples) mean += s;
    // The divisor is at least 1, so a run without samples gives a mean of 0 instead of a division
    // by zero.
    mean /= double(std::max<size_t>(samples.size(), 1));
    // The vector has to be sorted by now. The index is cut down, not interpolated: 1000 samples
    // give 999 * 0.99 = 989.01, hence element 989.
    const double p99 = samples.empty() ? 0 : samples[size_t(double(samples.size() - 1) * 0.99)];
    state.counters["mean_pct_of_period"] = 100.0 * mean / kPeriodNs;
    state.counters["p99_pct_of_period"] = 100.0 * p99 / kPeriodNs;
}
BENCHMARK(BM_RecordingCallback);

// Sorts the caller's vector in place and picks one element without interpolating: for five values
// and p = 0.5 it takes index 2. An empty vector gives 0.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[size_t(double(values.size() - 1) * p)];
}

void BM_DataRequestRoundTrip(benchmark::State& state) {
    const char* env = std::getenv("VANTREL_BENCH_CAPTURE_SECONDS");
    const double seconds = env != nullptr ? std::atof(env) : 60.0;
    char tmpl[] = "/tmp/vantrel-capture-bench-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why tmpl is a writable array
    // and is copied to dir only afterwards.
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::string dir = tmpl;
    const std::string url = "ipc://" + dir + "/capture.ipc";
    oaudio::getDevices();  // the manager starts on a listing
    oaudio::enableLoopback(true);
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(2, 0);
    uint64_t requests = 0, blocks = 0, overflows = 0, empty = 0;
    std::vector<double> round_trips;
    {
        // The handler lives in this inner block so that it is destroyed before remove_all deletes
        // the directory named in its endpoints.
        capture::RpcHandler handler(properties::createFromString("{}"), loop.name + "$", url,
                                    "ipc://" + dir + "/notification.ipc");
        capture_info_msg start{};
        start.num_channels = 2;
        start.frames_per_block = 256;
        start.sample_rate = 48000;
        {
            // This client has a scope of its own, so it is gone before the paced requests begin.
            orpc::Client client(url, 2000);
            client.call("vantrel_capture_start", start);
        }
        // 2 channels * 256 frames * 4 bytes are 2048 bytes of samples; with the 4 extra bytes the
        // buffer holds 2052.
        std::vector<uint8_t> buffer(4 + 4 * 2 * 256);
        // The client fetches at the block rate behind a backlog of a few blocks, so a
        // request finds its block queued and the figure is the round trip itself, not the
        // wait for the next block.
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::nano>(kPeriodNs));
        std::this_thread::sleep_for(8 * period);
        for (auto _ : state) {
            const auto begin = std::chrono::steady_clock::now();
            const auto end = begin + std::chrono::duration<double>(seconds);
            for (uint64_t k = 0; std::chrono::steady_clock::now() < end; ++k) {
                // The wake-up time is computed from begin, not from the previous call, so one slow
                // request does not shift the later ones. After a delay the loop sends without
                // sleeping until it has caught up.
                std::this_thread::sleep_until(begin + int64_t(k) * period);
                const auto t0 = std::chrono::steady_clock::now();
                orpc::Client client(url, 2000);  // one connection per call
                client.send("vantrel_capture_data_get");
                auto status = client.receive("capture_data_msg", buffer.data(), buffer.size());
                const auto t1 = std::chrono::steady_clock::now();
                ++requests;
                // Only replies with status 0 enter the round-trip figures. A receive that yields
                // no status is counted with the unexpected ones, under other_replies.
                if (status && status->status == 0) {
                    ++blocks;
                    round_trips.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
                } else if (status && status->status == STATUS_DATA_LOSS) {
                    ++overflows;
                } else {
                    ++empty;
                }
            }
        }
        // The capture is stopped while the handler that serves the call still exists, hence inside
        // the block.
        orpc::Client client(url, 2000);
        client.call("vantrel_capture_stop");
    }
    std::filesystem::remove_all(dir);
    state.counters["requests"] = double(requests);
    state.counters["blocks"] = double(blocks);
    state.counters["overflows"] = double(overflows);
    state.counters["other_replies"] = double(empty);
    state.counters["median_pct_of_period"] = 100.0 * percentile(round_trips, 0.5) / kPeriodNs;
    state.counters["p99_pct_of_period"] = 100.0 * percentile(round_trips, 0.99) / kPeriodNs;
}
// One iteration is the whole paced run; with more, the configured number of seconds would be spent
// again for each.
BENCHMARK(BM_DataRequestRoundTrip)->Iterations(1)->Unit(benchmark::kSecond);

void BM_QueueMemory(benchmark::State& state) {
    struct Config {
        uint32_t channels, frames;
        float rate;
    } configs[] = {{2, 256, 48000}, {32, 512, 48000}, {32, 64, 192000}};
    // The timed part only builds and drops the queues. The memory figures come from the second
    // pass below, outside the timing.
    for (auto _ : state) {
        for (const auto& c : configs) {
            audio::Fifo fifo(c.channels, c.frames, capture::AudioCallbackHandler::depthFor(int32_t(c.frames), c.rate, false),
                             false);
            benchmark::DoNotOptimize(fifo.capacity());
        }
    }
    for (const auto& c : configs) {
        const uint32_t depth = capture::AudioCallbackHandler::depthFor(int32_t(c.frames), c.rate, false);
        audio::Fifo fifo(c.channels, c.frames, depth, false);
        // Capacity counts blocks, and a sample takes 4 bytes: a capacity of 100 at 2 x 256 would
        // be 204,800 bytes, or 200 KiB.
        const double bytes = double(fifo.capacity()) * c.channels * c.frames * 4;
        char name[64];
        std::snprintf(name, sizeof(name), "KiB_%ux%u_at_%u", c.channels, c.frames, unsigned(c.rate));
        state.counters[name] = bytes / 1024.0;
    }
}
BENCHMARK(BM_QueueMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
