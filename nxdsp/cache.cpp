// Checksummed cache entries and the in-memory storage.
#include "nxdsp/cache.h"

#include <cstring>

namespace {

// Start value of each running checksum. The running value is kept in an int64_t, so a 32-bit sum
// is never negative there and -1 is free to mean that no entry is being written.
constexpr uint32_t kDjb2Seed = 5381;

// Rounds up to a multiple of 4, so 10 becomes 12 and 12 stays 12.
uint64_t round4(uint64_t v) { return (v + 3) & ~uint64_t{3}; }

// Shifting instead of copying memory makes the stored bytes the same on any host byte order:
// 0x1234 in 2 bytes becomes 34 12.
void put_le(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Fields are placed one by one at fixed offsets, so neither struct padding nor host byte order
// reaches the storage. decode_header must use the same offsets.
void encode_header(const nxdsp_cache_header& h, uint8_t* out) {
  put_le(out, h.id, 8);
  put_le(out + 8, static_cast<uint32_t>(h.counter), 4);
  put_le(out + 12, h.checksum, 4);
  put_le(out + 16, h.size, 8);
}

nxdsp_cache_header decode_header(const uint8_t* in) {
  nxdsp_cache_header h;
  h.id = get_le(in, 8);
  // Going through uint32_t keeps the bit pattern of a negative counter: -1 is stored as four FF
  // bytes and comes back as -1, which nxdsp_cache_validate rejects.
  h.counter = static_cast<int32_t>(static_cast<uint32_t>(get_le(in + 8, 4)));
  h.checksum = static_cast<uint32_t>(get_le(in + 12, 4));
  h.size = get_le(in + 16, 8);
  return h;
}

// The checksum's tail: id (8 bytes), counter (4) and size (8), little-endian.
uint32_t extend_with_header(uint32_t h, uint64_t id, int32_t counter, uint64_t size) {
  // 8 + 4 + 8 bytes. The checksum field itself is left out, since it cannot cover its own value.
  uint8_t tail[20];
  put_le(tail, id, 8);
  put_le(tail + 8, static_cast<uint32_t>(counter), 4);
  put_le(tail + 12, size, 8);
  return nxdsp_djb2(h, tail, sizeof tail);
}

// Also refuses a null cache. Since nxdsp_cache_init allows at most 64 slots, a slot that passes
// here is always a legal shift count for the `valid` mask.
bool valid_slot(const nxdsp_cache* c, int32_t slot) { return c && slot >= 0 && slot < c->slots; }

// Slots lie back to back, header first: with a stride of 36, slot 2 begins at byte 72 and its data
// at byte 96.
uint64_t slot_offset(const nxdsp_cache* c, int32_t slot) { return static_cast<uint64_t>(slot) * c->stride; }

// `repeat_busy`: write again while the storage answers busy (allocation); otherwise busy
// goes back to the caller, who repeats the whole call later.
int32_t write_header(nxdsp_cache* c, int32_t slot, const nxdsp_cache_header& h, bool repeat_busy = true) {
  uint8_t raw[NXDSP_CACHE_HEADER_SIZE];
  encode_header(h, raw);
  uint64_t done = 0;
  int32_t rc;
  do {
    rc = c->storage->ops->write(c->storage, slot_offset(c, slot), raw, sizeof raw, &done);
  } while (repeat_busy && rc == static_cast<int32_t>(NXDSP_BUSY));
  // A storage may report success after taking only part of the header; that counts as a failure
  // here.
  if (rc == NXDSP_OK && done != sizeof raw) rc = NXDSP_ERROR;
  return rc;
}

// --- in-memory storage ---

int32_t memory_configure(nxdsp_cache_storage* storage, int32_t slots, uint64_t stride, const void*) {
  const nxdsp_memory_storage* m = reinterpret_cast<const nxdsp_memory_storage*>(storage);
  if (slots < 0 || static_cast<uint64_t>(slots) * stride > m->size) return NXDSP_INVALID_ARGUMENT;
  return NXDSP_OK;
}

int32_t memory_read(nxdsp_cache_storage* storage, uint64_t offset, void* buffer, uint64_t length, uint64_t* done) {
  const nxdsp_memory_storage* m = reinterpret_cast<const nxdsp_memory_storage*>(storage);
  if (done) *done = 0;
  if (!m->buffer || !buffer || offset > m->size) return NXDSP_INVALID_ARGUMENT;
  // A read reaching past the end is shortened rather than refused, and *done tells by how much.
  // With size 100, offset 90 and length 20, 10 bytes are copied.
  const uint64_t n = length < m->size - offset ? length : m->size - offset;
  std::memcpy(buffer, m->buffer + offset, n);
  if (done) *done = n;
  return NXDSP_OK;
}

int32_t memory_write(nxdsp_cache_storage* storage, uint64_t offset, const void* buffer, uint64_t length,
                     uint64_t* done) {
  nxdsp_memory_storage* m = reinterpret_cast<nxdsp_memory_storage*>(storage);
  if (done) *done = 0;
  // Unlike a read, a write that does not fit is refused whole. Comparing with size - offset, after
  // offset is known to be in range, avoids the overflow that offset + length could have.
  if (!m->buffer || !buffer || offset > m->size || length > m->size - offset) return NXDSP_INVALID_ARGUMENT;
  std::memcpy(m->buffer + offset, buffer, length);
  if (done) *done = length;
  return NXDSP_OK;
}

const nxdsp_cache_storage_ops memory_ops = {memory_configure, memory_read, memory_write};

nxdsp_cache_storage* create_memory_storage(nxdsp_allocator* a, int32_t bank, uint64_t size) {
  nxdsp_memory_storage* m =
      static_cast<nxdsp_memory_storage*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_memory_storage)));
  if (bank < 0 || bank >= NXDSP_NUM_REGIONS) bank = NXDSP_DEFAULT_REGION;
  uint8_t* buffer = static_cast<uint8_t*>(nxdsp_alloc(a, NXDSP_ALLOC_PERSISTENT, static_cast<size_t>(size), 1, bank, true));
  // Both allocations above are requested in the sizing pass too, so that it counts the same memory
  // as the real pass; the fields are filled only in the real one.
  if (!m || nxdsp_allocator_is_sizing(a)) return reinterpret_cast<nxdsp_cache_storage*>(m);
  m->base.ops = &memory_ops;
  m->buffer = buffer;
  // Without a buffer the size is 0, so memory_configure refuses any slot count above 0.
  m->size = buffer ? size : 0;
  m->region = bank;
  return &m->base;
}

}  // namespace

