// Shared by the benchmarks of the runtime's processors: the common block set-up, a
// builder that constructs an object twice (measuring on a sizing allocator, placing on
// an arena released on destruction), the per-block timing, the input signals and the
// run of a processor's lanes crossfading without pause.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "nxdsp/allocator.h"
#include "nxdsp/xfade.h"

namespace qvdsp_bench {

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 256;
constexpr int32_t kChannels = 8;
constexpr int kBlocks = 10000;

struct Arena {
  nxdsp_arena_allocator arena{};
  bool built = false;
  template <class F>
  bool build(F&& create) {
    nxdsp_sizing_allocator sizing;
    if (nxdsp_sizing_allocator_init(&sizing, 0) != 0) return false;
    nxdsp_scratch_area area;
    nxdsp_scratch_push(&sizing.base, &area);
    create(&sizing.base);
    nxdsp_scratch_pop(&sizing.base, &area);
    const bool ok = nxdsp_allocator_ok(&sizing.base);
    nxdsp_sizing_allocator_finish(&sizing);
    if (!ok || nxdsp_arena_allocator_init(&sizing, &arena) != 0) return false;
    built = true;
    nxdsp_scratch_push(&arena.base, &area);
    create(&arena.base);
    nxdsp_scratch_pop(&arena.base, &area);
    return nxdsp_allocator_ok(&arena.base);
  }
  ~Arena() {
    if (built) nxdsp_arena_allocator_release(&arena);
  }
};

// Times `blocks` calls and reports mean and 99th percentile as a share of the period.
template <class Step>
void measure(benchmark::State& state, Step&& step, int32_t block = kBlock) {
  const double period = static_cast<double>(block) / kRate;
  std::vector<double> shares(kBlocks);
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      step();
      const auto t1 = std::chrono::steady_clock::now();
      shares[i] = std::chrono::duration<double>(t1 - t0).count() / period;
    }
  }
  double sum = 0;
  for (double s : shares) sum += s;
  std::sort(shares.begin(), shares.end());
  state.counters["mean_share"] = sum / kBlocks;
  state.counters["p99_share"] = shares[static_cast<size_t>(0.99 * (kBlocks - 1))];
}

struct Signals {
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> ins;
  std::vector<float*> outs;
  explicit Signals(int32_t block = kBlock) : in(kChannels, std::vector<float>(block)), out(kChannels, std::vector<float>(block)) {
    for (int32_t c = 0; c < kChannels; ++c) {
      for (int32_t k = 0; k < block; ++k) in[c][k] = std::sin(0.01f * static_cast<float>(k + 7 * c));
      ins.push_back(in[c].data());
      outs.push_back(out[c].data());
    }
  }
};

// Blocks of `p` alone, on the signals.
inline void measure_blocks(benchmark::State& state, nxdsp_processor* p) {
  Signals s;
  measure(state, [&] {
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(p, &status, s.ins.data(), kChannels, s.outs.data(), kChannels, kBlock, 0);
    benchmark::DoNotOptimize(s.out[0][0]);
  });
}

// A crossfade over 100 blocks between two lanes that `factory` makes (given `context`), on
// `arena`; false when it cannot be created or set up.
inline bool build_crossfade(Arena& arena, nxdsp_xfade** x, nxdsp_xfade_factory factory, void* context) {
  nxdsp_xfade_params xp{};
  xp.fade_length = 100 * kBlock;
  xp.num_in = xp.num_out = kChannels;
  xp.block_size = kBlock;
  xp.lane0_factory = factory;
  xp.lane0_context = context;
  xp.lane1_factory = factory;
  xp.lane1_context = context;
  return arena.build([&](nxdsp_allocator* a) { nxdsp_xfade_create(a, x, &xp); }) && *x &&
         nxdsp_xfade_init(*x, &xp) == NXDSP_OK;
}

// Both lanes play for the whole run: a crossfade is requested again whenever one ends. The
// share of the blocks that ran both lanes is the counter "crossfading".
inline void measure_crossfading(benchmark::State& state, nxdsp_xfade* x) {
  Signals s;
  int crossfading = 0;
  measure(state, [&] {
    if (nxdsp_xfade_get_state(x) == NXDSP_XFADE_ACTIVE) nxdsp_xfade_request_switch(x);
    if (nxdsp_xfade_get_state(x) == NXDSP_XFADE_CROSSFADING) ++crossfading;
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&x->base, &status, s.ins.data(), kChannels, s.outs.data(), kChannels, kBlock, 0);
    benchmark::DoNotOptimize(s.out[0][0]);
  });
  state.counters["crossfading"] = static_cast<double>(crossfading) / kBlocks;
}

}  // namespace qvdsp_bench
