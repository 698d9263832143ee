// A whole runtime instance per configuration: the real-time factor of qvdsp_process with
// the largest room-correction filter of the configuration playing (the arena size as a
// counter), and the CPU time of loading that filter in 1024-byte chunks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "bench/qvdsp_rt/block_bench.h"
#include "bench/qvdsp_rt/filter_load.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/instance.h"

namespace {

// Each row turns a Setup into a config, and Bench::make builds and initialises an instance from it
// in an arena whose size was measured first. largest_blob then writes the default live filter for
// that same config and io, and Bench::load sends it to the running instance in chunks. bench_qvdsp
// times single blocks after the load, while bench_qvdsp_load times the load itself. make must
// succeed before load or run, since both use the instance and buffers it sets up.
constexpr int32_t kChannels = 8;
constexpr uint64_t kChunk = 1024;

struct Setup {
  qvdsp_live_topology topology;
  int32_t rate;
  int32_t block;
};

qvdsp_config config_of(const Setup& s) {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = s.topology;
  c.num_lanes = 2;
  c.bass_control_topology = QVDSP_BASS_CONTROL_NONE;
  c.drc_bypass_processor_enabled = true;
  return c;
}

// The filter is written into a temporary arena and copied out, so the blob outlives that arena. An
// empty vector means failure: rc is tested beside build's own result because the writer reports
// through the lambda.
std::vector<uint8_t> largest_blob(const qvdsp_config& c, const qvdsp_io_config& io) {
  qvdsp_bench::Arena a;
  int32_t rc = 0;
  if (!a.build([&](nxdsp_allocator* al) { rc = qvdsp_write_default_live_filter(al, &c, &io); }) || rc != 0) return {};
  const uint64_t size = qvdsp_live_filter_max_size(&c, &io);
  const uint8_t* base = static_cast<const uint8_t*>(nxdsp_arena_get_region(&a.arena, 0, 2));
  return std::vector<uint8_t>(base, base + size);
}

// The instance with its state, built and initialised.
struct Bench {
  qvdsp_config config;
  // io keeps raw pointers into ids, just as ip and op point into in and out, so none of these
  // vectors may be resized once make has filled them.
  std::vector<int32_t> ids;
  qvdsp_io_config io{};
  qvdsp_bench::Arena arena;
  uint64_t arena_bytes = 0;
  qvdsp* q = nullptr;
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> ip;
  std::vector<float*> op;
  int32_t block = 0;

  bool make(const Setup& s) {
    // Library parameters are shared by every row of the process, so only the first make
    // initialises them.
    if (!qvdsp_get_lib_params() && qvdsp_lib_init(nullptr) != 0) return false;
    config = config_of(s);
    ids.resize(kChannels);
    for (int32_t i = 0; i < kChannels; ++i) ids[i] = i;
    io = {kChannels, ids.data(), kChannels, ids.data()};
    block = s.block;
    qvdsp_status st = 0;
    // A first pass runs the same allocation against a sizing allocator to learn the arena bytes
    // for the counter. The q it sets is replaced by the real pass below.
    nxdsp_sizing_allocator sizing;
    if (nxdsp_sizing_allocator_init(&sizing, 0) != 0) return false;
    nxdsp_scratch_area area;
    nxdsp_scratch_push(&sizing.base, &area);
    st = qvdsp_alloc(&sizing.base, &q, &config, &io, s.rate, s.rate, s.block);
    nxdsp_scratch_pop(&sizing.base, &area);
    nxdsp_sizing_allocator_finish(&sizing);
    arena_bytes = nxdsp_sizing_get_total(&sizing);
    if (st != 0) return false;
    if (!arena.build([&](nxdsp_allocator* a) { st = qvdsp_alloc(a, &q, &config, &io, s.rate, s.rate, s.block); }) ||
        st != 0 || qvdsp_init(q, &config, &io, s.rate, s.rate, s.block) != 0)
      return false;
    in.assign(kChannels, std::vector<float>(s.block));
    out.assign(kChannels, std::vector<float>(s.block));
    for (int32_t c = 0; c < kChannels; ++c) {
      // Each channel starts 17 samples further along the sine, so channel 1 begins at 0.25 *
      // sin(0.17) and the channels carry different signals.
      for (int32_t i = 0; i < s.block; ++i) in[c][i] = 0.25f * std::sin(0.01f * static_cast<float>(i + 17 * c));
      ip.push_back(in[c].data());
      op.push_back(out[c].data());
    }
    return true;
  }

  void run(int blocks) {
    for (int b = 0; b < blocks; ++b) qvdsp_process(q, ip.data(), op.data(), block);
  }

