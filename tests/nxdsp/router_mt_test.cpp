#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helpers/build_twice.h"
#include "nxdsp/router.h"

namespace router_mt_test {

namespace {

struct Constant {
  nxdsp_filter base;
  float value;
};

int32_t constant_type() { return 98; }
int32_t constant_reset(nxdsp_filter*) { return 0; }
void constant_process(nxdsp_filter* f, nxdsp_status*, const float*, float* out, uint32_t n, int32_t acc) {
  const float v = reinterpret_cast<Constant*>(f)->value;
  for (uint32_t i = 0; i < n; ++i) out[i] = (acc ? out[i] : 0.0f) + v;
}
const nxdsp_filter_ops constant_ops = {constant_type, constant_reset, constant_process};

// A control thread keeps replacing the route table while the audio thread processes: every
// block sees one whole table, either the old or the new one.
TEST(RouterThreads, EditsPublishedWhileProcessingAreSeenWhole) {
  nxdsp_test::TwoPass pass;
  nxdsp_router* router = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { nxdsp_router_create(a, &router, 4); }));
  ASSERT_EQ(nxdsp_router_init(router, 4), NXDSP_OK);
  Constant one{{&constant_ops}, 1.0f};
  Constant two{{&constant_ops}, 2.0f};

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread audio([&] {
    float in[16] = {};
    float out[16];
    const float* ins[1] = {in};
    float* outs[1] = {out};
    while (!stop.load()) {
      nxdsp_status status;
      nxdsp_status_init(&status);
      nxdsp_processor_process(&router->base, &status, ins, 1, outs, 1, 16, 0);
      // Tables hold either one route of 1 + 1, or two routes of 2 + 2: both sum to 2 or 4.
      const float v = out[0];
      if (!(v == 0.0f || v == 2.0f || v == 4.0f)) bad.fetch_add(1);
      for (float x : out) {
        if (x != v) bad.fetch_add(1);
      }
    }
  });
  int commits = 0;
  for (int round = 0; round < 2000; ++round) {
    if (nxdsp_router_begin(router) != NXDSP_OK) {
      std::this_thread::yield();
      continue;
    }
    Constant* e = (round % 2) ? &two : &one;
    nxdsp_router_add(router, 0, 0, &e->base);
    nxdsp_router_add(router, 0, 0, &e->base);
    if (nxdsp_router_commit(router) == NXDSP_OK) ++commits;
  }
  stop.store(true);
  audio.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(commits, 0);
}

}  // namespace

}  // namespace router_mt_test
