// A room-correction load into a disabled group, with an audio thread playing blocks: an
// enable taken up by the audio thread during the load must never play the lane the load
// writes before the commit (one lane: the muted lane waits; two lanes: the other lane,
// which holds the earlier filter, fades in and the commit crossfades).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace lanes_hold_mt_test {

namespace {

using qvdsp_test::fiir_blob;
using qvdsp_test::fiir_config;
using qvdsp_test::RealInstance;

constexpr int32_t kBlock = 256;
const std::vector<int32_t> kStereo = {0, 1};

class LanesHold : public testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override { qvdsp_test::use_lib_params(qvdsp_test::lib_params()); }
};

// Plays blocks of a constant level until told to stop, checking after each block that the
// room-correction switch is still muted while the control thread says a load writes it.
class AudioThread {
 public:
  AudioThread(qvdsp* q, nxdsp_xfade* rc) : q_(q), rc_(rc) {
    thread_ = std::thread([this] { run(); });
  }
  ~AudioThread() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Waits (bounded) until `n` more blocks have been played.
  bool wait_blocks(int64_t n) {
    const int64_t target = blocks_.load() + n;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (blocks_.load() < target) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::atomic<bool> loading{false};
  int32_t loaded_lane = 0;  // set before `loading`
  std::atomic<int32_t> violations{0};
  std::atomic<int32_t> failures{0};

 private:
  void run() {
    std::vector<float> in(kBlock, 1.0f), out0(kBlock), out1(kBlock);
    const float* ins[2] = {in.data(), in.data()};
    float* outs[2] = {out0.data(), out1.data()};
    while (!stop_.load()) {
      if (qvdsp_process(q_, ins, outs, kBlock) != 0) failures.fetch_add(1);
      // The state first: a fade-in that follows the commit comes after `loading` was cleared.
      const int32_t state = nxdsp_xfade_get_state(rc_);
      int32_t active = -1;
      nxdsp_xfade_get_active_lane(rc_, &active);
      if (loading.load() && state != NXDSP_XFADE_MUTED && (active == loaded_lane || rc_->num_lanes == 1))
        violations.fetch_add(1);
      blocks_.fetch_add(1);
    }
  }

  qvdsp* q_;
  nxdsp_xfade* rc_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> blocks_{0};
  std::thread thread_;
};

// Writes what is left of `blob` from `*done`, waiting while the lane is not ready; stops
// after `items` answers of QVDSP_LOAD_MORE (0: to the end).
qvdsp_status write_items(qvdsp_filter_loader* l, const std::vector<uint8_t>& blob, uint64_t* done, int items) {
  qvdsp_status st = QVDSP_LOAD_MORE;
  int more = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY) {
    if (std::chrono::steady_clock::now() > deadline) break;
    uint64_t consumed = 0;
    st = qvdsp_filter_loader_write(l, blob.data() + *done, blob.size() - *done, &consumed);
    *done += consumed;
    if (st == QVDSP_LOAD_NOT_READY) std::this_thread::yield();
    if (st == QVDSP_LOAD_MORE && items > 0 && ++more == items) break;
  }
  return st;
}

TEST_P(LanesHold, AnEnableTakenUpDuringALoadWaitsForItsCommit) {
  RealInstance r;
  ASSERT_EQ(r.build(fiir_config(GetParam(), false), kStereo, kStereo), QVDSP_SUCCESS);
  qvdsp* q = r.get();
  nxdsp_xfade* rc = q->host.groups[QVDSP_GROUP_ROOM_CORRECTION]->xfade;
  ASSERT_EQ(qvdsp_test::load_rc(q, fiir_blob({{0.25f}, {0.25f}})), QVDSP_SUCCESS);
  for (int b = 0; b < 4; ++b) r.level_block(0.0f);
  ASSERT_EQ(nxdsp_xfade_get_state(rc), NXDSP_XFADE_MUTED);

  const auto blob = fiir_blob({{-0.5f, 0.0f, 0.0f}, {-0.5f, 0.0f, 0.0f}});
  {
    AudioThread audio(q, rc);
    qvdsp_filter_metadata m{};
    m.size = blob.size();
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_drc_load_filter(q, &l, &m), QVDSP_SUCCESS);
    uint64_t done = 0;
    // The header and the first cell header: the load now writes the lane.
    ASSERT_EQ(write_items(l, blob, &done, 2), QVDSP_LOAD_MORE);
    audio.loaded_lane = q->fiir_loader->lane.lane;
    audio.loading.store(true);
    ASSERT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
    ASSERT_TRUE(audio.wait_blocks(20));
    ASSERT_EQ(write_items(l, blob, &done, 0), QVDSP_READY_TO_COMMIT);
    ASSERT_TRUE(audio.wait_blocks(5));
    audio.loading.store(false);
    ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
    ASSERT_TRUE(audio.wait_blocks(40));
    audio.stop();
    EXPECT_EQ(audio.violations.load(), 0);
    EXPECT_EQ(audio.failures.load(), 0);
  }
  // The enable was kept: the new filter plays once committed.
  EXPECT_EQ(nxdsp_xfade_get_state(rc), NXDSP_XFADE_ACTIVE);
  const auto out = r.level_block(1.0f);
  for (int ch = 0; ch < 2; ++ch) EXPECT_NEAR(out[ch][kBlock - 1], -0.5f, 1e-3f) << ch;
}

INSTANTIATE_TEST_SUITE_P(Lanes, LanesHold, testing::Values(1, 2));

}  // namespace

}  // namespace lanes_hold_mt_test
