// What an instance's set-up takes from the heap: the library's memory callbacks count the
// bytes it holds (the sizing pass's guard, the arena's regions) and their peak, and the
// malloc wrappers of this executable count every other allocation. The set-up at a
// decimating rate designs the sub-sampler's default band, and a sub-sampler load's open
// after an abandoned load and its cancel design the flat band again: all of it runs in the
// instance's own memory, so the heap's peak is the arena the sizing pass measured (and the
// guard), qvdsp_init and those loader calls allocate nothing, and nothing is left once the
// arena is given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvdsp_log/qvdsp_log.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CountedAllocations.h"

namespace {

using qvdsp_test::fiir_config;
using qvdsp_test::written;
using Counting = testsupport::AllocationCounter;

// The bytes the library holds through its memory callbacks, and their peak.
struct Heap {
  size_t current = 0;
  size_t peak = 0;
};
Heap g_heap;

constexpr size_t kHeader = 16;

void* counted_malloc(void*, size_t size) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  g_heap.current += size;
  if (g_heap.current > g_heap.peak) g_heap.peak = g_heap.current;
  return raw + kHeader;
}

void counted_free(void*, void* p) {
  if (!p) return;
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  g_heap.current -= size;
  std::free(raw);
}

// Warnings and errors the runtime logs, kept without allocating.
struct Logged {
  int count = 0;
  char last[256] = {};
};
Logged g_logged;

void keep_warnings(void*, int32_t level, const char*, int32_t, const char* message) {
  if (level < 4) return;
  ++g_logged.count;
  std::snprintf(g_logged.last, sizeof g_logged.last, "%s", message);
}

class CountedHeap {
 public:
  CountedHeap() {
    g_heap = Heap{};
    EXPECT_EQ(nxdsp_set_memory_callbacks(counted_malloc, counted_free, nullptr), NXDSP_OK);
  }
  ~CountedHeap() { nxdsp_reset_memory_callbacks(); }
};

struct Configured {
  const char* name;
  qvdsp_config config;
  std::vector<int32_t> inputs, outputs;
};

qvdsp_config topology(qvdsp_live_topology t, int32_t lanes) {
  qvdsp_config c = fiir_config(lanes);
  c.live_topology = t;
  c.topology_details.fiir.max_num_fir_taps = 2048;
  c.delay_gain_enabled = true;
  return c;
}

std::vector<Configured> configurations() {
  const std::vector<int32_t> stereo = {0, 1};
  const std::vector<int32_t> eight = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<int32_t> sixteen;
  for (int32_t c = 0; c < 16; ++c) sixteen.push_back(c);
  qvdsp_config mrfir_fir = topology(QVDSP_LIVE_TOPOLOGY_MRFIR, 2);
  mrfir_fir.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_FIR;
  mrfir_fir.topology_details.mrfir.resampler.max_num_fir_taps = 128;
  qvdsp_config bass = topology(QVDSP_LIVE_TOPOLOGY_FIIR, 2);
  bass.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
  bass.input_eq_num_sos = 2;
  bass.use_reframer = true;
  return {
      {"FIIR 2 ch", topology(QVDSP_LIVE_TOPOLOGY_FIIR, 2), stereo, stereo},
      {"FIIR 8 ch, 1 lane", topology(QVDSP_LIVE_TOPOLOGY_FIIR, 1), eight, eight},
      {"FIIR, bass control, EQ, reframer", bass, {0, 0, QVDSP_LFE_GROUP}, {0, 1, QVDSP_SUBWOOFER_OUTPUT}},
      {"DRFIR 2 ch", topology(QVDSP_LIVE_TOPOLOGY_DRFIR, 2), stereo, stereo},
      {"DRFIR 8 ch", topology(QVDSP_LIVE_TOPOLOGY_DRFIR, 2), eight, eight},
      {"DRFIR 16 ch", topology(QVDSP_LIVE_TOPOLOGY_DRFIR, 2), sixteen, sixteen},
      {"MRFIR 2 ch, IIR resamplers", topology(QVDSP_LIVE_TOPOLOGY_MRFIR, 2), stereo, stereo},
      {"MRFIR 2 ch, FIR resamplers", mrfir_fir, stereo, stereo},
  };
}

