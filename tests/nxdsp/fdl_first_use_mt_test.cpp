// Two threads creating the process's first convolvers at the same moment: the kernel pick
// behind them happens once, safely (checked by the thread sanitizer build), and both get
// the same kernels and the same output. This file holds nothing else, so no earlier test
// of the executable has made the pick already.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/fdl.h"
#include "nxdsp/vec.h"

namespace fdl_first_use_mt_test {

namespace {

struct Outcome {
  bool built = false;
  const void* mac = nullptr;
  std::vector<float> output;
};

void first_convolver(std::atomic<int>& ready, Outcome& outcome) {
  nxdsp_fdl_config config{true, 64, 100, 1, 1, 1};  // blocks of 32
  nxdsp_test::TwoPass memory;
  nxdsp_fdl* f = nullptr;
  // Both threads go into their first creation together.
  ready.fetch_add(1);
  while (ready.load() < 2) std::this_thread::yield();
  outcome.built = memory.build([&](nxdsp_allocator* a) { nxdsp_fdl_create(a, &f, &config); }) &&
                  nxdsp_fdl_init(f, &config) == 0;
  if (!outcome.built) return;
  outcome.mac = reinterpret_cast<const void*>(f->mac);
  std::vector<float> taps(100);
  for (size_t k = 0; k < taps.size(); ++k) taps[k] = 1.0f / static_cast<float>(k + 1);
  outcome.built = nxdsp_fdl_begin_load(f) == 0 && nxdsp_fdl_add_cell(f, 0, 0, taps.data(), 100) == 0 &&
                  nxdsp_fdl_commit(f) == 0;
  std::vector<float> in(32), out(32);
  const float* ip[1] = {in.data()};
  float* op[1] = {out.data()};
  for (int block = 0; block < 8; ++block) {
    for (size_t n = 0; n < in.size(); ++n) in[n] = static_cast<float>((block * 32 + static_cast<int>(n)) % 7) - 3.0f;
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&f->base, &s, ip, 1, op, 1, 32, 0);
    if (s.code != 0) outcome.built = false;
    outcome.output.insert(outcome.output.end(), out.begin(), out.end());
  }
}

TEST(FdlFirstUse, TwoThreadsCreatingTheirFirstConvolversAgree) {
  std::atomic<int> ready{0};
  Outcome a, b;
  std::thread first([&] { first_convolver(ready, a); });
  std::thread second([&] { first_convolver(ready, b); });
  first.join();
  second.join();
  ASSERT_TRUE(a.built);
  ASSERT_TRUE(b.built);
  EXPECT_EQ(a.mac, reinterpret_cast<const void*>(nxdsp_get_fused_kernels()->spectrum_mac));
  EXPECT_EQ(b.mac, a.mac);
  EXPECT_EQ(a.output, b.output);
}

}  // namespace

}  // namespace fdl_first_use_mt_test
