// One thread plays the audio thread of a real instance while another loads, commits and
// toggles switches; run under ThreadSanitizer, nothing may be reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace instance_mt_test {

namespace {

using qvdsp_test::fiir_blob;
using qvdsp_test::fiir_config;
using qvdsp_test::RealInstance;

constexpr int32_t kBlock = 64;

// Opens, writes (retrying while the lane is busy) and commits; false when the deadline passed.
bool load(qvdsp* q, const std::vector<uint8_t>& blob, std::chrono::steady_clock::time_point deadline) {
  qvdsp_filter_metadata m{};
  qvdsp_filter_loader* l = nullptr;
  // A switch still busy with a request of the audio thread cannot be prepared yet.
  qvdsp_status open = QVDSP_GENERAL_FAILURE;
  while ((open = qvdsp_drc_load_filter(q, &l, &m)) == QVDSP_GENERAL_FAILURE && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  if (open != QVDSP_SUCCESS) {
    ADD_FAILURE() << "open " << open;
    return false;
  }
  uint64_t done = 0;
  for (;;) {
    uint64_t consumed = 0;
    const qvdsp_status st = qvdsp_filter_loader_write(l, blob.data() + done, blob.size() - done, &consumed);
    done += consumed;
    if (st == QVDSP_READY_TO_COMMIT) break;
    if (st != QVDSP_LOAD_MORE && st != QVDSP_LOAD_NOT_READY) {
      ADD_FAILURE() << "write " << st;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (st == QVDSP_LOAD_NOT_READY) std::this_thread::yield();
  }
  const qvdsp_status commit = qvdsp_filter_loader_commit(l);
  EXPECT_EQ(commit, QVDSP_SUCCESS);
  return commit == QVDSP_SUCCESS;
}

void stress(int32_t lanes) {
  ASSERT_NO_FATAL_FAILURE(qvdsp_test::use_lib_params(qvdsp_test::lib_params()));
  qvdsp_config c = fiir_config(lanes);
  c.input_eq_num_sos = 2;
  RealInstance r;
  ASSERT_EQ(r.build(c, {0, 1}, {0, 1}, 48000, kBlock), QVDSP_SUCCESS);
  qvdsp* q = r.get();
  std::atomic<bool> done{false};
  std::atomic<int64_t> blocks{0};
  std::atomic<int32_t> failures{0};
  std::thread audio([&] {
    std::vector<float> a(kBlock, 0.25f), b(kBlock, -0.25f), x(kBlock), y(kBlock);
    const float* in[] = {a.data(), b.data()};
    float* out[] = {x.data(), y.data()};
    while (!done.load(std::memory_order_acquire)) {
      if (qvdsp_process(q, in, out, kBlock) != 0) failures.fetch_add(1);
      blocks.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (blocks.load() < 4) std::this_thread::yield();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto wait_blocks = [&](int64_t n) {
    const int64_t seen = blocks.load();
    while (blocks.load() < seen + n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  // A few seconds of loads, and at least a few dozen however slow the machine.
  const auto enough = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int loaded = 0;
  int attempts = 0;
  for (int i = 0; (i < 30 || std::chrono::steady_clock::now() < enough) && i < 2000 &&
                  std::chrono::steady_clock::now() < deadline;
       ++i) {
    ++attempts;
    const float g = 0.1f + 0.02f * static_cast<float>(i);
    if (load(q, fiir_blob({{g, 0.5f * g}, {-g}}, static_cast<uint32_t>(i)), deadline)) ++loaded;
    qvdsp_drc_enable(q, i % 3 != 0);
    qvdsp_eq_enable(q, i % 2 == 0);
    // The filter path below a disabled instance or a playing stimulus is not run, so a
    // load would wait for it: both are undone before the next load. A two-lane load
    // opened while the group is muted writes the active lane, so an enable must have been
    // taken up (and its fade finished) before the next load opens.
    if (i % 5 == 0) qvdsp_enable(q, false);
    if (i % 7 == 0) qvdsp_stimuli_level_cal_start(q, i % 2);
    EXPECT_GE(qvdsp_get_latency(q), 0);
    if (i % 4 == 1) {
      EXPECT_EQ(qvdsp_reset(q), QVDSP_SUCCESS);  // handed to the audio thread
    }
    qvdsp_stimuli_watchdog_info info;
    qvdsp_stimuli_watchdog(q, &info);
    wait_blocks(3);
    if (i % 7 == 0) qvdsp_stimuli_stop(q);
    qvdsp_enable(q, true);
    wait_blocks(48);
  }
  done.store(true, std::memory_order_release);
  audio.join();
  EXPECT_EQ(loaded, attempts);
  EXPECT_GE(attempts, 30);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(blocks.load(), 40);
}

TEST(InstanceStress, TwoLanesLoadAndToggleWhileProcessing) { stress(2); }

TEST(InstanceStress, OneLaneLoadAndToggleWhileProcessing) { stress(1); }

}  // namespace

}  // namespace instance_mt_test
