// Allocator interface helpers, the sizing, arena and heap allocators, memory callbacks.
#include "nxdsp/allocator.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvdsp_log/qvdsp_log.h"

namespace {

// A power of two has one bit set, so a & (a - 1) clears it to zero; 96 leaves 96 & 95 = 64 and is
// refused. The lower bound is needed because 0 would pass the bit test.
bool valid_alignment(uint64_t a) { return a >= 1 && a <= 128 && (a & (a - 1)) == 0; }

// Works only for a power-of-two alignment, which lets the mask stand in for a division: 20 at
// alignment 16 gives 35 & ~15 = 32. A value already aligned, zero included, comes back unchanged.
uint64_t round_up(uint64_t v, uint64_t alignment) { return (v + alignment - 1) & ~(alignment - 1); }

void* default_malloc(void*, size_t size) {
  void* p = std::malloc(size);
  if (!p) QVDSP_LOG_AT(QVDSP_LOG_ERROR, "Tried to malloc %d bytes failed!\n", static_cast<int>(size));
  return p;
}

void default_free(void*, void* pointer) { std::free(pointer); }

// These three belong together and change together. No block records which callback produced it, so
// it has to be freed while the pair that allocated it is still installed.
nxdsp_malloc_fn mem_malloc = default_malloc;
nxdsp_free_fn mem_free = default_free;
void* mem_user = nullptr;
uint64_t default_alignment = 16;

// Multiplies without wrapping; a product past the address space counts as too large.
bool byte_count(size_t count, size_t size, uint64_t* bytes) {
  // Dividing the limit tests the product before it is formed; the size != 0 check keeps the
  // division defined, and such a request simply yields zero bytes.
  if (size != 0 && count > SIZE_MAX / size) return false;
  *bytes = static_cast<uint64_t>(count) * size;
  return true;
}

}  // namespace

// --- interface helpers ---------------------------------------------------------------

void* nxdsp_alloc(nxdsp_allocator* a, int32_t kind, size_t count, size_t size, int32_t bank, bool zero) {
  // The typed helpers below all pass through here, so a null allocator gives them null too.
  if (!a) return nullptr;
  return a->ops->alloc(a, kind, count, size, bank, zero);
}

void* nxdsp_alloc_persistent(nxdsp_allocator* a, size_t count, size_t size) {
  return nxdsp_alloc(a, NXDSP_ALLOC_PERSISTENT, count, size, NXDSP_DEFAULT_REGION, false);
}

void* nxdsp_alloc_persistent_zeroed(nxdsp_allocator* a, size_t count, size_t size) {
  return nxdsp_alloc(a, NXDSP_ALLOC_PERSISTENT, count, size, NXDSP_DEFAULT_REGION, true);
}

void* nxdsp_alloc_scratch(nxdsp_allocator* a, size_t count, size_t size) {
  return nxdsp_alloc(a, NXDSP_ALLOC_SCRATCH, count, size, NXDSP_DEFAULT_REGION, false);
}

// The id travels in the signed `bank` argument. Ids of 0x80000000 and up turn negative on the way,
// but no bits are lost: the implementations compare ids after converting both sides to the same
// type.
void* nxdsp_alloc_shared(nxdsp_allocator* a, uint32_t id, size_t count, size_t size) {
  return nxdsp_alloc(a, NXDSP_ALLOC_SHARED, count, size, static_cast<int32_t>(id), false);
}

void* nxdsp_register_cleanup(nxdsp_allocator* a, void* data, nxdsp_cleanup_fn fn) {
  // A null function is refused here because the release code calls each stored hook without
  // checking it.
  if (!a || !fn) return nullptr;
  return a->ops->register_cleanup(a, data, fn);
}

// Opens a scope whose state lives in the caller's `area`, so that object must last until the
// matching pop. Scopes must close in reverse order of opening, since a pop puts back the offsets
// and the flag as they stood at its own push.
void nxdsp_scratch_push(nxdsp_allocator* a, nxdsp_scratch_area* area) {
  area->outer_in_scratch = a->in_scratch;
  a->in_scratch = true;
  a->ops->scratch_save(a, area);
}

void nxdsp_scratch_pop(nxdsp_allocator* a, const nxdsp_scratch_area* area) {
  a->in_scratch = area->outer_in_scratch;
  a->ops->scratch_restore(a, area);
}

bool nxdsp_allocator_ok(const nxdsp_allocator* a) { return a && a->error == 0; }

bool nxdsp_allocator_is_sizing(const nxdsp_allocator* a) { return a && a->is_sizing; }

void nxdsp_allocator_set_user_data(nxdsp_allocator* a, void* user) {
  if (a) a->user = user;
}

void nxdsp_allocator_set_error(nxdsp_allocator* a, int32_t status) {
  if (a && a->error == 0) a->error = status;
}