// How many whole slots fit in total_bytes: for max_size 10 a slot takes 12 + 24 = 36 bytes, so 100
// bytes hold 2. The divisor is 0 only if a huge max_size makes the sum wrap around.
uint64_t nxdsp_cache_fit_count(uint64_t total_bytes, uint64_t max_size) {
  const uint64_t divisor = round4(max_size) + NXDSP_CACHE_HEADER_SIZE;
  return divisor == 0 ? 0 : total_bytes / divisor;
}

// Allocates the cache and its storage for the largest shape it will have. `slots` and `capacity`
// stay 0 until nxdsp_cache_init, so slot operations are refused before that.
void nxdsp_cache_create(nxdsp_allocator* a, nxdsp_cache** out, int32_t bank, int32_t slots, uint64_t max_size,
                        nxdsp_cache_storage_factory factory, void* factory_arg) {
  if (slots < 0) slots = 0;
  nxdsp_cache* c = static_cast<nxdsp_cache*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(nxdsp_cache)));
  uint8_t* bounce = static_cast<uint8_t*>(nxdsp_alloc_persistent_zeroed(a, NXDSP_CACHE_BOUNCE_SIZE, 1));
  const uint64_t stride = round4(max_size) + NXDSP_CACHE_HEADER_SIZE;
  nxdsp_scratch_area area;
  // Scratch memory taken while the storage is being built belongs to this scope and ends with it.
  nxdsp_scratch_push(a, &area);
  nxdsp_cache_storage* storage = factory ? factory(a, c, factory_arg)
                                         : create_memory_storage(a, bank, static_cast<uint64_t>(slots) * stride);
  nxdsp_scratch_pop(a, &area);
  if (c && !nxdsp_allocator_is_sizing(a)) {
    c->storage = storage;
    c->bounce = bounce;
    c->checksum = -1;
    // Upper limits for nxdsp_cache_init, which may choose a smaller shape but not a larger one.
    c->created_slots = slots;
    c->created_capacity = round4(max_size);
    c->header_size = NXDSP_CACHE_HEADER_SIZE;
  }
  if (out) *out = c;
}

