// Real-time headroom of a whole instance in the heaviest configuration each topology
// admits (headroom_rig.h). Sub-sampled at 96000 (2x) and 192000 (4x).
//
// Each block's cost is the audio thread's own CPU time (CLOCK_THREAD_CPUTIME_ID: on a
// shared machine wall time measures preemption as well), reported as p50, p99 and max in
// percent of the block period. The loads themselves happen between blocks and are not
// counted.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/qvdsp_rt/headroom_rig.h"
#include "nxdsp/xfade.h"

namespace {

constexpr int kMeasuredBlocks = 1500;
constexpr int kBlocksPerCommit = 16;
constexpr int kLaneBlocks = 200;

using qvdsp_headroom::Rig;
using qvdsp_headroom::Setup;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Percentiles {
  std::vector<double> shares;
  double at(double q) const {
    return shares.empty() ? 0.0 : shares[static_cast<size_t>(q * static_cast<double>(shares.size() - 1))];
  }
  // Every run reports the same counters (zeros for an empty set): the csv and json
  // reporters take their columns from the first run. With `lane` (a steady block's p50,
  // in percent) the figures are also given in such lanes.
  void report(benchmark::State& state, const char* prefix, double lane = 0.0) {
    std::sort(shares.begin(), shares.end());
    const std::string p(prefix);
    const double max = shares.empty() ? 0.0 : shares.back();
    state.counters[p + "p50_pct"] = at(0.50);
    state.counters[p + "p99_pct"] = at(0.99);
    state.counters[p + "max_pct"] = max;
    state.counters[p + "blocks"] = static_cast<double>(shares.size());
    if (!lane_counters) return;
    state.counters[p + "p50_lanes"] = lane > 0.0 ? at(0.50) / lane : 0.0;
    state.counters[p + "p99_lanes"] = lane > 0.0 ? at(0.99) / lane : 0.0;
    state.counters[p + "max_lanes"] = lane > 0.0 ? max / lane : 0.0;
  }
  bool lane_counters = false;
};

// The three kinds of block, each a function of its own so that an instruction count
// (callgrind --toggle-collect=*block_of_switch*) can take one kind apart.
[[gnu::noinline]] void block_of_steady(Rig& r) { qvdsp_process(r.q, r.ip.data(), r.op.data(), r.call); }
[[gnu::noinline]] void block_of_switch(Rig& r) { qvdsp_process(r.q, r.ip.data(), r.op.data(), r.call); }
[[gnu::noinline]] void block_of_fade(Rig& r) { qvdsp_process(r.q, r.ip.data(), r.op.data(), r.call); }

// Builds the row's instance with its largest filter loaded and played past the first
// fade; false (the row skipped with its reason) where it cannot.
bool ready(benchmark::State& state, Rig& r, const Setup& s) {
  if (!r.make(s)) {
    state.SkipWithError("the instance cannot be built");
    return false;
  }
  if (r.load() != 0) {
    state.SkipWithError("the largest filter cannot be loaded");
    return false;
  }
  r.run(64);  // past the first fade
  return true;
}

// "steady": one filter plays. "fades": a new filter every 16 blocks; the blocks in which
// the room-correction switch is not simply playing its active lane (warm-up, crossfade)
// are reported apart (prefix "fade_") from the others of that run. A block is a fade block
// when the switch is not active before it or after it: the block that takes up a commit
// starts active and already runs both lanes. That block, which starts the switch (the
// incoming lane takes over the playing one's history, then both run), is also reported on
// its own (prefix "switch_", and in lanes: shares of the p50 of blocks that play one lane,
// measured before the first load of the run).
void headroom(benchmark::State& state, Setup s) {
  Rig r;
  if (!ready(state, r, s)) return;
  qvdsp_group* rc = r.q->graph ? qvdsp_main_graph_group(r.q->graph, QVDSP_GROUP_ROOM_CORRECTION) : nullptr;
  nxdsp_xfade* rc_switch = rc ? rc->xfade : nullptr;
  if (s.sub_sampler) rc_switch = r.q->subsampler ? r.q->subsampler->full_rate_switch : nullptr;
  if (s.sub_sampler && !rc_switch) {
    state.SkipWithError("the sub-sampler has no bank at this rate");
    return;
  }
  const double period = static_cast<double>(r.call) / s.rate;
  Percentiles all, fading, starting, lane;
  starting.lane_counters = true;
  // A steady lane: blocks of the switch playing its active lane alone, before any fade
  // (the fades of the loop may leave none between them).
  for (int b = 0; b < kLaneBlocks; ++b) {
    const double t0 = thread_seconds();
    block_of_steady(r);
    lane.shares.push_back(100.0 * (thread_seconds() - t0) / period);
  }
  std::sort(lane.shares.begin(), lane.shares.end());
  all.shares.reserve(kMeasuredBlocks);
  for (auto _ : state) {
    for (int b = 0; b < kMeasuredBlocks; ++b) {
      if (s.fades && b % kBlocksPerCommit == 0) {
        if (r.load() != 0) {
          state.SkipWithError("a load failed");
          return;
        }
        r.ramp_eq(b / kBlocksPerCommit);
      }
      const bool fade_before = rc_switch && nxdsp_xfade_get_state(rc_switch) != NXDSP_XFADE_ACTIVE;
      // Room correction: a commit waits, the switch playing; the sub-sampler's bank: muted for
      // its load, and a fade-in may follow.
      const bool may_start = rc_switch && (s.sub_sampler ? nxdsp_xfade_get_state(rc_switch) == NXDSP_XFADE_MUTED
                                                         : !fade_before && nxdsp_xfade_switch_pending(rc_switch));
      const double t0 = thread_seconds();
      if (may_start)
        block_of_switch(r);
      else if (fade_before)
        block_of_fade(r);
      else
        block_of_steady(r);
      const double t1 = thread_seconds();
      const int32_t after = rc_switch ? nxdsp_xfade_get_state(rc_switch) : NXDSP_XFADE_ACTIVE;
      // The bank's fade is one block long: its fade-in may start and end in one block.
      const bool started = may_start && after != (s.sub_sampler ? NXDSP_XFADE_MUTED : NXDSP_XFADE_ACTIVE);
      const bool in_fade = fade_before || (rc_switch && nxdsp_xfade_get_state(rc_switch) != NXDSP_XFADE_ACTIVE);
      const double share = 100.0 * (t1 - t0) / period;
      (in_fade ? fading : all).shares.push_back(share);
      if (started) starting.shares.push_back(share);
      benchmark::DoNotOptimize(r.out[0][0]);
    }
  }
  all.report(state, "");
  fading.report(state, "fade_");
  starting.report(state, "switch_", lane.at(0.50));
}

// The incoming lane cold, as a load written on another core (or any other process run
// between two blocks) leaves it: between the load's last write and its commit 64 MB of
// other memory are read and written, untimed, then a few blocks run untimed, so that the
// playing lane is as steady play keeps it and only what the load wrote is cold. Each round
// then times the blocks from the commit until the switch is active again: the block that
// starts the switch ("switch_"), the crossfade's blocks ("fade_"), any block that waits
// with the commit pending ("wait_"), and then steady blocks of the same run (no prefix).
constexpr int kColdRounds = 40;
constexpr int kColdSettleBlocks = 4;
constexpr int kColdSteadyBlocks = 8;
constexpr size_t kColdBytes = size_t{64} << 20;

void evict(std::vector<uint8_t>& other) {
  uint64_t sum = 0;
  for (size_t i = 0; i < other.size(); i += 64) {
    sum += other[i];
    other[i] = static_cast<uint8_t>(sum);
  }
  benchmark::DoNotOptimize(sum);
}

void headroom_cold(benchmark::State& state, Setup s) {
  Rig r;
  if (!ready(state, r, s)) return;
  qvdsp_group* rc = r.q->graph ? qvdsp_main_graph_group(r.q->graph, QVDSP_GROUP_ROOM_CORRECTION) : nullptr;
  nxdsp_xfade* x = rc ? rc->xfade : nullptr;
  if (!x) {
    state.SkipWithError("no room-correction switch");
    return;
  }
  std::vector<uint8_t> other(kColdBytes, 1);
  const double period = static_cast<double>(r.call) / s.rate;
  Percentiles steady, starting, fading, waiting;
  starting.lane_counters = true;
  int late = 0;
  for (auto _ : state) {
    for (int round = 0; round < kColdRounds; ++round) {
      const qvdsp_status st = r.load([&] {
        evict(other);
        r.run(kColdSettleBlocks);
      });
      if (st != 0) {
        state.SkipWithError("a load failed");
        return;
      }
      // Blocks from the commit until the switch plays one lane again (bounded: a switch
      // that never starts ends the row).
      bool done = false;
      for (int b = 0; b < 4096 && !done; ++b) {
        const bool fade_before = nxdsp_xfade_get_state(x) != NXDSP_XFADE_ACTIVE;
        const bool pending = !fade_before && nxdsp_xfade_switch_pending(x);
        const double t0 = thread_seconds();
        if (pending)
          block_of_switch(r);
        else if (fade_before)
          block_of_fade(r);
        else
          block_of_steady(r);
        const double share = 100.0 * (thread_seconds() - t0) / period;
        const bool after_fade = nxdsp_xfade_get_state(x) != NXDSP_XFADE_ACTIVE;
        if (pending && after_fade)
          starting.shares.push_back(share);
        else if (pending)
          waiting.shares.push_back(share);
        else if (fade_before)
          fading.shares.push_back(share);
        else
          done = true;  // the switch is active again (or never left it)
        if (pending && after_fade && b > 0) ++late;
        benchmark::DoNotOptimize(r.out[0][0]);
      }
      r.run(kColdSettleBlocks);
      for (int b = 0; b < kColdSteadyBlocks; ++b) {
        const double t0 = thread_seconds();
        block_of_steady(r);
        steady.shares.push_back(100.0 * (thread_seconds() - t0) / period);
      }
    }
  }
  steady.report(state, "");
  std::vector<double> sorted = steady.shares;
  const double lane = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
  starting.report(state, "switch_", lane);
  fading.report(state, "fade_");
  waiting.report(state, "wait_");
  // Switches that started later than the block right after their commit (behind the
  // reframer also the calls that ran no block of the instance), and the blocks they waited.
  state.counters["switch_late_starts"] = late;
  state.counters["wait_blocks_per_switch"] = starting.shares.empty()
                                                 ? 0.0
                                                 : static_cast<double>(waiting.shares.size()) / starting.shares.size();
  uint64_t lane_bytes = 0;  // the larger lane's memory
  for (const auto& lane : r.q->graph->rc_memory) {
    uint64_t bytes = 0;
    for (const qvdsp_memory_span& span : lane) bytes += span.bytes;
    lane_bytes = std::max(lane_bytes, bytes);
  }
  state.counters["lane_mb"] = static_cast<double>(lane_bytes) / (1 << 20);
}

#define HEADROOM_COLD(name, ...)                                                       \
  BENCHMARK_CAPTURE(headroom_cold, name##_cold, (Setup{__VA_ARGS__, true}))            \
      ->Iterations(1)                                                                  \
      ->Unit(benchmark::kMillisecond)
#define HEADROOM_COLD_REFRAMER(name, ...)                                               \
  BENCHMARK_CAPTURE(headroom_cold, name##_cold, (Setup{__VA_ARGS__, true, false, true})) \
      ->Iterations(1)                                                                   \
      ->Unit(benchmark::kMillisecond)

#define HEADROOM(name, ...)                                                    \
  BENCHMARK_CAPTURE(headroom, name##_steady, (Setup{__VA_ARGS__, false}))      \
      ->Iterations(1)                                                          \
      ->Unit(benchmark::kMillisecond);                                         \
  BENCHMARK_CAPTURE(headroom, name##_fades, (Setup{__VA_ARGS__, true}))        \
      ->Iterations(1)                                                          \
      ->Unit(benchmark::kMillisecond)

constexpr auto kFiir = QVDSP_LIVE_TOPOLOGY_FIIR;
constexpr auto kDrfir = QVDSP_LIVE_TOPOLOGY_DRFIR;
constexpr auto kMrfir = QVDSP_LIVE_TOPOLOGY_MRFIR;
constexpr auto kIir = QVDSP_RESAMPLER_IIR;
constexpr auto kFir = QVDSP_RESAMPLER_FIR;

HEADROOM(fiir_48000_256, kFiir, kIir, 48000, 256, 8);
HEADROOM(fiir_96000_512, kFiir, kIir, 96000, 512, 8);
HEADROOM(fiir_192000_1024, kFiir, kIir, 192000, 1024, 8);
HEADROOM(drfir_48000_1024, kDrfir, kIir, 48000, 1024, 8);
HEADROOM(drfir_96000_2048, kDrfir, kIir, 96000, 2048, 8);
HEADROOM(drfir_192000_4096, kDrfir, kIir, 192000, 4096, 8);
HEADROOM(drfir_16ch_48000_1024, kDrfir, kIir, 48000, 1024, 16);
HEADROOM(mrfir_iir_48000_256, kMrfir, kIir, 48000, 256, 8);
HEADROOM(mrfir_iir_96000_512, kMrfir, kIir, 96000, 512, 8);
HEADROOM(mrfir_iir_192000_1024, kMrfir, kIir, 192000, 1024, 8);
HEADROOM(mrfir_fir_48000_256, kMrfir, kFir, 48000, 256, 8);
HEADROOM(mrfir_fir_96000_512, kMrfir, kFir, 96000, 512, 8);
HEADROOM(mrfir_fir_192000_1024, kMrfir, kFir, 192000, 1024, 8);
// The smallest block the daemon accepts, at every rate: the low-rate FIR then has one to
// four outputs per cell and block. Also the mid-size blocks of 96000 and 192000.
HEADROOM(fiir_48000_64, kFiir, kIir, 48000, 64, 8);
HEADROOM(fiir_96000_64, kFiir, kIir, 96000, 64, 8);
HEADROOM(fiir_192000_64, kFiir, kIir, 192000, 64, 8);
HEADROOM(drfir_48000_64, kDrfir, kIir, 48000, 64, 8);
HEADROOM(drfir_96000_64, kDrfir, kIir, 96000, 64, 8);
HEADROOM(drfir_192000_64, kDrfir, kIir, 192000, 64, 8);
HEADROOM(drfir_96000_256, kDrfir, kIir, 96000, 256, 8);
HEADROOM(drfir_192000_256, kDrfir, kIir, 192000, 256, 8);
HEADROOM(drfir_16ch_48000_64, kDrfir, kIir, 48000, 64, 16);
HEADROOM(drfir_16ch_96000_64, kDrfir, kIir, 96000, 64, 16);
HEADROOM(drfir_16ch_192000_64, kDrfir, kIir, 192000, 64, 16);
HEADROOM(drfir_16ch_96000_256, kDrfir, kIir, 96000, 256, 16);
HEADROOM(drfir_16ch_192000_512, kDrfir, kIir, 192000, 512, 16);
// MRFIR's factor of 4 after the sub-sampler makes its smallest blocks 128 at 96000 and 256
// at 192000.
HEADROOM(mrfir_iir_48000_64, kMrfir, kIir, 48000, 64, 8);
HEADROOM(mrfir_iir_96000_128, kMrfir, kIir, 96000, 128, 8);
HEADROOM(mrfir_iir_192000_256, kMrfir, kIir, 192000, 256, 8);
HEADROOM(mrfir_fir_48000_64, kMrfir, kFir, 48000, 64, 8);
HEADROOM(mrfir_fir_96000_128, kMrfir, kFir, 96000, 128, 8);
HEADROOM(mrfir_fir_192000_256, kMrfir, kFir, 192000, 256, 8);
// The block that starts a switch (its "switch_" counters) at 8 and 16 channels, at the
// smallest blocks and at 256, for every topology (with the rows above).
HEADROOM(fiir_16ch_48000_64, kFiir, kIir, 48000, 64, 16);
HEADROOM(fiir_16ch_96000_64, kFiir, kIir, 96000, 64, 16);
HEADROOM(fiir_16ch_192000_64, kFiir, kIir, 192000, 64, 16);
HEADROOM(fiir_192000_256, kFiir, kIir, 192000, 256, 8);
HEADROOM(fiir_16ch_192000_256, kFiir, kIir, 192000, 256, 16);
HEADROOM(drfir_16ch_192000_256, kDrfir, kIir, 192000, 256, 16);
HEADROOM(mrfir_iir_16ch_48000_64, kMrfir, kIir, 48000, 64, 16);
HEADROOM(mrfir_iir_16ch_96000_128, kMrfir, kIir, 96000, 128, 16);
HEADROOM(mrfir_iir_16ch_192000_256, kMrfir, kIir, 192000, 256, 16);
HEADROOM(mrfir_fir_16ch_192000_256, kMrfir, kFir, 192000, 256, 16);
// A sub-sampler blob's switch (its bank faded out, loaded and faded in; the fade-in's first
// block is the "switch_" one), and the room correction's switch behind a reframer.
#define HEADROOM_OF(name, what, ...)                                                         \
  BENCHMARK_CAPTURE(headroom, name##_fades, (Setup{__VA_ARGS__, true, what})) \
      ->Iterations(1)                                                                        \
      ->Unit(benchmark::kMillisecond)
HEADROOM_OF(sub_sampler_96000_128, true, kDrfir, kIir, 96000, 128, 8);
HEADROOM_OF(sub_sampler_192000_256, true, kDrfir, kIir, 192000, 256, 8);
HEADROOM_OF(sub_sampler_16ch_192000_256, true, kDrfir, kIir, 192000, 256, 16);
BENCHMARK_CAPTURE(headroom, drfir_reframer_192000_256_fades,
                  (Setup{kDrfir, kIir, 192000, 256, 8, true, false, true}))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(headroom, drfir_reframer_16ch_192000_64_fades,
                  (Setup{kDrfir, kIir, 192000, 64, 16, true, false, true}))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The incoming lane cold (headroom_cold): every topology and the reframer (DRFIR behind it)
// at 8 and 16 channels, 96000 and 192000, blocks 64 and 256 (MRFIR's smallest blocks there
// are 128 and 256).
HEADROOM_COLD(fiir_8ch_96000_64, kFiir, kIir, 96000, 64, 8);
HEADROOM_COLD(drfir_8ch_96000_64, kDrfir, kIir, 96000, 64, 8);
HEADROOM_COLD(mrfir_iir_8ch_96000_128, kMrfir, kIir, 96000, 128, 8);
HEADROOM_COLD_REFRAMER(drfir_reframer_8ch_96000_64, kDrfir, kIir, 96000, 64, 8);
HEADROOM_COLD(fiir_8ch_96000_256, kFiir, kIir, 96000, 256, 8);
HEADROOM_COLD(drfir_8ch_96000_256, kDrfir, kIir, 96000, 256, 8);
HEADROOM_COLD(mrfir_iir_8ch_96000_256, kMrfir, kIir, 96000, 256, 8);
HEADROOM_COLD_REFRAMER(drfir_reframer_8ch_96000_256, kDrfir, kIir, 96000, 256, 8);
HEADROOM_COLD(fiir_8ch_192000_64, kFiir, kIir, 192000, 64, 8);
HEADROOM_COLD(drfir_8ch_192000_64, kDrfir, kIir, 192000, 64, 8);
HEADROOM_COLD_REFRAMER(drfir_reframer_8ch_192000_64, kDrfir, kIir, 192000, 64, 8);
HEADROOM_COLD(fiir_8ch_192000_256, kFiir, kIir, 192000, 256, 8);
HEADROOM_COLD(drfir_8ch_192000_256, kDrfir, kIir, 192000, 256, 8);
HEADROOM_COLD(mrfir_iir_8ch_192000_256, kMrfir, kIir, 192000, 256, 8);
HEADROOM_COLD_REFRAMER(drfir_reframer_8ch_192000_256, kDrfir, kIir, 192000, 256, 8);
HEADROOM_COLD(fiir_16ch_96000_64, kFiir, kIir, 96000, 64, 16);
HEADROOM_COLD(drfir_16ch_96000_64, kDrfir, kIir, 96000, 64, 16);
HEADROOM_COLD(mrfir_iir_16ch_96000_128, kMrfir, kIir, 96000, 128, 16);
HEADROOM_COLD_REFRAMER(drfir_reframer_16ch_96000_64, kDrfir, kIir, 96000, 64, 16);
HEADROOM_COLD(fiir_16ch_96000_256, kFiir, kIir, 96000, 256, 16);
HEADROOM_COLD(drfir_16ch_96000_256, kDrfir, kIir, 96000, 256, 16);
HEADROOM_COLD(mrfir_iir_16ch_96000_256, kMrfir, kIir, 96000, 256, 16);
HEADROOM_COLD_REFRAMER(drfir_reframer_16ch_96000_256, kDrfir, kIir, 96000, 256, 16);
HEADROOM_COLD(fiir_16ch_192000_64, kFiir, kIir, 192000, 64, 16);
HEADROOM_COLD(drfir_16ch_192000_64, kDrfir, kIir, 192000, 64, 16);
HEADROOM_COLD_REFRAMER(drfir_reframer_16ch_192000_64, kDrfir, kIir, 192000, 64, 16);
HEADROOM_COLD(fiir_16ch_192000_256, kFiir, kIir, 192000, 256, 16);
HEADROOM_COLD(drfir_16ch_192000_256, kDrfir, kIir, 192000, 256, 16);
HEADROOM_COLD(mrfir_iir_16ch_192000_256, kMrfir, kIir, 192000, 256, 16);
HEADROOM_COLD_REFRAMER(drfir_reframer_16ch_192000_256, kDrfir, kIir, 192000, 256, 16);

}  // namespace

BENCHMARK_MAIN();