// The status sticks at the first error, but the text is passed on at every call, so after several
// failures the two can describe different ones.
void nxdsp_report_error(nxdsp_allocator* a, const char* format, ...) {
  nxdsp_allocator_set_error(a, static_cast<int32_t>(NXDSP_ERROR));
  va_list args;
  va_start(args, format);
  nxdsp_last_error_record_v(format, args);
  va_end(args);
}

// Unsigned arithmetic wraps modulo 2^32. Passing an earlier result as the seed continues the sum,
// so hashing "a" and then "b" equals hashing "ab"; seed 5381 with "a" gives 5381 * 33 + 97 =
// 177670.
uint32_t nxdsp_djb2(uint32_t seed, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t h = seed;
  for (size_t i = 0; i < length; ++i) h = h * 33u + p[i];
  return h;
}

uint32_t nxdsp_djb2_text(uint32_t seed, const char* text) {
  // A null text adds nothing and returns the seed, just as an empty one does.
  return text ? nxdsp_djb2(seed, text, std::strlen(text)) : seed;
}

// --- memory callbacks and aligned blocks ---------------------------------------------

int32_t nxdsp_set_memory_callbacks(nxdsp_malloc_fn malloc_fn, nxdsp_free_fn free_fn, void* user) {
  // Both halves are required, because a custom allocation released by the other side's default
  // would mix two heaps.
  if (!malloc_fn || !free_fn) return NXDSP_INVALID_ARGUMENT;
  mem_malloc = malloc_fn;
  mem_free = free_fn;
  mem_user = user;
  return NXDSP_OK;
}

void nxdsp_reset_memory_callbacks() {
  mem_malloc = default_malloc;
  mem_free = default_free;
  mem_user = nullptr;
}

void* nxdsp_mem_malloc(size_t size) { return mem_malloc(mem_user, size); }

void nxdsp_mem_free(void* pointer) {
  // The free callback is never handed null, so a custom one need not cope with it.
  if (pointer) mem_free(mem_user, pointer);
}

// Reaches nxdsp_aligned_calloc and allocators initialised later with alignment 0. Existing
// allocators keep the alignment they copied at init.
int32_t nxdsp_set_default_alignment(uint64_t alignment) {
  if (!valid_alignment(alignment)) return NXDSP_INVALID_ARGUMENT;
  default_alignment = alignment;
  return NXDSP_OK;
}

uint64_t nxdsp_get_default_alignment() { return default_alignment; }

// Over-allocates, then hides the raw pointer in the 8 bytes just before the address returned. With
// raw 0x1004 and alignment 16, 0x100C rounds up to 0x1010 and the raw pointer sits at 0x1008. The
// worst case costs 8 + (alignment - 1) bytes, hence the alignment + 7 added to the size.
void* nxdsp_aligned_malloc(uint64_t alignment, size_t size) {
  if (!valid_alignment(alignment) || size > SIZE_MAX - alignment - 7) return nullptr;
  uint8_t* raw = static_cast<uint8_t*>(nxdsp_mem_malloc(size + alignment + 7));
  if (!raw) return nullptr;
  const uintptr_t address = round_up(reinterpret_cast<uintptr_t>(raw) + 8, alignment);
  uint8_t* aligned = reinterpret_cast<uint8_t*>(address);
  // Copied bytewise because with an alignment of 1, 2 or 4 this slot need not be aligned for a
  // pointer.
  std::memcpy(aligned - 8, &raw, sizeof raw);
  return aligned;
}

// A zero count or size still yields a non-null block here, unlike the allocators' alloc functions,
// which return null for zero bytes.
void* nxdsp_aligned_calloc(size_t count, size_t size) {
  uint64_t bytes;
  if (!byte_count(count, size, &bytes)) return nullptr;
  void* p = nxdsp_aligned_malloc(default_alignment, bytes);
  if (p) std::memset(p, 0, bytes);
  return p;
}

// Takes only pointers from nxdsp_aligned_malloc or nxdsp_aligned_calloc, since it reads the raw
// pointer stored 8 bytes before the block; any other address would hand garbage to the free
// callback.
void nxdsp_aligned_free(void* pointer) {
  if (!pointer) return;
  void* raw;
  std::memcpy(&raw, static_cast<uint8_t*>(pointer) - 8, sizeof raw);
  nxdsp_mem_free(raw);
}

// --- sizing allocator ----------------------------------------------------------------

