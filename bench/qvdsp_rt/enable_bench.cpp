// Room correction switched on, 16 channels at 48000 Hz with the largest filter of each
// topology: the thread CPU time of the block that takes up the enable, and the mean of
// the blocks until the switch has faded the filter in, as shares of the block period;
// beside them the muted and the playing block. Two ways of bringing the lane in: from
// rest, running unheard for its filter's whole memory before the fade (what the runtime
// does), and reset and warmed up for its latency only (what it did before: shorter, but
// the filter is heard before its history is whole).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "bench/qvdsp_rt/block_bench.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/instance.h"

namespace {

constexpr int32_t kChannels = 16;
constexpr int32_t kRate = 48000;
constexpr int kCycles = 40;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Setup {
  qvdsp_live_topology topology;
  int32_t block;
  bool latency_only;  // the lane comes in warmed up for its latency only
};

struct Instance {
  qvdsp_config config{};
  std::vector<int32_t> ids;
  qvdsp_io_config io{};
  qvdsp_bench::Arena arena;
  qvdsp* q = nullptr;
  nxdsp_xfade* rc = nullptr;
  int32_t block = 0;
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> ip;
  std::vector<float*> op;

  bool make(const Setup& s) {
    if (!qvdsp_get_lib_params() && qvdsp_lib_init(nullptr) != 0) return false;
    config = *qvdsp_default_config();
    config.live_topology = s.topology;
    config.num_lanes = 2;
    config.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
    config.drc_bypass_processor_enabled = true;
    ids.resize(kChannels);
    for (int32_t i = 0; i < kChannels; ++i) ids[i] = i;
    io = {kChannels, ids.data(), kChannels, ids.data()};
    block = s.block;
    qvdsp_status st = 0;
    if (!arena.build([&](nxdsp_allocator* a) { st = qvdsp_alloc(a, &q, &config, &io, kRate, kRate, block); }) ||
        st != 0 || qvdsp_init(q, &config, &io, kRate, kRate, block) != 0 || !q->graph)
      return false;
    qvdsp_group* g = qvdsp_main_graph_group(q->graph, QVDSP_GROUP_ROOM_CORRECTION);
    if (!g || !g->xfade) return false;
    rc = g->xfade;
    if (s.latency_only) nxdsp_xfade_set_take_over(rc, nullptr, nullptr);
    in.assign(kChannels, std::vector<float>(block));
    out.assign(kChannels, std::vector<float>(block));
    for (int32_t c = 0; c < kChannels; ++c) {
      for (int32_t i = 0; i < block; ++i) in[c][i] = 0.25f * std::sin(0.01f * static_cast<float>(i + 17 * c));
      ip.push_back(in[c].data());
      op.push_back(out[c].data());
    }
    return true;
  }

  double timed_block() {
    const double t0 = thread_seconds();
    qvdsp_process(q, ip.data(), op.data(), block);
    const double t = thread_seconds() - t0;
    benchmark::DoNotOptimize(out[0][0]);
    return t;
  }

  bool load_largest() {
    qvdsp_bench::Arena a;
    int32_t rc_write = 0;
    if (!a.build([&](nxdsp_allocator* al) { rc_write = qvdsp_write_default_live_filter(al, &config, &io); }) ||
        rc_write != 0)
      return false;
    const uint64_t size = qvdsp_live_filter_max_size(&config, &io);
    const uint8_t* blob = static_cast<const uint8_t*>(nxdsp_arena_get_region(&a.arena, 0, 2));
    qvdsp_filter_metadata m{};
    m.size = size;
    qvdsp_filter_loader* l = nullptr;
    if (qvdsp_drc_load_filter(q, &l, &m) != 0) return false;
    uint64_t done = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    while (st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY) {
      uint64_t consumed = 0;
      st = qvdsp_filter_loader_write(l, blob + done, size - done, &consumed);
      done += consumed;
      if (st == QVDSP_LOAD_NOT_READY || (st == QVDSP_LOAD_MORE && consumed == 0 && done == size)) return false;
    }
    return st == QVDSP_READY_TO_COMMIT && qvdsp_filter_loader_commit(l) == 0;
  }

  // Blocks until the room-correction switch is in `state`; false after a few seconds.
  bool settle_in(int32_t state) {
    for (int b = 0; b < 8 * kRate / block; ++b) {
      if (nxdsp_xfade_get_state(rc) == state) return true;
      timed_block();
    }
    return false;
  }
};

double share(double seconds, int32_t block) { return seconds / (static_cast<double>(block) / kRate); }

void bench_enable(benchmark::State& state, Setup s) {
  Instance x;
  if (!x.make(s) || !x.load_largest() || !x.settle_in(NXDSP_XFADE_MUTED)) {
    state.SkipWithError("the instance cannot be built and loaded");
    return;
  }
  std::vector<double> start, muted;
  double fading = 0.0, playing = 0.0;
  int64_t fading_blocks = 0, playing_blocks = 0;
  for (auto _ : state) {
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      for (int b = 0; b < 4; ++b) muted.push_back(x.timed_block());
      if (qvdsp_drc_enable(x.q, true) != 0) {
        state.SkipWithError("enable refused");
        return;
      }
      start.push_back(x.timed_block());
      for (int b = 0; nxdsp_xfade_get_state(x.rc) != NXDSP_XFADE_ACTIVE; ++b, ++fading_blocks) {
        if (b > 8 * kRate / s.block) {
          state.SkipWithError("the fade-in does not end");
          return;
        }
        fading += x.timed_block();
      }
      for (int b = 0; b < 4; ++b, ++playing_blocks) playing += x.timed_block();
      if (qvdsp_drc_enable(x.q, false) != 0 || !x.settle_in(NXDSP_XFADE_MUTED)) {
        state.SkipWithError("disable refused");
        return;
      }
    }
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0.0;
    for (double t : v) sum += t;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  std::sort(start.begin(), start.end());
  state.counters["start_block_mean_share"] = share(mean(start), s.block);
  state.counters["start_block_max_share"] = share(start.empty() ? 0.0 : start.back(), s.block);
  state.counters["fade_in_block_mean_share"] = share(fading_blocks ? fading / fading_blocks : 0.0, s.block);
  state.counters["fade_in_blocks"] = static_cast<double>(fading_blocks) / (kCycles * state.iterations());
  state.counters["muted_block_mean_share"] = share(mean(muted), s.block);
  state.counters["playing_block_mean_share"] = share(playing_blocks ? playing / playing_blocks : 0.0, s.block);
}

BENCHMARK_CAPTURE(bench_enable, fiir_from_rest, (Setup{QVDSP_LIVE_TOPOLOGY_FIIR, 256, false}))->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, fiir_latency_only, (Setup{QVDSP_LIVE_TOPOLOGY_FIIR, 256, true}))->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, drfir_from_rest, (Setup{QVDSP_LIVE_TOPOLOGY_DRFIR, 1024, false}))->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, drfir_latency_only, (Setup{QVDSP_LIVE_TOPOLOGY_DRFIR, 1024, true}))->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, mrfir_from_rest, (Setup{QVDSP_LIVE_TOPOLOGY_MRFIR, 256, false}))->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, mrfir_latency_only, (Setup{QVDSP_LIVE_TOPOLOGY_MRFIR, 256, true}))->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