std::vector<uint8_t> band_blob(int32_t channels, int32_t taps) {
  std::vector<float> t(static_cast<size_t>(taps), 0.0f);
  t[0] = 0.5f;
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer_subsamp_header(a, channels);
    for (int32_t c = 0; c < channels; ++c)
      qvdsp_filter_writer_subsamp_cell(a, static_cast<uint32_t>(c), static_cast<uint32_t>(c), 0, t.data(), taps);
  });
}

// Silent blocks for an instance, their buffers made before anything is counted.
struct Silence {
  Silence(const qvdsp_io_config& io, int32_t block_size)
      : block(block_size),
        in(static_cast<size_t>(io.num_inputs), std::vector<float>(static_cast<size_t>(block_size))),
        out(static_cast<size_t>(io.num_outputs), std::vector<float>(static_cast<size_t>(block_size))) {
    for (auto& c : in) ip.push_back(c.data());
    for (auto& c : out) op.push_back(c.data());
  }
  int32_t block;
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> ip;
  std::vector<float*> op;
};

// Writes `part` (a blob's first bytes), playing silent blocks while the load waits for the
// band to be muted.
qvdsp_status write_part(qvdsp* q, Silence& silence, qvdsp_filter_loader* l, const std::vector<uint8_t>& part) {
  qvdsp_status st = qvdsp_test::write_blob(l, part);
  for (int i = 0; i < 16 && st == QVDSP_LOAD_NOT_READY; ++i) {
    if (qvdsp_process(q, silence.ip.data(), silence.op.data(), silence.block) != 0) return QVDSP_GENERAL_FAILURE;
    st = qvdsp_test::write_blob(l, part);
  }
  return st;
}