namespace {

const char kScratchOutsideScope[] = "Scratch memory alloc'd after a nxdsp_alloc call!";

// The bytes of a request of `count` x `size`; a product past the address space is
// reported and refused.
bool request_bytes(nxdsp_allocator* self, size_t count, size_t size, uint64_t* bytes) {
  if (byte_count(count, size, bytes)) return true;
  nxdsp_report_error(self, "Allocation of %zu x %zu bytes too large", count, size);
  return false;
}

// Whether a persistent or scratch request names a kind and region there are; any other is
// refused with an error on the allocator. Scratch asked for outside a scratch scope is
// reported and still served.
bool region_request_ok(nxdsp_allocator* self, int32_t kind, int32_t bank) {
  if ((kind != NXDSP_ALLOC_PERSISTENT && kind != NXDSP_ALLOC_SCRATCH) || bank < 0 || bank >= NXDSP_NUM_REGIONS) {
    nxdsp_report_error(self, "Invalid allocation kind %d or region %d", kind, bank);
    nxdsp_allocator_set_error(self, static_cast<int32_t>(NXDSP_INVALID_ARGUMENT));
    return false;
  }
  if (kind == NXDSP_ALLOC_SCRATCH && !self->in_scratch) nxdsp_report_error(self, kScratchOutsideScope);
  return true;
}

// Fills one word more than `size` holds: 2048 bytes give 513 words, and the last, at index 512, is
// the guard word checked when a scope closes.
void fill_guard(uint32_t* guard, size_t size) {
  for (size_t i = 0; i < (size + 4) / 4; ++i) guard[i] = NXDSP_UNINITIALISED_PATTERN;
}

// Adds each request to the running measurements and returns the shared guard area, so creators can
// write to their "block" while being measured. Blocks overlap and the zero flag is ignored, so
// nothing written or read there means anything.
void* sizing_alloc(nxdsp_allocator* self, int32_t kind, size_t count, size_t size, int32_t bank, bool) {
  nxdsp_sizing_allocator* s = reinterpret_cast<nxdsp_sizing_allocator*>(self);
  uint64_t bytes;
  // The error is already recorded; returning the guard rather than null lets the creator carry on
  // to its end.
  if (!request_bytes(self, count, size, &bytes)) return s->guard;
  if (bytes == 0) return nullptr;
  switch (kind) {
    // At alignment 16, requests of 20 and 8 bytes take the region from 0 to 20 and then to 32 + 8
    // = 40, and the arena later places them at offsets 0 and 32. The two formulas must change
    // together or the arena will run out of room.
    case NXDSP_ALLOC_PERSISTENT:
      if (bank < 0 || bank >= NXDSP_NUM_REGIONS) break;
      // Mirrors the arena: each block starts at the region's size rounded up to the alignment.
      s->persistent[bank] = round_up(s->persistent[bank], self->alignment) + bytes;
      return s->guard;
    case NXDSP_ALLOC_SCRATCH: {
      if (bank < 0 || bank >= NXDSP_NUM_REGIONS) break;
      if (!self->in_scratch) {
        nxdsp_report_error(self, kScratchOutsideScope);
        return s->guard;
      }
      // Scratch rounds the size rather than the start, which keeps scratch_current a multiple of
      // the alignment. Requests of 20 and 8 bytes at alignment 16 count as 32 + 16 = 48, while the
      // arena needs 40, so the measurement is never too small.
      const uint64_t grown = round_up(bytes, self->alignment);
      s->scratch_current[bank] += grown;
      s->scratch_total[bank] += grown;
      // Closing a scope winds scratch_current back but leaves the peak, so sibling scopes of 32
      // and 48 bytes need a region of 48, not 80.
      if (s->scratch_current[bank] > s->scratch_peak[bank]) s->scratch_peak[bank] = s->scratch_current[bank];
      return s->guard;
    }
    case NXDSP_ALLOC_SHARED: {
      const uint32_t id = static_cast<uint32_t>(bank);
      // Entries fill from the front and are never given back, so one pass both finds a known id
      // and claims the first free slot for a new one. The first request fixes the size; later
      // users of the same id must not need more, as their sizes are not looked at.
      for (nxdsp_sizing_shared& e : s->shared) {
        if (e.used && e.id == id) return s->guard;
        if (!e.used) {
          e.used = true;
          e.id = id;
          e.size = bytes;
          return s->guard;
        }
      }
      nxdsp_report_error(self, "Max # shared allocations reached");
      return s->guard;
    }
    default:
      break;
  }
  nxdsp_report_error(self, "Invalid allocation kind %d or region %d", kind, bank);
  nxdsp_allocator_set_error(self, static_cast<int32_t>(NXDSP_INVALID_ARGUMENT));
  return nullptr;
}

void sizing_scratch_save(nxdsp_allocator* self, nxdsp_scratch_area* area) {
  const nxdsp_sizing_allocator* s = reinterpret_cast<const nxdsp_sizing_allocator*>(self);
  std::memcpy(area->offsets, s->scratch_current, sizeof area->offsets);
}

void sizing_scratch_restore(nxdsp_allocator* self, const nxdsp_scratch_area* area) {
  nxdsp_sizing_allocator* s = reinterpret_cast<nxdsp_sizing_allocator*>(self);
  std::memcpy(s->scratch_current, area->offsets, sizeof s->scratch_current);
  // The guard is gone once the allocator is finished, which leaves nothing to check.
  if (!s->guard) return;
  uint32_t* guard_word = s->guard + s->guard_size / 4;
  // A changed word means something wrote past the usable guard bytes since the last check. The
  // pattern is put back afterwards so one overrun is not reported again at every later scope end.
  if (*guard_word != NXDSP_UNINITIALISED_PATTERN) {
    QVDSP_LOG_AT(QVDSP_LOG_ERROR, "safe space overwritten");
    nxdsp_report_error(self, "safe space overwritten");
    *guard_word = NXDSP_UNINITIALISED_PATTERN;
  }
}

// The token is the entry's own address, stable because the table is embedded in the allocator. A
// full table records no error on the allocator, so the caller has to test the token.
void* table_register_cleanup(nxdsp_cleanup_entry* table, int32_t* count, void* data, nxdsp_cleanup_fn fn) {
  if (*count >= NXDSP_MAX_CLEANUPS) return nullptr;
  nxdsp_cleanup_entry* e = &table[(*count)++];
  e->data = data;
  e->fn = fn;
  return e;
}

void* sizing_register_cleanup(nxdsp_allocator* self, void* data, nxdsp_cleanup_fn fn) {
  nxdsp_sizing_allocator* s = reinterpret_cast<nxdsp_sizing_allocator*>(self);
  return table_register_cleanup(s->cleanups, &s->num_cleanups, data, fn);
}

const nxdsp_allocator_ops sizing_ops = {sizing_alloc, sizing_scratch_save, sizing_scratch_restore,
                                        sizing_register_cleanup};

// Checks come before the memset, so a refused call leaves `s` untouched. Zeroing empties all
// tables and counters, but it also drops any guard the struct still owns, so finish an allocator
// before initialising it again.
int32_t sizing_init_common(nxdsp_sizing_allocator* s, uint64_t alignment) {
  if (!s) return NXDSP_INVALID_ARGUMENT;
  if (alignment == 0) alignment = default_alignment;
  if (!valid_alignment(alignment)) return NXDSP_INVALID_ARGUMENT;
  std::memset(s, 0, sizeof *s);
  s->base.ops = &sizing_ops;
  s->base.is_sizing = true;
  s->base.alignment = alignment;
  return NXDSP_OK;
}

// Entries run in registration order. Clearing the count afterwards means a second call runs
// nothing.
void run_cleanups(nxdsp_cleanup_entry* table, int32_t* count) {
  for (int32_t i = 0; i < *count; ++i) table[i].fn(table[i].data);
  *count = 0;
}

}  // namespace

