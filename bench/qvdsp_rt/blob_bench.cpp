// Writing the largest default multi-rate blob through both construction passes, and
// replaying a 64 KB cached blob through the cache's staging buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/loader.h"

namespace {

// Each iteration repeats the whole construction: a sizing pass that only measures, then the same
// write into an arena built from those measurements. Both passes are timed, along with the arena's
// set-up and release.
void BM_write_default_mrfir_blob(benchmark::State& state) {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
  c.bass_control_topology = QVDSP_BASS_CONTROL_IN_DRC;
  c.topology_details.mrfir.cross_terms_short_float = true;
  std::vector<int32_t> ids(8);
  for (int i = 0; i < 8; ++i) ids[i] = i;
  // Inputs and outputs share one identity map, ids 0 to 7. The struct holds pointers into the
  // vector, so the vector has to outlive every write.
  const qvdsp_io_config io = {8, ids.data(), 8, ids.data()};
  uint64_t bytes = 0;
  for (auto _ : state) {
    nxdsp_sizing_allocator sizing;
    nxdsp_sizing_allocator_init(&sizing, 4);
    qvdsp_write_default_live_filter(&sizing.base, &c, &io);
    nxdsp_sizing_allocator_finish(&sizing);
    nxdsp_arena_allocator arena;
    nxdsp_arena_allocator_init(&sizing, &arena);
    qvdsp_write_default_live_filter(&arena.base, &c, &io);
    // The blob's length is read from the arena's bookkeeping, so this has to come before the
    // release.
    bytes = arena.regions[0][2].offset;
    benchmark::DoNotOptimize(nxdsp_arena_get_region(&arena, 0, 2));
    nxdsp_arena_allocator_release(&arena);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["blob_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_write_default_mrfir_blob);

// A loader that takes every byte and is complete after `size` bytes.
struct Sink {
  // Has to stay the first member: sink_write casts the loader pointer it is given back to the Sink
  // around it.
  qvdsp_filter_loader head;
  uint64_t size;
  uint64_t got;
};

qvdsp_status sink_write(qvdsp_filter_loader* l, const uint8_t*, uint64_t size, uint64_t* consumed) {
  Sink* s = reinterpret_cast<Sink*>(l);
  // Takes no more than is still missing, so got never passes size and the unsigned subtraction
  // cannot wrap. With size 65536 and got 65000, an offer of 1000 bytes consumes 536 and completes
  // the load.
  const uint64_t n = size < s->size - s->got ? size : s->size - s->got;
  s->got += n;
  *consumed = n;
  return s->got == s->size ? QVDSP_READY_TO_COMMIT : QVDSP_LOAD_MORE;
}
qvdsp_status sink_commit(qvdsp_filter_loader*) { return QVDSP_SUCCESS; }
qvdsp_status sink_cancel(qvdsp_filter_loader*) { return QVDSP_SUCCESS; }
const qvdsp_filter_loader_ops sink_ops = {sink_write, sink_commit, sink_cancel, nullptr};

void BM_replay_64k_cached_blob(benchmark::State& state) {
  constexpr uint64_t kSize = 64 * 1024;
  qvdsp_filter_cache* cache = nullptr;
  nxdsp_sizing_allocator sizing;
  nxdsp_sizing_allocator_init(&sizing, 0);
  // Run once per allocator with identical arguments, so the arena pass needs just what the sizing
  // pass measured.
  auto create = [&](nxdsp_allocator* a) { qvdsp_filter_cache_create(a, &cache, 2, 2, kSize, nullptr, nullptr); };
  create(&sizing.base);
  nxdsp_sizing_allocator_finish(&sizing);
  nxdsp_arena_allocator arena;
  nxdsp_arena_allocator_init(&sizing, &arena);
  create(&arena.base);
  qvdsp_filter_cache_init(cache, 2, kSize);
  std::vector<uint8_t> blob(kSize, 0x5a);
  qvdsp_filter_cache_store(cache, 0, 77, blob.data(), blob.size());
  Sink sink{{&sink_ops, nullptr, 0, {}}, kSize, 0};
  // Matches the id the blob was stored under above, which the lookup needs for a hit.
  sink.head.metadata.filter_id = 77;
  for (auto _ : state) {
    // Without this reset the sink would still be full from the previous iteration and would take
    // no bytes.
    sink.got = 0;
    qvdsp_filter_loader* loader = nullptr;
    if (qvdsp_cache_get_loader(cache, &loader, &sink.head) != QVDSP_CACHE_HIT) {
      state.SkipWithError("no cache hit");
      break;
    }
    uint64_t consumed = 0;
    // No input is passed because the bytes come from the cached blob; the loop repeats for as long
    // as more remains to be loaded.
    while (qvdsp_filter_loader_write(loader, nullptr, 0, &consumed) == QVDSP_LOAD_MORE) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  nxdsp_arena_allocator_release(&arena);
}
BENCHMARK(BM_replay_64k_cached_blob);

}  // namespace

BENCHMARK_MAIN();
