/*
 * Exercises the filter loader on one thread, where the test itself both feeds a load and plays the
 * audio blocks, so a fade advances only when the test calls block(). A load runs open, write until
 * ready to commit, then commit or cancel; a write that finds its lane still in use answers not
 * ready and must be retried after more blocks. Results are read from the block output, the switch
 * state and each lane's coefficient, which ends up as the sum of the blob's values.
 */
#include <gtest/gtest.h>

#include <vector>

#include "helpers/instance_standin.h"

namespace loader_test {

using qvdsp_test::Instance;
using qvdsp_test::values_blob;

namespace {

// Writes `blob` in chunks of `chunk` bytes until the loader stops asking for more; returns
// the last answer and the bytes taken.
qvdsp_status feed(qvdsp_filter_loader* loader, const std::vector<uint8_t>& blob, size_t chunk, uint64_t* total) {
  *total = 0;
  qvdsp_status st = QVDSP_LOAD_MORE;
  // A not-ready answer also ends the loop, since no block is played here to move a fade on.
  // Callers therefore need a lane that is already free, or must expect that answer.
  while (st == QVDSP_LOAD_MORE) {
    const size_t n = std::min(chunk, blob.size() - *total);
    uint64_t consumed = 0;
    st = qvdsp_filter_loader_write(loader, n ? blob.data() + *total : nullptr, n, &consumed);
    *total += consumed;
    // With the blob used up and the loader still asking for more, another pass would offer zero
    // bytes again and never end.
    if (n == 0 && st == QVDSP_LOAD_MORE) break;
  }
  return st;
}

// Lane 0 plays 10 throughout the first load, so the loader must pick lane 1, and the values 1 and
// 2 show up there as 3. The second load then needs lane 0, which is free only once the crossfade
// has finished.
TEST(Loaders, TwoLanesWriteTheIdleLaneAndCrossfadeAtCommit) {
  Instance inst(2, true);
  EXPECT_EQ(inst.block(), 10.0f);
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(inst.open(&loader), QVDSP_SUCCESS);
  EXPECT_EQ(loader, &inst.loader.head);
  EXPECT_EQ(inst.loader.lane.lane, 1);
  uint64_t taken = 0;
  ASSERT_EQ(feed(loader, values_blob({1.0f, 2.0f}), 1000, &taken), QVDSP_READY_TO_COMMIT);
  EXPECT_EQ(inst.lanes[0].made->coefficient, 10.0f);  // the playing lane is never written
  ASSERT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
  EXPECT_EQ(inst.lanes[1].made->coefficient, 3.0f);
  // The commit is taken up by the next block, so one block is enough to see the crossfade running
  // but not its end.
  inst.block();
  EXPECT_EQ(nxdsp_xfade_get_state(inst.xfade), NXDSP_XFADE_CROSSFADING);

  // A second open during the crossfade answers 0; its writes wait for the fade to end and
  // then go into the lane that has just been faded out, not the one faded in.
  ASSERT_EQ(inst.open(&loader), QVDSP_SUCCESS);
  // Starts nonzero so that the check in the loop proves a not-ready write sets it to 0 rather than
  // leaving it alone.
  uint64_t consumed = 7;
  const auto blob = values_blob({5.0f});
  int waits = 0;
  while (qvdsp_filter_loader_write(loader, blob.data(), blob.size(), &consumed) == QVDSP_LOAD_NOT_READY) {
    EXPECT_EQ(consumed, 0u);
    // Playing a block is what moves the crossfade forward; without it this loop would never end.
    inst.block();
    ++waits;
  }
  EXPECT_GE(waits, 1);
  EXPECT_EQ(nxdsp_xfade_get_state(inst.xfade), NXDSP_XFADE_ACTIVE);
  EXPECT_EQ(inst.block(), 3.0f);  // the first new filter plays
  EXPECT_EQ(consumed, blob.size());
  EXPECT_EQ(inst.loader.lane.lane, 0);
  EXPECT_EQ(inst.lanes[1].made->coefficient, 3.0f);
  ASSERT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
  // Lets the second crossfade run out, so that the next block holds the new filter alone.
  for (int i = 0; i < 4; ++i) inst.block();
  EXPECT_EQ(inst.block(), 5.0f);
}

TEST(Loaders, OneLaneFadesOutForTheLoadAndBackInAfterCommit) {
  Instance inst(1, true);
  EXPECT_EQ(inst.block(), 10.0f);
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(inst.open(&loader), QVDSP_SUCCESS);
  // False here because the lane was playing at the open and has to fade out; the disabled group
  // below gets true.
  EXPECT_FALSE(inst.loader.lane.muting);
  const auto blob = values_blob({4.0f});
  uint64_t consumed = 0;
  int waits = 0;
  qvdsp_status st;
  while ((st = qvdsp_filter_loader_write(loader, blob.data(), blob.size(), &consumed)) == QVDSP_LOAD_NOT_READY) {
    EXPECT_EQ(inst.lanes[0].made->coefficient, 10.0f);  // still playing or fading out
    inst.block();
    ++waits;
  }
  EXPECT_EQ(st, QVDSP_READY_TO_COMMIT);
  EXPECT_EQ(waits, 2);  // a 128-sample fade at 64-sample blocks
  ASSERT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
  inst.block();
  EXPECT_EQ(nxdsp_xfade_get_state(inst.xfade), NXDSP_XFADE_FADING_IN);
  // Completes the 128-sample fade-in begun by the block before, so the third block after the
  // commit is at the full 4.
  inst.block();
  EXPECT_EQ(inst.block(), 4.0f);
}

TEST(Loaders, OneLaneDisabledLoadsWithoutFadeAndStaysMuted) {
  Instance inst(1, false);
  // Two blocks are played first so that the switch has settled in the muted state before the open
  // looks at it.
  inst.block();
  inst.block();
  EXPECT_EQ(nxdsp_xfade_get_state(inst.xfade), NXDSP_XFADE_MUTED);
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(inst.open(&loader), QVDSP_SUCCESS);
  EXPECT_TRUE(inst.loader.lane.muting);
  uint64_t taken = 0;
  // feed() plays no blocks, so reaching ready to commit shows that a muted lane can be written at
  // once. Chunks of 3 bytes also split the 4-byte values.
  ASSERT_EQ(feed(loader, values_blob({2.0f}), 3, &taken), QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
  inst.block();
  EXPECT_EQ(inst.block(), 0.0f);
  EXPECT_EQ(nxdsp_xfade_get_state(inst.xfade), NXDSP_XFADE_MUTED);
  // Enabling the group later plays the loaded filter.
  qvdsp_group_set_enabled(&inst.group, true);
  // Plays past the fade-in and then reads the last sample of the 64-sample block.
  for (int i = 0; i < 4; ++i) inst.block();
  EXPECT_EQ(inst.out[63], 2.0f);
}

TEST(Loaders, FailedOrCancelledLoadsKeepTheOldFilterAndNoCallback) {
  Instance inst(2, true);
  std::vector<uint32_t> committed;
  ASSERT_EQ(qvdsp_loader_host_set_commit_callback(
                &inst.host,
                [](void* user, uint32_t type, const qvdsp_filter_metadata* m) {
                  // Packs type and filter id into one number, so type 1 with id 6 is recorded as
                  // 1006.
                  static_cast<std::vector<uint32_t>*>(user)->push_back(type * 1000 + static_cast<uint32_t>(m->filter_id));
                },
                &committed),
            QVDSP_SUCCESS);
  // The refused null callback must not displace the one registered above, which the final check
  // relies on.
  EXPECT_EQ(qvdsp_loader_host_set_commit_callback(&inst.host, nullptr, nullptr), QVDSP_INVALID_ARGUMENT);
  inst.block();
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(inst.open(&loader, 3), QVDSP_SUCCESS);
  auto bad = values_blob({1.0f});
  bad[0] = 0x77;
  uint64_t taken = 0;
  EXPECT_EQ(feed(loader, bad, 100, &taken), QVDSP_INVALID_FILTER_VERSION);
  // A load that has failed can't be committed, but it still accepts the cancel that ends it before
  // the next open.
  EXPECT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_filter_loader_cancel(loader), QVDSP_SUCCESS);
  // A count above what the lane holds is refused before anything is taken into the lane.
  ASSERT_EQ(inst.open(&loader, 4), QVDSP_SUCCESS);
  EXPECT_EQ(feed(loader, values_blob(std::vector<float>(qvdsp_test::kMaxValues + 1, 1.0f)), 100, &taken), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_filter_loader_cancel(loader), QVDSP_SUCCESS);
  // A half-written load cancelled.
  ASSERT_EQ(inst.open(&loader, 5), QVDSP_SUCCESS);
  const auto good = values_blob({9.0f, 9.0f});
  uint64_t consumed = 0;
  // Ten bytes are less than the whole blob, so the load is cancelled while it still wants data.
  EXPECT_EQ(qvdsp_filter_loader_write(loader, good.data(), 10, &consumed), QVDSP_LOAD_MORE);
  EXPECT_EQ(qvdsp_filter_loader_cancel(loader), QVDSP_SUCCESS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inst.block(), 10.0f);
  EXPECT_TRUE(committed.empty());

  ASSERT_EQ(inst.open(&loader, 6), QVDSP_SUCCESS);
  ASSERT_EQ(feed(loader, good, 100, &taken), QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
  // Exactly one entry: ids 3, 4 and 5 never reached a commit, so only id 6 is reported.
  EXPECT_EQ(committed, std::vector<uint32_t>{1006});
}

TEST(Loaders, ChunkSizesGiveTheSameResultAndTrailingBytesStay) {
  std::vector<float> values = {0.5f, -1.25f, 3.0f, 7.0f, 1.0f};
  auto blob = values_blob(values);
  const size_t length = blob.size();
  blob.push_back(0xaa);  // trailing bytes after the complete blob
  blob.push_back(0xbb);
  // One byte at a time splits every field, 7 bytes straddles field borders, and the full size
  // offers the trailing bytes in the same write as the blob's end.
  for (size_t chunk : {size_t{1}, size_t{7}, blob.size()}) {
    SCOPED_TRACE(chunk);
    Instance inst(2, true);
    inst.block();
    qvdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(inst.open(&loader), QVDSP_SUCCESS);
    uint64_t taken = 0;
    ASSERT_EQ(feed(loader, blob, chunk, &taken), QVDSP_READY_TO_COMMIT);
    // The two extra bytes are not counted as consumed, so a caller can tell where the blob ended.
    EXPECT_EQ(taken, length);
    ASSERT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
    // 0.5 - 1.25 + 3 + 7 + 1 = 10.25, whatever the chunk size.
    EXPECT_EQ(inst.lanes[1].made->coefficient, 10.25f);
  }
}

TEST(Loaders, EntryPointsCheckTheirArguments) {
  Instance inst(1, true);
  inst.block();
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(inst.open(&loader), QVDSP_SUCCESS);
  const auto blob = values_blob({1.0f});
  EXPECT_EQ(qvdsp_filter_loader_write(loader, blob.data(), blob.size(), nullptr), QVDSP_INVALID_ARGUMENT);
  uint64_t consumed = 0;
  EXPECT_EQ(qvdsp_filter_loader_write(nullptr, blob.data(), blob.size(), &consumed), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_filter_loader_write(loader, nullptr, 4, &consumed), QVDSP_INVALID_ARGUMENT);
  // None of the refused writes took a byte, not even the one with valid data but nowhere to report
  // the count.
  EXPECT_EQ(inst.loader.header_filled, 0u);
  EXPECT_EQ(qvdsp_filter_loader_invalidate(loader), QVDSP_LOAD_NOT_SUPPORTED);
  EXPECT_EQ(qvdsp_filter_loader_invalidate(nullptr), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_filter_loader_commit(nullptr), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_filter_loader_cancel(nullptr), QVDSP_INVALID_ARGUMENT);
  // Another open while the first one's fade-out request is still pending is not refused:
  // the fade-out it needs is the one on its way.
  EXPECT_EQ(inst.open(&loader), QVDSP_SUCCESS);
  qvdsp_lane_load lane;
  EXPECT_EQ(qvdsp_lane_open(&inst.host, QVDSP_GROUP_BASS_CONTROL, &lane), QVDSP_GENERAL_FAILURE);

  uint8_t item[8];
  uint64_t filled = 0;
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  // The gather tops up an 8-byte item across calls: 5 bytes fit, then only 3 of the next 5, then
  // none. The second call continues at index 5 with the first byte of its input, so item[5] is 1.
  EXPECT_EQ(qvdsp_loader_gather(item, 8, &filled, bytes, 5), 5u);
  EXPECT_EQ(qvdsp_loader_gather(item, 8, &filled, bytes, 5), 3u);
  EXPECT_EQ(filled, 8u);
  EXPECT_EQ(qvdsp_loader_gather(item, 8, &filled, bytes, 5), 0u);
  EXPECT_EQ(item[5], 1);
}

}  // namespace

}  // namespace loader_test
