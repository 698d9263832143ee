// The capture path's costs: the recording callback per block of 2 x 256 frames as a
// share of the 5.33 ms block period at 48000 Hz (mean and 99th percentile), a data
// request's layout of one block, and the block queue's memory per configuration.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "backends/capture/AudioCallbackHandler.h"

namespace {

constexpr double kPeriodNs = 256.0 / 48000.0 * 1e9;

struct Input {
    Input(size_t channels, size_t frames) : data(channels, std::vector<float>(frames, 0.25f)) {
        view.silent = false;
        for (auto& ch : data) view.channels.push_back({ch.data(), ch.data() + ch.size()});
    }
    std::vector<std::vector<float>> data;
    oaudio::AudioBufferView<const float> view;
};

void BM_RecordingCallback(benchmark::State& state) {
    Input in(2, 256);
    audio::Fifo fifo(2, 256, 187, false);
    std::atomic<bool> stop{false};
    std::atomic<bool> overflow{false};
    auto callback = capture::makeRecordingCallback(&fifo, &stop, false, &overflow);
    std::vector<float> left(256), right(256);
    float* out[2] = {left.data(), right.data()};
    std::vector<double> samples;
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
    mean /= double(std::max<size_t>(samples.size(), 1));
    const double p99 = samples.empty() ? 0 : samples[size_t(double(samples.size() - 1) * 0.99)];
    state.counters["mean_pct_of_period"] = 100.0 * mean / kPeriodNs;
    state.counters["p99_pct_of_period"] = 100.0 * p99 / kPeriodNs;
}
BENCHMARK(BM_RecordingCallback);

void BM_QueueMemory(benchmark::State& state) {
    struct Config {
        uint32_t channels, frames;
        float rate;
    } configs[] = {{2, 256, 48000}, {32, 512, 48000}, {32, 64, 192000}};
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
        const double bytes = double(fifo.capacity()) * c.channels * c.frames * 4;
        char name[64];
        std::snprintf(name, sizeof(name), "KiB_%ux%u_at_%u", c.channels, c.frames, unsigned(c.rate));
        state.counters[name] = bytes / 1024.0;
    }
}
BENCHMARK(BM_QueueMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
