// Instructions of the block that starts a switch beside a steady block, independent of the
// machine's load: run under callgrind by switch_instructions.sh (next to this file), which
// prints the table. Without callgrind the program runs the same blocks and counts nothing.
//
// Instance level, the headroom benchmark's heaviest configurations (headroom_rig.h): the
// instructions inside `qvdsp_process` of steady blocks (one lane playing), of the first
// block after each commit (the one that takes it up and starts the switch) and of the
// blocks of the warm-up and crossfade that follow, until the switch plays one lane again.
// The enable_ rows count the same for the room correction switched on after it was off:
// the block that takes up the enable, then the lane's warm-up and fade-in.
// Processor level, the 16-channel DRFIR lanes of nxdsp_lane_switch_bench: one lane's block
// beside the block of the take-over.
//
// Each kind of block is collected on its own and written as a callgrind dump named
// "<configuration> <kind> <blocks>": the script divides each dump's instructions by its
// blocks. A steady lane is one steady block's instructions.
//
//   qvdsp_rt_switch_instructions [NAME...]   only these configurations (all without a name)
//   qvdsp_rt_switch_instructions --list      the names, one a line
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/nxdsp/drfir_lanes.h"
#include "bench/qvdsp_rt/headroom_rig.h"
#include "nxdsp/xfade.h"

