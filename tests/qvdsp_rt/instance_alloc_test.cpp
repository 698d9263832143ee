// Counts heap allocations (operator new, and malloc, calloc and realloc from the objects
// of this executable and the runtime libraries, linked with --wrap) while a real instance
// processes, receives filters in chunks and commits them.
#include <gtest/gtest.h>

#include <vector>

#include "tests/qvdsp_rt/helpers/instance_fixture.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CountedAllocations.h"

namespace {

using qvdsp_test::fiir_blob;
using qvdsp_test::fiir_config;
using qvdsp_test::RealInstance;

constexpr int32_t kBlock = 256;

using Counting = testsupport::AllocationCounter;

// Storing the pointer in a volatile makes the allocation observable, since a compiler may
// otherwise remove a matched new and delete.
int* volatile g_sink = nullptr;

TEST(InstanceAllocations, TheCounterSeesAnAllocation) {
  Counting counting;
  auto* v = new std::vector<int>(100);
  g_sink = v->data();
  delete v;
  // One allocation is the vector object, the other its storage for 100 ints.
  EXPECT_GE(counting.count(), 2u);
}

TEST(InstanceAllocations, NoneInProcessingLoadingOrCommitting) {
  ASSERT_NO_FATAL_FAILURE(qvdsp_test::use_lib_params(qvdsp_test::lib_params(4)));
  for (int32_t lanes : {1, 2}) {
    qvdsp_config c = fiir_config(lanes);
    c.input_eq_num_sos = 2;
    c.use_reframer = true;
    RealInstance r;
    ASSERT_EQ(r.build(c, {0, 1}, {0, 1}), QVDSP_SUCCESS);
    qvdsp* q = r.get();
    const auto blobs = std::vector<std::vector<uint8_t>>{fiir_blob({{0.5f, 0.25f}, {1.0f}}, 3),
                                                         fiir_blob({{-0.5f}, {0.75f, 0.0f, 0.1f}}, 5)};
    // The audio buffers and blobs are allocated here, ahead of the counted scope.
    std::vector<float> a(kBlock, 0.25f), b(kBlock, -0.25f), x(kBlock), y(kBlock);
    const float* in[] = {a.data(), b.data()};
    float* out[] = {x.data(), y.data()};
    qvdsp_filter_loader* loaders[4] = {};
    qvdsp_filter_metadata m{};
    for (int k = 0; k < 4; ++k) {
      // The ids run 10, 11, 12, 10.
      m.filter_id = 10 + static_cast<uint64_t>(k % 3);  // the fourth load replays the first
      ASSERT_EQ(qvdsp_drc_load_filter(q, &loaders[k], &m), k == 3 ? QVDSP_CACHE_HIT : QVDSP_SUCCESS);
      const auto& blob = blobs[k % 2];
      size_t counted = 0;
      {
        // Counting begins after the load call, so only writing, committing, switching and
        // processing are measured.
        Counting counting;
        uint64_t done = 0;
        qvdsp_status st = QVDSP_LOAD_MORE;
        int guard = 0;
        // The guard ends a load that makes no progress, and the status check after the loop then
        // fails.
        while ((st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY) && ++guard < 1000) {
          uint64_t consumed = 0;
          // Seven bytes at a time split the blob across many writes. The cache hit sends no bytes
          // at all and must still become ready to commit.
          const uint64_t n = k == 3 ? 0 : std::min<uint64_t>(7, blob.size() - done);
          st = qvdsp_filter_loader_write(loaders[k], n ? blob.data() + done : nullptr, n, &consumed);
          done += consumed;
          // A loader that is not ready gets a processed block before the next write, so loading
          // and audio interleave here.
          if (st == QVDSP_LOAD_NOT_READY) qvdsp_process(q, in, out, kBlock);
        }
        EXPECT_EQ(st, QVDSP_READY_TO_COMMIT);
        EXPECT_EQ(qvdsp_filter_loader_commit(loaders[k]), QVDSP_SUCCESS);
        qvdsp_drc_enable(q, true);
        // The equaliser is on for loads 0 and 2 and off for 1 and 3, which measures both paths.
        qvdsp_eq_enable(q, k % 2 == 0);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(qvdsp_process(q, in, out, kBlock), 0);
        EXPECT_EQ(qvdsp_process(q, in, out, 100), 0);  // the reframer takes any length
        counted = counting.count();
      }
      // The count was copied out so that this check and its message run after the counter's scope
      // has ended.
      EXPECT_EQ(counted, 0u) << "lanes " << lanes << " load " << k;
    }
  }
}

}  // namespace
