// Shared by the benchmarks of the runtime's processors: the common block set-up, a
// builder that constructs an object twice (measuring on a sizing allocator, placing on
// an arena released on destruction), the per-block timing and the input signals.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "nxdsp/allocator.h"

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

}  // namespace qvdsp_bench