int32_t nxdsp_sizing_allocator_init(nxdsp_sizing_allocator* s, uint64_t alignment) {
  const int32_t rc = sizing_init_common(s, alignment);
  if (rc != NXDSP_OK) return rc;
  s->guard_size = NXDSP_GUARD_BYTES;
  // 128 is the largest alignment accepted, so this one address suits a request at any alignment.
  // The extra 4 bytes hold the guard word.
  s->guard = static_cast<uint32_t*>(nxdsp_aligned_malloc(128, NXDSP_GUARD_BYTES + 4));
  if (!s->guard) {
    // The status is stored on the allocator as well, so an nxdsp_allocator_ok test fails even if
    // the return value is ignored.
    s->base.error = NXDSP_NO_MEMORY;
    return NXDSP_NO_MEMORY;
  }
  s->owns_guard = true;
  fill_guard(s->guard, s->guard_size);
  return NXDSP_OK;
}

int32_t nxdsp_sizing_allocator_init_with_guard(nxdsp_sizing_allocator* s, uint64_t alignment, void* guard,
                                               size_t size) {
  // Guard and size must be multiples of 4 because the area is handled as 32-bit words and the
  // guard word is found at index size / 4. With size 4, two words are written, 8 bytes in all.
  if (!guard || size < 4 || size % 4 != 0 || reinterpret_cast<uintptr_t>(guard) % 4 != 0)
    return NXDSP_INVALID_ARGUMENT;
  const int32_t rc = sizing_init_common(s, alignment);
  if (rc != NXDSP_OK) return rc;
  s->guard = static_cast<uint32_t*>(guard);
  s->guard_size = size;
  s->owns_guard = false;
  fill_guard(s->guard, s->guard_size);
  return NXDSP_OK;
}

// Cleanups run before the guard is freed, because the data they were registered with may point
// into it. The measurements stay in place, so the arena can still be built from them afterwards; a
// repeated call does nothing.
void nxdsp_sizing_allocator_finish(nxdsp_sizing_allocator* s) {
  if (!s || s->finished) return;
  run_cleanups(s->cleanups, &s->num_cleanups);
  if (s->owns_guard) nxdsp_aligned_free(s->guard);
  s->guard = nullptr;
  s->owns_guard = false;
  s->finished = true;
}

