/*
 * Drives filter loads through a cache whose storage is a byte vector that can stall, cut writes
 * short or be altered. On a miss the caller's bytes go to the loader and are written through to a
 * slot, and the commit seals the entry so that later lookups find it. On a hit the caller writes
 * nothing and empty write calls replay the stored bytes. Processing blocks run between loads so
 * that the committed filter is the one heard, and its output value tells which blob was used.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "helpers/instance_standin.h"

namespace filter_cache_test {

using qvdsp_test::Instance;
using qvdsp_test::values_blob;

namespace {

// A storage stand-in that can answer busy for a number of calls, write only part of what
// it is given, and be tampered with.
struct TestStorage {
  // Has to stay the first member: the storage functions get a pointer to it and cast that back to
  // TestStorage.
  nxdsp_cache_storage base;
  std::vector<uint8_t> bytes;
  // Counts refusals still to give; each busy answer takes one off, and at 0 writes go through
  // again.
  int busy_writes = 0;
  int busy_reads = 0;
  // Upper limit on the bytes taken by one write; the default sets no limit.
  uint64_t max_write = UINT64_MAX;
};

// Sizes the vector for all slots and zeroes it, so configuring again wipes every entry.
int32_t ts_configure(nxdsp_cache_storage* s, int32_t slots, uint64_t stride, const void*) {
  reinterpret_cast<TestStorage*>(s)->bytes.assign(static_cast<size_t>(slots) * stride, 0);
  return NXDSP_OK;
}
int32_t ts_read(nxdsp_cache_storage* s, uint64_t off, void* buf, uint64_t len, uint64_t* done) {
  TestStorage* t = reinterpret_cast<TestStorage*>(s);
  *done = 0;
  // Headers (24 bytes) are always readable; data reads may be busy.
  if (len != 24 && t->busy_reads > 0) {
    --t->busy_reads;
    return NXDSP_BUSY;
  }
  if (off + len > t->bytes.size()) return NXDSP_INVALID_ARGUMENT;
  std::memcpy(buf, t->bytes.data() + off, len);
  *done = len;
  return NXDSP_OK;
}
// A partial write still returns OK, and only *done tells how much was taken: with max_write 5, a
// 24-byte write stores 5 bytes and the rest has to be offered again. Unlike reads, header writes
// can be busy too, which the sealing test relies on.
int32_t ts_write(nxdsp_cache_storage* s, uint64_t off, const void* buf, uint64_t len, uint64_t* done) {
  TestStorage* t = reinterpret_cast<TestStorage*>(s);
  *done = 0;
  if (t->busy_writes > 0) {
    --t->busy_writes;
    return NXDSP_BUSY;
  }
  // Tests the full length, not the shortened one, so a write reaching past the end is refused
  // whole.
  if (off + len > t->bytes.size()) return NXDSP_INVALID_ARGUMENT;
  const uint64_t n = len < t->max_write ? len : t->max_write;
  std::memcpy(t->bytes.data() + off, buf, n);
  *done = n;
  return NXDSP_OK;
}
const nxdsp_cache_storage_ops ts_ops = {ts_configure, ts_read, ts_write};

nxdsp_cache_storage* ts_hook(nxdsp_allocator*, nxdsp_cache*, void* arg) { return &static_cast<TestStorage*>(arg)->base; }

struct CachedInstance {
  // Declared before inst because members are built in this order: the constructor of inst is given
  // the address of a finished storage, and storage outlives inst.
  TestStorage storage{{&ts_ops}, {}};
  Instance inst;
  // The default blob limit is 8 bytes plus four for each of kMaxValues floats, the size of the
  // biggest blob the tests send.
  explicit CachedInstance(int32_t slots, uint64_t max_blob = 8 + 4 * qvdsp_test::kMaxValues)
      : inst(2, true, slots, max_blob, ts_hook, &storage) {
    inst.block();
  }

  // A whole load as a caller runs it: open; write (retrying on not ready) until ready;
  // commit (retrying on not ready). Returns the open's answer.
  int32_t load(uint64_t id, const std::vector<float>& values, size_t chunk = 1 << 20, bool ignore = false) {
    qvdsp_filter_loader* loader = nullptr;
    const int32_t opened = inst.open(&loader, id, ignore);
    if (opened != QVDSP_SUCCESS && opened != QVDSP_CACHE_HIT) return opened;
    const auto blob = values_blob(values);
    uint64_t pos = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    // The guard ends a load that makes no progress, so it fails the expectation after the loop
    // instead of hanging.
    for (int guard = 0; guard < 100000 && (st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY); ++guard) {
      // On a hit the length stays 0 and the values passed in are ignored. On a miss it drops to 0
      // once the whole blob is taken, and further calls just let the loader finish.
      const uint64_t n = opened == QVDSP_CACHE_HIT ? 0 : std::min<uint64_t>(chunk, blob.size() - pos);
      uint64_t consumed = 0;
      st = qvdsp_filter_loader_write(loader, n ? blob.data() + pos : nullptr, n, &consumed);
      // Advances by what was taken, not by what was offered, so the rest of a chunk is sent again
      // from the right byte.
      pos += consumed;
      if (st == QVDSP_LOAD_NOT_READY) inst.block();
    }
    EXPECT_EQ(st, QVDSP_READY_TO_COMMIT);
    while ((st = qvdsp_filter_loader_commit(loader)) == QVDSP_LOAD_NOT_READY) {
    }
    EXPECT_EQ(st, QVDSP_SUCCESS);
    for (int i = 0; i < 5; ++i) inst.block();
    return opened;
  }
  // Runs one more block to get the value, so each call also moves processing on.
  float playing() { return inst.block(); }
};

TEST(FilterCache, TwoEntriesReplayAndAgeByWriteNotByUse) {
  CachedInstance c(2);
  EXPECT_EQ(c.load(7, {7.0f}), QVDSP_SUCCESS);
  EXPECT_EQ(c.load(8, {8.0f}), QVDSP_SUCCESS);
  EXPECT_EQ(c.playing(), 8.0f);
  EXPECT_EQ(c.load(7, {99.0f}), QVDSP_CACHE_HIT);  // the bytes come from the cache
  EXPECT_EQ(c.playing(), 7.0f);
  EXPECT_EQ(c.load(9, {9.0f}), QVDSP_SUCCESS);  // replaces 7, written first, though used last
  EXPECT_EQ(c.load(8, {0.0f}), QVDSP_CACHE_HIT);
  EXPECT_EQ(c.playing(), 8.0f);
  // 7 was pushed out by 9, so this is a miss. It replaces 8, now the oldest written although just
  // replayed, and 9 stays cached.
  EXPECT_EQ(c.load(7, {7.5f}), QVDSP_SUCCESS);
  EXPECT_EQ(c.load(9, {0.0f}), QVDSP_CACHE_HIT);
  EXPECT_EQ(c.playing(), 9.0f);
}

TEST(FilterCache, IdZeroAndIgnoreCache) {
  CachedInstance c(2);
  qvdsp_filter_loader* loader = nullptr;
  EXPECT_EQ(c.inst.open(&loader, 0), static_cast<int32_t>(NXDSP_ERROR));
  c.inst.loader.state = 0;
  // Id 0 is refused for a cached open but accepted when the cache is ignored.
  EXPECT_EQ(c.load(0, {3.0f}, 1 << 20, true), QVDSP_SUCCESS);
  EXPECT_EQ(c.playing(), 3.0f);
  EXPECT_EQ(c.load(5, {5.0f}, 1 << 20, true), QVDSP_SUCCESS);
  EXPECT_EQ(c.load(5, {6.0f}), QVDSP_SUCCESS);  // not cached by the ignoring load
  EXPECT_EQ(c.load(5, {0.0f}), QVDSP_CACHE_HIT);
  EXPECT_EQ(c.playing(), 6.0f);
}

TEST(FilterCache, WriteThroughSurvivesBusyAndPartialStorageWithoutOverflow) {
  std::vector<float> big(qvdsp_test::kMaxValues);
  // Small whole numbers add exactly in a float while the sum stays below 2^24, which allows the
  // exact comparisons with sum.
  for (size_t i = 0; i < big.size(); ++i) big[i] = float(i % 7);
  float sum = 0;
  for (float v : big) sum += v;
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    CachedInstance c(2);
    qvdsp_filter_loader* loader = nullptr;
    ASSERT_EQ(c.inst.open(&loader, 21), QVDSP_SUCCESS);
    const auto blob = values_blob(big);
    // Set after the open, so the refusals and the limit fall on the writes that follow it.
    if (variant == 0) c.storage.busy_writes = 1;  // the first data write
    if (variant == 1) c.storage.max_write = 5;
    if (variant == 2) c.storage.busy_writes = 3;
    uint64_t consumed = 0;
    // At most one staging buffer is taken per call, so whatever the storage refuses fits.
    qvdsp_status st = qvdsp_filter_loader_write(loader, blob.data(), blob.size(), &consumed);
    EXPECT_EQ(st, QVDSP_LOAD_MORE);
    EXPECT_EQ(consumed, uint64_t{QVDSP_CACHE_STAGING_SIZE});
    uint64_t pos = consumed;
    int calls = 0;
    // No block runs in this loop: progress depends on the storage alone, and the call limit stops
    // a load that is stuck.
    while ((st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY) && ++calls < 10000) {
      const uint64_t n = blob.size() - pos;
      st = qvdsp_filter_loader_write(loader, n ? blob.data() + pos : nullptr, n, &consumed);
      pos += consumed;
    }
    ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
    EXPECT_EQ(pos, blob.size());
    c.storage.max_write = UINT64_MAX;
    // Every byte is in the entry once the write-through flushes its staging buffer.
    while ((st = qvdsp_filter_loader_write(loader, nullptr, 0, &consumed)) == QVDSP_LOAD_NOT_READY) {
    }
    EXPECT_EQ(st, QVDSP_READY_TO_COMMIT);
    EXPECT_EQ(nxdsp_cache_find(c.inst.cache->cache, 21), -1);  // not valid before sealing
    ASSERT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
    EXPECT_EQ(nxdsp_cache_find(c.inst.cache->cache, 21), c.inst.cache->slot);
    for (int i = 0; i < 5; ++i) c.inst.block();
    EXPECT_EQ(c.playing(), sum);
    // Plays another filter in between, so hearing sum again proves the replay and not a leftover
    // of the first load.
    EXPECT_EQ(c.load(8, {1.0f}), QVDSP_SUCCESS);
    EXPECT_EQ(c.load(21, {}), QVDSP_CACHE_HIT);
    EXPECT_EQ(c.playing(), sum);
  }
}

TEST(FilterCache, AnswersAfterReadyBusySealingAndBusyReplay) {
  CachedInstance c(2);
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(c.inst.open(&loader, 30), QVDSP_SUCCESS);
  const auto blob = values_blob({1.0f, 2.0f});
  uint64_t consumed = 0;
  ASSERT_EQ(qvdsp_filter_loader_write(loader, blob.data(), blob.size(), &consumed), QVDSP_READY_TO_COMMIT);
  const uint8_t extra[4] = {1, 2, 3, 4};
  // After ready, more bytes are an error and leave the load usable: the empty write below answers
  // ready again.
  EXPECT_EQ(qvdsp_filter_loader_write(loader, extra, 4, &consumed), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_filter_loader_write(loader, nullptr, 0, &consumed), QVDSP_READY_TO_COMMIT);
  // Accepted while the entry is still unsealed, and it does not stop the commit from sealing it:
  // the next open of 30 hits.
  EXPECT_EQ(qvdsp_filter_loader_invalidate(loader), QVDSP_SUCCESS);
  // Sealing meets a busy storage: the real commit is not repeated.
  c.storage.busy_writes = 1;
  EXPECT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_LOAD_NOT_READY);
  EXPECT_EQ(c.inst.loader.commits, 1);
  EXPECT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
  EXPECT_EQ(c.inst.loader.commits, 1);
  for (int i = 0; i < 5; ++i) c.inst.block();

  // Replay: a busy read asks for a retry; once everything is fed, nothing is left.
  ASSERT_EQ(c.inst.open(&loader, 30), QVDSP_CACHE_HIT);
  c.storage.busy_reads = 1;
  EXPECT_EQ(qvdsp_filter_loader_write(loader, nullptr, 0, &consumed), QVDSP_LOAD_NOT_READY);
  EXPECT_EQ(qvdsp_filter_loader_write(loader, nullptr, 0, &consumed), QVDSP_READY_TO_COMMIT);
  EXPECT_EQ(consumed, 0u);
  // Differs from the write-through case above, where an empty write after ready repeats ready.
  EXPECT_EQ(qvdsp_filter_loader_write(loader, nullptr, 0, &consumed), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
  EXPECT_EQ(c.inst.loader.commits, 2);
  // Invalidating through a replay loader makes the next open a miss.
  for (int i = 0; i < 5; ++i) c.inst.block();
  ASSERT_EQ(c.inst.open(&loader, 30), QVDSP_CACHE_HIT);
  EXPECT_EQ(qvdsp_filter_loader_invalidate(loader), QVDSP_SUCCESS);
  // The entry is already gone, so a second call reports an error.
  EXPECT_EQ(qvdsp_filter_loader_invalidate(loader), static_cast<qvdsp_status>(NXDSP_ERROR));
  qvdsp_filter_loader_cancel(loader);
  EXPECT_EQ(c.load(30, {4.0f}), QVDSP_SUCCESS);
}

TEST(FilterCache, CancelledLoadDoesNotLockTheIdOutAndTamperingIsNoticed) {
  CachedInstance c(2);
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(c.inst.open(&loader, 12), QVDSP_SUCCESS);
  const auto blob = values_blob({1.0f, 1.0f, 1.0f});
  uint64_t consumed = 0;
  // Leaves an entry with 10 bytes of its blob written. The load below must miss on it and be able
  // to write the same id again.
  ASSERT_EQ(qvdsp_filter_loader_write(loader, blob.data(), 10, &consumed), QVDSP_LOAD_MORE);
  ASSERT_EQ(qvdsp_filter_loader_cancel(loader), QVDSP_SUCCESS);
  EXPECT_EQ(c.inst.loader.cancels, 1);
  EXPECT_EQ(c.load(12, {2.0f, 2.0f}), QVDSP_SUCCESS);
  EXPECT_EQ(c.load(12, {}), QVDSP_CACHE_HIT);
  EXPECT_EQ(c.playing(), 4.0f);

  // One byte of the stored blob changed: after validation the entry is gone.
  const int32_t slot = nxdsp_cache_find(c.inst.cache->cache, 12);
  ASSERT_GE(slot, 0);
  // Skips to the slot's entry, past its 24-byte header, to byte 9 of the blob, and flips one bit.
  c.storage.bytes[static_cast<size_t>(slot) * c.inst.cache->cache->stride + 24 + 9] ^= 0x40;
  // Validation succeeds even when it drops an entry; the failed lookup is what shows the damage.
  EXPECT_EQ(qvdsp_filter_cache_validate(c.inst.cache), QVDSP_SUCCESS);
  EXPECT_EQ(nxdsp_cache_find(c.inst.cache->cache, 12), -1);
  EXPECT_EQ(c.load(12, {3.0f}), QVDSP_SUCCESS);
  EXPECT_EQ(c.playing(), 3.0f);
}

TEST(FilterCache, StoreAndCountEntries) {
  CachedInstance c(3);
  int32_t n = 0;
  EXPECT_EQ(qvdsp_filter_cache_get_num_entries(c.inst.cache, &n), QVDSP_SUCCESS);
  // Counts slots, not filled entries: nothing has been stored yet.
  EXPECT_EQ(n, 3);
  const auto blob = values_blob({6.0f});
  // Writes a finished entry straight into slot 2 without a loader, and a normal load then hits it.
  EXPECT_EQ(qvdsp_filter_cache_store(c.inst.cache, 2, 44, blob.data(), blob.size()), QVDSP_SUCCESS);
  EXPECT_EQ(nxdsp_cache_find(c.inst.cache->cache, 44), 2);
  EXPECT_EQ(c.load(44, {}), QVDSP_CACHE_HIT);
  EXPECT_EQ(c.playing(), 6.0f);
  EXPECT_EQ(qvdsp_filter_cache_validate(nullptr), QVDSP_LOAD_NOT_SUPPORTED);
  EXPECT_EQ(qvdsp_filter_cache_store(nullptr, 0, 1, nullptr, 0), QVDSP_LOAD_NOT_SUPPORTED);
  qvdsp_filter_loader* out = nullptr;
  EXPECT_EQ(qvdsp_cache_get_loader(c.inst.cache, &out, nullptr), QVDSP_INVALID_ARGUMENT);
  // With no cache the inner loader is handed back as it is, so a caller can use one path with or
  // without a cache.
  EXPECT_EQ(qvdsp_cache_get_loader(nullptr, &out, &c.inst.loader.head), QVDSP_SUCCESS);
  EXPECT_EQ(out, &c.inst.loader.head);
}

}  // namespace

}  // namespace filter_cache_test
