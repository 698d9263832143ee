// Per-block time of the MRFIR room correction, as the share of the block period it takes:
// 8 inputs and 8 outputs at 48000 Hz in blocks of 256, four layers of 256-tap cells (the
// diagonal on layers 0 to 2, every pair on the deepest), alone and inside a crossfade
// between two loaded lanes; and the block that starts a switch, with the incoming lane
// reset or taking over the playing lane's history, beside one lane's block. Mean and 99th
// percentile over 10,000 blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "nxdsp/allocator.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/mrfir_rc.h"

#include "bench/qvdsp_rt/block_bench.h"

namespace {

constexpr int32_t kTaps = 256;

using namespace qvdsp_bench;

qvdsp_config mrfir_config() {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
  return c;
}

bool load(qvdsp_mrfir_rc_processor* p) {
  std::vector<float> taps(kTaps);
  for (int32_t i = 0; i < kTaps; ++i) taps[i] = std::exp(-static_cast<float>(i) / 60.0f) * 0.05f;
  const float lowpass[5] = {-0.5f, 0.1f, 0.15f, 0.3f, 0.15f};
  if (qvdsp_mrfir_rc_processor_update_iir_resampler(p, lowpass, 1) != NXDSP_OK) return false;
  for (int32_t l = 0; l < QVDSP_MRFIR_LAYERS; ++l) {
    if (qvdsp_mrfir_rc_processor_begin_layer(p, l) != NXDSP_OK) return false;
    for (int32_t i = 0; i < kChannels; ++i)
      for (int32_t o = 0; o < kChannels; ++o)
        if ((i == o || l == QVDSP_MRFIR_LAYERS - 1) &&
            qvdsp_mrfir_rc_processor_load_cell(p, l, i, o, taps.data(), kTaps) != NXDSP_OK)
          return false;
    if (qvdsp_mrfir_rc_processor_commit_layer(p, l) != NXDSP_OK) return false;
  }
  return true;
}


void BM_MrfirBlock(benchmark::State& state) {
  const qvdsp_config config = mrfir_config();
  Arena arena;
  qvdsp_mrfir_rc_processor* p = nullptr;
  if (!arena.build([&](nxdsp_allocator* a) {
        qvdsp_mrfir_rc_processor_create(a, &p, &config, kChannels, kChannels, kRate, kBlock);
      }) ||
      !p || !load(p)) {
    state.SkipWithError("creation failed");
    return;
  }
  measure_blocks(state, &p->base);
}
BENCHMARK(BM_MrfirBlock)->Unit(benchmark::kMillisecond)->Iterations(1);

struct LaneMaker {
  const qvdsp_config* config;
  qvdsp_mrfir_rc_processor* made[2] = {nullptr, nullptr};
};

void make_lane(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t lane) {
  LaneMaker* m = static_cast<LaneMaker*>(context);
  qvdsp_mrfir_rc_processor* p = nullptr;
  qvdsp_mrfir_rc_processor_create(a, &p, m->config, kChannels, kChannels, kRate, kBlock);
  if (lane >= 0) m->made[lane] = p;
  *slot = p ? &p->base : nullptr;
}

// Both lanes play for the whole run: a crossfade is requested again whenever one ends.
void BM_MrfirBlockDuringCrossfade(benchmark::State& state) {
  const qvdsp_config config = mrfir_config();
  LaneMaker maker{&config};
  Arena arena;
  nxdsp_xfade* x = nullptr;
  if (!build_crossfade(arena, &x, make_lane, &maker) || !load(maker.made[0]) || !load(maker.made[1])) {
    state.SkipWithError("creation failed");
    return;
  }
  measure_crossfading(state, x);
}
BENCHMARK(BM_MrfirBlockDuringCrossfade)->Unit(benchmark::kMillisecond)->Iterations(1);


// Two loaded lanes played directly (no crossfade), so that the block starting a switch can
// be repeated: the same input every block, the lanes' states carried on.
struct TwoLanes {
  Arena arena[2];
  qvdsp_mrfir_rc_processor* lane[2] = {nullptr, nullptr};
  Signals s;
  bool ok = true;
  explicit TwoLanes(const qvdsp_config& config) {
    for (int i = 0; i < 2; ++i)
      ok = ok && arena[i].build([&](nxdsp_allocator* a) {
        qvdsp_mrfir_rc_processor_create(a, &lane[i], &config, kChannels, kChannels, kRate, kBlock);
      }) && lane[i] && load(lane[i]);
    for (int b = 0; ok && b < 200; ++b) run(0);  // every layer's history holds input
  }
  void run(int which) {
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&lane[which]->base, &status, s.ins.data(), kChannels, s.outs.data(), kChannels, kBlock, 0);
    benchmark::DoNotOptimize(s.out[0][0]);
  }
};

void BM_MrfirLaneBlock(benchmark::State& state) {
  TwoLanes l(mrfir_config());
  if (!l.ok) {
    state.SkipWithError("creation failed");
    return;
  }
  measure(state, [&] { l.run(0); });
}
BENCHMARK(BM_MrfirLaneBlock)->Unit(benchmark::kMillisecond)->Iterations(1);

// The cold start a switch used to make: the incoming lane reset, then both lanes.
void BM_MrfirSwitchBlockWithReset(benchmark::State& state) {
  TwoLanes l(mrfir_config());
  if (!l.ok) {
    state.SkipWithError("creation failed");
    return;
  }
  measure(state, [&] {
    nxdsp_processor_reset(&l.lane[1]->base);
    l.run(0);
    l.run(1);
  });
}
BENCHMARK(BM_MrfirSwitchBlockWithReset)->Unit(benchmark::kMillisecond)->Iterations(1);

// The take-over (on the audio thread, inside the block), then both lanes; the warm-up it
// leaves, in samples, as a counter.
void BM_MrfirSwitchBlockWithTakeOver(benchmark::State& state) {
  TwoLanes l(mrfir_config());
  if (!l.ok) {
    state.SkipWithError("creation failed");
    return;
  }
  int32_t warm_up = -1;
  measure(state, [&] {
    if (qvdsp_mrfir_rc_take_history(l.lane[1], l.lane[0], &warm_up) != NXDSP_OK) warm_up = -1;
    l.run(0);
    l.run(1);
  });
  state.counters["warm_up"] = warm_up;
}
BENCHMARK(BM_MrfirSwitchBlockWithTakeOver)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
