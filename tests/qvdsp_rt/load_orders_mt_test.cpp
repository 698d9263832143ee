// The table of helpers/load_orders.h with two threads, as a device runs it: the steps
// (enables, loads, refusals) on a control thread while an audio thread plays blocks the
// whole time. Whatever the order, no block fails and the last valid filter plays.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/qvdsp_rt/helpers/load_orders.h"

namespace load_orders_mt_test {

namespace {

using qvdsp_test::Row;

// Plays blocks on its own thread from construction to finish(); play(n) waits, up to a
// generous deadline, for n more of them.
class ThreadAudio : public qvdsp_test::Audio {
 public:
  explicit ThreadAudio(qvdsp_test::RealInstance& r)
      : thread_([this, &r] {
          while (!stop_.load(std::memory_order_acquire)) {
            int32_t st = 0;
            const auto out = r.block({}, &st);
            int32_t none = 0;
            if (st != 0) first_failure_.compare_exchange_strong(none, st);
            if (!qvdsp_test::all_finite(out)) nonfinite_.store(true, std::memory_order_relaxed);
            blocks_.fetch_add(1, std::memory_order_acq_rel);
          }
        }) {
    // Before their first block the switches take control calls at once, which must not
    // overlap that block (qvdsp.h): the steps start once audio runs.
    play(1);
  }
  ~ThreadAudio() override { finish(); }

  void play(int32_t n) override {
    const long target = blocks_.load(std::memory_order_acquire) + n;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (blocks_.load(std::memory_order_acquire) < target) {
      if (std::chrono::steady_clock::now() > deadline) {
        stalled_ = true;
        return;
      }
      std::this_thread::yield();
    }
  }

  void finish() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
  }
  int32_t first_failure() const { return first_failure_.load(); }
  bool nonfinite() const { return nonfinite_.load(); }
  bool stalled() const { return stalled_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> blocks_{0};
  std::atomic<int32_t> first_failure_{0};
  std::atomic<bool> nonfinite_{false};
  bool stalled_ = false;
  std::thread thread_;
};

class LoadOrdersThreads : public qvdsp_test::RowTest {};

TEST_P(LoadOrdersThreads, EveryBlockSucceedsAndTheLastValidFilterPlays) {
  const Row& row = GetParam();
  const qvdsp_test::Setup s = qvdsp_test::setup_of(row.g);
  qvdsp_test::RealInstance r;
  ASSERT_EQ(r.build(s.config, s.inputs, s.outputs, s.rate, s.block), QVDSP_SUCCESS);
  int last = 0;
  std::string failure;
  int32_t block_failure = 0;
  bool stalled = false;
  bool nonfinite = false;
  {
    ThreadAudio audio(r);
    failure = qvdsp_test::run_steps(r.get(), row, audio, &last);
    audio.finish();
    block_failure = audio.first_failure();
    nonfinite = audio.nonfinite();
    stalled = audio.stalled();
  }
  EXPECT_EQ(failure, "");
  EXPECT_EQ(block_failure, 0);
  EXPECT_FALSE(nonfinite) << "a block had a non-finite output sample";
  EXPECT_FALSE(stalled);
  // The audio thread has stopped: this thread plays the closing impulse.
  EXPECT_EQ(qvdsp_test::last_filter_plays(r, row, last), "");
}

INSTANTIATE_TEST_SUITE_P(Table, LoadOrdersThreads, testing::ValuesIn(qvdsp_test::all_rows()),
                         [](const testing::TestParamInfo<Row>& info) { return qvdsp_test::row_name(info.param); });

}  // namespace

}  // namespace load_orders_mt_test
