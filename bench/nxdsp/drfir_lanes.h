// The 16-channel DRFIR room correction's two lanes at 48 kHz (set up for 2048 low-rate and
// 2048 full-rate taps per channel, a diagonal filter of `taps` taps on both paths), their
// histories filled: shared by the lane-switch timing benchmark and the instruction counts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "nxdsp/allocator.h"
#include "qvdsp_rt/drfir_rc.h"
#include "qvdsp_rt/qvdsp.h"

namespace nxdsp_bench {

inline constexpr int32_t kDrfirChannels = 16;
inline constexpr int32_t kDrfirTaps = 2048;

struct DrfirLanes {
  nxdsp_malloc_allocator heap{};
  qvdsp_drfir_rc_processor* lane[2] = {nullptr, nullptr};
  int32_t block;
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> ip;
  std::vector<float*> op;

  // Filters of `taps` taps on both paths.
  DrfirLanes(int32_t block_size, int32_t taps) : block(block_size) {
    nxdsp_malloc_allocator_init(0, &heap);
    qvdsp_config c = *qvdsp_default_config();
    c.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
    c.topology_details.drfir.max_num_fir_taps_low = kDrfirTaps;
    c.topology_details.drfir.max_num_fir_taps_high = kDrfirTaps;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> h(static_cast<size_t>(taps));
    for (float& v : h) v = d(rng) * 1e-3f;
    for (qvdsp_drfir_rc_processor*& p : lane) {
      nxdsp_scratch_area area;
      nxdsp_scratch_push(&heap.base, &area);
      qvdsp_drfir_rc_processor_create(&heap.base, &p, &c, kDrfirChannels, kDrfirChannels, 48000, block);
      if (!p) {
        char text[256];
        nxdsp_get_error_message(&heap.base, text, sizeof text);
        std::fprintf(stderr, "DRFIR not created: %s\n", text);
        std::abort();
      }
      if (qvdsp_drfir_rc_processor_begin(p) != NXDSP_OK) std::abort();
      for (int32_t ch = 0; ch < kDrfirChannels; ++ch) {
        if (qvdsp_drfir_rc_processor_set_cell(p, QVDSP_DRFIR_LOW, ch, ch, h.data(), taps) != NXDSP_OK ||
            qvdsp_drfir_rc_processor_set_cell(p, QVDSP_DRFIR_HIGH, ch, ch, h.data(), taps) != NXDSP_OK ||
            qvdsp_drfir_rc_processor_set_high_delay(p, ch, 318) != NXDSP_OK)
          std::abort();
      }
      if (qvdsp_drfir_rc_processor_commit(p, QVDSP_DRFIR_LOW) != NXDSP_OK ||
          qvdsp_drfir_rc_processor_commit(p, QVDSP_DRFIR_HIGH) != NXDSP_OK)
        std::abort();
    }
    in.assign(kDrfirChannels, std::vector<float>(static_cast<size_t>(block)));
    out.assign(kDrfirChannels, std::vector<float>(static_cast<size_t>(block)));
    for (auto& v : in)
      for (float& x : v) x = d(rng) * 0.5f;
    for (auto& v : in) ip.push_back(v.data());
    for (auto& v : out) op.push_back(v.data());
    for (int b = 0; b < 16 * kDrfirTaps / block + 4; ++b) run(0);  // every history holds input
  }
  ~DrfirLanes() { nxdsp_malloc_allocator_release(&heap); }
  void run(int32_t which) {
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&lane[which]->base, &s, ip.data(), kDrfirChannels, op.data(), kDrfirChannels,
                            static_cast<uint32_t>(block), 0);
    if (s.code) {
      std::fprintf(stderr, "DRFIR lane %d failed: 0x%x\n", which, static_cast<unsigned>(s.code));
      std::abort();
    }
  }
};

// The kinds of block of a switch, each a function of its own so that an instruction count
// (callgrind --toggle-collect=*drfir_take_over_block*) can take each kind apart.
[[gnu::noinline]] inline void drfir_one_lane_block(DrfirLanes& l) { l.run(0); }

[[gnu::noinline]] inline void drfir_reset_block(DrfirLanes& l) {
  nxdsp_processor_reset(&l.lane[1]->base);
  l.run(0);
  l.run(1);
}

[[gnu::noinline]] inline void drfir_take_over_block(DrfirLanes& l) {
  int32_t warm_up = 0;
  if (qvdsp_drfir_rc_take_history(l.lane[1], l.lane[0], &warm_up) != NXDSP_OK) std::abort();
  l.run(0);
  l.run(1);
}

[[gnu::noinline]] inline void drfir_both_lanes_block(DrfirLanes& l) {
  l.run(0);
  l.run(1);
}

}  // namespace nxdsp_bench