int32_t nxdsp_cache_init(nxdsp_cache* cache, int32_t slots, uint64_t max_size, nxdsp_cache_configure_fn config_fn,
                         const void* config) {
  // The 64-slot limit comes from `valid`, which has one bit per slot.
  if (!cache || !cache->storage || slots < 0 || slots > NXDSP_CACHE_MAX_SLOTS || slots > cache->created_slots ||
      round4(max_size) > cache->created_capacity)
    return NXDSP_INVALID_ARGUMENT;
  cache->slots = slots;
  cache->capacity = round4(max_size);
  // Offsets follow the shape chosen here, not the created one, so entries stored with another
  // stride generally no longer line up with the slots.
  cache->stride = cache->capacity + NXDSP_CACHE_HEADER_SIZE;
  cache->header_size = NXDSP_CACHE_HEADER_SIZE;
  cache->checksum = -1;
  cache->written = 0;
  cache->valid = 0;
  const nxdsp_cache_storage_config fallback = {NXDSP_DEFAULT_REGION, static_cast<uint64_t>(slots) * cache->stride};
  const void* cfg = config ? config : &fallback;
  nxdsp_cache_configure_fn configure = config_fn ? config_fn : cache->storage->ops->configure;
  if (configure) {
    const int32_t rc = configure(cache->storage, slots, cache->stride, cfg);
    if (rc != NXDSP_OK) {
      // With no slots, later slot calls are refused and searches find nothing, so an unconfigured
      // storage is not used.
      cache->slots = 0;
      return rc;
    }
  }
  // Rebuilds the mask from what the storage already holds, so entries sealed earlier can be found
  // again.
  return nxdsp_cache_validate(cache);
}

int32_t nxdsp_cache_read_header(nxdsp_cache* cache, int32_t slot, nxdsp_cache_header* header) {
  if (!valid_slot(cache, slot) || !header) return NXDSP_INVALID_ARGUMENT;
  uint8_t raw[NXDSP_CACHE_HEADER_SIZE];
  uint64_t done = 0;
  const int32_t rc = cache->storage->ops->read(cache->storage, slot_offset(cache, slot), raw, sizeof raw, &done);
  if (rc != NXDSP_OK) return rc;
  if (done != sizeof raw) return NXDSP_ERROR;
  *header = decode_header(raw);
  return NXDSP_OK;
}

// Recomputes each slot's checksum from storage and replaces the whole mask at the end. A slot that
// cannot be read or does not match just loses its bit; the result is still NXDSP_OK.
int32_t nxdsp_cache_validate(nxdsp_cache* cache) {
  if (!cache) return NXDSP_INVALID_ARGUMENT;
  if (cache->capacity == 0) return NXDSP_BAD_STATE;
  uint64_t mask = 0;
  for (int32_t slot = 0; slot < cache->slots; ++slot) {
    nxdsp_cache_header h;
    if (nxdsp_cache_read_header(cache, slot, &h) != NXDSP_OK) continue;
    // nxdsp_cache_allocate writes checksum 0 and size 0, so an entry that was begun but never
    // finished stops here.
    if (h.counter < 0 || h.id == 0 || h.checksum == 0 || h.size == 0) continue;
    const uint64_t length = h.size < cache->capacity ? h.size : cache->capacity;
    uint32_t sum = kDjb2Seed;
    bool ok = true;
    for (uint64_t pos = 0; pos < length && ok;) {
      const uint64_t bounce = NXDSP_CACHE_BOUNCE_SIZE;
      // The data passes through the bounce buffer in pieces: 1200 bytes are read as 512, 512 and
      // 176. The sum carries over from piece to piece, so the split need not match that of the
      // writes.
      const uint64_t piece = length - pos < bounce ? length - pos : bounce;
      uint64_t done = 0;
      const int32_t rc = cache->storage->ops->read(cache->storage, slot_offset(cache, slot) + cache->header_size + pos,
                                                   cache->bounce, piece, &done);
      if (rc != NXDSP_OK || done != piece) {
        ok = false;
        break;
      }
      sum = nxdsp_djb2(sum, cache->bounce, piece);
      pos += piece;
    }
    if (!ok) continue;
    if (extend_with_header(sum, h.id, h.counter, h.size) == h.checksum) mask |= uint64_t{1} << slot;
  }
  cache->valid = mask;
  return NXDSP_OK;
}