uint64_t nxdsp_sizing_get_region_size(const nxdsp_sizing_allocator* s, int32_t kind, int32_t index) {
  if (!s || kind < 0 || kind > 1 || index < 0 || index >= NXDSP_NUM_REGIONS) return 0;
  // A persistent region only grows, so its final offset is its size; scratch is reused, so its
  // peak is what counts.
  return kind == NXDSP_ALLOC_PERSISTENT ? s->persistent[index] : s->scratch_peak[index];
}

uint64_t nxdsp_sizing_get_kind_total(const nxdsp_sizing_allocator* s, int32_t kind) {
  uint64_t total = 0;
  for (int32_t i = 0; i < NXDSP_NUM_REGIONS; ++i) total += nxdsp_sizing_get_region_size(s, kind, i);
  return total;
}

// Shared blocks are not part of this sum, nor is the padding nxdsp_aligned_malloc adds to each
// block.
uint64_t nxdsp_sizing_get_total(const nxdsp_sizing_allocator* s) {
  return nxdsp_sizing_get_kind_total(s, 0) + nxdsp_sizing_get_kind_total(s, 1);
}

uint64_t nxdsp_sizing_get_guard_size(const nxdsp_sizing_allocator* s) { return s ? s->guard_size : 0; }

// --- arena allocator -----------------------------------------------------------------

namespace {

// Places a request by advancing the region's offset, repeating the layout measured by
// sizing_alloc. Null is also the answer to a zero-byte request, without an error, so failure has
// to be read from the allocator's status and not from the pointer alone.
void* arena_alloc(nxdsp_allocator* self, int32_t kind, size_t count, size_t size, int32_t bank, bool zero) {
  nxdsp_arena_allocator* a = reinterpret_cast<nxdsp_arena_allocator*>(self);
  uint64_t bytes;
  if (!request_bytes(self, count, size, &bytes)) return nullptr;
  if (bytes == 0) return nullptr;
  if (kind == NXDSP_ALLOC_SHARED) {
    const uint32_t id = static_cast<uint32_t>(bank);
    // Shared blocks already exist by now, so an id not seen on the sizing pass is an error.
    // Neither the size nor the zero flag is considered, and all users of an id get the same
    // pointer.
    for (int32_t i = 0; i < a->num_shared; ++i) {
      if (a->shared[i].id == id) return a->shared[i].pointer;
    }
    nxdsp_report_error(self, "Shared memory not found");
    return nullptr;
  }
  if (!region_request_ok(self, kind, bank)) return nullptr;
  nxdsp_arena_region& r = a->regions[kind][bank];
  const uint64_t offset = round_up(r.offset, self->alignment);
  // A region measured as empty has no base. The offset is compared first because rounding can
  // carry it past the end (20 of 20 used becomes 32 at alignment 16), and r.size - offset would
  // then wrap to a huge value.
  if (!r.base || offset > r.size || bytes > r.size - offset) {
    nxdsp_report_error(self, "Allocating outside memory bounds");
    return nullptr;
  }
  r.offset = offset + bytes;
  if (zero) std::memset(r.base + offset, 0, bytes);
  return r.base + offset;
}

void arena_scratch_save(nxdsp_allocator* self, nxdsp_scratch_area* area) {
  const nxdsp_arena_allocator* a = reinterpret_cast<const nxdsp_arena_allocator*>(self);
  for (int32_t i = 0; i < NXDSP_NUM_REGIONS; ++i) area->offsets[i] = a->regions[NXDSP_ALLOC_SCRATCH][i].offset;
}

void arena_scratch_restore(nxdsp_allocator* self, const nxdsp_scratch_area* area) {
  nxdsp_arena_allocator* a = reinterpret_cast<nxdsp_arena_allocator*>(self);
  // Only the offsets move back. The bytes stay as they were, so the next scope finds the previous
  // one's leftovers unless it asks for zeroed memory.
  for (int32_t i = 0; i < NXDSP_NUM_REGIONS; ++i) a->regions[NXDSP_ALLOC_SCRATCH][i].offset = area->offsets[i];
}

void* arena_register_cleanup(nxdsp_allocator* self, void* data, nxdsp_cleanup_fn fn) {
  nxdsp_arena_allocator* a = reinterpret_cast<nxdsp_arena_allocator*>(self);
  return table_register_cleanup(a->cleanups, &a->num_cleanups, data, fn);
}

const nxdsp_allocator_ops arena_ops = {arena_alloc, arena_scratch_save, arena_scratch_restore,
                                       arena_register_cleanup};

// Also serves a half-built arena: init zeroes the struct first, and null bases are skipped by
// nxdsp_aligned_free. Clearing each region makes a later request fail the bounds check instead of
// using freed memory.
void arena_free_blocks(nxdsp_arena_allocator* a) {
  for (auto& kind : a->regions) {
    for (nxdsp_arena_region& r : kind) {
      nxdsp_aligned_free(r.base);
      r = nxdsp_arena_region{nullptr, 0, 0};
    }
  }
  for (int32_t i = 0; i < a->num_shared; ++i) nxdsp_aligned_free(a->shared[i].pointer);
  a->num_shared = 0;
}

}  // namespace

