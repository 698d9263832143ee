// The cost of bringing a FIIR lane in beside a playing one: one block of a lane (what
// every block of a crossfade costs twice), and the block in which the incoming lane takes
// over the playing lane's history (the take-over itself, then both lanes), beside the
// reset it replaces, and the crossfade's blocks after it. 65536 taps per channel, blocks
// of 512 at 48 kHz.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "nxdsp/allocator.h"
#include "nxdsp/fiir.h"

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

}  // namespace

BENCHMARK_MAIN();