namespace {

constexpr int kSteadyBlocks = 32;
constexpr int kSwitches = 6;
constexpr int kSettleBlocks = 2000;  // bound on a switch's length, in blocks

using qvdsp_headroom::Rig;
using qvdsp_headroom::Setup;

// Collects the blocks run inside `run`, then dumps them under `label`.
// Instrumentation is on only meanwhile: the set-up and the loads run at full speed.
template <class Run>
void collect(const std::string& label, Run&& run) {
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_TOGGLE_COLLECT;
  const int blocks = run();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_STOP_INSTRUMENTATION;
  const std::string name = label + " " + std::to_string(blocks);
  CALLGRIND_DUMP_STATS_AT(name.c_str());
}

// Whether the room correction's incoming lane is read in, so that the next block starts
// the crossfade (always for a switch that reads nothing in first).
bool lane_read_in(Rig& r, const Setup& s) {
  qvdsp_main_graph* g = r.q->graph;
  if (s.sub_sampler || !g) return true;
  qvdsp_group* rc = qvdsp_main_graph_group(g, QVDSP_GROUP_ROOM_CORRECTION);
  int32_t active = 0;
  if (!rc || nxdsp_xfade_get_active_lane(rc->xfade, &active) != 0 || active < 0 || active > 1) return true;
  uint64_t total = 0;
  for (const qvdsp_memory_span& span : g->rc_memory[1 - active]) total += span.bytes;
  return g->rc_warmed >= total || (g->rc_warmed == 0 && total <= g->rc_warm_share);
}

struct Instance {
  const char* name;
  Setup setup;
  bool enable = false;  // the switch counted is the room correction switched on, not a commit
};

nxdsp_xfade* switch_of(Rig& r, const Setup& s) {
  // The sub-sampler: the band's own switch, which a commit crosses over between its lanes.
  if (s.sub_sampler)
    return r.q->subsampler && r.q->subsampler->full_rate_path ? r.q->subsampler->full_rate_path->bands : nullptr;
  qvdsp_group* g = r.q->graph ? qvdsp_main_graph_group(r.q->graph, QVDSP_GROUP_ROOM_CORRECTION) : nullptr;
  return g ? g->xfade : nullptr;
}

bool run_until_active(Rig& r, nxdsp_xfade* x) {
  for (int b = 0; b < kSettleBlocks; ++b) {
    if (nxdsp_xfade_get_state(x) == NXDSP_XFADE_ACTIVE && !nxdsp_xfade_switch_pending(x)) return true;
    r.run(1);
  }
  return false;
}

bool count_instance(const Instance& c) {
  const Setup& s = c.setup;
  Rig r;
  if (!r.make(s) || r.load() != 0) {
    std::fprintf(stderr, "%s: the instance or its filter cannot be built\n", c.name);
    return false;
  }
  nxdsp_xfade* x = switch_of(r, s);
  if (!x) {
    std::fprintf(stderr, "%s: no switch to count\n", c.name);
    return false;
  }
  r.run(64);
  if (!run_until_active(r, x)) return false;
  const std::string name(c.name);
  // Behind a reframer a call of three quarters of a block runs one block or none: the
  // figures are per block of the instance, and the switch's calls are those up to the one
  // whose block starts it.
  collect(name + " steady", [&] {
    r.run(kSteadyBlocks);
    return kSteadyBlocks * r.call / r.block;
  });
  for (int k = 0; k < kSwitches; ++k) {
    if (c.enable) {
      if (qvdsp_drc_enable(r.q, false) != 0) return false;
      for (int b = 0; b < kSettleBlocks && nxdsp_xfade_get_state(x) != NXDSP_XFADE_MUTED; ++b) r.run(1);
      r.run(4);
      if (nxdsp_xfade_get_state(x) != NXDSP_XFADE_MUTED || qvdsp_drc_enable(r.q, true) != 0) {
        std::fprintf(stderr, "%s: the room correction does not switch off and on\n", c.name);
        return false;
      }
    } else if (r.load() != 0) {
      std::fprintf(stderr, "%s: a load failed\n", c.name);
      return false;
    }
    // Room correction and the sub-sampler's band: the commit waits, the switch playing its
    // lane. An enable: muted, the fade-in requested.
    const int32_t waiting = c.enable ? NXDSP_XFADE_MUTED : NXDSP_XFADE_ACTIVE;
    if (nxdsp_xfade_get_state(x) != waiting || (!c.enable && !nxdsp_xfade_switch_pending(x))) {
      std::fprintf(stderr, "%s: the commit is not waiting for a block\n", c.name);
      return false;
    }
    // A room-correction commit's lane is read in over blocks of their own first (counted
    // apart, "wait"); the switch block is the one after the last of them.
    collect(name + " wait", [&] {
      int calls = 0;
      for (; calls < kSettleBlocks && !c.enable && nxdsp_xfade_get_state(x) == waiting &&
             nxdsp_xfade_switch_pending(x) && !lane_read_in(r, c.setup);
           ++calls)
        r.run(1);
      return calls * r.call / r.block;
    });
    collect(name + " switch", [&] {
      for (int b = 0; b < kSettleBlocks && nxdsp_xfade_get_state(x) == waiting &&
                      (c.enable || nxdsp_xfade_switch_pending(x));
           ++b)
        r.run(1);
      return 1;
    });
    collect(name + " fade", [&] {
      int calls = 0;
      for (; nxdsp_xfade_get_state(x) != NXDSP_XFADE_ACTIVE && calls < kSettleBlocks; ++calls) r.run(1);
      return calls * r.call / r.block;
    });
    r.run(8);
  }
  return true;
}

constexpr int32_t kLaneBlocks[] = {16, 64};

std::string lanes_name(int32_t block) { return "lanes_drfir_16ch_48000_" + std::to_string(block); }

// The processor level: one lane's block, and the take-over's block (the incoming lane takes
// over the playing one's history, then both play), again after the crossfade's blocks.
void count_lanes(int32_t block) {
  nxdsp_bench::DrfirLanes l(block, nxdsp_bench::kDrfirTaps);
  const std::string name = lanes_name(block);
  collect(name + " steady", [&] {
    for (int b = 0; b < kSteadyBlocks; ++b) nxdsp_bench::drfir_one_lane_block(l);
    return kSteadyBlocks;
  });
  constexpr int kAfter = 12;
  for (int k = 0; k < kSwitches; ++k) {
    collect(name + " switch", [&] {
      nxdsp_bench::drfir_take_over_block(l);
      return 1;
    });
    collect(name + " fade", [&] {
      for (int b = 0; b < kAfter; ++b) nxdsp_bench::drfir_both_lanes_block(l);
      return kAfter;
    });
    for (int b = 0; b < 8; ++b) nxdsp_bench::drfir_one_lane_block(l);
  }
}

constexpr auto kFiir = QVDSP_LIVE_TOPOLOGY_FIIR;
constexpr auto kDrfir = QVDSP_LIVE_TOPOLOGY_DRFIR;
constexpr auto kMrfir = QVDSP_LIVE_TOPOLOGY_MRFIR;
constexpr auto kIir = QVDSP_RESAMPLER_IIR;
constexpr auto kFir = QVDSP_RESAMPLER_FIR;

// MRFIR's factor of 4 after the sub-sampler makes its smallest blocks 128 at 96000 and 256
// at 192000: its rows take those.
const Instance kInstances[] = {
    {"fiir_16ch_192000_64", {kFiir, kIir, 192000, 64, 16, true}},
    {"fiir_192000_64", {kFiir, kIir, 192000, 64, 8, true}},
    {"fiir_16ch_96000_64", {kFiir, kIir, 96000, 64, 16, true}},
    {"fiir_16ch_192000_256", {kFiir, kIir, 192000, 256, 16, true}},
    {"drfir_16ch_192000_64", {kDrfir, kIir, 192000, 64, 16, true}},
    {"drfir_192000_64", {kDrfir, kIir, 192000, 64, 8, true}},
    {"drfir_16ch_96000_64", {kDrfir, kIir, 96000, 64, 16, true}},
    {"drfir_16ch_48000_64", {kDrfir, kIir, 48000, 64, 16, true}},
    {"drfir_16ch_192000_256", {kDrfir, kIir, 192000, 256, 16, true}},
    {"mrfir_iir_16ch_192000_256", {kMrfir, kIir, 192000, 256, 16, true}},
    {"mrfir_iir_192000_256", {kMrfir, kIir, 192000, 256, 8, true}},
    {"mrfir_iir_16ch_96000_128", {kMrfir, kIir, 96000, 128, 16, true}},
    {"mrfir_fir_16ch_192000_256", {kMrfir, kFir, 192000, 256, 16, true}},
    {"mrfir_iir_16ch_48000_64", {kMrfir, kIir, 48000, 64, 16, true}},
    {"sub_sampler_192000_256", {kDrfir, kIir, 192000, 256, 8, true, true}},
    {"sub_sampler_16ch_192000_256", {kDrfir, kIir, 192000, 256, 16, true, true}},
    {"drfir_reframer_16ch_192000_64", {kDrfir, kIir, 192000, 64, 16, true, false, true}},
    {"enable_fiir_16ch_192000_64", {kFiir, kIir, 192000, 64, 16, false}, true},
    {"enable_drfir_16ch_192000_64", {kDrfir, kIir, 192000, 64, 16, false}, true},
    {"enable_mrfir_iir_16ch_192000_256", {kMrfir, kIir, 192000, 256, 16, false}, true},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  for (const Instance& c : kInstances) names.emplace_back(c.name);
  for (int32_t block : kLaneBlocks) names.push_back(lanes_name(block));
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const std::string& n : names) std::printf("%s\n", n.c_str());
    return 0;
  }
  std::vector<std::string> only(argv + 1, argv + argc);
  for (const std::string& n : only) {
    if (std::find(names.begin(), names.end(), n) == names.end()) {
      std::fprintf(stderr, "no configuration %s (--list names them)\n", n.c_str());
      return 2;
    }
  }
  auto wanted = [&](const std::string& n) { return only.empty() || std::find(only.begin(), only.end(), n) != only.end(); };
  if (!RUNNING_ON_VALGRIND) std::fprintf(stderr, "not under callgrind: the blocks run, nothing is counted\n");
  int failed = 0;
  for (const Instance& c : kInstances) {
    if (wanted(c.name) && !count_instance(c)) ++failed;
  }
  for (int32_t block : kLaneBlocks) {
    if (wanted(lanes_name(block))) count_lanes(block);
  }
  return failed ? 1 : 0;
}
