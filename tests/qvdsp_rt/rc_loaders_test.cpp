// What the three room-correction loaders share: the lane a load writes while the
// crossfade has not yet taken up an earlier commit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/qvdsp_rt/helpers/identity_blobs.h"
#include "tests/qvdsp_rt/helpers/rc_loader_fixture.h"

namespace rc_loaders_test {

namespace {

using qvdsp_test::RcLoaderTest;

TYPED_TEST_SUITE(RcLoaderTest, qvdsp_test::RcKinds, qvdsp_test::RcKindName);

constexpr size_t kWhole = size_t{1} << 20;  // the whole blob in one write

// A commit asks the crossfade to bring its lane in; until a block takes that up, the lane
// it filled still reads as the idle one. A load opened in that window must neither write
// that lane (it holds the filter about to play) nor cost the switch: it waits for the
// switch, then writes the lane the switch left, and each filter plays in its turn.
TYPED_TEST(RcLoaderTest, ALoadAfterACommitNoBlockTookUpWaitsAndWritesTheOtherLane) {
  const qvdsp_live_topology topology = TypeParam::kTopology;
  ASSERT_EQ(this->load(qvdsp_test::identity_blob(topology, 2, 1.0f), kWhole), QVDSP_READY_TO_COMMIT);
  this->commit();
  EXPECT_NEAR(this->playing_gain(), 1.0f, 1e-3f);
  qvdsp_rc_container* first = this->active();

  ASSERT_EQ(this->load(qvdsp_test::identity_blob(topology, 2, 2.0f), kWhole), QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(this->handed_), QVDSP_SUCCESS);
  ASSERT_TRUE(nxdsp_xfade_switch_pending(this->xfade_));

  const std::vector<uint8_t> third = qvdsp_test::identity_blob(topology, 2, 3.0f);
  ASSERT_EQ(this->open(), QVDSP_SUCCESS);
  uint64_t consumed = 7;
  EXPECT_EQ(qvdsp_filter_loader_write(this->handed_, third.data(), third.size(), &consumed), QVDSP_LOAD_NOT_READY);
  EXPECT_EQ(consumed, 0u);
  EXPECT_TRUE(nxdsp_xfade_switch_pending(this->xfade_)) << "the pending switch was lost";

  // The blocks take the switch up and the second filter comes in.
  this->run(-1, TypeParam::kCommitBlocks);
  ASSERT_EQ(nxdsp_xfade_get_state(this->xfade_), NXDSP_XFADE_ACTIVE);
  EXPECT_NE(this->active(), first);
  EXPECT_NEAR(this->playing_gain(), 2.0f, 1e-3f);

  // Now the third load writes the first filter's lane, under the second one playing.
  ASSERT_EQ(this->write(third, kWhole), QVDSP_READY_TO_COMMIT);
  EXPECT_NEAR(this->playing_gain(), 2.0f, 1e-3f);
  this->commit();
  EXPECT_EQ(this->active(), first);
  EXPECT_NEAR(this->playing_gain(), 3.0f, 1e-3f);
}

// The container keeps the latency word as a signed count of samples. A host without a
// bound (no sub-sampler whose delays limit it) still refuses the words that count would
// turn negative, and keeps the largest it can hold.
TYPED_TEST(RcLoaderTest, ALatencyWordBeyondASignedCountIsRefusedWithoutABound) {
  const qvdsp_live_topology topology = TypeParam::kTopology;
  ASSERT_EQ(this->host_.max_filter_latency, 0);
  for (const uint32_t word : {0x80000000u, 0xffffffffu, 0x7fffffffu}) {
    SCOPED_TRACE(word);
    std::vector<uint8_t> blob = qvdsp_test::identity_blob(topology, 2, 1.0f);
    std::memcpy(blob.data() + 8, &word, sizeof word);
    const qvdsp_status st = this->load(blob, kWhole);
    if (word > 0x7fffffffu) {
      EXPECT_EQ(st, QVDSP_LOAD_NOT_SUPPORTED);
      EXPECT_EQ(qvdsp_filter_loader_cancel(this->handed_), QVDSP_SUCCESS);
      continue;
    }
    ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
    this->commit();
    EXPECT_EQ(this->active()->delay.load(), INT32_MAX);
  }
}

}  // namespace

}  // namespace rc_loaders_test
