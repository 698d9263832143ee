// Per-block cost of the logarithmic sweep generator: 8 channels, each its own default sweep
// (10 Hz to 24 kHz over 5 s at 48000 Hz, and the 192 kHz sweep whose phase is widest), in
// blocks of 256 samples. core_share is the CPU time per block over the block period: the
// share of one core the generator takes at that rate.
#include <benchmark/benchmark.h>

#include <vector>

#include "nxdsp/allocator.h"
#include "nxdsp/stimuli.h"

namespace {

constexpr int32_t kChannels = 8;
constexpr int32_t kBlock = 256;

void BM_log_sweep(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  nxdsp_malloc_allocator heap;
  nxdsp_malloc_allocator_init(0, &heap);
  std::vector<nxdsp_stimuli_generator*> generators(kChannels, nullptr);
  const nxdsp_log_sweep_config config{rate, 0, 0.0f, 0.0f, 0.0f, 0, 0};
  for (auto& g : generators) {
    nxdsp_stimuli_generator_create(&heap.base, &g, NXDSP_STIMULI_LOG_SWEEP);
    if (!g || nxdsp_stimuli_generator_init(g, NXDSP_STIMULI_LOG_SWEEP, &config) != NXDSP_OK) {
      state.SkipWithError("sweep not set up");
      nxdsp_malloc_allocator_release(&heap);
      return;
    }
  }
  std::vector<std::vector<float>> out(kChannels, std::vector<float>(kBlock));
  for (auto _ : state) {
    for (int32_t c = 0; c < kChannels; ++c) nxdsp_stimuli_generator_generate(generators[c], out[c].data(), kBlock);
    benchmark::ClobberMemory();
  }
  const double period = static_cast<double>(kBlock) / rate;
  state.counters["core_share"] =
      benchmark::Counter(period, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  nxdsp_malloc_allocator_release(&heap);
}
BENCHMARK(BM_log_sweep)->Arg(48000)->Arg(192000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