int32_t nxdsp_arena_allocator_init(const nxdsp_sizing_allocator* sizing, nxdsp_arena_allocator* arena) {
  if (!sizing || !arena) return NXDSP_INVALID_ARGUMENT;
  std::memset(arena, 0, sizeof *arena);
  arena->base.ops = &arena_ops;
  // The measured sizes hold only for the alignment they were taken with, so the arena has to use
  // the same one.
  arena->base.alignment = sizing->base.alignment;
  for (int32_t kind = 0; kind < 2; ++kind) {
    for (int32_t i = 0; i < NXDSP_NUM_REGIONS; ++i) {
      const uint64_t size = nxdsp_sizing_get_region_size(sizing, kind, i);
      if (size == 0) continue;
      void* block = nxdsp_aligned_malloc(arena->base.alignment, size);
      if (!block) {
        arena_free_blocks(arena);
        arena->base.error = NXDSP_NO_MEMORY;
        return NXDSP_NO_MEMORY;
      }
      // Scratch is cleared just this once, before its first use. Persistent memory keeps whatever
      // the allocation callback returned unless a request asks for zeros.
      if (kind == NXDSP_ALLOC_SCRATCH) std::memset(block, 0, size);
      arena->regions[kind][i] = nxdsp_arena_region{static_cast<uint8_t*>(block), size, 0};
    }
  }
  for (const nxdsp_sizing_shared& e : sizing->shared) {
    // The sizing pass fills the table without gaps, so the first unused entry ends it.
    if (!e.used) break;
    // The block must hold the 4-byte pattern written below, so a 1-byte request gets 4 bytes; the
    // recorded size stays as requested.
    const uint64_t size = e.size < 4 ? 4 : e.size;
    void* block = nxdsp_aligned_malloc(arena->base.alignment, size);
    if (!block) {
      arena_free_blocks(arena);
      arena->base.error = NXDSP_NO_MEMORY;
      return NXDSP_NO_MEMORY;
    }
    const uint32_t pattern = NXDSP_UNINITIALISED_PATTERN;
    std::memcpy(block, &pattern, sizeof pattern);
    // The count rises only once a block is in the table, so a failure on the next one frees
    // exactly those already taken.
    arena->shared[arena->num_shared++] = nxdsp_arena_shared{block, e.size, e.id};
  }
  return NXDSP_OK;
}

void* nxdsp_arena_get_region(const nxdsp_arena_allocator* arena, int32_t kind, int32_t index) {
  if (!arena || kind < 0 || kind > 1 || index < 0 || index >= NXDSP_NUM_REGIONS) return nullptr;
  return arena->regions[kind][index].base;
}

nxdsp_arena_allocator* nxdsp_arena_of(nxdsp_allocator* a) {
  // The address of the ops table serves as the type tag, and the cast relies on `base` being the
  // first member.
  return a && a->ops == &arena_ops ? reinterpret_cast<nxdsp_arena_allocator*>(a) : nullptr;
}

void nxdsp_arena_allocator_release(nxdsp_arena_allocator* arena) {
  if (!arena) return;
  // Cleanups go first because their data may lie in the blocks about to be freed. The arena struct
  // itself remains the caller's.
  run_cleanups(arena->cleanups, &arena->num_cleanups);
  arena_free_blocks(arena);
}

// --- stack allocator -----------------------------------------------------------------

namespace {

// One offset serves both kinds and all regions; `kind` and `bank` are checked but do not affect
// placement. Shared requests are turned away by region_request_ok.
void* stack_alloc(nxdsp_allocator* self, int32_t kind, size_t count, size_t size, int32_t bank, bool zero) {
  nxdsp_stack_allocator* s = reinterpret_cast<nxdsp_stack_allocator*>(self);
  uint64_t bytes;
  if (!request_bytes(self, count, size, &bytes)) return nullptr;
  if (bytes == 0) return nullptr;
  if (!region_request_ok(self, kind, bank)) return nullptr;
  const uint64_t offset = round_up(s->offset, self->alignment);
  if (offset > s->size || bytes > s->size - offset) {
    // The order matters: nxdsp_report_error records NXDSP_ERROR when no status is set, so the more
    // specific NXDSP_NO_MEMORY has to go in first.
    nxdsp_allocator_set_error(self, static_cast<int32_t>(NXDSP_NO_MEMORY));
    nxdsp_report_error(self, "Allocating outside memory bounds (%llu bytes past %llu of %llu)",
                       static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(s->size));
    return nullptr;
  }
  s->offset = offset + bytes;
  // The peak includes alignment padding and is not lowered when a scope closes.
  if (s->offset > s->peak) s->peak = s->offset;
  if (zero) std::memset(s->memory + offset, 0, bytes);
  return s->memory + offset;
}

void stack_scratch_save(nxdsp_allocator* self, nxdsp_scratch_area* area) {
  const nxdsp_stack_allocator* s = reinterpret_cast<const nxdsp_stack_allocator*>(self);
  // There is only one offset to save. It fills all eight slots, and the restore reads slot 0.
  for (uint64_t& o : area->offsets) o = s->offset;
}

void stack_scratch_restore(nxdsp_allocator* self, const nxdsp_scratch_area* area) {
  reinterpret_cast<nxdsp_stack_allocator*>(self)->offset = area->offsets[0];
}

void* stack_register_cleanup(nxdsp_allocator* self, void*, nxdsp_cleanup_fn) {
  nxdsp_report_error(self, "Stack allocator: cleanups are not kept");
  return nullptr;
}

const nxdsp_allocator_ops stack_ops = {stack_alloc, stack_scratch_save, stack_scratch_restore,
                                       stack_register_cleanup};

}  // namespace

