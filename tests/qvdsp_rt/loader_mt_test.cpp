// Loads on a control thread while the audio thread plays: the loader only writes lanes the
// switch has handed over, so the thread sanitizer sees every lane write ordered against
// the audio thread's last use of it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helpers/instance_standin.h"

namespace loader_mt_test {

using qvdsp_test::Instance;
using qvdsp_test::values_blob;

namespace {

TEST(LoaderThreads, LoadsWhileStreamingWriteOnlyHandedOverLanes) {
  for (int32_t lanes : {1, 2}) {
    SCOPED_TRACE(lanes);
    Instance inst(lanes, true);
    inst.block();
    std::atomic<bool> stop{false};
    std::atomic<int> bad_samples{0};
    std::thread audio([&] {
      while (!stop.load()) {
        const float v = inst.block();
        // Whatever plays is silence, an old or a new filter, or a fade between them.
        if (!(v >= 0.0f && v <= 40.0f)) bad_samples.fetch_add(1);
      }
    });
    int committed = 0;
    for (int round = 0; round < 40; ++round) {
      // As the daemon's senders do, a load starts once the previous one has been heard.
      for (int wait = 0; wait < 1000000 && nxdsp_xfade_get_state(inst.xfade) != NXDSP_XFADE_ACTIVE; ++wait)
        std::this_thread::yield();
      qvdsp_filter_loader* loader = nullptr;
      if (inst.open(&loader, 0) != QVDSP_SUCCESS) continue;
      const auto blob = values_blob({float(round % 4) * 10.0f});
      uint64_t pos = 0, consumed = 0;
      qvdsp_status st = QVDSP_LOAD_MORE;
      for (int tries = 0; tries < 1000000 && (st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY); ++tries) {
        st = qvdsp_filter_loader_write(loader, blob.data() + pos, blob.size() - pos, &consumed);
        pos += consumed;
        if (st == QVDSP_LOAD_NOT_READY) std::this_thread::yield();
      }
      ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
      if (qvdsp_filter_loader_commit(loader) == QVDSP_SUCCESS) ++committed;
    }
    stop.store(true);
    audio.join();
    EXPECT_EQ(bad_samples.load(), 0);
    EXPECT_GT(committed, 0);
  }
}

}  // namespace

}  // namespace loader_mt_test
