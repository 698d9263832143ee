// Vector kernels, the FFT front end and a multichannel FIR at audio block sizes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "nxdsp/allocator.h"
#include "nxdsp/fft.h"
#include "nxdsp/filters.h"
#include "nxdsp/vec.h"

namespace {

std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

void BM_vec_mac(benchmark::State& state) {
  const auto a = random_floats(1024, 1), b = random_floats(1024, 2);
  std::vector<float> acc(1024, 0.0f);
  for (auto _ : state) {
    nxdsp_vec_mac(acc.data(), a.data(), b.data(), 1024);
    benchmark::DoNotOptimize(acc.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 1024);
  state.SetLabel(nxdsp_get_fused_kernels()->name);
}
BENCHMARK(BM_vec_mac);

void BM_cvec_mac(benchmark::State& state) {
  const auto a = random_floats(2048, 3), b = random_floats(2048, 4);
  std::vector<float> acc(2048, 0.0f);
  for (auto _ : state) {
    nxdsp_cvec_mac(acc.data(), a.data(), b.data(), 1024);
    benchmark::DoNotOptimize(acc.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_cvec_mac);

// Everything is placed by the two-pass construction, as in the runtime.
struct Arena {
  nxdsp_arena_allocator arena{};
  template <class Create>
  explicit Arena(Create create) {
    nxdsp_sizing_allocator sizing;
    nxdsp_sizing_allocator_init(&sizing, 0);
    nxdsp_scratch_area area;
    nxdsp_scratch_push(&sizing.base, &area);
    create(&sizing.base);
    nxdsp_scratch_pop(&sizing.base, &area);
    nxdsp_sizing_allocator_finish(&sizing);
    nxdsp_arena_allocator_init(&sizing, &arena);
    nxdsp_scratch_push(&arena.base, &area);
    create(&arena.base);
    nxdsp_scratch_pop(&arena.base, &area);
  }
  ~Arena() { nxdsp_arena_allocator_release(&arena); }
};

void BM_fft_real(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  nxdsp_fft* fft = nullptr;
  Arena arena([&](nxdsp_allocator* a) { nxdsp_fft_create(a, &fft, n, 0, NXDSP_FFT_REAL); });
  nxdsp_fft_init(fft, n, 0, NXDSP_FFT_REAL);
  const auto x = random_floats(static_cast<size_t>(n), 5);
  std::vector<float> spectrum(static_cast<size_t>(n) + 2);
  for (auto _ : state) {
    nxdsp_fft_rforward(fft, x.data(), spectrum.data());
    benchmark::DoNotOptimize(spectrum.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_fft_real)->Arg(512)->Arg(4096);

// 256 taps on 8 channels, blocks of 64 at 48 kHz. The "x_realtime" counter is seconds of
// audio processed per second of CPU time (the real-time factor's inverse).
void BM_fir_256_taps_8_channels(benchmark::State& state) {
  constexpr int kChannels = 8, kTaps = 256, kBlock = 64;
  nxdsp_fir_state* coefficients = nullptr;
  nxdsp_fir* firs[kChannels] = {};
  Arena arena([&](nxdsp_allocator* a) {
    nxdsp_fir_state_create(a, &coefficients, kTaps);
    for (nxdsp_fir*& f : firs) nxdsp_fir_create(a, &f, kTaps, kBlock, false);
  });
  const auto taps = random_floats(kTaps, 6);
  nxdsp_fir_state_set(coefficients, taps.data(), kTaps);
  for (nxdsp_fir* f : firs) nxdsp_fir_bind(f, coefficients, kBlock, nullptr);
  std::vector<std::vector<float>> in(kChannels), out(kChannels, std::vector<float>(kBlock));
  for (int c = 0; c < kChannels; ++c) in[c] = random_floats(kBlock, 10 + c);
  nxdsp_status status;
  nxdsp_status_init(&status);
  for (auto _ : state) {
    for (int c = 0; c < kChannels; ++c) nxdsp_filter_process(&firs[c]->base, &status, in[c].data(), out[c].data(), kBlock, 0);
    benchmark::DoNotOptimize(out[0].data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_fir_256_taps_8_channels);

}  // namespace

BENCHMARK_MAIN();
