// The sub-sampler's high-pass design for 8 channels at both sub-sampling factors: one
// 16384-sample measurement through a main graph at 48000 (room correction bypassed, so
// every channel has unit level at Nyquist), then per channel a 32768-point forward and an
// F x 32768-point inverse FFT and two FIR passes. The converter runs this once per stored
// slot; the figure says how long creating a slot's sub-sampling file takes.
#include <benchmark/benchmark.h>

#include <vector>

#include "nxdsp/allocator.h"
#include "qvdsp_rt/main_graph.h"
#include "qvdsp_rt/subsampler_hp.h"

namespace {

constexpr int32_t kChannels = 8;
constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 256;

void BM_highpass_design_8_channels(benchmark::State& state) {
  const int32_t design = static_cast<int32_t>(state.range(0));
  const int32_t factor = design == 0 ? 2 : 4;
  qvdsp_config config = *qvdsp_default_config();
  config.drc_bypass_processor_enabled = true;
  std::vector<int32_t> ids(kChannels);
  for (int32_t i = 0; i < kChannels; ++i) ids[i] = i;
  const qvdsp_io_config io = {kChannels, ids.data(), kChannels, ids.data()};
  int32_t taps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nxdsp_malloc_allocator heap;
    nxdsp_malloc_allocator_init(0, &heap);
    nxdsp_scratch_area area;
    nxdsp_scratch_push(&heap.base, &area);
    qvdsp_main_graph* graph = nullptr;
    qvdsp_main_graph_create(&heap.base, &graph, &config, &io, kRate, kBlock);
    nxdsp_scratch_pop(&heap.base, &area);
    std::vector<float*> filters(kChannels, nullptr);
    std::vector<int32_t> delays(kChannels, 0);
    state.ResumeTiming();
    const int32_t rc = graph ? nxdsp_sub_sampling_init_hp_filters(&heap.base, filters.data(), delays.data(), nullptr,
                                                                  kChannels, &graph->base, design, 0, kChannels,
                                                                  kChannels, factor * kBlock, &taps)
                             : -1;
    if (rc != NXDSP_OK) state.SkipWithError("the design failed");
    benchmark::DoNotOptimize(filters.data());
    state.PauseTiming();
    nxdsp_malloc_allocator_release(&heap);
    state.ResumeTiming();
  }
  state.counters["taps"] = static_cast<double>(taps);
}
BENCHMARK(BM_highpass_design_8_channels)->Arg(0)->Arg(1)->ArgName("design")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
