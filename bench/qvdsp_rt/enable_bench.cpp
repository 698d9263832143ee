// Room correction switched on, 16 channels with the largest filter of each topology: the
// thread CPU time of the block that takes up the enable, and the mean of the blocks until
// the switch has faded the filter in, as shares of the block period; beside them the muted
// and the playing block. Two ways of bringing the lane in at 48000: from rest, running
// unheard for its filter's whole memory before the fade (what the runtime does), and reset
// and warmed up for its latency only (what it did before: shorter, but the filter is heard
// before its history is whole). At 96000 and 192000 the instance also plays a sub-sampler
// blob of the cells the store designs for the configuration, whose band follows the fade
// in and out (the fade's blocks are counted apart from the unheard warm-up's, and the
// fade-out's too).
// Under callgrind (`valgrind --tool=callgrind --collect-atstart=no --instr-atstart=no`)
// each row plays one cycle and dumps the instructions inside `qvdsp_process` of its
// blocks, one dump per kind: "<row> start 1", "<row> warm-up <blocks>", "<row> fade-in
// <blocks>", "<row> steady <blocks>", "<row> fade-out <blocks>"; a dump's instructions
// divided by its blocks are those of one block.
#include <benchmark/benchmark.h>
#include <time.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "bench/qvdsp_rt/block_bench.h"
#include "bench/qvdsp_rt/headroom_rig.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/instance.h"

namespace {

constexpr int32_t kChannels = 16;
constexpr int32_t kBaseRate = 48000;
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
  int32_t rate = kBaseRate;  // above the base rate with a designed band's sub-sampler blob
  const char* name = "";     // the row's name in the callgrind dumps
};

struct Instance {
  qvdsp_config config{};
  std::vector<int32_t> ids;
  qvdsp_io_config io{};
  qvdsp_bench::Arena arena;
  qvdsp* q = nullptr;
  nxdsp_xfade* rc = nullptr;
  int32_t block = 0;
  int32_t rate = kBaseRate;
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
    rate = s.rate;
    qvdsp_status st = 0;
    if (!arena.build([&](nxdsp_allocator* a) { st = qvdsp_alloc(a, &q, &config, &io, rate, rate, block); }) ||
        st != 0 || qvdsp_init(q, &config, &io, rate, rate, block) != 0 || !q->graph)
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

  // Writes `size` bytes of `blob` into an opened loader and commits it; a loader that is
  // not ready is given blocks to get ready in.
  bool write_all(qvdsp_filter_loader* l, const uint8_t* blob, uint64_t size) {
    uint64_t done = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    for (int waits = 0; st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY;) {
      uint64_t consumed = 0;
      st = qvdsp_filter_loader_write(l, blob + done, size - done, &consumed);
      done += consumed;
      if (st == QVDSP_LOAD_NOT_READY) {
        if (++waits > 64) return false;
        timed_block();
      } else if (st == QVDSP_LOAD_MORE && consumed == 0 && done == size) {
        return false;
      }
    }
    return st == QVDSP_READY_TO_COMMIT && qvdsp_filter_loader_commit(l) == 0;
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
    return qvdsp_drc_load_filter(q, &l, &m) == 0 && write_all(l, blob, size);
  }

  // The cells a designed band holds for the configuration, one per channel.
  bool load_band() {
    const int32_t taps = qvdsp_subsamp_band_taps(&config, rate);
    nxdsp_sizing_allocator sizing;
    if (taps <= 0 || nxdsp_sizing_allocator_init(&sizing, 0) != 0) return false;
    int32_t rc_write = qvdsp_headroom::write_sub_sampler(&sizing.base, taps, kChannels);
    const uint64_t size = nxdsp_sizing_get_region_size(&sizing, NXDSP_ALLOC_PERSISTENT, NXDSP_DEFAULT_REGION);
    nxdsp_sizing_allocator_finish(&sizing);
    qvdsp_bench::Arena a;
    if (rc_write != 0 ||
        !a.build([&](nxdsp_allocator* al) { rc_write = qvdsp_headroom::write_sub_sampler(al, taps, kChannels); }) ||
        rc_write != 0)
      return false;
    const uint8_t* blob = static_cast<const uint8_t*>(nxdsp_arena_get_region(&a.arena, 0, 2));
    qvdsp_filter_metadata m{};
    m.size = size;
    m.ignore_cache = true;
    qvdsp_filter_loader* l = nullptr;
    return qvdsp_sub_sampling_load_filter(q, &l, &m) == 0 && write_all(l, blob, size);
  }

