// Memory for processing blocks, placed once at creation by constructing twice.
//
// Every creator has the form create(allocator, &object, parameters...) and takes all its
// memory through `alloc`. The same creator tree runs first on a sizing allocator, which
// only measures and hands every request the same 2048-byte guard area, and then on an
// arena allocator built from the measurements, which places everything in one block per
// region. Nothing is taken from the heap once the arena exists. Creators never keep
// pointers returned while `is_sizing` is true and must make the same calls on both
// passes. A failed allocation never stops construction: the allocator keeps the first
// error and the owner tests nxdsp_allocator_ok once at the end.
//
// Kinds: 0 persistent (lives as long as the allocator), 1 scratch (released at the end of
// the enclosing scratch scope and reused by the next sibling), 2 shared (one block per
// 32-bit id, passed in `bank`; a fresh block holds 0xDEADBEEF in its first word until its
// first user fills it). Kinds 0 and 1 pick one of eight regions with `bank`; ordinary
// memory is region 2.
//
// The memory callbacks and the default alignment are process-wide and unlocked: set them
// before any thread uses the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nxdsp/status.h"

enum : int32_t {
  NXDSP_ALLOC_PERSISTENT = 0,
  NXDSP_ALLOC_SCRATCH = 1,
  NXDSP_ALLOC_SHARED = 2,
};

enum {
  NXDSP_NUM_REGIONS = 8,
  NXDSP_DEFAULT_REGION = 2,
  NXDSP_MAX_SHARED = 16,
  NXDSP_MAX_CLEANUPS = 64,
  NXDSP_GUARD_BYTES = 2048,
};

constexpr uint32_t NXDSP_UNINITIALISED_PATTERN = 0xDEADBEEFu;

struct nxdsp_allocator;

// The eight per-region scratch offsets that a scope saves and restores, and whether the
// scope was opened inside another one (so that closing a nested scope keeps the outer
// scope open).
struct nxdsp_scratch_area {
  uint64_t offsets[NXDSP_NUM_REGIONS];
  bool outer_in_scratch;
};

typedef void (*nxdsp_cleanup_fn)(void* data);

struct nxdsp_allocator_ops {
  void* (*alloc)(nxdsp_allocator* self, int32_t kind, size_t count, size_t size, int32_t bank, bool zero);
  void (*scratch_save)(nxdsp_allocator* self, nxdsp_scratch_area* area);
  void (*scratch_restore)(nxdsp_allocator* self, const nxdsp_scratch_area* area);
  // Returns a non-null token, or null when the cleanup table is full.
  void* (*register_cleanup)(nxdsp_allocator* self, void* data, nxdsp_cleanup_fn fn);
};

struct nxdsp_allocator {
  const nxdsp_allocator_ops* ops;
  int32_t error;  // first recorded status, 0 = none
  bool is_sizing;
  void* user;
  bool in_scratch;
  uint64_t alignment;
};

// Helpers over the interface.
void* nxdsp_alloc(nxdsp_allocator* a, int32_t kind, size_t count, size_t size, int32_t bank, bool zero);
void* nxdsp_alloc_persistent(nxdsp_allocator* a, size_t count, size_t size);
void* nxdsp_alloc_persistent_zeroed(nxdsp_allocator* a, size_t count, size_t size);
void* nxdsp_alloc_scratch(nxdsp_allocator* a, size_t count, size_t size);
void* nxdsp_alloc_shared(nxdsp_allocator* a, uint32_t id, size_t count, size_t size);
void* nxdsp_register_cleanup(nxdsp_allocator* a, void* data, nxdsp_cleanup_fn fn);
void nxdsp_scratch_push(nxdsp_allocator* a, nxdsp_scratch_area* area);
void nxdsp_scratch_pop(nxdsp_allocator* a, const nxdsp_scratch_area* area);
bool nxdsp_allocator_ok(const nxdsp_allocator* a);
bool nxdsp_allocator_is_sizing(const nxdsp_allocator* a);
void nxdsp_allocator_set_user_data(nxdsp_allocator* a, void* user);
// Records `status` on the allocator unless an error is already recorded (null allowed).
void nxdsp_allocator_set_error(nxdsp_allocator* a, int32_t status);
// Records NXDSP_ERROR on the allocator (first error only; null allowed) and the text as the
// last error.
void nxdsp_report_error(nxdsp_allocator* a, const char* format, ...) NXDSP_PRINTF(2, 3);

// djb2: h = h * 33 + byte, from `seed` (5381 for a fresh sum).
uint32_t nxdsp_djb2(uint32_t seed, const void* data, size_t length);
uint32_t nxdsp_djb2_text(uint32_t seed, const char* text);

// Sizing allocator: measures.
struct nxdsp_sizing_shared {
  uint64_t size;
  uint32_t id;
  bool used;
};

struct nxdsp_cleanup_entry {
  void* data;
  nxdsp_cleanup_fn fn;
};

struct nxdsp_sizing_allocator {
  nxdsp_allocator base;
  uint64_t persistent[NXDSP_NUM_REGIONS];
  uint64_t scratch_peak[NXDSP_NUM_REGIONS];
  uint64_t scratch_current[NXDSP_NUM_REGIONS];
  uint64_t scratch_total[NXDSP_NUM_REGIONS];
  nxdsp_sizing_shared shared[NXDSP_MAX_SHARED];
  nxdsp_cleanup_entry cleanups[NXDSP_MAX_CLEANUPS];
  int32_t num_cleanups;
  uint32_t* guard;
  size_t guard_size;  // bytes usable before the guard word
  bool owns_guard;
  bool finished;
};