int32_t nxdsp_stack_allocator_init(nxdsp_stack_allocator* s, void* memory, uint64_t size, uint64_t alignment) {
  if (!s) return NXDSP_INVALID_ARGUMENT;
  if (alignment == 0) alignment = nxdsp_get_default_alignment();
  // Offsets are rounded relative to the start of `memory`, so the start must be aligned itself; a
  // base 4 bytes off would put every block 4 bytes off.
  if (!valid_alignment(alignment) || (size > 0 && !memory) ||
      (reinterpret_cast<uintptr_t>(memory) & (alignment - 1)) != 0)
    return NXDSP_INVALID_ARGUMENT;
  *s = nxdsp_stack_allocator{};
  s->base.ops = &stack_ops;
  s->base.alignment = alignment;
  s->memory = static_cast<uint8_t*>(memory);
  s->size = size;
  return NXDSP_OK;
}

// Has to match stack_alloc step for step. Holding 20 bytes and taking 8 at alignment 16 gives 32 +
// 8 = 40; zero bytes leave the total alone, as stack_alloc then takes nothing. Chain calls to
// bound a sequence of blocks.
uint64_t nxdsp_stack_allocator_after(uint64_t held, uint64_t bytes, uint64_t alignment) {
  if (alignment == 0) alignment = nxdsp_get_default_alignment();
  return bytes == 0 ? held : round_up(held, alignment) + bytes;
}

// --- heap allocator ------------------------------------------------------------------

namespace {

// Lies outside the three allocation kinds, so cleanup records never match a shared lookup or count
// in the statistics.
constexpr int32_t kCleanupRecord = -1;

// Pushes at the head, which gives the newest-first order that release depends on. The record is
// zeroed before it is linked, so unfilled fields read as null or 0.
nxdsp_malloc_record* new_record(nxdsp_malloc_allocator* a) {
  nxdsp_malloc_record* r = static_cast<nxdsp_malloc_record*>(nxdsp_mem_malloc(sizeof(nxdsp_malloc_record)));
  if (!r) return nullptr;
  std::memset(r, 0, sizeof *r);
  r->next = a->head;
  a->head = r;
  return r;
}

void* heap_alloc(nxdsp_allocator* self, int32_t kind, size_t count, size_t size, int32_t bank, bool zero) {
  nxdsp_malloc_allocator* a = reinterpret_cast<nxdsp_malloc_allocator*>(self);
  uint64_t bytes;
  if (!request_bytes(self, count, size, &bytes)) return nullptr;
  if (bytes == 0) return nullptr;
  if (kind == NXDSP_ALLOC_SHARED) {
    for (nxdsp_malloc_record* r = a->head; r; r = r->next) {
      // The kind test is essential because `bank` holds a region index in other records: without
      // it, shared id 2 would match any block in region 2.
      if (r->kind == NXDSP_ALLOC_SHARED && r->bank == bank) return r->pointer;
    }
  } else if (!region_request_ok(self, kind, bank)) {
    return nullptr;
  }
  const uint64_t block_size = (kind == NXDSP_ALLOC_SHARED && bytes < 4) ? 4 : bytes;
  void* block = nxdsp_aligned_malloc(self->alignment, block_size);
  nxdsp_malloc_record* r = block ? new_record(a) : nullptr;
  // Covers both failures: no block, or a block whose record could not be had. The block is freed
  // in the second case, since without a record release would never find it.
  if (!r) {
    nxdsp_aligned_free(block);
    nxdsp_allocator_set_error(self, static_cast<int32_t>(NXDSP_NO_MEMORY));
    return nullptr;
  }
  r->pointer = block;
  r->kind = kind;
  r->bank = bank;
  r->size = bytes;
  if (zero) std::memset(block, 0, block_size);
  // Must follow the zeroing, or a shared block requested as zeroed would lose the pattern that
  // marks it as fresh.
  if (kind == NXDSP_ALLOC_SHARED) {
    const uint32_t pattern = NXDSP_UNINITIALISED_PATTERN;
    std::memcpy(block, &pattern, sizeof pattern);
  }
  return block;
}

void heap_scratch_save(nxdsp_allocator*, nxdsp_scratch_area* area) { std::memset(area->offsets, 0, sizeof area->offsets); }

// Nothing is reclaimed at scope end; scratch blocks stay allocated until release. Code that keeps
// a scratch pointer too long therefore still works here but not on the arena, where the bytes are
// reused.
void heap_scratch_restore(nxdsp_allocator*, const nxdsp_scratch_area*) {}

// Cleanups share the list with the blocks, so NXDSP_MAX_CLEANUPS does not apply and null means
// only that no memory was left for the record.
void* heap_register_cleanup(nxdsp_allocator* self, void* data, nxdsp_cleanup_fn fn) {
  nxdsp_malloc_allocator* a = reinterpret_cast<nxdsp_malloc_allocator*>(self);
  nxdsp_malloc_record* r = new_record(a);
  if (!r) return nullptr;
  r->pointer = data;
  r->kind = kCleanupRecord;
  r->hook = fn;
  return r;
}

const nxdsp_allocator_ops heap_ops = {heap_alloc, heap_scratch_save, heap_scratch_restore, heap_register_cleanup};

}  // namespace

