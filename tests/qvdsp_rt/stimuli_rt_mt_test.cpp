// A control thread starts, replaces and stops stimulus programmes, changes attenuation and
// feeds the watchdog while the test thread plays the audio thread: every block comes from
// one programme whole, samples stay bounded, events and progress stay well formed, and the
// path switch always settles where the last call asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "helpers/stimuli_rig.h"

namespace stimuli_rt_mt_test {

namespace {

using stimuli_test::Event;
using stimuli_test::Recorder;
using stimuli_test::Rig;

bool is_quiet(const std::vector<float>& v) {
  for (float x : v)
    if (std::fabs(x) > 1e-15f) return false;
  return true;
}

TEST(StimuliThreads, EachBlockPlaysOneProgrammeWhole) {
  Rig rig;
  rig.block = 64;
  ASSERT_EQ(rig.build({0, 2, 1}), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread control([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Calibration plays on one channel only; a block mixing two programmes would show two.
      EXPECT_EQ(qvdsp_stimuli_processor_level_cal_start(rig.sp, i % 3), QVDSP_SUCCESS);
      qvdsp_stimuli_watchdog_info info{};
      EXPECT_EQ(qvdsp_stimuli_processor_watchdog(rig.sp, &info), QVDSP_SUCCESS);
      EXPECT_TRUE(info.current_channel_mask == 1u || info.current_channel_mask == 2u ||
                  info.current_channel_mask == 4u || info.current_channel_mask == 0u)
          << info.current_channel_mask;
      calls.fetch_add(1);
      std::this_thread::yield();
    }
  });
  int64_t mixed = 0;
  // Played until the control thread has made its calls (a loaded machine may hold it back
  // for many blocks), within a generous deadline; judged below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int b = 0; (b < 6000 || calls.load() < 50) && std::chrono::steady_clock::now() < deadline; ++b) {
    ASSERT_EQ(rig.run(), 0u);
    int loud = 0;
    for (const auto& o : rig.out) loud += is_quiet(o) ? 0 : 1;
    if (loud > 1) ++mixed;
  }
  stop = true;
  control.join();
  EXPECT_GE(calls.load(), 50);
  EXPECT_EQ(mixed, 0);
}

TEST(StimuliThreads, ControlCallsBesideProcessingThroughTheSwitch) {
  Rig rig;
  rig.block = 64;
  rig.fade = 128;
  rig.with_switch = true;
  ASSERT_EQ(rig.build({0, 2, 3}), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread control([&] {
    const int32_t channels[] = {0, 1, 2};
    const int32_t offsets[] = {0, 100, 200};
    for (int i = 0; !stop.load(); ++i) {
      switch (i % 6) {
        case 0:
          EXPECT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, nullptr, 0),
                    QVDSP_SUCCESS);
          break;
        case 1:
          EXPECT_EQ(qvdsp_stimuli_processor_overlapped_start(rig.sp, Recorder::on_event, &rig.recorder, 4800, channels,
                                                             offsets, 3, 0.0f),
                    QVDSP_SUCCESS);
          break;
        case 2:
          EXPECT_EQ(qvdsp_stimuli_processor_level_cal_start(rig.sp, i % 3), QVDSP_SUCCESS);
          break;
        case 3:
          EXPECT_EQ(qvdsp_stimuli_processor_set_channel_atten(rig.sp, i % 3, static_cast<float>(i % 40)), 0);
          break;
        case 4: {
          qvdsp_stimuli_watchdog_info info{};
          EXPECT_EQ(qvdsp_stimuli_processor_watchdog(rig.sp, &info), QVDSP_SUCCESS);
          EXPECT_TRUE(info.progress >= 0.0f && info.progress <= 1.0f) << info.progress;
          break;
        }
        default:
          EXPECT_EQ(qvdsp_stimuli_processor_stop(rig.sp), QVDSP_SUCCESS);
          break;
      }
      rounds.fetch_add(1);
      std::this_thread::yield();
    }
    // The last word: a start, so the switch must settle on the stimulus.
    EXPECT_EQ(qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, nullptr, 0), QVDSP_SUCCESS);
  });
  // Played until the control thread has made the rounds it needs, within a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int b = 0; (b < 6000 || rounds.load() < 60) && std::chrono::steady_clock::now() < deadline; ++b) {
    ASSERT_EQ(rig.run(), 0u);
    for (const auto& o : rig.out)
      for (float x : o) ASSERT_TRUE(std::isfinite(x) && std::fabs(x) < 8.0f) << x;
  }
  stop = true;
  control.join();
  EXPECT_GE(rounds.load(), 60);
  rig.run(20);
  EXPECT_EQ(rig.active_lane(), 1);
  std::lock_guard<std::mutex> hold(rig.recorder.lock);
  for (const Event& e : rig.recorder.events) {
    ASSERT_TRUE(e.kind >= QVDSP_STIMULI_STARTED && e.kind <= QVDSP_STIMULI_WATCHDOG_EXPIRED) << e.kind;
    const bool about_channel = e.kind == QVDSP_STIMULI_CHANNEL_STARTED || e.kind == QVDSP_STIMULI_CHANNEL_FINISHED;
    if (about_channel) {
      ASSERT_TRUE(e.channel >= 0 && e.channel < 3) << e.channel;
    } else {
      ASSERT_EQ(e.channel, -1);
    }
  }
}

}  // namespace

}  // namespace stimuli_rt_mt_test