// alignment 0 = the default alignment. Returns 0, NXDSP_INVALID_ARGUMENT for a bad
// alignment, NXDSP_NO_MEMORY when the guard area cannot be had.
int32_t nxdsp_sizing_allocator_init(nxdsp_sizing_allocator* s, uint64_t alignment);
// The same over a caller's guard buffer of `size` + 4 bytes (at least), which is not freed.
int32_t nxdsp_sizing_allocator_init_with_guard(nxdsp_sizing_allocator* s, uint64_t alignment, void* guard,
                                               size_t size);
// Runs the cleanups registered while sizing, marks the allocator done and frees its guard.
void nxdsp_sizing_allocator_finish(nxdsp_sizing_allocator* s);
uint64_t nxdsp_sizing_get_region_size(const nxdsp_sizing_allocator* s, int32_t kind, int32_t index);
uint64_t nxdsp_sizing_get_kind_total(const nxdsp_sizing_allocator* s, int32_t kind);
uint64_t nxdsp_sizing_get_total(const nxdsp_sizing_allocator* s);
uint64_t nxdsp_sizing_get_guard_size(const nxdsp_sizing_allocator* s);

// Arena allocator: places.
struct nxdsp_arena_region {
  uint8_t* base;
  uint64_t size;
  uint64_t offset;
};

struct nxdsp_arena_shared {
  void* pointer;
  uint64_t size;
  uint32_t id;
};

struct nxdsp_arena_allocator {
  nxdsp_allocator base;
  nxdsp_arena_region regions[2][NXDSP_NUM_REGIONS];  // [kind][region]
  nxdsp_arena_shared shared[NXDSP_MAX_SHARED];
  int32_t num_shared;
  nxdsp_cleanup_entry cleanups[NXDSP_MAX_CLEANUPS];
  int32_t num_cleanups;
};

// Builds the arena from a finished sizing allocator. Returns 0, or NXDSP_NO_MEMORY (with
// everything taken so far given back).
int32_t nxdsp_arena_allocator_init(const nxdsp_sizing_allocator* sizing, nxdsp_arena_allocator* arena);
void* nxdsp_arena_get_region(const nxdsp_arena_allocator* arena, int32_t kind, int32_t index);
// Runs the cleanups in registration order, then frees every block.
void nxdsp_arena_allocator_release(nxdsp_arena_allocator* arena);
// The arena behind `a` when `a` is an arena allocator's base, else null: lets a creator find
// where the memory it has just taken lies.
nxdsp_arena_allocator* nxdsp_arena_of(nxdsp_allocator* a);

// Stack allocator: hands out a caller's block of memory front to back and takes nothing
// from the heap, for work done at set-up or on a control thread inside memory placed at
// creation. Every block, whatever its kind, is given back at the end of the scratch scope
// it was taken in (so work repeated in scopes reuses the same bytes); shared blocks and
// cleanups are refused. A request beyond the block records NXDSP_NO_MEMORY and returns
// null. `peak` is the most held at once since init.
struct nxdsp_stack_allocator {
  nxdsp_allocator base;
  uint8_t* memory;
  uint64_t size;
  uint64_t offset;
  uint64_t peak;
};

// alignment 0 = the default alignment; `memory` must hold `size` bytes and be aligned to
// it. NXDSP_INVALID_ARGUMENT for a bad alignment or a null block of nonzero size.
int32_t nxdsp_stack_allocator_init(nxdsp_stack_allocator* s, void* memory, uint64_t size, uint64_t alignment);
// What a block taking `bytes` after `held` bytes leaves held: the stack allocator's
// arithmetic, for a bound computed ahead of the work.
uint64_t nxdsp_stack_allocator_after(uint64_t held, uint64_t bytes, uint64_t alignment);

// Heap allocator: one aligned block per request, for off-line use.
struct nxdsp_malloc_record {
  void* pointer;
  int32_t kind;  // 0, 1, 2, or -1 for a cleanup
  int32_t bank;  // region, or the id of a shared block
  uint64_t size;
  nxdsp_cleanup_fn hook;
  nxdsp_malloc_record* next;
};

struct nxdsp_malloc_allocator {
  nxdsp_allocator base;
  nxdsp_malloc_record* head;
};

int32_t nxdsp_malloc_allocator_init(uint64_t alignment, nxdsp_malloc_allocator* a);
// Calls each record's hook on its pointer (cleanups), frees every block and record.
void nxdsp_malloc_allocator_release(nxdsp_malloc_allocator* a);
// Writes the statistics table (header, "PERSISTENT" and "SCRATCH" lines, each ending in
// '\n') into `buffer`; returns the length the full text needs, as snprintf does.
int32_t nxdsp_malloc_allocator_statistics(const nxdsp_malloc_allocator* a, char* buffer, size_t size);

// Memory callbacks (process-wide) and aligned allocation on top of them.
typedef void* (*nxdsp_malloc_fn)(void* user, size_t size);
typedef void (*nxdsp_free_fn)(void* user, void* pointer);
int32_t nxdsp_set_memory_callbacks(nxdsp_malloc_fn malloc_fn, nxdsp_free_fn free_fn, void* user);
void nxdsp_reset_memory_callbacks();
void* nxdsp_mem_malloc(size_t size);
void nxdsp_mem_free(void* pointer);
int32_t nxdsp_set_default_alignment(uint64_t alignment);
uint64_t nxdsp_get_default_alignment();
void* nxdsp_aligned_malloc(uint64_t alignment, size_t size);
void* nxdsp_aligned_calloc(size_t count, size_t size);
void nxdsp_aligned_free(void* pointer);
