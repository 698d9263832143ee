// What a longer full-rate band would cost: the sub-sampler's band above the base band for
// 16 channels at 96 and 192 kHz, per block in percent of the block period (thread CPU time,
// median and 99th percentile over the blocks), for the cells the design cuts today
// (16 x factor taps in the time-domain FIR-delay bank) beside cells of 2048 and 4096 taps
// (what a 2048-tap correction filter's band needs to follow it within 0.5 dB at 96 and
// 192 kHz: band_accuracy.cpp), in that bank and in the partitioned frequency-domain
// convolver (its partition the block, as the room-correction lanes run it). The band's
// delay line is left out of the convolver rows; the bank's rows carry one. The last row is
// the bank as the sub-sampler now plays a designed band: 1024 x factor taps a cell through
// its partitioned cells.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench/nxdsp/built_twice.h"
#include "nxdsp/allocator.h"
#include "nxdsp/fdl.h"
#include "nxdsp/fir_delay_bank.h"

namespace {

constexpr int32_t kChannels = 16;
constexpr int32_t kBlocks = 3000;

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

using bench_nxdsp::Built;


struct Signals {
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> in_ptrs;
  std::vector<float*> out_ptrs;
  explicit Signals(int32_t block) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    in.assign(kChannels, std::vector<float>(static_cast<size_t>(block)));
    out.assign(kChannels, std::vector<float>(static_cast<size_t>(block)));
    for (auto& c : in)
      for (float& v : c) v = d(rng);
    for (auto& c : in) in_ptrs.push_back(c.data());
    for (auto& c : out) out_ptrs.push_back(c.data());
  }
};

std::vector<float> taps_of(int32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.01f, 0.01f);
  std::vector<float> t(static_cast<size_t>(n));
  for (float& v : t) v = d(rng);
  return t;
}

struct Figures {
  double p50 = -1.0, p99 = -1.0;
  uint64_t bytes = 0;
};

// Per-block percentages of the period for `blocks` runs of `step`, after a warm-up.
template <class Step>
Figures measure(double period, Step&& step) {
  for (int i = 0; i < 200; ++i) step();
  std::vector<double> pct;
  pct.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    const double t0 = thread_seconds();
    step();
    pct.push_back(100.0 * (thread_seconds() - t0) / period);
  }
  std::sort(pct.begin(), pct.end());
  Figures f;
  f.p50 = pct[pct.size() / 2];
  f.p99 = pct[pct.size() * 99 / 100];
  return f;
}

// `direct` 0: every cell in the time domain; else the bank the sub-sampler plays, cells
// above `direct` taps by partitioned convolution.
Figures bank_row(int32_t taps, int32_t block, int32_t delay, double period, int32_t direct = 0) {
  nxdsp_fir_delay_bank* bank = nullptr;
  Built memory([&](nxdsp_allocator* a) {
    nxdsp_fir_delay_bank_create_partitioned(a, &bank, delay, taps, direct > 0 ? direct : taps, kChannels, block);
  });
  if (!memory.ok() || nxdsp_fir_delay_bank_init(bank, delay, kChannels, block) != 0) return {};
  for (int32_t c = 0; c < kChannels; ++c) {
    const std::vector<float> t = taps_of(taps, static_cast<uint32_t>(c + 1));
    if (nxdsp_fir_delay_bank_set_filter(bank, c, c, delay, t.data(), taps) != 0) return {};
  }
  if (nxdsp_fir_delay_bank_commit(bank) != 0) return {};
  Signals s(block);
  Figures f = measure(period, [&] {
    nxdsp_status st;
    nxdsp_status_init(&st);
    nxdsp_processor_process(&bank->base, &st, s.in_ptrs.data(), kChannels, s.out_ptrs.data(), kChannels,
                            static_cast<uint32_t>(block), 0);
  });
  f.bytes = memory.bytes();
  return f;
}

Figures fdl_row(int32_t taps, int32_t block, double period) {
  nxdsp_fdl_config config{false, 2 * block, taps, kChannels, kChannels, kChannels};
  nxdsp_fdl* fdl = nullptr;
  Built memory([&](nxdsp_allocator* a) { nxdsp_fdl_create(a, &fdl, &config); });
  if (!memory.ok() || nxdsp_fdl_init(fdl, &config) != 0) return {};
  if (nxdsp_fdl_begin_load(fdl) != 0) return {};
  for (int32_t c = 0; c < kChannels; ++c) {
    const std::vector<float> t = taps_of(taps, static_cast<uint32_t>(c + 1));
    if (nxdsp_fdl_add_cell(fdl, c, c, t.data(), taps) != 0) return {};
  }
  if (nxdsp_fdl_commit(fdl) != 0) return {};
  Signals s(block);
  Figures f = measure(period, [&] {
    nxdsp_status st;
    nxdsp_status_init(&st);
    nxdsp_processor_process(&fdl->base, &st, s.in_ptrs.data(), kChannels, s.out_ptrs.data(), kChannels,
                            static_cast<uint32_t>(block), 0);
  });
  f.bytes = memory.bytes();
  return f;
}

void print(const char* what, int32_t rate, int32_t block, int32_t taps, const Figures& f) {
  if (f.p50 < 0.0) {
    std::printf("%-34s %6d %6d %5d   (refused)\n", what, rate, block, taps);
    return;
  }
  std::printf("%-34s %6d %6d %5d %8.2f %8.2f %10.1f\n", what, rate, block, taps, f.p50, f.p99,
              static_cast<double>(f.bytes) / 1024.0);
}

}  // namespace

int main() {
  std::printf("16 channels; percent of the block period on one core (thread CPU time)\n");
  std::printf("%-34s %6s %6s %5s %8s %8s %10s\n", "band", "rate", "block", "taps", "p50 %", "p99 %", "KiB");
  for (const int32_t rate : {96000, 192000}) {
    const int32_t d = rate / 48000;
    for (const int32_t base_block : {64, 256}) {
      const int32_t block = base_block * d;
      const double period = static_cast<double>(block) / rate;
      // The bank's delay at about what a correction filter's band needs (its main peak
      // some 750 base-rate samples in).
      const int32_t delay = 800 * d;
      print("bank, taps the design cuts today", rate, block, 16 * d, bank_row(16 * d, block, delay, period));
      print("bank, 2048 taps", rate, block, 2048, bank_row(2048, block, delay, period));
      print("bank, 4096 taps", rate, block, 4096, bank_row(4096, block, delay, period));
      print("partitioned convolver, 2048 taps", rate, block, 2048, fdl_row(2048, block, period));
      print("partitioned convolver, 4096 taps", rate, block, 4096, fdl_row(4096, block, period));
      // What the sub-sampler now plays: the band of 2048 FIIR taps, 1024 x factor taps,
      // in its bank's partitioned cells behind their delay lines.
      print("bank, partitioned cells", rate, block, 1024 * d, bank_row(1024 * d, block, delay, period, 32 * d));
    }
  }
  return 0;
}