  // Blocks until the room-correction switch is in `state`; false after a few seconds.
  bool settle_in(int32_t state) {
    for (int b = 0; b < 8 * rate / block; ++b) {
      if (nxdsp_xfade_get_state(rc) == state) return true;
      timed_block();
    }
    return false;
  }
};

// Instructions of the blocks of one kind, dumped under callgrind as "<row> <kind> <blocks>".
class Counted {
 public:
  explicit Counted(bool on) : on_(on) {}
  template <class F>
  void block(F&& play) {
    if (on_) {
      CALLGRIND_START_INSTRUMENTATION;
      CALLGRIND_TOGGLE_COLLECT;
    }
    play();
    if (on_) {
      CALLGRIND_TOGGLE_COLLECT;
      CALLGRIND_STOP_INSTRUMENTATION;
    }
    ++blocks_;
  }
  // Dumps what was collected since the last dump; names outlive the request (the macro
  // keeps only the pointer).
  void dump(const std::string& row, const char* kind) {
    if (on_ && blocks_ > 0) {
      names().push_back(row + " " + kind + " " + std::to_string(blocks_));
      CALLGRIND_DUMP_STATS_AT(names().back().c_str());
    }
    blocks_ = 0;
  }

 private:
  static std::deque<std::string>& names() {
    static std::deque<std::string> kept;
    return kept;
  }
  bool on_;
  int blocks_ = 0;
};

