// A control thread retunes a section while the test thread plays the audio thread: every
// block must see one whole coefficient set, never a mix of two.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/input_eq.h"

namespace input_eq_mt_test {

namespace {

TEST(InputEqThreads, ChangesArriveWholeAtBlockStarts) {
  nxdsp_test::TwoPass pass;
  qvdsp_input_eq* eq = nullptr;
  constexpr int32_t kBlock = 32;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) { qvdsp_eq_create(a, &eq, 1, 1, kBlock); }));
  const float sets[2][5] = {{-0.5f, 0.1f, 0.3f, 0.2f, 0.1f}, {0.2f, -0.3f, 1.5f, -0.4f, 0.25f}};
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      qvdsp_eq_set_section(eq, false, 0, 0, sets[i & 1]);
      written.store(i + 1);
      std::this_thread::yield();
    }
  });
  std::vector<float> buffer(kBlock, 0.5f);
  const float* ins[1] = {buffer.data()};
  float* outs[1] = {buffer.data()};
  int changes = 0;
  float last = 1.0f;
  // Bounded in time, not in blocks: on a loaded machine the writer may get no turn for a
  // long run of blocks.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int block = 0; changes < 200 && std::chrono::steady_clock::now() < deadline; ++block) {
    if (written.load() == 0) {
      std::this_thread::yield();
      continue;
    }
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&eq->base, &status, ins, 1, outs, 1, kBlock, 0);
    ASSERT_EQ(status.code, 0u);
    const float* c = eq->channels[0].sections[0].current;
    if (c[2] == 1.0f && c[0] == 0.0f) continue;  // nothing taken up yet
    const int which = c[2] == sets[0][2] ? 0 : 1;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(c[i], sets[which][i]) << block;
    if (c[2] != last) ++changes;
    last = c[2];
    for (float& x : buffer) x = 0.5f;
  }
  stop = true;
  writer.join();
  EXPECT_GT(changes, 0);
}

}  // namespace

}  // namespace input_eq_mt_test
