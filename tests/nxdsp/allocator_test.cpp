/*
 * Runs the same construction calls against sizing, arena, stack and heap allocators and checks
 * where the blocks land, how much is counted and what is refused. The main path is two passes: a
 * sizing allocator measures a tree of nodes, an arena is initialised from those measurements, and
 * the tree is built again inside it. The calls must therefore match in both passes. Clean-up
 * callbacks write to one shared log pointer, which a test points at its own vector and sets back
 * to null. Error text is read through last_error(), which also empties it, so tests call it first
 * to drop older messages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "helpers/build_twice.h"
#include "nxdsp/allocator.h"
#include "qvdsp_rt/qvdsp.h"

namespace allocator_test {

using nxdsp_test::last_error;

namespace {

// A creator tree: a root record, two children each in its own scratch scope with
// persistent, scratch and shared memory (the shared one filled by its first user), a
// grandchild, and clean-ups. The same calls are made on both passes.
struct Node {
  float* persistent;
  float* scratch;
  uint32_t* shared;
  // True for the node that found the shared block still holding the pattern and wrote it; later
  // users see the values already there.
  bool filled_shared;
  Node* child;
};

// The callback receives just its data pointer, so the log is reached through this global. While it
// is null, clean-ups run without being recorded, as in the MemoryCallbacks test.
std::vector<std::string>* cleanup_log = nullptr;

void note_cleanup(void* data) {
  if (cleanup_log) cleanup_log->push_back(static_cast<const char*>(data));
}

// Builds depth + 1 nested nodes. The region applies to the float block p alone; the Node itself
// and the scratch go to the allocator's default region, which the tests below read as 2. So a node
// built with region 5 still has its record in region 2.
Node* create_node(nxdsp_allocator* a, int depth, int region) {
  Node* n = static_cast<Node*>(nxdsp_alloc_persistent_zeroed(a, 1, sizeof(Node)));
  float* p = static_cast<float*>(nxdsp_alloc(a, NXDSP_ALLOC_PERSISTENT, 100 + depth, sizeof(float), region, true));
  float* s = static_cast<float*>(nxdsp_alloc_scratch(a, 64, sizeof(float)));
  uint32_t* shared = static_cast<uint32_t*>(nxdsp_alloc_shared(a, 0xabc, 32, sizeof(uint32_t)));
  Node* child = nullptr;
  if (depth > 0) {
    nxdsp_scratch_area area;
    // The scope opens after this node took its own scratch, so the child's scratch is placed
    // beyond it and both stay usable together. The pop gives back the child's scratch but not its
    // persistent record, so the child pointer remains valid.
    nxdsp_scratch_push(a, &area);
    child = create_node(a, depth - 1, region);
    nxdsp_scratch_pop(a, &area);
  }
  nxdsp_register_cleanup(a, const_cast<char*>(depth > 0 ? "parent" : "leaf"), note_cleanup);
  // The sizing pass leaves here, after the last allocator call and before the first write. Its
  // pointers lead to a common guard area and not to blocks of their own, so nothing may be stored
  // through them; returning any earlier would make the two passes measure and place different
  // things.
  if (nxdsp_allocator_is_sizing(a)) return n;
  bool filled = false;
  // The pattern marks a shared block nobody has filled yet. The child was created above, so the
  // deepest node gets here first and fills it; its parent then finds 1 in shared[0] and leaves the
  // block alone.
  if (shared && shared[0] == NXDSP_UNINITIALISED_PATTERN) {
    for (int i = 0; i < 32; ++i) shared[i] = static_cast<uint32_t>(i + 1);
    filled = true;
  }
  // A refused allocation gives null, so the node is skipped and the failure is left for the caller
  // to see through nxdsp_allocator_ok.
  if (n) *n = Node{p, s, shared, filled, child};
  return n;
}

struct Tree {
  Node* first;
  Node* second;
};

// Each root child gets its own scope, and one area variable serves both because the first is
// popped before the second push. That pop is what lets the second child start at the same scratch
// address as the first.
Tree create_tree(nxdsp_allocator* a) {
  Tree t{};
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  t.first = create_node(a, 1, 2);
  nxdsp_scratch_pop(a, &area);
  nxdsp_scratch_push(a, &area);
  t.second = create_node(a, 0, 5);
  nxdsp_scratch_pop(a, &area);
  return t;
}

// Tests the half-open range from base to base + size, so a pointer just past the end is outside
// and an empty block contains nothing. It checks where a block starts, not where it ends.
bool in_block(const void* p, const void* base, uint64_t size) {
  const uint8_t* b = static_cast<const uint8_t*>(base);
  return p >= base && static_cast<const uint8_t*>(p) < b + size;
}

TEST(TwoPassConstruction, SizesMatchPlacementAndScratchIsReused) {
  std::vector<std::string> log;
  cleanup_log = &log;
  nxdsp_sizing_allocator sizing;
  ASSERT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
  EXPECT_TRUE(sizing.base.is_sizing);
  EXPECT_EQ(sizing.base.alignment, 16u);
  EXPECT_EQ(nxdsp_sizing_get_guard_size(&sizing), 2048u);
  // The returned tree is dropped because its nodes were never filled in; this pass is run for its
  // measurements.
  create_tree(&sizing.base);
  ASSERT_TRUE(nxdsp_allocator_ok(&sizing.base));
  EXPECT_EQ(log, (std::vector<std::string>{}));
  nxdsp_sizing_allocator_finish(&sizing);
  // Clean-ups registered while sizing run when the sizing pass finishes.
  EXPECT_EQ(log, (std::vector<std::string>{"leaf", "parent", "leaf"}));
  // Emptied so that the log checked after the arena's release holds the second pass's clean-ups
  // alone.
  log.clear();

  // The second argument is the kind, 0 for persistent and 1 for scratch, and the third is the
  // region.
  const uint64_t persistent2 = nxdsp_sizing_get_region_size(&sizing, 0, 2);
  const uint64_t persistent5 = nxdsp_sizing_get_region_size(&sizing, 0, 5);
  const uint64_t scratch2 = nxdsp_sizing_get_region_size(&sizing, 1, 2);
  EXPECT_GT(persistent2, 0u);
  EXPECT_GT(persistent5, 0u);
  // Siblings reuse scratch: the peak is the deepest path (two nested nodes), not the sum.
  EXPECT_EQ(scratch2, 2u * 64 * sizeof(float));
  // The running total counts all three nodes, 3 * 256 = 768 bytes, while the peak above is 2 * 256
  // = 512.
  EXPECT_EQ(sizing.scratch_total[2], 3u * 64 * sizeof(float));
  EXPECT_EQ(nxdsp_sizing_get_kind_total(&sizing, 0), persistent2 + persistent5);
  // The total takes scratch at its peak of 512 bytes, not at the 768 requested.
  EXPECT_EQ(nxdsp_sizing_get_total(&sizing), persistent2 + persistent5 + scratch2);
  // A kind or region past the last one reads as zero.
  EXPECT_EQ(nxdsp_sizing_get_region_size(&sizing, 2, 0), 0u);
  EXPECT_EQ(nxdsp_sizing_get_region_size(&sizing, 0, 8), 0u);
  EXPECT_EQ(nxdsp_sizing_get_kind_total(&sizing, 2), 0u);

  nxdsp_arena_allocator arena;
  ASSERT_EQ(nxdsp_arena_allocator_init(&sizing, &arena), NXDSP_OK);
  EXPECT_FALSE(arena.base.is_sizing);
  const Tree t = create_tree(&arena.base);
  ASSERT_TRUE(nxdsp_allocator_ok(&arena.base)) << last_error();
  // Everything measured was placed, nothing more.
  for (int kind = 0; kind < 2; ++kind) {
    for (int r = 0; r < NXDSP_NUM_REGIONS; ++r) {
      // The offset may end below the size, since closing a scope hands scratch back.
      EXPECT_LE(arena.regions[kind][r].offset, arena.regions[kind][r].size);
      EXPECT_EQ(arena.regions[kind][r].size, nxdsp_sizing_get_region_size(&sizing, kind, r));
    }
  }
  void* region2 = nxdsp_arena_get_region(&arena, 0, 2);
  void* region5 = nxdsp_arena_get_region(&arena, 0, 5);
  void* scratch = nxdsp_arena_get_region(&arena, 1, 2);
  EXPECT_TRUE(in_block(t.first->persistent, region2, persistent2));
  EXPECT_TRUE(in_block(t.second->persistent, region5, persistent5));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t.first->persistent) % 16, 0u);
  EXPECT_TRUE(in_block(t.first->scratch, scratch, scratch2));
  // The second root child reuses the first child's scratch.
  EXPECT_EQ(t.first->scratch, t.second->scratch);
  EXPECT_NE(t.first->scratch, t.first->child->scratch);
  // One shared block; only its first user filled it.
  EXPECT_EQ(t.first->shared, t.second->shared);
  EXPECT_EQ(t.first->shared, t.first->child->shared);
  // The filler is the first child's own child, because create_node recurses before it looks at the
  // pattern.
  EXPECT_EQ(int(t.first->child->filled_shared) + int(t.first->filled_shared) + int(t.second->filled_shared), 1);
  EXPECT_EQ(t.second->shared[31], 32u);
  EXPECT_EQ(nxdsp_arena_get_region(&arena, 2, 0), nullptr);
  EXPECT_EQ(nxdsp_arena_get_region(&arena, 0, 8), nullptr);

  // The nodes live in the arena, so whatever is read through t has to come before the release.
  nxdsp_arena_allocator_release(&arena);
  // Registration order was leaf, parent, leaf, which reads the same backwards; the heap test below
  // is the one that shows clean-ups running newest first.
  EXPECT_EQ(log, (std::vector<std::string>{"leaf", "parent", "leaf"}));
  cleanup_log = nullptr;
}

TEST(SizingAllocator, PersistentSizeIsExactlyWhatTheArenaPlaces) {
  nxdsp_sizing_allocator sizing;
  ASSERT_EQ(nxdsp_sizing_allocator_init(&sizing, 4), NXDSP_OK);
  // The order matters because padding depends on it: as listed the blocks end at 36, but 12, 8, 4,
  // 6, 1 would end at 33. The second loop must repeat the same order.
  const size_t sizes[] = {8, 6, 4, 1, 12};
  for (size_t n : sizes) nxdsp_alloc_persistent(&sizing.base, n, 1);
  // 8, then 6 (14), padded to 16 for 4 (20), 1 (21), padded to 24 for 12.
  EXPECT_EQ(nxdsp_sizing_get_region_size(&sizing, 0, 2), 36u);
  nxdsp_sizing_allocator_finish(&sizing);
  nxdsp_arena_allocator arena;
  ASSERT_EQ(nxdsp_arena_allocator_init(&sizing, &arena), NXDSP_OK);
  for (size_t n : sizes) EXPECT_NE(nxdsp_alloc_persistent(&arena.base, n, 1), nullptr);
  EXPECT_EQ(arena.regions[0][2].offset, 36u);
  EXPECT_TRUE(nxdsp_allocator_ok(&arena.base));
  nxdsp_arena_allocator_release(&arena);
}

TEST(SizingAllocator, GuardAreaAllows2048BytesAndReportsMore) {
  // The last permitted count and the first one too many.
  for (size_t written : {size_t{2048}, size_t{2049}}) {
    SCOPED_TRACE(written);
    last_error();
    nxdsp_sizing_allocator sizing;
    ASSERT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
    nxdsp_scratch_area area;
    nxdsp_scratch_push(&sizing.base, &area);
    // The request is for 4096 bytes, yet the sizing pass only backs it with the 2048-byte guard
    // area, so a constructor may write no further than that before the arena pass.
    uint8_t* p = static_cast<uint8_t*>(nxdsp_alloc_persistent(&sizing.base, 4096, 1));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x55, written);
    // Closing the scope is the moment the guard is checked; the overwrite itself goes unnoticed
    // until then.
    nxdsp_scratch_pop(&sizing.base, &area);
    if (written == 2048) {
      EXPECT_TRUE(nxdsp_allocator_ok(&sizing.base));
      EXPECT_EQ(last_error(), "");
    } else {
      EXPECT_EQ(sizing.base.error, static_cast<int32_t>(NXDSP_ERROR));
      EXPECT_EQ(last_error(), "safe space overwritten");
      // The pattern is written back: the next restore finds it intact.
      nxdsp_scratch_push(&sizing.base, &area);
      nxdsp_scratch_pop(&sizing.base, &area);
      EXPECT_EQ(last_error(), "");
    }
    nxdsp_sizing_allocator_finish(&sizing);
  }
}

TEST(SizingAllocator, CallerGuardBufferIsFilledAndKept) {
  // One word more than the 256 bytes announced below: 64 words are handed out and the 65th is the
  // one watched for overwriting. A caller's buffer needs that extra word.
  uint32_t guard[65];
  nxdsp_sizing_allocator sizing;
  ASSERT_EQ(nxdsp_sizing_allocator_init_with_guard(&sizing, 32, guard, 256), NXDSP_OK);
  EXPECT_EQ(nxdsp_sizing_get_guard_size(&sizing), 256u);
  for (uint32_t w : guard) EXPECT_EQ(w, NXDSP_UNINITIALISED_PATTERN);
  // The sizing pass hands out the caller's own buffer as the address of the block.
  EXPECT_EQ(nxdsp_alloc_persistent(&sizing.base, 1, 8), static_cast<void*>(guard));
  nxdsp_sizing_allocator_finish(&sizing);
  EXPECT_EQ(guard[64], NXDSP_UNINITIALISED_PATTERN);
}

TEST(SizingAllocator, ScratchOutsideScopeFailsTheConstruction) {
  last_error();
  nxdsp_sizing_allocator sizing;
  ASSERT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
  nxdsp_scratch_area outer, inner;
  nxdsp_scratch_push(&sizing.base, &outer);
  nxdsp_scratch_push(&sizing.base, &inner);
  nxdsp_scratch_pop(&sizing.base, &inner);
  // Still inside the outer scope.
  EXPECT_NE(nxdsp_alloc_scratch(&sizing.base, 4, 4), nullptr);
  EXPECT_TRUE(nxdsp_allocator_ok(&sizing.base));
  nxdsp_scratch_pop(&sizing.base, &outer);
  // The request still yields a pointer, so a constructor can run on to its end; the failure shows
  // in the allocator's state, not in the result.
  EXPECT_NE(nxdsp_alloc_scratch(&sizing.base, 4, 4), nullptr);
  EXPECT_FALSE(nxdsp_allocator_ok(&sizing.base));
  EXPECT_EQ(last_error(), "Scratch memory alloc'd after a nxdsp_alloc call!");
  nxdsp_sizing_allocator_finish(&sizing);
}

TEST(SizingAllocator, SharedIdsAreLimitedToSixteen) {
  last_error();
  nxdsp_sizing_allocator sizing;
  ASSERT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
  // Sixteen different ids fill the table, id n asking for n * 4 bytes.
  for (uint32_t id = 1; id <= 16; ++id) nxdsp_alloc_shared(&sizing.base, id, id, 4);
  nxdsp_alloc_shared(&sizing.base, 3, 1000, 4);  // a known id keeps its first size
  EXPECT_TRUE(nxdsp_allocator_ok(&sizing.base));
  // Entry 2 belongs to id 3: 3 * 4 = 12 bytes, not the 4000 of the repeated request.
  EXPECT_EQ(sizing.shared[2].size, 12u);
  nxdsp_alloc_shared(&sizing.base, 17, 1, 4);
  EXPECT_FALSE(nxdsp_allocator_ok(&sizing.base));
  EXPECT_EQ(last_error(), "Max # shared allocations reached");
  nxdsp_sizing_allocator_finish(&sizing);
}

TEST(Allocators, RefuseBadAlignmentsAndZeroCounts) {
  nxdsp_sizing_allocator sizing;
  // 3 and 48 are not powers of two; 256 is one but is too large, while 128 is accepted further
  // down.
  for (uint64_t bad : {uint64_t{3}, uint64_t{256}, uint64_t{48}}) {
    EXPECT_EQ(nxdsp_sizing_allocator_init(&sizing, bad), NXDSP_INVALID_ARGUMENT);
    nxdsp_malloc_allocator heap;
    EXPECT_EQ(nxdsp_malloc_allocator_init(bad, &heap), NXDSP_INVALID_ARGUMENT);
    EXPECT_EQ(nxdsp_set_default_alignment(bad), NXDSP_INVALID_ARGUMENT);
    EXPECT_EQ(nxdsp_aligned_malloc(bad, 16), nullptr);
  }
  EXPECT_EQ(nxdsp_get_default_alignment(), 16u);
  // The default is shared by the whole process and is used by an init that passes 0, so it is put
  // back to 16 before the test goes on.
  ASSERT_EQ(nxdsp_set_default_alignment(64), NXDSP_OK);
  ASSERT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
  EXPECT_EQ(sizing.base.alignment, 64u);
  // Asking for zero elements gives null without setting an error, so null alone does not mean
  // failure.
  EXPECT_EQ(nxdsp_alloc_persistent(&sizing.base, 0, 16), nullptr);
  EXPECT_EQ(nxdsp_sizing_get_total(&sizing), 0u);
  EXPECT_TRUE(nxdsp_allocator_ok(&sizing.base));
  nxdsp_sizing_allocator_finish(&sizing);
  ASSERT_EQ(nxdsp_set_default_alignment(16), NXDSP_OK);

  for (uint64_t alignment : {uint64_t{1}, uint64_t{8}, uint64_t{128}}) {
    void* p = nxdsp_aligned_malloc(alignment, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    std::memset(p, 1, 100);
    nxdsp_aligned_free(p);
  }
  nxdsp_aligned_free(nullptr);
  float* z = static_cast<float*>(nxdsp_aligned_calloc(10, sizeof(float)));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(z[i], 0.0f);
  nxdsp_aligned_free(z);
}

TEST(ArenaAllocator, BoundsAndMissingSharedBlocksAreReported) {
  nxdsp_sizing_allocator sizing;
  ASSERT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
  nxdsp_alloc_persistent(&sizing.base, 10, 4);
  nxdsp_alloc_shared(&sizing.base, 7, 4, 4);
  nxdsp_sizing_allocator_finish(&sizing);
  nxdsp_arena_allocator arena;
  ASSERT_EQ(nxdsp_arena_allocator_init(&sizing, &arena), NXDSP_OK);
  // The shared block is found by its id, so it may be requested before the persistent one although
  // it was measured after it.
  uint32_t* shared = static_cast<uint32_t*>(nxdsp_alloc_shared(&arena.base, 7, 4, 4));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared[0], NXDSP_UNINITIALISED_PATTERN);
  EXPECT_NE(nxdsp_alloc_persistent(&arena.base, 10, 4), nullptr);
  last_error();
  // 4000 bytes do not fit a region measured for far less; the refusal sets the error that the next
  // lines read.
  EXPECT_EQ(nxdsp_alloc_persistent(&arena.base, 1000, 4), nullptr);
  EXPECT_EQ(last_error(), "Allocating outside memory bounds");
  EXPECT_EQ(arena.base.error, static_cast<int32_t>(NXDSP_ERROR));
  EXPECT_EQ(nxdsp_alloc(&arena.base, NXDSP_ALLOC_PERSISTENT, 1, 4, 3, false), nullptr);  // never measured
  EXPECT_EQ(last_error(), "Allocating outside memory bounds");
  EXPECT_EQ(nxdsp_alloc_shared(&arena.base, 8, 4, 4), nullptr);
  EXPECT_EQ(last_error(), "Shared memory not found");
  nxdsp_arena_allocator_release(&arena);
}

// The stack allocator hands out the caller's block front to back, gives back at the end of
// a scope whatever the scope took (persistent blocks too), refuses what the block cannot
// hold, shared blocks and clean-ups, and memory or alignments it cannot align to.
TEST(StackAllocator, ScopesGiveBackAndTheBlockIsNeverPassed) {
  // The block itself is aligned to 64, so the first allocation needs no padding and starts exactly
  // at memory.
  alignas(64) uint8_t memory[1024];
  nxdsp_stack_allocator s;
  ASSERT_EQ(nxdsp_stack_allocator_init(&s, memory, sizeof memory, 64), NXDSP_OK);
  nxdsp_allocator* a = &s.base;
  auto* first = static_cast<uint8_t*>(nxdsp_alloc_persistent(a, 10, 1));
  EXPECT_EQ(first, memory);
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  auto* inner = static_cast<uint8_t*>(nxdsp_alloc_persistent_zeroed(a, 100, 1));
  EXPECT_EQ(inner, memory + 64);
  EXPECT_EQ(inner[99], 0);
  EXPECT_NE(nxdsp_alloc_scratch(a, 100, 1), nullptr);
  nxdsp_scratch_pop(a, &area);
  // 10 bytes round up to 64, the next 100 end at 164 and round up to 192, and the scratch ends at
  // 292. The peak keeps that value after the pop.
  EXPECT_EQ(s.peak, 64u + 128u + 100u);
  // The scope's blocks are given back: the next one starts where they did.
  EXPECT_EQ(nxdsp_alloc_persistent(a, 1, 1), memory + 64);
  EXPECT_TRUE(nxdsp_allocator_ok(a));
  EXPECT_EQ(nxdsp_alloc_persistent(a, 1024, 1), nullptr);
  EXPECT_EQ(a->error, static_cast<int32_t>(NXDSP_NO_MEMORY));
  // A refused request leaves the peak where it was.
  EXPECT_EQ(s.peak, 64u + 128u + 100u);

  nxdsp_stack_allocator t;
  ASSERT_EQ(nxdsp_stack_allocator_init(&t, memory, sizeof memory, 64), NXDSP_OK);
  EXPECT_EQ(nxdsp_alloc_shared(&t.base, 7, 4, 4), nullptr);
  EXPECT_FALSE(nxdsp_allocator_ok(&t.base));
  // Initialising again clears the error left by the refused shared block, so the next check starts
  // from a good state.
  ASSERT_EQ(nxdsp_stack_allocator_init(&t, memory, sizeof memory, 64), NXDSP_OK);
  EXPECT_EQ(nxdsp_register_cleanup(&t.base, memory, [](void*) {}), nullptr);
  EXPECT_FALSE(nxdsp_allocator_ok(&t.base));
  EXPECT_EQ(nxdsp_stack_allocator_init(&t, memory + 1, 512, 64), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_stack_allocator_init(&t, memory, 512, 48), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_stack_allocator_init(&t, nullptr, 512, 64), NXDSP_INVALID_ARGUMENT);
  // The offset is aligned before the size is added: 10 becomes 64, plus 5 is 69. With size 0 no
  // padding is taken and 10 stays 10.
  EXPECT_EQ(nxdsp_stack_allocator_after(10, 5, 64), 69u);
  EXPECT_EQ(nxdsp_stack_allocator_after(10, 0, 64), 10u);
}

TEST(HeapAllocator, SharedReuseScratchReportReleaseAndStatistics) {
  std::vector<std::string> log;
  cleanup_log = &log;
  last_error();
  nxdsp_malloc_allocator heap;
  ASSERT_EQ(nxdsp_malloc_allocator_init(0, &heap), NXDSP_OK);
  nxdsp_allocator* a = &heap.base;
  EXPECT_FALSE(nxdsp_allocator_is_sizing(a));
  uint32_t* s1 = static_cast<uint32_t*>(nxdsp_alloc_shared(a, 42, 4, 4));
  ASSERT_NE(s1, nullptr);
  EXPECT_EQ(s1[0], NXDSP_UNINITIALISED_PATTERN);
  s1[0] = 1;
  // A known id returns the same block with its contents untouched, so the pattern is seen by the
  // first user alone.
  EXPECT_EQ(nxdsp_alloc_shared(a, 42, 4, 4), s1);
  EXPECT_EQ(s1[0], 1u);
  EXPECT_NE(nxdsp_alloc_shared(a, 43, 4, 4), s1);

  nxdsp_register_cleanup(a, const_cast<char*>("first"), note_cleanup);
  nxdsp_alloc(a, NXDSP_ALLOC_PERSISTENT, 10, 10, 0, true);
  nxdsp_alloc(a, NXDSP_ALLOC_PERSISTENT, 1, 300, 7, false);
  nxdsp_alloc_persistent(a, 5, 4);
  nxdsp_scratch_area area;
  nxdsp_scratch_push(a, &area);
  void* sc1 = nxdsp_alloc_scratch(a, 8, 4);
  void* sc2 = nxdsp_alloc_scratch(a, 8, 4);
  nxdsp_scratch_pop(a, &area);
  EXPECT_NE(sc1, sc2);  // no reuse off-line: each scratch request is a block of its own
  EXPECT_TRUE(nxdsp_allocator_ok(a));
  EXPECT_NE(nxdsp_alloc_scratch(a, 2, 4), nullptr);
  EXPECT_EQ(last_error(), "Scratch memory alloc'd after a nxdsp_alloc call!");
  EXPECT_FALSE(nxdsp_allocator_ok(a));
  nxdsp_register_cleanup(a, const_cast<char*>("second"), note_cleanup);

  char text[512];
  const int32_t n = nxdsp_malloc_allocator_statistics(&heap, text, sizeof text);
  // Persistent bytes are 10 * 10 in region 0, 5 * 4 in region 2 and 300 in region 7. Scratch is 32
  // + 32 + 8 = 72, which includes the request made outside a scope. The shared blocks do not
  // appear in the table.
  const std::string expected =
      "       Index       0       1       2       3       4       5       6       7   TOTAL\n"
      "  PERSISTENT     100       0      20       0       0       0       0     300     420\n"
      "     SCRATCH       0       0      72       0       0       0       0       0      72\n";
  EXPECT_EQ(std::string(text), expected);
  // The result is the length of the text without its terminating zero.
  EXPECT_EQ(n, static_cast<int32_t>(expected.size()));

  nxdsp_malloc_allocator_release(&heap);
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
  cleanup_log = nullptr;
}

// Passed as the user pointer of both callbacks, so the counts need no global.
struct CountingHeap {
  int mallocs = 0;
  int frees = 0;
};

void* counting_malloc(void* user, size_t size) {
  ++static_cast<CountingHeap*>(user)->mallocs;
  return std::malloc(size);
}

void counting_free(void* user, void* p) {
  ++static_cast<CountingHeap*>(user)->frees;
  std::free(p);
}

TEST(MemoryCallbacks, CarryEveryBlockAndNeedBothFunctions) {
  CountingHeap heap;
  // A lone function is refused, since blocks from one heap would otherwise be freed by another.
  EXPECT_EQ(nxdsp_set_memory_callbacks(counting_malloc, nullptr, &heap), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_set_memory_callbacks(nullptr, counting_free, &heap), NXDSP_INVALID_ARGUMENT);
  ASSERT_EQ(nxdsp_set_memory_callbacks(counting_malloc, counting_free, &heap), NXDSP_OK);
  {
    // The inner braces end the pass, and with it the release of its blocks, before the callbacks
    // are reset; otherwise those frees would miss the counter and the totals would differ.
    nxdsp_test::TwoPass pass;
    ASSERT_TRUE(pass.build([](nxdsp_allocator* a) { create_tree(a); }));
  }
  // The callbacks hold the address of the local heap, so they are removed before it goes out of
  // scope.
  nxdsp_reset_memory_callbacks();
  EXPECT_GT(heap.mallocs, 0);
  EXPECT_EQ(heap.mallocs, heap.frees);
}

TEST(ReportError, RecordsTheFirstErrorOnly) {
  last_error();
  // Without an allocator there is no error field to set, but the formatted message is still
  // recorded.
  nxdsp_report_error(nullptr, "no allocator %d", 1);
  EXPECT_EQ(last_error(), "no allocator 1");
  nxdsp_malloc_allocator heap;
  ASSERT_EQ(nxdsp_malloc_allocator_init(0, &heap), NXDSP_OK);
  nxdsp_allocator_set_error(&heap.base, NXDSP_NO_MEMORY);
  nxdsp_report_error(&heap.base, "later");
  // The code set first stays; the later report does not replace it with its own.
  EXPECT_EQ(heap.base.error, static_cast<int32_t>(NXDSP_NO_MEMORY));
  nxdsp_allocator_set_user_data(&heap.base, &heap);
  EXPECT_EQ(heap.base.user, &heap);
  nxdsp_malloc_allocator_release(&heap);
  // Drops the message left here so that it does not reach another test.
  last_error();
}

}  // namespace

}  // namespace allocator_test
