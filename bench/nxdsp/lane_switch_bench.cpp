// The cost of bringing a FIIR lane in beside a playing one: one block of a lane (what
// every block of a crossfade costs twice), and the block in which the incoming lane takes
// over the playing lane's history (the take-over itself, then both lanes), beside the
// reset it replaces, and the crossfade's blocks after it. 65536 taps per channel, blocks
// of 512 at 48 kHz; and the same for the DRFIR (below).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/nxdsp/drfir_lanes.h"
#include "nxdsp/allocator.h"
#include "nxdsp/fiir.h"
#include "qvdsp_rt/qvdsp.h"

namespace {

constexpr int32_t kTaps = 65536;
constexpr int32_t kBlock = 512;
const float kNoSections[4] = {0.0f, 0.0f, 0.0f, 0.0f};

struct Lanes {
  nxdsp_malloc_allocator heap{};
  nxdsp_fiir* lane[2] = {nullptr, nullptr};
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> ip;
  std::vector<float*> op;

  explicit Lanes(int32_t channels) {
    nxdsp_malloc_allocator_init(0, &heap);
    const nxdsp_fiir_config c{2 * kBlock, kTaps, 4, channels, kBlock};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> taps(kTaps);
    for (float& v : taps) v = d(rng) * 1e-3f;
    for (nxdsp_fiir*& f : lane) {
      nxdsp_scratch_area area;
      nxdsp_scratch_push(&heap.base, &area);
      nxdsp_fiir_processor_create(&heap.base, &f, &c);
      if (!f) {
        char text[256];
        nxdsp_get_error_message(&heap.base, text, sizeof text);
        std::fprintf(stderr, "FIIR not created: %s\n", text);
        std::abort();
      }
      nxdsp_fiir_processor_init(f, &c);
      for (int32_t ch = 0; ch < channels; ++ch)
        if (nxdsp_fiir_set_channel(f, ch, taps.data(), kTaps, kNoSections, 0) != NXDSP_OK) std::abort();
      if (nxdsp_fiir_commit(f) != NXDSP_OK) std::abort();
    }
    in.assign(channels, std::vector<float>(kBlock));
    out.assign(channels, std::vector<float>(kBlock));
    for (auto& v : in)
      for (float& x : v) x = d(rng) * 0.5f;
    for (auto& v : in) ip.push_back(v.data());
    for (auto& v : out) op.push_back(v.data());
    for (int b = 0; b < 130; ++b) run(0);  // every partition holds input
  }
  ~Lanes() { nxdsp_malloc_allocator_release(&heap); }
  void run(int32_t which) {
    nxdsp_status s;
    nxdsp_status_init(&s);
    const int32_t n = static_cast<int32_t>(ip.size());
    nxdsp_processor_process(&lane[which]->base, &s, ip.data(), n, op.data(), n, kBlock, 0);
    if (s.code) {
      std::fprintf(stderr, "lane %d failed: 0x%x\n", which, static_cast<unsigned>(s.code));
      std::abort();
    }
  }
};

void BM_OneLaneBlock(benchmark::State& state) {
  Lanes l(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) l.run(0);
}
BENCHMARK(BM_OneLaneBlock)->Arg(2)->Arg(16)->Unit(benchmark::kMicrosecond);

// Today's start of a switch: the incoming lane is reset, then both lanes play.
void BM_SwitchBlockWithReset(benchmark::State& state) {
  Lanes l(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    nxdsp_processor_reset(&l.lane[1]->base);
    l.run(0);
    l.run(1);
  }
}
BENCHMARK(BM_SwitchBlockWithReset)->Arg(2)->Arg(16)->Unit(benchmark::kMicrosecond);

// The start of a switch with the take-over: the history is copied, then both lanes play.
void BM_SwitchBlockWithTakeOver(benchmark::State& state) {
  Lanes l(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    nxdsp_fiir_take_history(l.lane[1], l.lane[0], nullptr);
    l.run(0);
    l.run(1);
  }
}
BENCHMARK(BM_SwitchBlockWithTakeOver)->Arg(2)->Arg(16)->Unit(benchmark::kMicrosecond);

// A block of the crossfade after the take-over: both lanes play over the history they share.
void BM_CrossfadeBlockAfterTakeOver(benchmark::State& state) {
  Lanes l(static_cast<int32_t>(state.range(0)));
  nxdsp_fiir_take_history(l.lane[1], l.lane[0], nullptr);
  for (auto _ : state) {
    l.run(0);
    l.run(1);
  }
}
BENCHMARK(BM_CrossfadeBlockAfterTakeOver)->Arg(2)->Arg(16)->Unit(benchmark::kMicrosecond);

// The same for the 16-channel DRFIR room correction at 48 kHz (lanes set up for 2048
// low-rate and 2048 full-rate taps per channel): blocks of 16, 64 and 512 run its low-rate
// convolver in the time domain (blocks of 16 with one low-rate output, whose older taps
// run ahead of it), blocks of 2048 in the frequency domain. After the take-over the
// incoming lane runs unheard beside the playing one while its interpolators settle: those
// blocks cost two lanes, as every block of the crossfade does; at blocks of 16 (one
// low-rate output a block) the incoming low-rate convolver starts its sums carried ahead in
// their steady form, its first batch of outputs (unheard) lacking their older taps. The blocks
// measured are functions of their own, so that an instruction count (callgrind
// --toggle-collect=*drfir_take_over_block*) can take each kind apart.
using nxdsp_bench::DrfirLanes;
using nxdsp_bench::drfir_both_lanes_block;
using nxdsp_bench::drfir_one_lane_block;
using nxdsp_bench::drfir_reset_block;
using nxdsp_bench::drfir_take_over_block;

void drfir_shapes(benchmark::internal::Benchmark* b) {
  b->Args({16, 2048})->Args({64, 2048})->Args({512, 2048})->Args({2048, 2048});
}

// Also with filters much shorter than the lanes are set up for.
void BM_DrfirOneLaneBlock(benchmark::State& state) {
  DrfirLanes l(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  for (auto _ : state) drfir_one_lane_block(l);
}
BENCHMARK(BM_DrfirOneLaneBlock)->Apply(drfir_shapes)->Args({512, 256})->Unit(benchmark::kMicrosecond);

void BM_DrfirSwitchBlockWithReset(benchmark::State& state) {
  DrfirLanes l(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  for (auto _ : state) drfir_reset_block(l);
}
BENCHMARK(BM_DrfirSwitchBlockWithReset)->Apply(drfir_shapes)->Unit(benchmark::kMicrosecond);

// Every iteration a new take-over: each block timed is the first one of a switch.
void BM_DrfirSwitchBlockWithTakeOver(benchmark::State& state) {
  DrfirLanes l(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  for (auto _ : state) drfir_take_over_block(l);
}
BENCHMARK(BM_DrfirSwitchBlockWithTakeOver)->Apply(drfir_shapes)->Unit(benchmark::kMicrosecond);

// The twelve blocks after a take-over (both lanes; the take-over's own block is left out
// of the time): at blocks of 16 the first seven of them, with the take-over's block, make
// the low-rate convolver's first batch, which runs only its newest taps while the next
// batch's older taps run ahead.
void BM_DrfirBlocksAfterTakeOver(benchmark::State& state) {
  DrfirLanes l(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  constexpr int kAfter = 12;
  for (auto _ : state) {
    state.PauseTiming();
    drfir_take_over_block(l);
    state.ResumeTiming();
    for (int b = 0; b < kAfter; ++b) drfir_both_lanes_block(l);
  }
}
BENCHMARK(BM_DrfirBlocksAfterTakeOver)->Apply(drfir_shapes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
