// Interleave and deinterleave of one 8-channel, 512-frame period: the work an ALSA
// stream does per period and direction. Reported as nanoseconds per sample.
#include <benchmark/benchmark.h>

#include <vector>

#include "oaudio/SampleFormat.h"

namespace {

constexpr int kChannels = 8;
constexpr int kFrames = 512;

// Member order matters: raw is sized from format.bytesPerSample, so format has to be declared, and
// thus initialised, before raw.
struct Period {
    explicit Period(int code) : format(code), raw(size_t(kChannels) * kFrames * format.bytesPerSample) {
        for (int c = 0; c < kChannels; ++c) {
            planar.emplace_back(kFrames);
            // Gives values from -1.00 to 0.99 in steps of a hundredth: channel 1, frame 3 is (111
            // + 11) % 200 - 100 = 22, so 0.22.
            for (int k = 0; k < kFrames; ++k) planar[c][k] = float((k * 37 + c * 11) % 200 - 100) / 100.0f;
            // These pointers stay valid while planar grows, since moving a vector keeps its heap
            // buffer. Both lists point at the same buffers, so deinterleaving writes over the
            // source samples.
            in.push_back(planar[c].data());
            out.push_back(planar[c].data());
        }
    }
    dminternal::SampleFormat format;
    std::vector<unsigned char> raw;
    std::vector<std::vector<float>> planar;
    std::vector<const float*> in;
    std::vector<float*> out;
};

// The rate counter divides samples by elapsed time, and kInvert turns that into time per sample.
// One iteration counts 8 x 512 = 4096 samples.
void report(benchmark::State& state) {
    const double samples = double(state.iterations()) * kChannels * kFrames;
    state.SetItemsProcessed(int64_t(samples));
    state.counters["ns_per_sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Interleave(benchmark::State& state) {
    Period p(int(state.range(0)));
    for (auto _ : state) {
        p.format.interleaveFromFloat(p.in.data(), p.raw.data(), kChannels, kFrames);
        benchmark::DoNotOptimize(p.raw.data());
        benchmark::ClobberMemory();
    }
    report(state);
}

void Deinterleave(benchmark::State& state) {
    Period p(int(state.range(0)));
    // Fills raw once, outside the timed loop, so that the loop decodes real encoded samples.
    p.format.interleaveFromFloat(p.in.data(), p.raw.data(), kChannels, kFrames);
    for (auto _ : state) {
        p.format.deinterleaveToFloat(p.raw.data(), p.out.data(), kChannels, kFrames);
        benchmark::DoNotOptimize(p.out.data());
        benchmark::ClobberMemory();
    }
    report(state);
}

}  // namespace

// 18: S32_LE, 17: S24_3LE
BENCHMARK(Interleave)->ArgName("format")->Arg(dminternal::S32_LE)->Arg(dminternal::S24_3LE);
BENCHMARK(Deinterleave)->ArgName("format")->Arg(dminternal::S32_LE)->Arg(dminternal::S24_3LE);
BENCHMARK_MAIN();
