/*
 * Exercises the entry cache end to end: a slot is allocated for an id, filled in chunks, sealed,
 * and can then be found, validated, invalidated or evicted. The fixture creates the cache,
 * initialises it and only then stores entries, since an entry cannot be found until it is sealed.
 * Some tests reach past the interface into the raw storage bytes to check the layout or flip a
 * bit. The last test swaps in a storage of its own, which answers busy or fails reads, to show
 * which calls retry and which pass the answer on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/cache.h"

namespace cache_test {

namespace {

// Steps of 7 make neighbouring bytes differ, and the pattern repeats only after 256 bytes, so a
// chunk of 300 written at the wrong offset shows up in a comparison.
std::vector<uint8_t> blob(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Owns the memory behind a cache of region 3 with default storage. The helpers check with EXPECT,
// because the ASSERT macros need a function returning void, so they carry on after a failure.
struct CacheFixture {
  nxdsp_test::TwoPass pass;
  nxdsp_cache* cache = nullptr;
  CacheFixture(int32_t slots, uint64_t max_size) {
    EXPECT_TRUE(pass.build([&](nxdsp_allocator* a) { nxdsp_cache_create(a, &cache, 3, slots, max_size, nullptr, nullptr); }));
    EXPECT_EQ(nxdsp_cache_init(cache, slots, max_size, nullptr, nullptr), NXDSP_OK);
  }
  nxdsp_memory_storage* storage() { return reinterpret_cast<nxdsp_memory_storage*>(cache->storage); }
  // Writes an entry in chunks of `chunk` bytes and seals it; returns the slot.
  int32_t store(uint64_t id, const std::vector<uint8_t>& data, size_t chunk) {
    const int32_t slot = nxdsp_cache_allocate(cache, id);
    // A refused allocation is returned as it is, so tests can compare the result of store() with a
    // slot number or a negative value.
    if (slot < 0) return slot;
    // The last chunk may be shorter: 1001 bytes in chunks of 300 go out as 300, 300, 300 and 101.
    // The chunk size must not be zero, or the offset would never advance.
    for (size_t off = 0; off < data.size(); off += chunk) {
      const size_t n = std::min(chunk, data.size() - off);
      uint64_t done = 0;
      EXPECT_EQ(nxdsp_cache_write_data(cache, slot, off, data.data() + off, n, &done), NXDSP_OK);
      EXPECT_EQ(done, n);
    }
    EXPECT_EQ(nxdsp_cache_finish_entry(cache, slot), NXDSP_OK);
    return slot;
  }
  std::vector<uint8_t> read(int32_t slot, size_t n) {
    std::vector<uint8_t> out(n);
    uint64_t done = 0;
    EXPECT_EQ(nxdsp_cache_read_data(cache, slot, 0, out.data(), n, &done), NXDSP_OK);
    // Cutting to the count actually read makes a short read fail the comparison by length instead
    // of comparing zero padding.
    out.resize(done);
    return out;
  }
};

TEST(Cache, EntryWrittenInChunksIsSealedFoundAndSurvivesValidation) {
  CacheFixture f(4, 1001);
  // The 1001 bytes asked for are rounded up to a multiple of four, 1004, and the 24-byte header
  // brings the distance between slots to 1028.
  EXPECT_EQ(f.cache->capacity, 1004u);
  EXPECT_EQ(f.cache->stride, 1028u);
  EXPECT_EQ(f.storage()->region, 3);
  const auto data = blob(1001, 3);
  const int32_t slot = f.store(0x1234567890ull, data, 300);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(nxdsp_cache_find(f.cache, 0x1234567890ull), slot);
  uint64_t size = 0;
  ASSERT_EQ(nxdsp_cache_get_entry_size(f.cache, slot, &size), NXDSP_OK);
  EXPECT_EQ(size, 1001u);
  EXPECT_EQ(f.read(slot, 1001), data);
  ASSERT_EQ(nxdsp_cache_validate(f.cache), NXDSP_OK);
  EXPECT_EQ(nxdsp_cache_find(f.cache, 0x1234567890ull), slot);
  int32_t n = 0;
  EXPECT_EQ(nxdsp_cache_get_num_entries(f.cache, &n), NXDSP_OK);
  EXPECT_EQ(n, 4);

  // The header is little-endian {id, counter, checksum, size}.
  const uint8_t* raw = f.storage()->buffer + static_cast<size_t>(slot) * f.cache->stride;
  // The id 0x1234567890 is stored from its lowest byte, so byte 0 is 0x90 and byte 4 is 0x12.
  EXPECT_EQ(raw[0], 0x90);
  EXPECT_EQ(raw[4], 0x12);
  EXPECT_EQ(raw[8], 1);  // counter of the first entry
  // The size is the 1001 bytes written, not the capacity of 1004: 3 * 256 + 233.
  EXPECT_EQ(raw[16], 1001 & 0xff);
  EXPECT_EQ(raw[17], 1001 >> 8);

  std::vector<uint8_t> whole(f.cache->stride);
  // A whole entry is header plus capacity, so a buffer one byte short of the stride is refused.
  EXPECT_EQ(nxdsp_cache_read_entry(f.cache, slot, whole.data(), whole.size() - 1), NXDSP_SIZE_ERROR);
  ASSERT_EQ(nxdsp_cache_read_entry(f.cache, slot, whole.data(), whole.size()), NXDSP_OK);
  EXPECT_EQ(std::memcmp(whole.data() + 24, data.data(), data.size()), 0);
}

TEST(Cache, OneCorruptedByteInvalidatesTheEntry) {
  // The offsets hit the first payload byte, payload byte 700, the id, a byte between id and size,
  // and the size, so damage to the header must count as much as damage to the data.
  for (size_t where : {size_t{24}, size_t{24 + 700}, size_t{0}, size_t{9}, size_t{17}}) {
    SCOPED_TRACE(where);
    CacheFixture f(2, 800);
    const int32_t slot = f.store(77, blob(800, 1), 512);
    ASSERT_EQ(slot, 0);
    f.storage()->buffer[where] ^= 0x01;
    // Validation still returns OK when it drops an entry; the loss shows only in the lookup.
    ASSERT_EQ(nxdsp_cache_validate(f.cache), NXDSP_OK);
    EXPECT_EQ(nxdsp_cache_find(f.cache, 77), -1);
  }
}

TEST(Cache, AllocationTakesTheOldestSlotAndRefusesAValidId) {
  CacheFixture f(3, 64);
  EXPECT_EQ(f.store(1, blob(10, 1), 10), 0);
  EXPECT_EQ(f.store(2, blob(10, 2), 10), 1);
  EXPECT_EQ(f.store(3, blob(10, 3), 10), 2);
  EXPECT_EQ(nxdsp_cache_allocate(f.cache, 2), -1);  // held by a valid entry
  // Counters are 1, 2, 3: slot 0 is the oldest, the new one gets 4.
  const int32_t slot = f.store(4, blob(10, 4), 10);
  EXPECT_EQ(slot, 0);
  nxdsp_cache_header h;
  ASSERT_EQ(nxdsp_cache_read_header(f.cache, 0, &h), NXDSP_OK);
  EXPECT_EQ(h.counter, 4);
  EXPECT_EQ(nxdsp_cache_find(f.cache, 1), -1);
  // Slot 1 now holds the lowest counter, 2, against 4 in slot 0 and 3 in slot 2.
  EXPECT_EQ(f.store(5, blob(10, 5), 10), 1);

  EXPECT_EQ(nxdsp_cache_invalidate(f.cache, 3), NXDSP_OK);
  EXPECT_EQ(nxdsp_cache_find(f.cache, 3), -1);
  // A second invalidation finds no valid entry with this id and reports an error. Id 0 is refused
  // by allocation even though a slot has just been freed.
  EXPECT_EQ(nxdsp_cache_invalidate(f.cache, 3), NXDSP_ERROR);
  EXPECT_EQ(nxdsp_cache_allocate(f.cache, 0), -1);
}

TEST(Cache, InterruptedWriteLeavesAnInvalidEntryThatTheSameIdMayReuse) {
  CacheFixture f(3, 64);
  EXPECT_EQ(f.store(9, blob(20, 9), 20), 0);
  const int32_t slot = nxdsp_cache_allocate(f.cache, 5);
  ASSERT_EQ(slot, 1);
  uint64_t done = 0;
  ASSERT_EQ(nxdsp_cache_write_data(f.cache, slot, 0, blob(8, 5).data(), 8, &done), NXDSP_OK);
  // The writer goes away without sealing; after a re-check the entry is not there...
  ASSERT_EQ(nxdsp_cache_init(f.cache, 3, 64, nullptr, nullptr), NXDSP_OK);
  EXPECT_EQ(nxdsp_cache_find(f.cache, 5), -1);
  // Initialising again keeps what was sealed: only the unfinished entry is lost.
  EXPECT_EQ(nxdsp_cache_find(f.cache, 9), 0);
  // ...and a new load of the same filter writes it again into the same slot.
  EXPECT_EQ(f.store(5, blob(30, 6), 7), 1);
  EXPECT_EQ(nxdsp_cache_find(f.cache, 5), 1);
  ASSERT_EQ(nxdsp_cache_validate(f.cache), NXDSP_OK);
  EXPECT_EQ(f.read(1, 30), blob(30, 6));
}

TEST(Cache, BoundsAndArguments) {
  CacheFixture f(2, 16);
  uint64_t done = 0;
  const auto data = blob(20, 1);
  // The end of the range is what counts: 10 + 7 = 17 is one byte past the capacity of 16.
  EXPECT_EQ(nxdsp_cache_write_data(f.cache, 0, 10, data.data(), 7, &done), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_cache_write_data(f.cache, 2, 0, data.data(), 1, &done), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_cache_write_data(f.cache, -1, 0, data.data(), 1, &done), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_cache_finish_entry(f.cache, 2), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_cache_set_header(f.cache, 5, 1, 1), NXDSP_INVALID_ARGUMENT);
  uint64_t size;
  EXPECT_EQ(nxdsp_cache_get_entry_size(f.cache, 2, &size), NXDSP_INVALID_ARGUMENT);
  uint8_t buffer[64];
  // Slot 0 was never allocated, so reading does not depend on a sealed entry. From offset 8 only
  // 16 - 8 = 8 bytes remain, and the request for 64 is shortened rather than refused.
  EXPECT_EQ(nxdsp_cache_read_data(f.cache, 0, 8, buffer, 64, &done), NXDSP_OK);
  EXPECT_EQ(done, 8u);  // at most to the capacity
  // Counts from outside are checked against what was created.
  EXPECT_EQ(nxdsp_cache_init(f.cache, 3, 16, nullptr, nullptr), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_cache_init(f.cache, 2, 17, nullptr, nullptr), NXDSP_INVALID_ARGUMENT);
  // Fewer slots than were created are accepted; more slots or larger entries are not.
  EXPECT_EQ(nxdsp_cache_init(f.cache, 1, 16, nullptr, nullptr), NXDSP_OK);

  // The count uses the full stride, so 10000 / 1028 gives 9. With empty payloads only the header
  // counts: 48 / 24 = 2.
  EXPECT_EQ(nxdsp_cache_fit_count(10000, 1001), 10000u / 1028u);
  EXPECT_EQ(nxdsp_cache_fit_count(48, 0), 2u);
}

// A storage that answers busy on every other write and can be told to fail reads.
struct FlakyStorage {
  // Must stay the first member, because the callbacks cast the base pointer back to FlakyStorage.
  nxdsp_cache_storage base;
  std::vector<uint8_t> bytes;
  int writes = 0;
  bool fail_reads = false;
};

int32_t flaky_configure(nxdsp_cache_storage* s, int32_t slots, uint64_t stride, const void*) {
  reinterpret_cast<FlakyStorage*>(s)->bytes.assign(static_cast<size_t>(slots) * stride, 0);
  return NXDSP_OK;
}
int32_t flaky_read(nxdsp_cache_storage* s, uint64_t off, void* buf, uint64_t len, uint64_t* done) {
  FlakyStorage* f = reinterpret_cast<FlakyStorage*>(s);
  // Relies on the stride of 1000 used by the test below: headers sit at 0 and 1000, while payloads
  // start 24 bytes later.
  if (f->fail_reads && off % 1000 != 0) return NXDSP_ERROR;  // headers still readable
  std::memcpy(buf, f->bytes.data() + off, len);
  *done = len;
  return NXDSP_OK;
}
int32_t flaky_write(nxdsp_cache_storage* s, uint64_t off, const void* buf, uint64_t len, uint64_t* done) {
  FlakyStorage* f = reinterpret_cast<FlakyStorage*>(s);
  // Odd calls are refused and even ones stored, so after an accepted write the next attempt is
  // busy again.
  if (++f->writes % 2 == 1) return NXDSP_BUSY;
  std::memcpy(f->bytes.data() + off, buf, len);
  *done = len;
  return NXDSP_OK;
}
const nxdsp_cache_storage_ops flaky_ops = {flaky_configure, flaky_read, flaky_write};

TEST(Cache, StorageFactoryBusyAnswersAndReadFailures) {
  FlakyStorage storage{{&flaky_ops}, {}, 0, false};
  nxdsp_test::TwoPass pass;
  nxdsp_cache* cache = nullptr;
  ASSERT_TRUE(pass.build([&](nxdsp_allocator* a) {
    nxdsp_cache_create(a, &cache, 2, 2, 976, [](nxdsp_allocator*, nxdsp_cache*, void* arg) {
      return &static_cast<FlakyStorage*>(arg)->base;
    }, &storage);
  }));
  ASSERT_EQ(nxdsp_cache_init(cache, 2, 976, nullptr, nullptr), NXDSP_OK);
  // Capacity 976 plus the 24-byte header is a stride of 1000, times two slots.
  EXPECT_EQ(storage.bytes.size(), 2000u);
  // Header writes are repeated while the storage is busy; data writes hand busy back.
  const int32_t slot = nxdsp_cache_allocate(cache, 11);
  ASSERT_EQ(slot, 0);
  const auto data = blob(100, 4);
  uint64_t done = 0;
  int32_t rc;
  // The caller repeats the same write at the same offset, as a busy answer has stored nothing.
  while ((rc = nxdsp_cache_write_data(cache, slot, 0, data.data(), data.size(), &done)) == NXDSP_BUSY) {
    EXPECT_EQ(done, 0u);
  }
  ASSERT_EQ(rc, NXDSP_OK);
  // Sealing hands busy back; the entry stays open and is sealed by the repeated call.
  EXPECT_EQ(nxdsp_cache_finish_entry(cache, slot), NXDSP_BUSY);
  EXPECT_EQ(nxdsp_cache_find(cache, 11), -1);
  ASSERT_EQ(nxdsp_cache_finish_entry(cache, slot), NXDSP_OK);
  EXPECT_EQ(nxdsp_cache_find(cache, 11), 0);
  storage.fail_reads = true;
  ASSERT_EQ(nxdsp_cache_validate(cache), NXDSP_OK);
  EXPECT_EQ(nxdsp_cache_find(cache, 11), -1);
  storage.fail_reads = false;
  // The failed check left the stored bytes alone, so once reads work again a new validation brings
  // the entry back.
  ASSERT_EQ(nxdsp_cache_validate(cache), NXDSP_OK);
  EXPECT_EQ(nxdsp_cache_find(cache, 11), 0);
}

}  // namespace

}  // namespace cache_test
