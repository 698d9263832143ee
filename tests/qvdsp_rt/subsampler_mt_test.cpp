// The sub-sampler while an audio thread plays it: loads, commits and enable switches from
// two control threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/subsampler.h"
#include "tests/qvdsp_rt/helpers/band_switches.h"
#include "tests/qvdsp_rt/helpers/written_blob.h"

namespace subsampler_mt_test {

namespace {

const int32_t kInputs[] = {1, 1};
const int32_t kOutputs[] = {0, 1};
const qvdsp_io_config kStereo = {2, kInputs, 2, kOutputs};
constexpr int32_t kBlock = 256;
constexpr long kPatience = 2000000;  // yields before a wait counts as stuck

std::vector<uint8_t> blob(float gain) {
  std::vector<float> taps(64, 0.0f);
  taps[0] = gain;
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer_subsamp_header(a, 2);
    for (uint32_t c = 0; c < 2; ++c) qvdsp_filter_writer_subsamp_cell(a, c, c, 4, taps.data(), 64);
  });
}

TEST(SubsamplerThreads, LoadsAndEnablesWhileTheAudioThreadPlays) {
  qvdsp_config config = *qvdsp_default_config();
  config.drc_bypass_processor_enabled = false;
  config.delay_gain_enabled = false;
  config.topology_details.fiir.max_num_fir_taps = 64;
  qvdsp_subsamp_processor* ss = nullptr;
  qvdsp_subsamp_loader* loader = nullptr;
  nxdsp_test::TwoPass pass;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    qvdsp_subsamp_processor_create(a, &ss, &config, &kStereo, 96000, kBlock);
    qvdsp_subsamp_loader_create(a, &loader);
  }));
  qvdsp_loader_host host{};
  host.num_lanes = 1;

  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0};
  std::atomic<uint32_t> failures{0};
  float last_peak = 0.0f;
  std::thread audio([&] {
    std::vector<float> in(kBlock, 0.0f), out0(kBlock), out1(kBlock);
    in[0] = 1.0f;
    const float* ins[2] = {in.data(), in.data()};
    float* outs[2] = {out0.data(), out1.data()};
    while (!stop.load() && blocks.load() < 50000000) {
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_processor_process(&ss->base, &s, ins, 2, outs, 2, kBlock, 0);
      if (s.code != 0) failures.fetch_add(1);
      float peak = 0.0f;
      for (float v : out1) peak = std::max(peak, std::fabs(v));
      last_peak = peak;
      blocks.fetch_add(1);
    }
  });

  constexpr int kLoads = 40;
  int committed = 0;
  std::thread loads([&] {
    for (int i = 0; i < kLoads; ++i) {
      const auto bytes = blob(0.1f * static_cast<float>(i % 5 + 1));
      qvdsp_filter_metadata m{};
      long tries = 0;
      while (qvdsp_subsamp_loader_open(loader, &m, &host, ss) != QVDSP_SUCCESS && ++tries < kPatience)
        std::this_thread::yield();
      uint64_t done = 0;
      qvdsp_status st = QVDSP_LOAD_MORE;
      while ((st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY) && done < bytes.size() && ++tries < kPatience) {
        uint64_t consumed = 0;
        st = qvdsp_filter_loader_write(&loader->head, bytes.data() + done, std::min<uint64_t>(100, bytes.size() - done),
                                       &consumed);
        done += consumed;
        if (st == QVDSP_LOAD_NOT_READY) std::this_thread::yield();
      }
      if (st == QVDSP_READY_TO_COMMIT && qvdsp_filter_loader_commit(&loader->head) == QVDSP_SUCCESS) ++committed;
    }
  });
  std::thread enables([&] {
    for (int i = 0; i < 400; ++i) {
      qvdsp_subsamp_enable(ss, i % 2 == 1);  // a refusal while a request is pending is fine
      bool on = false;
      qvdsp_subsamp_is_enabled(ss, &on);
      std::this_thread::yield();
    }
  });
  loads.join();
  enables.join();

  // Settle on enabled, with a known filter, and let the audio thread play it: the band
  // crosses over to the last commit's lane after its warm-up and fade, and the full-rate
  // switch comes back after its own.
  long tries = 0;
  while (qvdsp_subsamp_enable(ss, true) != QVDSP_SUCCESS && ++tries < kPatience) std::this_thread::yield();
  // (A fade-out of the enables' still pending refuses the last enable; the audio thread asks
  // again once the switch is muted, so muted is not the end.)
  while (!(qvdsp_test::band_switches_steady(ss) && nxdsp_xfade_get_state(ss->full_rate_switch) == NXDSP_XFADE_ACTIVE) &&
         ++tries < kPatience)
    std::this_thread::yield();
  const long seen = blocks.load();
  while (blocks.load() < seen + 8 && ++tries < kPatience) std::this_thread::yield();
  stop.store(true);
  audio.join();

  EXPECT_EQ(committed, kLoads);
  EXPECT_EQ(failures.load(), 0u);
  bool on = false;
  EXPECT_EQ(qvdsp_subsamp_is_enabled(ss, &on), QVDSP_SUCCESS);
  EXPECT_TRUE(on);
  EXPECT_NEAR(last_peak, 0.1f * static_cast<float>((kLoads - 1) % 5 + 1), 1e-6f);
}

}  // namespace

}  // namespace subsampler_mt_test
