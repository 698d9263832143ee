// Per-block time of the room-correction processors, as the share of the block period they
// take: FIIR on 8 channels of 1024 taps and 32 sections at 48000 Hz in blocks of 256,
// alone and inside a crossfade between two loaded lanes; DRFIR with cross terms (8 x 8
// low-rate cells of 1024 taps, 8 full-rate cells of 1024 taps) at 48000 Hz in blocks of 1024.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "nxdsp/allocator.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/drfir_rc.h"
#include "qvdsp_rt/fiir_rc.h"

#include "bench/qvdsp_rt/block_bench.h"

namespace {


using namespace qvdsp_bench;

// Builds each processor in an arena, loads its filters ahead of the timed part, then hands it to a
// shared measuring helper that drives it block by block. The two FIIR benchmarks use one
// configuration and one loader, so their figures differ by the crossfade and its second lane, not
// by the filters. The DRFIR benchmark fills its own cells and supplies its own processing step for
// a longer block. A benchmark whose set-up fails reports an error instead of a time.
qvdsp_config fiir_config() {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
  c.topology_details.fiir.max_num_fir_taps = 1024;
  c.topology_details.fiir.max_num_iir_sections = 32;
  return c;
}

// A decaying noise response and 32 stable sections on every channel.
void load(qvdsp_fiir_rc_processor* p) {
  std::vector<float> taps(1024), sections(4 * 32);
  uint32_t seed = 12345;
  for (size_t i = 0; i < taps.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits of the seed fit a float exactly; divided by 2^24 and shifted they give noise
    // in [-0.5, 0.5). The envelope falls to about 0.37 at tap 200 and 0.006 at the last tap. The
    // fixed seed repeats the same taps on every run.
    taps[i] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * std::exp(-static_cast<float>(i) / 200.0f);
  }
  for (int s = 0; s < 32; ++s) {
    // Read as feedback terms, the first two values place a pole pair at radius 0.99 and angle w,
    // inside the unit circle. Angles run from 0.05 to 1.6 radians; section 0 gets about -1.9775
    // and 0.9801.
    const float r = 0.99f, w = 0.05f * static_cast<float>(s + 1);
    sections[4 * s + 0] = -2.0f * r * std::cos(w);
    sections[4 * s + 1] = r * r;
    sections[4 * s + 2] = 0.01f;
    sections[4 * s + 3] = 0.0f;
  }
  for (int32_t c = 0; c < kChannels; ++c)
    qvdsp_fiir_rc_processor_set_cell(p, c, taps.data(), 1024, sections.data(), 32);
  // One commit follows the cells of all channels. The counts passed above equal the maxima in
  // fiir_config, so a longer filter needs both places changed.
  qvdsp_fiir_rc_processor_commit(p);
}


void BM_FiirBlock(benchmark::State& state) {
  const qvdsp_config config = fiir_config();
  Arena arena;
  qvdsp_fiir_rc_processor* p = nullptr;
  // The lambda returns nothing, so p is tested beside the result of build; it starts as null to
  // make that test meaningful.
  if (!arena.build([&](nxdsp_allocator* a) { qvdsp_fiir_rc_processor_create(a, &p, &config, kChannels, kRate, kBlock); }) ||
      !p) {
    state.SkipWithError("creation failed");
    return;
  }
  load(p);
  measure_blocks(state, &p->base);
}
BENCHMARK(BM_FiirBlock)->Unit(benchmark::kMillisecond)->Iterations(1);

// Travels through the crossfade builder's untyped context: config goes in, and the lanes come back
// in made so that the caller can load them afterwards.
struct LaneMaker {
  const qvdsp_config* config;
  qvdsp_fiir_rc_processor* made[2] = {nullptr, nullptr};
};

void make_lane(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t lane) {
  LaneMaker* m = static_cast<LaneMaker*>(context);
  qvdsp_fiir_rc_processor* p = nullptr;
  qvdsp_fiir_rc_processor_create(a, &p, m->config, kChannels, kRate, kBlock);
  // A negative lane number still yields a processor but is not recorded, as it would index before
  // made[0]. Only 0 and 1 have a place.
  if (lane >= 0) m->made[lane] = p;
  *slot = p ? &p->base : nullptr;
}

// Both lanes play for the whole run: a crossfade is requested again whenever one ends.
void BM_FiirBlockDuringCrossfade(benchmark::State& state) {
  const qvdsp_config config = fiir_config();
  LaneMaker maker{&config};
  Arena arena;
  nxdsp_xfade* x = nullptr;
  if (!build_crossfade(arena, &x, make_lane, &maker)) {
    state.SkipWithError("creation failed");
    return;
  }
  load(maker.made[0]);
  load(maker.made[1]);
  measure_crossfading(state, x);
}
BENCHMARK(BM_FiirBlockDuringCrossfade)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DrfirCrossTermsBlock(benchmark::State& state) {
  constexpr int32_t block = 1024;
  qvdsp_config config = *qvdsp_default_config();
  config.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
  config.bass_control_topology = QVDSP_BASS_CONTROL_IN_DRC;
  config.topology_details.drfir.max_num_fir_taps_low = 1024;
  config.topology_details.drfir.max_num_fir_taps_high = 1024;
  Arena arena;
  qvdsp_drfir_rc_processor* p = nullptr;
  if (!arena.build([&](nxdsp_allocator* a) {
        qvdsp_drfir_rc_processor_create(a, &p, &config, kChannels, kChannels, kRate, block);
      }) ||
      !p) {
    state.SkipWithError("creation failed");
    return;
  }
  std::vector<float> taps(1024);
  for (size_t i = 0; i < taps.size(); ++i) taps[i] = std::exp(-static_cast<float>(i) / 300.0f) * 0.01f;
  qvdsp_drfir_rc_processor_begin(p);
  for (int32_t i = 0; i < kChannels; ++i) {
    for (int32_t o = 0; o < kChannels; ++o) qvdsp_drfir_rc_processor_set_cell(p, QVDSP_DRFIR_LOW, i, o, taps.data(), 1024);
    qvdsp_drfir_rc_processor_set_cell(p, QVDSP_DRFIR_HIGH, i, i, taps.data(), 1024);
  }
  // Both rates are filled between one begin and their separate commits. If the low rate fails, the
  // high one is not committed.
  if (qvdsp_drfir_rc_processor_commit(p, QVDSP_DRFIR_LOW) != 0 || qvdsp_drfir_rc_processor_commit(p, QVDSP_DRFIR_HIGH) != 0) {
    state.SkipWithError("loading failed");
    return;
  }
  Signals s(block);
  bool failed = false;
  measure(
      state,
      [&] {
        nxdsp_status status;
        nxdsp_status_init(&status);
        nxdsp_processor_process(&p->base, &status, s.ins.data(), kChannels, s.outs.data(), kChannels, block, 0);
        // Status is initialised afresh for every block, so failures are gathered here and reported
        // once after the measurement.
        failed = failed || status.code != 0;
        benchmark::DoNotOptimize(s.out[0][0]);
      },
      block);
  if (failed) state.SkipWithError("processing failed");
}
BENCHMARK(BM_DrfirCrossTermsBlock)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