// Ids are not kept in memory, so the header of each valid slot is read until one matches. Id 0
// marks an unused slot and is never found.
int32_t nxdsp_cache_find(nxdsp_cache* cache, uint64_t id) {
  if (!cache || id == 0) return -1;
  for (int32_t slot = 0; slot < cache->slots; ++slot) {
    if (!(cache->valid & (uint64_t{1} << slot))) continue;
    nxdsp_cache_header h;
    if (nxdsp_cache_read_header(cache, slot, &h) == NXDSP_OK && h.id == id) return slot;
  }
  return -1;
}

// Takes the slot with the lowest counter and gives it the highest counter plus one, so the oldest
// allocation is replaced first. Counters 3, 1, 2 choose slot 1, which then gets 4; on a tie the
// lower slot wins.
int32_t nxdsp_cache_allocate(nxdsp_cache* cache, uint64_t id) {
  if (!cache || id == 0 || !cache->storage) return -1;
  int32_t chosen = -1;
  int32_t smallest = 0;
  int32_t largest = 0;
  int32_t same_id = -1;
  for (int32_t slot = 0; slot < cache->slots; ++slot) {
    nxdsp_cache_header h;
    if (nxdsp_cache_read_header(cache, slot, &h) != NXDSP_OK) return -1;
    if (h.id == id) {
      // An entry left invalid by an interrupted write may be written again; a valid one
      // stays as it is.
      if (cache->valid & (uint64_t{1} << slot)) return -1;
      same_id = slot;
    }
    if (chosen < 0 || h.counter < smallest) {
      chosen = slot;
      smallest = h.counter;
    }
    if (slot == 0 || h.counter > largest) largest = h.counter;
  }
  if (same_id >= 0) chosen = same_id;
  if (chosen < 0) {
    chosen = 0;
    largest = 0;
  }
  if (chosen >= cache->slots) return -1;
  // The bit goes before the header is overwritten, so a failed write cannot leave the slot marked
  // valid.
  cache->valid &= ~(uint64_t{1} << chosen);
  const nxdsp_cache_header h = {id, largest + 1, 0, 0};
  if (write_header(cache, chosen, h) != NXDSP_OK) return -1;
  return chosen;
}

// The size is 0 between nxdsp_cache_allocate and nxdsp_cache_finish_entry.
int32_t nxdsp_cache_get_entry_size(nxdsp_cache* cache, int32_t slot, uint64_t* size) {
  if (!valid_slot(cache, slot) || !size) return NXDSP_INVALID_ARGUMENT;
  nxdsp_cache_header h;
  const int32_t rc = nxdsp_cache_read_header(cache, slot, &h);
  if (rc != NXDSP_OK) return rc;
  *size = h.size;
  return NXDSP_OK;
}

int32_t nxdsp_cache_get_num_entries(const nxdsp_cache* cache, int32_t* n) {
  if (!cache || !n) return NXDSP_INVALID_ARGUMENT;
  *n = cache->slots;
  return NXDSP_OK;
}

// Copies the raw slot, header included, so the buffer needs a full stride whatever the entry's own
// size.
int32_t nxdsp_cache_read_entry(nxdsp_cache* cache, int32_t slot, void* buffer, uint64_t buffer_size) {
  if (!valid_slot(cache, slot) || !buffer) return NXDSP_INVALID_ARGUMENT;
  if (buffer_size < cache->stride) return NXDSP_SIZE_ERROR;
  uint64_t done = 0;
  const int32_t rc = cache->storage->ops->read(cache->storage, slot_offset(cache, slot), buffer, cache->stride, &done);
  if (rc != NXDSP_OK) return rc;
  return done == cache->stride ? NXDSP_OK : NXDSP_ERROR;
}

