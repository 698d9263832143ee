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

// Every run reports the same counters, zero where a figure does not apply: the csv reporter
// takes its columns from the first run and stops at a counter it has no column for. Each
// is a count per second of CPU time: seconds of audio ("x_realtime"), taps x outputs and
// sections x samples (both per nanosecond).
struct Rates {
  double audio_seconds = 0.0;
  double tap_samples = 0.0;
  double section_samples = 0.0;
};

void report(benchmark::State& state, const Rates& r) {
  state.counters["x_realtime"] = benchmark::Counter(r.audio_seconds, benchmark::Counter::kIsRate);
  state.counters["tap_samples_per_ns"] = benchmark::Counter(r.tap_samples * 1e-9, benchmark::Counter::kIsRate);
  state.counters["section_samples_per_ns"] =
      benchmark::Counter(r.section_samples * 1e-9, benchmark::Counter::kIsRate);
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
  report(state, {});
  state.SetLabel(nxdsp_get_fused_kernels()->name);
}
BENCHMARK(BM_vec_mac);

// The instance's output clamp, per block of a channel: the plain limiter and the one that
// also takes NaN and infinities as 0 (argument 1), on in-range samples with some beyond
// full scale.
void BM_output_clamp(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  auto in = random_floats(n, 5);
  for (size_t i = 0; i < in.size(); i += 7) in[i] *= 3.0f;
  std::vector<float> out(n);
  const bool finite = state.range(1) != 0;
  for (auto _ : state) {
    if (finite)
      nxdsp_vec_clamp_finite(out.data(), in.data(), n, -1.0f, 1.0f);
    else
      nxdsp_vec_clamp(out.data(), in.data(), n, -1.0f, 1.0f);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetLabel(finite ? "non-finite to 0" : "limit only");
}
BENCHMARK(BM_output_clamp)->ArgsProduct({{256, 1024}, {0, 1}});

void BM_cvec_mac(benchmark::State& state) {
  const auto a = random_floats(2048, 3), b = random_floats(2048, 4);
  std::vector<float> acc(2048, 0.0f);
  for (auto _ : state) {
    nxdsp_cvec_mac(acc.data(), a.data(), b.data(), 1024);
    benchmark::DoNotOptimize(acc.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 1024);
  report(state, {});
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
  report(state, {});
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
  report(state, {static_cast<double>(state.iterations()) * kBlock / 48000.0, 0.0, 0.0});
}
BENCHMARK(BM_fir_256_taps_8_channels);

// The fused FIR kernels on their own, active variant against the portable reference. The
// "tap_samples_per_ns" counter is taps x outputs per nanosecond of CPU time: the figure
// that decides how many low-rate FIR taps fit in a block period.
enum class FirKind { kDirect, kDecimate, kInterpolate };

template <FirKind kind>
void fir_kernel_bench(benchmark::State& state, const nxdsp_fused_kernels* kernels) {
  const uint32_t taps = static_cast<uint32_t>(state.range(0));
  const uint32_t count = static_cast<uint32_t>(state.range(1));
  const uint32_t factor = kind == FirKind::kDirect ? 1u : static_cast<uint32_t>(state.range(2));
  const auto coefs = random_floats(static_cast<size_t>(taps) * factor, 7);
  const auto x = random_floats(static_cast<size_t>(count) * factor + static_cast<size_t>(taps) * factor, 8);
  std::vector<float> out(static_cast<size_t>(count) * factor);
  for (auto _ : state) {
    switch (kind) {
      case FirKind::kDirect: kernels->fir(out.data(), coefs.data(), x.data(), taps, count); break;
      case FirKind::kDecimate: kernels->fir_decimate(out.data(), coefs.data(), x.data(), taps, factor, count); break;
      case FirKind::kInterpolate:
        kernels->fir_interpolate(out.data(), coefs.data(), x.data(), taps, factor, count);
        break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Multiply-adds per call: taps per output for the direct form and the decimator, taps
  // per phase times the phases for the interpolator.
  const double per_call = static_cast<double>(taps) * count * (kind == FirKind::kInterpolate ? factor : 1);
  report(state, {0.0, per_call * static_cast<double>(state.iterations()), 0.0});
  state.SetLabel(kernels->name);
}

void fir_shapes(benchmark::internal::Benchmark* b) {
  for (int taps : {64, 256, 1024}) b->Args({taps, 64})->Args({taps, 1024});
}
void resampling_shapes(benchmark::internal::Benchmark* b) {
  for (int factor : {2, 4}) {
    for (int taps : {32, 128}) b->Args({taps, 256, factor});
  }
}

void BM_fused_fir(benchmark::State& s) { fir_kernel_bench<FirKind::kDirect>(s, nxdsp_get_fused_kernels()); }
void BM_fused_fir_portable(benchmark::State& s) {
  fir_kernel_bench<FirKind::kDirect>(s, nxdsp_get_portable_kernels());
}
void BM_fused_fir_decimate(benchmark::State& s) {
  fir_kernel_bench<FirKind::kDecimate>(s, nxdsp_get_fused_kernels());
}
void BM_fused_fir_interpolate(benchmark::State& s) {
  fir_kernel_bench<FirKind::kInterpolate>(s, nxdsp_get_fused_kernels());
}
BENCHMARK(BM_fused_fir)->Apply(fir_shapes);
BENCHMARK(BM_fused_fir_portable)->Args({256, 1024});
BENCHMARK(BM_fused_fir_decimate)->Apply(resampling_shapes);
BENCHMARK(BM_fused_fir_interpolate)->Apply(resampling_shapes);

// 64 cells of 2048 taps over eight histories (an 8 x 8 low-rate matrix), a block's few
// outputs per cell: one kernel call per cell (arg 1 = 0), the multi-cell pass over each
// history's eight cells (1), the cells in lanes, eight per group (2), or in lanes with
// two groups over each history (3: a 16-channel matrix has 16 cells per input). The
// counter is the same taps x outputs per nanosecond as above.
void BM_fir_cells(benchmark::State& state) {
  const nxdsp_fused_kernels* k = nxdsp_get_fused_kernels();
  constexpr uint32_t kTaps = 2048, kInputs = 8, kCells = 8;
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const int64_t mode = state.range(1);
  std::vector<std::vector<float>> coefs, lanes(kInputs, std::vector<float>(kTaps * NXDSP_FIR_LANES)), x, out;
  for (uint32_t c = 0; c < kInputs * kCells; ++c) {
    coefs.push_back(random_floats(kTaps, 100 + c));
    for (uint32_t j = 0; j < kTaps; ++j) lanes[c / kCells][j * NXDSP_FIR_LANES + c % kCells] = coefs[c][j];
    out.emplace_back(count);
  }
  for (uint32_t i = 0; i < kInputs; ++i) x.push_back(random_floats(kTaps + count, 200 + i));
  std::vector<float*> op;
  std::vector<const float*> cp, lp, xp;
  for (uint32_t c = 0; c < kInputs * kCells; ++c) {
    op.push_back(out[c].data());
    cp.push_back(coefs[c].data());
  }
  for (uint32_t i = 0; i < kInputs; ++i) {
    lp.push_back(lanes[i].data());
    xp.push_back(x[i].data());
  }
  std::vector<float> lane_out(static_cast<size_t>(kInputs) * count * NXDSP_FIR_LANES);
  std::vector<const float*> paired;
  for (uint32_t i = 0; i < kInputs; ++i) paired.push_back(xp[i & ~1u]);
  for (auto _ : state) {
    if (mode >= 2) {
      k->fir_lanes(lane_out.data(), lp.data(), mode == 3 ? paired.data() : xp.data(), kInputs, kTaps, count);
    } else {
      for (uint32_t i = 0; i < kInputs; ++i) {
        if (mode == 1) {
          k->fir_cells(op.data() + i * kCells, cp.data() + i * kCells, xp[i], kCells, kTaps, count);
        } else {
          for (uint32_t c = 0; c < kCells; ++c) k->fir(op[i * kCells + c], cp[i * kCells + c], xp[i], kTaps, count);
        }
      }
    }
    benchmark::ClobberMemory();
  }
  const double per_call = static_cast<double>(kTaps) * count * kInputs * kCells;
  report(state, {0.0, per_call * static_cast<double>(state.iterations()), 0.0});
  state.SetLabel(mode == 3 ? "lanes, paired histories" : mode == 2 ? "lanes" : mode == 1 ? "multi-cell pass" : "per cell");
}
BENCHMARK(BM_fir_cells)->ArgsProduct({{1, 2, 4, 8, 16, 32, 64}, {0, 1, 2, 3}});

void BM_biquad_cascade(benchmark::State& state) {
  const uint32_t sections = static_cast<uint32_t>(state.range(0));
  const nxdsp_fused_kernels* kernels = nxdsp_get_fused_kernels();
  std::vector<float> coefs(5 * static_cast<size_t>(sections));
  for (uint32_t s = 0; s < sections; ++s) {
    const float c[5] = {0.5f, -0.3f, 0.2f, 0.1f, 1.0f};
    for (int k = 0; k < 5; ++k) coefs[5 * s + k] = c[k];
  }
  std::vector<float> st(2 * static_cast<size_t>(sections), 0.0f), y(1024);
  const auto x = random_floats(1024, 9);
  float offset = 1e-20f;
  for (auto _ : state) {
    kernels->biquad_cascade(y.data(), x.data(), 1024, coefs.data(), sections, st.data(), offset, 0.5f, 0);
    offset = -offset;
    benchmark::DoNotOptimize(y.data());
  }
  report(state, {0.0, 0.0, static_cast<double>(sections) * 1024 * static_cast<double>(state.iterations())});
}
BENCHMARK(BM_biquad_cascade)->Arg(4)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
