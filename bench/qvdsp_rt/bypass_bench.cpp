// Per-block cost of the room correction's bypass, 8 channels at 48000 Hz, as the share of
// the block period: the bypass that plays with the lanes' latency (318 samples, the DRFIR
// lanes') beside the plain pass-through it replaces, in blocks longer and shorter than
// the delay.
#include <benchmark/benchmark.h>

#include "nxdsp/multichannel.h"
#include "qvdsp_rt/aligned_bypass.h"
#include "qvdsp_rt/main_graph.h"

#include "bench/qvdsp_rt/block_bench.h"

namespace {

using namespace qvdsp_bench;

constexpr int32_t kDelay = 318;

void BM_passthrough_bypass(benchmark::State& state) {
  const int32_t block = static_cast<int32_t>(state.range(0));
  Arena arena;
  nxdsp_passthrough* p = nullptr;
  if (!arena.build([&](nxdsp_allocator* a) { nxdsp_passthrough_create(a, &p, true); }) || !p) {
    state.SkipWithError("pass-through not built");
    return;
  }
  Signals s(block);
  nxdsp_status status;
  nxdsp_status_init(&status);
  measure(state, [&] {
    nxdsp_processor_process(&p->base, &status, s.ins.data(), kChannels, s.outs.data(), kChannels, block, 0);
    benchmark::ClobberMemory();
  }, block);
}
BENCHMARK(BM_passthrough_bypass)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_aligned_bypass(benchmark::State& state) {
  const int32_t block = static_cast<int32_t>(state.range(0));
  Arena arena;
  qvdsp_aligned_bypass* b = nullptr;
  const int32_t fade = qvdsp_main_graph_fade_length(48000, block);
  if (!arena.build([&](nxdsp_allocator* a) { qvdsp_aligned_bypass_create(a, &b, kChannels, kDelay, block, fade); }) ||
      !b ||
      qvdsp_aligned_bypass_set_delay(b, kDelay) != NXDSP_OK) {
    state.SkipWithError("bypass not built");
    return;
  }
  Signals s(block);
  nxdsp_status status;
  nxdsp_status_init(&status);
  measure(state, [&] {
    nxdsp_processor_process(&b->base, &status, s.ins.data(), kChannels, s.outs.data(), kChannels, block, 0);
    benchmark::ClobberMemory();
  }, block);
}
BENCHMARK(BM_aligned_bypass)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
