// A control thread changes delays, gains and enables while the test thread plays the
// audio thread: every block must stay finite and bounded by the largest gain.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/delay_gain.h"

namespace delay_gain_mt_test {

namespace {

TEST(DelayGainThreads, SettersRunBesideProcessing) {
  nxdsp_test::TwoPass pass;
  qvdsp_delay_gain* dg = nullptr;
  constexpr int32_t kBlock = 64;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { qvdsp_delay_gain_create(a, &dg, 2, 100, kBlock); }));
  std::atomic<bool> stop{false};
  std::thread control([&] {
    for (int i = 0; !stop.load(); ++i) {
      qvdsp_delay_gain_set_delay(dg, i & 1, (i * 7) % 101);
      qvdsp_delay_gain_set_gain(dg, (i + 1) & 1, static_cast<float>(i % 5));
      qvdsp_delay_gain_enable_delay(dg, (i & 2) != 0);
      qvdsp_delay_gain_enable_gain(dg, (i & 4) != 0);
    }
  });
  std::vector<float> in(kBlock, 1.0f), out0(kBlock), out1(kBlock);
  const float* ins[2] = {in.data(), in.data()};
  float* outs[2] = {out0.data(), out1.data()};
  for (int block = 0; block < 3000; ++block) {
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&dg->base, &status, ins, 2, outs, 2, kBlock, 0);
    ASSERT_EQ(status.code, 0u);
    for (float x : out0) ASSERT_TRUE(std::isfinite(x) && x >= 0.0f && x <= 4.0f) << x;
  }
  stop = true;
  control.join();
}

}  // namespace

}  // namespace delay_gain_mt_test
