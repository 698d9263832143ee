// What the full-rate band above the base band costs a whole instance per block: the
// headroom rig's FIIR instance (2048 taps, every stage on) at 96000/64 and 192000/64, 8 and
// 16 channels, with a sub-sampler blob of the cells the store designs for those limits
// (qvdsp_subsamp_band_taps: 1024 x factor taps, played by partitioned convolution) beside
// one of the earlier design's 16 x factor taps (the time-domain bank); and the MRFIR
// instance (layers of 256; blocks of 64 at the base rate, the least its layers take) with
// the cells designed for it (512 x factor) beside the ones an MRFIR's band had before (512
// at 96000, 256 at 192000). Printed per row: the
// percent of the block period `qvdsp_process` takes (thread CPU time, median and 99th
// percentile over 3000 blocks) and the difference of the two rows, the band's added cost.
// Under callgrind (`valgrind --tool=callgrind --collect-atstart=no --instr-atstart=no`)
// every row's steady blocks are also dumped as "<row> <blocks>", whose instructions divided
// by the blocks are the instructions of one block inside `qvdsp_process`. Run it on an
// otherwise idle core.
#include <time.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/qvdsp_rt/headroom_rig.h"

namespace {

constexpr int kBlocks = 3000;

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Figures {
  double p50 = -1.0, p99 = -1.0;
};

// The instance with its live filter and a sub-sampler blob of `taps` taps a cell.
Figures row(const std::string& name, qvdsp_live_topology topology, int32_t rate, int32_t block, int32_t channels,
            int32_t taps) {
  qvdsp_headroom::Setup s{topology, QVDSP_RESAMPLER_IIR, rate, block, channels, true};
  qvdsp_headroom::Rig r;
  if (!r.make(s) || r.load() != 0) return {};
  qvdsp_bench::Arena writer;
  int32_t rc = 0;
  nxdsp_sizing_allocator sizing;
  if (nxdsp_sizing_allocator_init(&sizing, 0) != 0) return {};
  rc = qvdsp_headroom::write_sub_sampler(&sizing.base, taps, channels);
  const uint64_t size = nxdsp_sizing_get_region_size(&sizing, NXDSP_ALLOC_PERSISTENT, NXDSP_DEFAULT_REGION);
  nxdsp_sizing_allocator_finish(&sizing);
  if (rc != 0 || !writer.build([&](nxdsp_allocator* a) { rc = qvdsp_headroom::write_sub_sampler(a, taps, channels); }) ||
      rc != 0)
    return {};
  const auto* base = static_cast<const uint8_t*>(nxdsp_arena_get_region(&writer.arena, 0, 2));
  r.blob.assign(base, base + size);
  r.sub_sampler = true;
  if (r.load() != 0) return {};
  r.run(400);  // the fades and the band's warm-up
  const double period = static_cast<double>(block) / rate;
  std::vector<double> pct;
  pct.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    const double t0 = thread_seconds();
    r.run(1);
    pct.push_back(100.0 * (thread_seconds() - t0) / period);
  }
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_TOGGLE_COLLECT;
  r.run(32);
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_STOP_INSTRUMENTATION;
  // Named from a string that outlives the request (the macro keeps only the pointer).
  const std::string dump = name + " 32";
  CALLGRIND_DUMP_STATS_AT(dump.c_str());
  std::sort(pct.begin(), pct.end());
  return {pct[pct.size() / 2], pct[pct.size() * 99 / 100]};
}

}  // namespace

// An argument ("FIIR" or "MRFIR") runs that topology's rows alone.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  struct Topology {
    const char* name;
    qvdsp_live_topology topology;
  };
  for (const Topology& t : {Topology{"FIIR 2048 taps", QVDSP_LIVE_TOPOLOGY_FIIR},
                            Topology{"MRFIR layers of 256 taps", QVDSP_LIVE_TOPOLOGY_MRFIR}}) {
    const bool layered = t.topology == QVDSP_LIVE_TOPOLOGY_MRFIR;
    if (!only.empty() && only != (layered ? "MRFIR" : "FIIR")) continue;
    std::printf("%s, block %s; percent of the block period in qvdsp_process\n", t.name,
                layered ? "64 at the base rate (its layers need it)" : "64");
    std::printf("%-28s %6s %4s %5s %8s %8s\n", "row", "rate", "ch", "taps", "p50 %", "p99 %");
    for (const int32_t rate : {96000, 192000}) {
      for (const int32_t channels : {8, 16}) {
        const int32_t d = rate / 48000;
        const int32_t block = layered ? 64 * d : 64;
        qvdsp_headroom::Setup s{t.topology, QVDSP_RESAMPLER_IIR, rate, block, channels, true};
        const qvdsp_config c = qvdsp_headroom::heaviest(s);
        const int32_t designed = qvdsp_subsamp_band_taps(&c, rate);
        const int32_t earlier = layered ? 1024 / d : 16 * d;
        const std::string tag = std::string(layered ? "mrfir_" : "") + std::to_string(channels) + "ch_" +
                                std::to_string(rate) + "_" + std::to_string(block);
        const Figures before = row("band_short_" + tag, t.topology, rate, block, channels, earlier);
        const Figures after = row("band_designed_" + tag, t.topology, rate, block, channels, designed);
        std::printf("%-28s %6d %4d %5d %8.2f %8.2f\n", layered ? "earlier cells" : "earlier cells (time domain)",
                    rate, channels, earlier, before.p50, before.p99);
        std::printf("%-28s %6d %4d %5d %8.2f %8.2f\n", "designed band (partitioned)", rate, channels, designed,
                    after.p50, after.p99);
        std::printf("%-28s %6d %4d %5s %8.2f %8.2f\n", "  added", rate, channels, "", after.p50 - before.p50,
                    after.p99 - before.p99);
      }
    }
  }
  return 0;
}