void bench_enable(benchmark::State& state, Setup s) {
  Instance x;
  if (!x.make(s) || !x.load_largest() || (s.rate != kBaseRate && !x.load_band()) ||
      !x.settle_in(NXDSP_XFADE_MUTED)) {
    state.SkipWithError("the instance cannot be built and loaded");
    return;
  }
  const double period = static_cast<double>(s.block) / s.rate;
  auto share = [period](double seconds) { return seconds / period; };
  // Under callgrind one cycle, counted; else kCycles, timed.
  const bool counting = RUNNING_ON_VALGRIND != 0;
  const int cycles = counting ? 1 : kCycles;
  const std::string row = s.name;
  Counted counted(counting);
  std::vector<double> start, muted;
  double warming = 0.0, fading = 0.0, playing = 0.0, fading_out = 0.0;
  int64_t warming_blocks = 0, fading_blocks = 0, playing_blocks = 0, fading_out_blocks = 0;
  const int most = 8 * s.rate / s.block;
  for (auto _ : state) {
    for (int cycle = 0; cycle < cycles; ++cycle) {
      for (int b = 0; b < 4; ++b) muted.push_back(x.timed_block());
      if (qvdsp_drc_enable(x.q, true) != 0) {
        state.SkipWithError("enable refused");
        return;
      }
      counted.block([&] { start.push_back(x.timed_block()); });
      counted.dump(row, "start");
      for (int b = 0; nxdsp_xfade_get_state(x.rc) != NXDSP_XFADE_FADING_IN; ++b, ++warming_blocks) {
        if (b > most || nxdsp_xfade_get_state(x.rc) == NXDSP_XFADE_ACTIVE) break;
        counted.block([&] { warming += x.timed_block(); });
      }
      counted.dump(row, "warm-up");
      for (int b = 0; nxdsp_xfade_get_state(x.rc) != NXDSP_XFADE_ACTIVE; ++b, ++fading_blocks) {
        if (b > most) {
          state.SkipWithError("the fade-in does not end");
          return;
        }
        counted.block([&] { fading += x.timed_block(); });
      }
      counted.dump(row, "fade-in");
      for (int b = 0; b < 4; ++b, ++playing_blocks) counted.block([&] { playing += x.timed_block(); });
      counted.dump(row, "steady");
      if (qvdsp_drc_enable(x.q, false) != 0) {
        state.SkipWithError("disable refused");
        return;
      }
      for (int b = 0; nxdsp_xfade_get_state(x.rc) != NXDSP_XFADE_MUTED; ++b, ++fading_out_blocks) {
        if (b > most) {
          state.SkipWithError("the fade-out does not end");
          return;
        }
        counted.block([&] { fading_out += x.timed_block(); });
      }
      counted.dump(row, "fade-out");
    }
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0.0;
    for (double t : v) sum += t;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  std::sort(start.begin(), start.end());
  const double runs = static_cast<double>(cycles) * static_cast<double>(state.iterations());
  state.counters["start_block_mean_share"] = share(mean(start));
  state.counters["start_block_max_share"] = share(start.empty() ? 0.0 : start.back());
  state.counters["warm_up_block_mean_share"] = share(warming_blocks ? warming / warming_blocks : 0.0);
  state.counters["warm_up_blocks"] = static_cast<double>(warming_blocks) / runs;
  state.counters["fade_in_block_mean_share"] = share(fading_blocks ? fading / fading_blocks : 0.0);
  state.counters["fade_in_blocks"] = static_cast<double>(fading_blocks) / runs;
  state.counters["fade_out_block_mean_share"] = share(fading_out_blocks ? fading_out / fading_out_blocks : 0.0);
  state.counters["muted_block_mean_share"] = share(mean(muted));
  state.counters["playing_block_mean_share"] = share(playing_blocks ? playing / playing_blocks : 0.0);
}

BENCHMARK_CAPTURE(bench_enable, fiir_from_rest,
                  (Setup{QVDSP_LIVE_TOPOLOGY_FIIR, 256, false, kBaseRate, "fiir_from_rest"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, fiir_latency_only,
                  (Setup{QVDSP_LIVE_TOPOLOGY_FIIR, 256, true, kBaseRate, "fiir_latency_only"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, drfir_from_rest,
                  (Setup{QVDSP_LIVE_TOPOLOGY_DRFIR, 1024, false, kBaseRate, "drfir_from_rest"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, drfir_latency_only,
                  (Setup{QVDSP_LIVE_TOPOLOGY_DRFIR, 1024, true, kBaseRate, "drfir_latency_only"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, mrfir_from_rest,
                  (Setup{QVDSP_LIVE_TOPOLOGY_MRFIR, 256, false, kBaseRate, "mrfir_from_rest"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, mrfir_latency_only,
                  (Setup{QVDSP_LIVE_TOPOLOGY_MRFIR, 256, true, kBaseRate, "mrfir_latency_only"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, fiir_96000_band,
                  (Setup{QVDSP_LIVE_TOPOLOGY_FIIR, 512, false, 96000, "fiir_96000_band"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, fiir_192000_band,
                  (Setup{QVDSP_LIVE_TOPOLOGY_FIIR, 1024, false, 192000, "fiir_192000_band"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, drfir_96000_band,
                  (Setup{QVDSP_LIVE_TOPOLOGY_DRFIR, 512, false, 96000, "drfir_96000_band"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, drfir_192000_band,
                  (Setup{QVDSP_LIVE_TOPOLOGY_DRFIR, 1024, false, 192000, "drfir_192000_band"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, mrfir_96000_band,
                  (Setup{QVDSP_LIVE_TOPOLOGY_MRFIR, 512, false, 96000, "mrfir_96000_band"}))
    ->Iterations(1);
BENCHMARK_CAPTURE(bench_enable, mrfir_192000_band,
                  (Setup{QVDSP_LIVE_TOPOLOGY_MRFIR, 1024, false, 192000, "mrfir_192000_band"}))
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