int32_t nxdsp_malloc_allocator_init(uint64_t alignment, nxdsp_malloc_allocator* a) {
  if (!a) return NXDSP_INVALID_ARGUMENT;
  if (alignment == 0) alignment = default_alignment;
  if (!valid_alignment(alignment)) return NXDSP_INVALID_ARGUMENT;
  std::memset(a, 0, sizeof *a);
  a->base.ops = &heap_ops;
  a->base.alignment = alignment;
  return NXDSP_OK;
}

void nxdsp_malloc_allocator_release(nxdsp_malloc_allocator* a) {
  if (!a) return;
  // Newest first, so a cleanup runs before the blocks that existed when it was registered
  // are freed.
  nxdsp_malloc_record* r = a->head;
  while (r) {
    // Read before the record is freed below.
    nxdsp_malloc_record* next = r->next;
    if (r->kind == kCleanupRecord) {
      r->hook(r->pointer);
    } else {
      nxdsp_aligned_free(r->pointer);
    }
    nxdsp_mem_free(r);
    r = next;
  }
  // Leaves an empty list, so a second release does nothing.
  a->head = nullptr;
}

int32_t nxdsp_malloc_allocator_statistics(const nxdsp_malloc_allocator* a, char* buffer, size_t size) {
  size_t sums[2][NXDSP_NUM_REGIONS] = {};
  if (a) {
    for (const nxdsp_malloc_record* r = a->head; r; r = r->next) {
      // Shared blocks and cleanup records are left out; a null allocator gives a table of zeros.
      if ((r->kind == NXDSP_ALLOC_PERSISTENT || r->kind == NXDSP_ALLOC_SCRATCH) && r->bank >= 0 &&
          r->bank < NXDSP_NUM_REGIONS)
        sums[r->kind][r->bank] += r->size;
    }
  }
  // Large enough for the widest table: with 20-digit values a row takes 12 + 9 * 20 + 1 = 193
  // characters, and two rows plus the 85-character header make 471.
  char text[512];
  size_t n = 0;
  // Adds up the lengths snprintf reports and caps the sum at the buffer size, so that sizeof text
  // - n cannot wrap.
  auto put = [&](int written) {
    if (written > 0) n += static_cast<size_t>(written);
    if (n > sizeof text) n = sizeof text;
  };
  put(std::snprintf(text + n, sizeof text - n, "%12s", "Index"));
  for (int i = 0; i < NXDSP_NUM_REGIONS; ++i) put(std::snprintf(text + n, sizeof text - n, "%8d", i));
  put(std::snprintf(text + n, sizeof text - n, "%8s\n", "TOTAL"));
  const char* names[2] = {"PERSISTENT", "SCRATCH"};
  for (int kind = 0; kind < 2; ++kind) {
    size_t total = 0;
    put(std::snprintf(text + n, sizeof text - n, "%12s", names[kind]));
    for (int i = 0; i < NXDSP_NUM_REGIONS; ++i) {
      put(std::snprintf(text + n, sizeof text - n, "%8zu", sums[kind][i]));
      total += sums[kind][i];
    }
    put(std::snprintf(text + n, sizeof text - n, "%8zu\n", total));
  }
  // Cuts the text to fit and always terminates it. The returned length excludes the terminator, so
  // a caller can pass a null buffer first and then provide that length plus one.
  if (buffer && size > 0) std::snprintf(buffer, size, "%s", text);
  return static_cast<int32_t>(n);
}