int32_t nxdsp_cache_read_data(nxdsp_cache* cache, int32_t slot, uint64_t offset, void* buffer, uint64_t length,
                              uint64_t* done) {
  if (done) *done = 0;
  if (!valid_slot(cache, slot) || !buffer || offset > cache->capacity) return NXDSP_INVALID_ARGUMENT;
  // Limited by the capacity, not by the entry's size; bytes past the size are whatever the slot
  // last held.
  const uint64_t n = length < cache->capacity - offset ? length : cache->capacity - offset;
  uint64_t got = 0;
  const int32_t rc = cache->storage->ops->read(cache->storage, slot_offset(cache, slot) + cache->header_size + offset,
                                               buffer, n, &got);
  if (done) *done = got;
  return rc;
}

int32_t nxdsp_cache_set_header(nxdsp_cache* cache, int32_t slot, uint64_t id, uint64_t size) {
  if (!valid_slot(cache, slot)) return NXDSP_INVALID_ARGUMENT;
  const nxdsp_cache_header h = {id, 0, 0, size};
  const int32_t rc = write_header(cache, slot, h);
  if (rc == NXDSP_OK) cache->valid |= uint64_t{1} << slot;
  return rc;
}

// The checksum follows the order of the calls and ignores `offset`, so an entry must be written
// from offset 0 upwards without gaps or overlaps; otherwise the sealed sum will not match the one
// nxdsp_cache_validate reads back.
int32_t nxdsp_cache_write_data(nxdsp_cache* cache, int32_t slot, uint64_t offset, const void* data, uint64_t length,
                               uint64_t* done) {
  if (done) *done = 0;
  if (!valid_slot(cache, slot) || (!data && length)) return NXDSP_INVALID_ARGUMENT;
  if (cache->checksum < 0) {
    cache->checksum = kDjb2Seed;
    cache->written = 0;
  }
  if (offset > cache->capacity || length > cache->capacity - offset) return NXDSP_INVALID_ARGUMENT;
  uint64_t wrote = 0;
  const int32_t rc = cache->storage->ops->write(cache->storage, slot_offset(cache, slot) + cache->header_size + offset,
                                                data, length, &wrote);
  if (wrote > length) wrote = length;
  // Only the bytes the storage accepted are counted, so after a short write the caller can go on
  // at offset + *done.
  cache->checksum = nxdsp_djb2(static_cast<uint32_t>(cache->checksum), data, wrote);
  cache->written += wrote;
  if (done) *done = wrote;
  return rc;
}

// Seals the entry: the id and counter stored by nxdsp_cache_allocate are read back and join the
// data sum.
int32_t nxdsp_cache_finish_entry(nxdsp_cache* cache, int32_t slot) {
  if (!valid_slot(cache, slot)) return NXDSP_INVALID_ARGUMENT;
  if (cache->written > cache->capacity) return NXDSP_SIZE_ERROR;
  nxdsp_cache_header h;
  int32_t rc = nxdsp_cache_read_header(cache, slot, &h);
  if (rc != NXDSP_OK) return rc;
  const uint32_t running = cache->checksum < 0 ? kDjb2Seed : static_cast<uint32_t>(cache->checksum);
  h.checksum = extend_with_header(running, h.id, h.counter, cache->written);
  h.size = cache->written;
  // Busy is returned at once. The running checksum and byte count are cleared only after success,
  // so the same call can be repeated.
  rc = write_header(cache, slot, h, false);
  if (rc != NXDSP_OK) return rc;
  cache->checksum = -1;
  cache->written = 0;
  cache->valid |= uint64_t{1} << slot;
  return NXDSP_OK;
}

// Clears only the bit in memory. The stored entry is untouched, so a later nxdsp_cache_validate
// can find it valid again.
int32_t nxdsp_cache_invalidate(nxdsp_cache* cache, uint64_t id) {
  const int32_t slot = nxdsp_cache_find(cache, id);
  if (slot < 0) return NXDSP_ERROR;
  cache->valid &= ~(uint64_t{1} << slot);
  return NXDSP_OK;
}