  // 0 when loaded and committed.
  qvdsp_status load(const std::vector<uint8_t>& blob) {
    qvdsp_filter_metadata m{};
    m.size = blob.size();
    qvdsp_filter_loader* l = nullptr;
    qvdsp_status st = qvdsp_drc_load_filter(q, &l, &m);
    // Only a general failure is retried, with one block processed per attempt so the switch can
    // progress; any other status ends the loop at once, and 1000 attempts bound it.
    for (int tries = 0; st == QVDSP_GENERAL_FAILURE && tries < 1000; ++tries) {  // a switch still busy
      run(1);
      st = qvdsp_drc_load_filter(q, &l, &m);
    }
    if (st != 0) return st;
    return qvdsp_bench::write_and_commit(l, blob, kChunk, [this] { run(1); });
  }
};

void bench_qvdsp(benchmark::State& state, Setup s) {
  Bench b;
  if (!b.make(s)) {
    state.SkipWithError("the instance cannot be built");
    return;
  }
  const auto blob = largest_blob(b.config, b.io);
  if (blob.empty() || b.load(blob) != 0 || qvdsp_drc_enable(b.q, true) != 0) {
    state.SkipWithError("the largest filter cannot be loaded");
    return;
  }
  b.run(64);  // past the fades
  double seconds = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    // The clock is read around the process call alone, which keeps the benchmark loop's own cost
    // out of the sum.
    const auto t0 = std::chrono::steady_clock::now();
    qvdsp_process(b.q, b.ip.data(), b.op.data(), b.block);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++blocks;
    benchmark::DoNotOptimize(b.out[0][0]);
  }
  // 256 frames at 48000 last 5.33 ms, so a mean of 0.533 ms per block gives a factor of 0.1; below
  // 1 the instance keeps up.
  const double period = static_cast<double>(s.block) / s.rate;
  state.counters["real_time_factor"] = blocks ? seconds / (static_cast<double>(blocks) * period) : 0.0;
  state.counters["arena_bytes"] = static_cast<double>(b.arena_bytes);
}

void bench_qvdsp_load(benchmark::State& state, Setup s) {
  Bench b;
  if (!b.make(s)) {
    state.SkipWithError("the instance cannot be built");
    return;
  }
  const auto blob = largest_blob(b.config, b.io);
  if (blob.empty() || qvdsp_drc_enable(b.q, true) != 0) {
    state.SkipWithError("no blob");
    return;
  }
  for (auto _ : state) {
    // The timed part includes blocks that load processes while retrying or through its write
    // callback.
    const qvdsp_status st = b.load(blob);
    if (st != 0) {
      state.SkipWithError(qvdsp_status_name(st));
      return;
    }
    state.PauseTiming();
    // For 256-frame blocks at 48000 this is about 341 ms of audio. A switch still busy at the next
    // load would add retry blocks to the timed part.
    b.run(64);  // lets the crossfade end before the next load
    state.ResumeTiming();
  }
  state.counters["blob_bytes"] = static_cast<double>(blob.size());
}

const Setup kFiir{QVDSP_LIVE_TOPOLOGY_FIIR, 48000, 256};
const Setup kDrfir{QVDSP_LIVE_TOPOLOGY_DRFIR, 48000, 1024};
const Setup kMrfir{QVDSP_LIVE_TOPOLOGY_MRFIR, 48000, 256};

BENCHMARK_CAPTURE(bench_qvdsp, fiir_48000, kFiir);
BENCHMARK_CAPTURE(bench_qvdsp, drfir_48000, kDrfir);
BENCHMARK_CAPTURE(bench_qvdsp, mrfir_48000, kMrfir);
// Block size grows with the rate, so 512 at 96000 and 1024 at 192000 keep the 5.33 ms period of
// 256 at 48000 and the factors compare directly.
BENCHMARK_CAPTURE(bench_qvdsp, fiir_96000_subsampled, (Setup{QVDSP_LIVE_TOPOLOGY_FIIR, 96000, 512}));
BENCHMARK_CAPTURE(bench_qvdsp, fiir_192000_subsampled, (Setup{QVDSP_LIVE_TOPOLOGY_FIIR, 192000, 1024}));
BENCHMARK_CAPTURE(bench_qvdsp, drfir_96000_subsampled, (Setup{QVDSP_LIVE_TOPOLOGY_DRFIR, 96000, 2048}));
BENCHMARK_CAPTURE(bench_qvdsp, mrfir_192000_subsampled, (Setup{QVDSP_LIVE_TOPOLOGY_MRFIR, 192000, 1024}));
BENCHMARK_CAPTURE(bench_qvdsp_load, fiir_1024_byte_chunks, kFiir)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_qvdsp_load, drfir_1024_byte_chunks, kDrfir)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_qvdsp_load, mrfir_1024_byte_chunks, kMrfir)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