TEST(InstanceSetupMemory, TheSetUpTakesTheArenaAndTheLoadersNothing) {
  ASSERT_NO_FATAL_FAILURE(qvdsp_test::use_lib_params(qvdsp_test::lib_params(2)));
  // A counter sees an allocation: the checks of none below are worth something.
  {
    Counting counting;
    void* volatile p = std::malloc(16);
    std::free(p);
    ASSERT_GE(counting.count(), 1u);
  }
  ASSERT_EQ(qvdsp_set_log_callback(keep_warnings, nullptr), QVDSP_SUCCESS);
  for (const Configured& s : configurations()) {
    for (const int32_t rate : {48000, 96000, 192000}) {
      SCOPED_TRACE(testing::Message() << s.name << " at " << rate);
      const int32_t d = rate / 48000;
      const int32_t block = 256 * d;
      const qvdsp_io_config io = {static_cast<int32_t>(s.inputs.size()), s.inputs.data(),
                                  static_cast<int32_t>(s.outputs.size()), s.outputs.data()};
      const std::vector<uint8_t> band = band_blob(io.num_outputs, 64);
      CountedHeap heap;
      g_logged = Logged{};
      nxdsp_sizing_allocator sizing;
      ASSERT_EQ(nxdsp_sizing_allocator_init(&sizing, 0), NXDSP_OK);
      qvdsp* q = nullptr;
      nxdsp_scratch_area area;
      nxdsp_scratch_push(&sizing.base, &area);
      ASSERT_EQ(qvdsp_alloc(&sizing.base, &q, &s.config, &io, rate, rate, block), QVDSP_SUCCESS);
      nxdsp_scratch_pop(&sizing.base, &area);
      const uint64_t arena_bytes = nxdsp_sizing_get_total(&sizing);
      // The bound the sizing pass reports: the arena's blocks it measured (each region and
      // shared block, placed at the arena's alignment) and the guard it holds itself.
      uint64_t blocks = 0;
      for (int32_t kind : {NXDSP_ALLOC_PERSISTENT, NXDSP_ALLOC_SCRATCH})
        for (int32_t i = 0; i < NXDSP_NUM_REGIONS; ++i) {
          const uint64_t size = nxdsp_sizing_get_region_size(&sizing, kind, i);
          if (size > 0) blocks += size + sizing.base.alignment + 8;
        }
      for (const nxdsp_sizing_shared& e : sizing.shared)
        if (e.used) blocks += std::max<uint64_t>(e.size, 4) + sizing.base.alignment + 8;
      const uint64_t bound = blocks + nxdsp_sizing_get_guard_size(&sizing) + 4 + 128 + 8;
      nxdsp_sizing_allocator_finish(&sizing);
      nxdsp_arena_allocator arena;
      ASSERT_EQ(nxdsp_arena_allocator_init(&sizing, &arena), NXDSP_OK);
      nxdsp_scratch_push(&arena.base, &area);
      ASSERT_EQ(qvdsp_alloc(&arena.base, &q, &s.config, &io, rate, rate, block), QVDSP_SUCCESS);
      nxdsp_scratch_pop(&arena.base, &area);
      const size_t held = g_heap.current;
      size_t allocations = 0;
      {
        Counting counting;
        ASSERT_EQ(qvdsp_init(q, &s.config, &io, rate, rate, block), QVDSP_SUCCESS);
        allocations = counting.count();
      }
      EXPECT_EQ(allocations, 0u) << "qvdsp_init allocated";
      EXPECT_EQ(g_logged.count, 0) << g_logged.last;
      EXPECT_EQ(g_heap.current, held) << "qvdsp_init took from the library's heap";
      if (d > 1) {
        // The design ran in the processor's memory: both designs fit it.
        ASSERT_NE(q->subsampler->design_memory, nullptr);
        std::printf("[ figures  ] %s at %d: arena %.2f MB (the design's %.2f MB), heap peak %.2f MB (%.3f x)\n",
                    s.name, rate, static_cast<double>(arena_bytes) / 1e6,
                    static_cast<double>(q->subsampler->design_bytes) / 1e6, static_cast<double>(g_heap.peak) / 1e6,
                    static_cast<double>(g_heap.peak) / static_cast<double>(arena_bytes));
      }
      EXPECT_LE(g_heap.peak, bound);
      EXPECT_LE(static_cast<double>(g_heap.peak), 1.2 * static_cast<double>(arena_bytes));

      if (d > 1) {
        // A load that rewrote the band's first cell, abandoned and opened again, then
        // cancelled: each designs the flat band again, in the same memory.
        const std::vector<uint8_t> first_cell(band.begin(), band.begin() + 8 + 16 + 64 * 4 + 10);
        qvdsp_filter_metadata m{};
        m.ignore_cache = true;
        qvdsp_filter_loader* l = nullptr;
        Silence silence(io, block);
        Counting counting;
        ASSERT_EQ(qvdsp_sub_sampling_load_filter(q, &l, &m), QVDSP_SUCCESS);
        EXPECT_EQ(write_part(q, silence, l, first_cell), QVDSP_LOAD_MORE);
        ASSERT_EQ(qvdsp_sub_sampling_load_filter(q, &l, &m), QVDSP_SUCCESS);
        EXPECT_EQ(write_part(q, silence, l, first_cell), QVDSP_LOAD_MORE);
        EXPECT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);
        EXPECT_EQ(counting.count(), 0u) << "the loader's open or cancel allocated";
        EXPECT_EQ(g_logged.count, 0) << g_logged.last;
        EXPECT_EQ(g_heap.current, held);
      }
      nxdsp_arena_allocator_release(&arena);
      EXPECT_EQ(g_heap.current, 0u) << "left on the heap";
    }
  }
}

}  // namespace
