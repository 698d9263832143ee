// A double-buffered partitioned convolver loaded on a control thread while the audio thread
// streams: the load never touches the bank that plays (checked by the thread sanitizer
// build), and every block is the output of one whole filter.
#include "nxdsp/fdl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "helpers/build_twice.h"

namespace fdl_mt_test {

namespace {

TEST(FdlThreads, LoadsWhileStreamingNeverMixFilters) {
  nxdsp_fdl_config config{true, 32, 48, 2, 2, 2};
  nxdsp_test::TwoPass memory;
  nxdsp_fdl* f = nullptr;
  ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_fdl_create(a, &f, &config); }));
  ASSERT_EQ(nxdsp_fdl_init(f, &config), 0);
  // Filter k: a single tap of gain k, the first partition's first tap (every other tap is
  // zero), on both diagonal cells. With a constant input of 1 every output sample of a block
  // is k; a block that mixed two filters would not show the same whole number on every
  // sample.
  auto load = [&](float k) {
    std::vector<float> taps(48, 0.0f);
    taps[0] = k;
    EXPECT_EQ(nxdsp_fdl_begin_load(f), 0);
    EXPECT_EQ(nxdsp_fdl_add_cell(f, 1, 1, taps.data(), 48), 0);
    EXPECT_EQ(nxdsp_fdl_add_cell(f, 0, 0, taps.data(), 48), 0);
    EXPECT_EQ(nxdsp_fdl_commit(f), 0);
  };
  load(1.0f);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> blocks{0};
  std::atomic<int32_t> bad{0};
  std::thread audio([&] {
    std::vector<float> in(16, 1.0f), a(16), b(16);
    const float* ip[2] = {in.data(), in.data()};
    float* op[2] = {a.data(), b.data()};
    while (!stop.load(std::memory_order_acquire)) {
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_processor_process(&f->base, &s, ip, 2, op, 2, 16, 0);
      // A single tap k on a constant input gives k on every sample of both outputs.
      const float k = a[0];
      bool whole = s.code == 0 && std::fabs(k - std::round(k)) < 1e-3f;
      for (int n = 0; n < 16; ++n) whole = whole && std::fabs(a[n] - k) < 1e-3f && std::fabs(b[n] - k) < 1e-3f;
      if (!whole) bad.fetch_add(1, std::memory_order_relaxed);
      blocks.fetch_add(1, std::memory_order_release);
    }
  });
  for (int k = 2; k < 60; ++k) {
    load(static_cast<float>(k));
    const int64_t seen = blocks.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (blocks.load(std::memory_order_acquire) < seen + (k % 3) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  stop.store(true, std::memory_order_release);
  audio.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(blocks.load(), 0);
}

}  // namespace

}  // namespace fdl_mt_test
