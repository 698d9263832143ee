// The measurement noise callback on 32 channels of 512 frames: the time of one block
// and, as "core_pct", that time as a share of the block's period at 48 kHz (target:
// under 1% of a core).
#include <benchmark/benchmark.h>

#include <vector>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/Noise.h"

namespace {

void BM_NoiseCallback(benchmark::State& state) {
    const size_t channels = static_cast<size_t>(state.range(0));
    const size_t frames = static_cast<size_t>(state.range(1));
    std::vector<std::vector<float>> samples(channels, std::vector<float>(frames));
    oaudio::AudioBufferView<const float> inputs;
    oaudio::AudioBufferView<float> outputs;
    for (auto& s : samples) {
        outputs.channels.push_back({s.data(), s.data() + s.size()});
    }
    outputs.silent = false;
    auto callback = makeNoiseCallback(kMeasurementNoiseAmplitude, 1u);
    for (auto _ : state) {
        callback(inputs, outputs);
        benchmark::DoNotOptimize(samples[0][0]);
        benchmark::ClobberMemory();
    }
    // Inverted rate: seconds per block divided by (frames / 48000 s), in percent.
    const double period = static_cast<double>(frames) / 48000.0;
    state.counters["core_pct"] =
        benchmark::Counter(period / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * channels * frames));
}

BENCHMARK(BM_NoiseCallback)->Args({32, 512})->Args({8, 512})->Args({2, 64});

}  // namespace

BENCHMARK_MAIN();
