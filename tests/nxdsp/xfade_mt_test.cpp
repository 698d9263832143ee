// The crossfade switch's hand-over between a loader thread and the audio thread: a loader
// that waits for nxdsp_xfade_is_ready and writes the load lane never races with the audio
// thread's use of that lane (checked by the thread sanitizer build).
#include "nxdsp/xfade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "helpers/build_twice.h"
#include "helpers/dummy_lane.h"

namespace xfade_mt_test {

namespace {

using nxdsp_test::DummySettings;

// `context` must point to a DummySettings; the test later reaches the lane built from it through
// that object's `made`.
void dummy_factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t) {
  nxdsp_test::make_dummy(a, slot, static_cast<DummySettings*>(context));
}

// Waits up to two seconds for `done`.
template <class Done>
bool wait_for(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    // The clock is read only after `done` has failed, so a condition that already holds succeeds
    // without a look at the deadline.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(XfadeThreads, LoaderWritesOnlyTheLaneTheAudioThreadHasLeft) {
  for (const bool with_latency : {false, true}) {
    DummySettings lanes[2] = {{1.0f, 0.0f, 0}, {1.0f, 0.0f, with_latency ? 100 : 0}};
    nxdsp_xfade_params p{};
    p.fade_length = 64;
    p.num_in = p.num_out = 1;
    p.block_size = 32;
    p.lane0_factory = dummy_factory;
    p.lane0_context = &lanes[0];
    p.lane1_factory = dummy_factory;
    p.lane1_context = &lanes[1];
    nxdsp_test::TwoPass memory;
    nxdsp_xfade* x = nullptr;
    ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_xfade_create(a, &x, &p); }));
    ASSERT_EQ(nxdsp_xfade_init(x, &p), 0);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> blocks{0};
    std::atomic<float> last{0.0f};
    std::thread audio([&] {
      std::vector<float> in(32, 0.0f), out(32);
      const float* ip[1] = {in.data()};
      float* op[1] = {out.data()};
      while (!stop.load(std::memory_order_acquire)) {
        nxdsp_status s;
        nxdsp_status_init(&s);
        nxdsp_processor_process(&x->base, &s, ip, 1, op, 1, 32, 0);
        // Stored before the release increment below, so a thread that acquires the new count also
        // sees this sample or a later one.
        last.store(out[31], std::memory_order_relaxed);
        blocks.fetch_add(1, std::memory_order_release);
      }
    });
    // Before its first block a switch acts on requests at once; waiting for three blocks makes
    // every hand-over below meet a running audio thread.
    ASSERT_TRUE(wait_for([&] { return blocks.load(std::memory_order_acquire) > 2; }));

    for (int k = 2; k < 40; ++k) {
      int32_t ready = 0;
      ASSERT_TRUE(wait_for([&] { return nxdsp_xfade_is_ready(x, &ready) == 0 && ready; })) << k;
      const int32_t lane = nxdsp_xfade_get_load_lane(x);
      ASSERT_TRUE(lane == 0 || lane == 1);
      // The audio thread is still playing the other lane here, and takes this one up only after
      // the request below.
      lanes[lane].made->coefficient = static_cast<float>(k);  // the loader's write
      ASSERT_TRUE(wait_for([&] { return nxdsp_xfade_request_switch(x) == 0; })) << k;
      int32_t active = -1;
      // Readiness alone is not enough: it still reads true while the request is pending, and the
      // next round would then write the lane about to be faded in.
      ASSERT_TRUE(wait_for([&] {
        int32_t r = 0;
        return nxdsp_xfade_get_active_lane(x, &active) == 0 && active == lane &&
               nxdsp_xfade_is_ready(x, &r) == 0 && r;
      })) << k;
    }
    const int64_t seen = blocks.load(std::memory_order_acquire);
    // The block that completes the crossfade still ends just short of full gain, so `last` must
    // come from a later block.
    ASSERT_TRUE(wait_for([&] { return blocks.load(std::memory_order_acquire) > seen + 2; }));
    stop.store(true, std::memory_order_release);
    // Joining makes `last` final before it is read, and ends the thread before the locals it
    // captured by reference go away.
    audio.join();
    EXPECT_EQ(last.load(), 39.0f);
  }
}

}  // namespace

}  // namespace xfade_mt_test
