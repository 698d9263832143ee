// Convolver throughput: the partitioned convolver side by side with zita-convolver
// (uniform partitions of the same size, processing in the calling thread) on the same
// filters and input, in seconds of audio per CPU second, with the memory of each
// configuration; then the block size at which the partitioned convolver overtakes the
// time-domain FIR convolver. Registered micro-benchmarks follow (--benchmark_filter).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench/nxdsp/built_twice.h"
#include "nxdsp/allocator.h"
#include "nxdsp/fdl.h"
#include "nxdsp/fir_convolver.h"

#ifdef NXDSP_BENCH_WITH_ZITA
#include <zita-convolver.h>
#endif

namespace {

// Makes repeatable random filters and input for a load, wraps each convolver in a rig whose step()
// processes one block, and turns the CPU time of many steps into a speed relative to real time.
// The rigs keep pointers or references to the input in Filters, so that object must outlive them.
// A run goes through the registered benchmarks first, then prints two tables: fixed loads beside
// zita-convolver when it is compiled in, and a sweep of taps and block sizes for the crossover.
constexpr double kRate = 48000.0;

// Process CPU time leaves out waits for a core but includes the work of every thread, so a
// convolver could not look faster by moving work to threads of its own.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// With matrix false a load has one cell per channel, with it true one per input and output pair:
// 16 channels give 16 or 256 cells. The name is used for the printed table alone and is empty
// elsewhere.
struct Load {
  const char* name;
  int32_t channels;
  int32_t taps;
  int32_t block;
  bool matrix;
};

struct Filters {
  std::vector<std::vector<float>> taps;  // per cell
  std::vector<std::pair<int32_t, int32_t>> cells;
  std::vector<std::vector<float>> input;  // per channel, one block
};

// The fixed seed gives equal loads equal filters and input, so separate runs process the same
// data. Entries of cells and taps are pushed together, so cells[c] is always the route of taps[c].
Filters make_filters(const Load& load) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Filters f;
  for (int32_t i = 0; i < load.channels; ++i) {
    for (int32_t o = 0; o < load.channels; ++o) {
      if (!load.matrix && i != o) continue;
      f.cells.push_back({i, o});
      std::vector<float> t(load.taps);
      for (float& v : t) v = d(rng) * 0.01f;
      f.taps.push_back(std::move(t));
    }
  }
  f.input.assign(load.channels, std::vector<float>(load.block));
  for (auto& ch : f.input) {
    for (float& v : ch) v = d(rng);
  }
  return f;
}

using bench_nxdsp::Built;


// A rig's input (the filters' block) and output blocks, and one block of a processor
// through them.
struct RigSignals {
  std::vector<const float*> in;
  std::vector<std::vector<float>> out_buffers;
  std::vector<float*> out;

  // Call it once per rig: the pointers are appended, so a second call would double the channel
  // counts passed to process(). The output buffers get their final size before their addresses are
  // taken, as a later resize could move them.
  void wire(const Load& load, const Filters& f) {
    for (const auto& ch : f.input) in.push_back(ch.data());
    out_buffers.assign(load.channels, std::vector<float>(load.block));
    for (auto& o : out_buffers) out.push_back(o.data());
  }

  // The same input block is fed every time. The buffers hold load.block samples per channel, so
  // frames must not exceed that.
  bool process(nxdsp_processor* p, int32_t frames) {
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(p, &s, in.data(), static_cast<int32_t>(in.size()), out.data(),
                            static_cast<int32_t>(out.size()), static_cast<uint32_t>(frames), 0);
    return s.code == 0;
  }
};

struct FdlRig : RigSignals {
  nxdsp_fdl_config config{};
  nxdsp_fdl* fdl = nullptr;
  std::unique_ptr<Built> memory;

  FdlRig(const Load& load, const Filters& f, int32_t tail_block = 0) {
    const int32_t cells = static_cast<int32_t>(f.cells.size());
    // The transform is twice the block, and step() halves it again to get the frame count: a block
    // of 256 gives 512 here and 256 frames per step.
    config = nxdsp_fdl_config{false, 2 * load.block, load.taps, load.channels, load.channels, cells, tail_block};
    // Built runs this creator twice, first to measure and then on the arena, so fdl ends up
    // pointing at the second object. That object lives in the arena, so memory must be kept as
    // long as fdl is used.
    memory.reset(new Built([&](nxdsp_allocator* a) { nxdsp_fdl_create(a, &fdl, &config); }));
    if (!memory->ok() || nxdsp_fdl_init(fdl, &config) != 0) {
      // Null marks a failed set-up, and it also drops any pointer left by the sizing run. step()
      // dereferences fdl, so it must not be called then.
      fdl = nullptr;
      return;
    }
    for (size_t c = 0; c < f.cells.size(); ++c) {
      nxdsp_fdl_add_cell(fdl, f.cells[c].first, f.cells[c].second, f.taps[c].data(), load.taps);
    }
    nxdsp_fdl_commit(fdl);
    wire(load, f);
  }

  bool step() { return process(&fdl->base, config.fft_size / 2); }
};

// Offers the same step() as FdlRig, so throughput() can drive either one. Here the filter is
// loaded through the operation table carried by the convolver, with the cells added between
// begin_load and commit.
struct FirRig : RigSignals {
  nxdsp_fir_convolver_config config{};
  nxdsp_fir_convolver* conv = nullptr;
  std::unique_ptr<Built> memory;

  FirRig(const Load& load, const Filters& f) {
    const int32_t cells = static_cast<int32_t>(f.cells.size());
    config = nxdsp_fir_convolver_config{load.taps, load.channels, load.channels, cells, load.block};
    memory.reset(new Built([&](nxdsp_allocator* a) { nxdsp_fir_convolver_create(a, &conv, &config); }));
    const nxdsp_convolver_ops* ops = conv ? conv->convolver_ops : nullptr;
    if (!memory->ok() || !ops || ops->init(conv, &config) != 0) {
      conv = nullptr;
      return;
    }
    ops->begin_load(conv);
    for (size_t c = 0; c < f.cells.size(); ++c) {
      ops->add_cell(conv, f.cells[c].first, f.cells[c].second, f.taps[c].data(), load.taps);
    }
    ops->commit(conv);
    wire(load, f);
  }

  bool step() { return process(&conv->base, config.block_size); }
};

// Runs `step` for at least `seconds` of CPU time; returns seconds of audio per CPU second.
template <class Step>
double throughput(int32_t block, double seconds, Step&& step) {
  for (int i = 0; i < 8; ++i) step();  // warm up caches and histories
  const double start = cpu_seconds();
  int64_t blocks = 0;
  double elapsed = 0.0;
  do {
    // Reading the clock once per 16 blocks keeps its cost out of the figure, which matters most at
    // small blocks.
    for (int i = 0; i < 16; ++i) {
      // A failed block makes the whole run count as 0.0, which loses against any good run when the
      // caller keeps the best.
      if (!step()) return 0.0;
    }
    blocks += 16;
    elapsed = cpu_seconds() - start;
  } while (elapsed < seconds);
  // For example, 1600 blocks of 256 are 409,600 samples, or 8.53 s of audio at 48 kHz; done in 0.1
  // s of CPU time that gives about 85.
  return static_cast<double>(blocks) * block / kRate / elapsed;
}

#ifdef NXDSP_BENCH_WITH_ZITA
struct ZitaRig {
  Convproc proc;
  const Load& load;
  const Filters& filters;
  size_t bytes = 0;
  bool ok = false;

  ZitaRig(const Load& l, const Filters& f) : load(l), filters(f) {
    // zita-convolver allocates for itself, so its memory is taken as the growth of malloc's bytes
    // in use across configuration and filter loading, where the other side reports its measured
    // arena size.
    const size_t before = mallinfo2().uordblks;
    const uint32_t b = static_cast<uint32_t>(l.block);
    // Passing the block as quantum, smallest and largest partition forces uniform partitions. On
    // failure ok stays false and the caller skips the timing.
    if (proc.configure(l.channels, l.channels, l.taps, b, b, b, 0.0f) != 0) return;
    for (size_t c = 0; c < f.cells.size(); ++c) {
      proc.impdata_create(f.cells[c].first, f.cells[c].second, 1, const_cast<float*>(f.taps[c].data()), 0, l.taps);
    }
    bytes = mallinfo2().uordblks - before;
    ok = proc.start_process(0, 0) == 0;
  }
  ~ZitaRig() {
    proc.stop_process();
    proc.cleanup();
  }
  bool step() {
    for (int32_t i = 0; i < load.channels; ++i) {
      // The engine takes input from its own buffers, so this copy is part of each step and of the
      // measured time.
      std::copy(filters.input[i].begin(), filters.input[i].end(), proc.inpdata(i));
    }
    proc.process(false);
    return true;
  }
};
#endif

void side_by_side(double seconds) {
  const Load loads[] = {
      {"16 x one-to-one, 2048 taps, block 256", 16, 2048, 256, false},
      {"8 x one-to-one, 8192 taps, block 64", 8, 8192, 64, false},
      {"16 x 16 matrix, 2048 taps, block 256", 16, 2048, 256, true},
  };
  std::printf("\nPartitioned convolver against zita-convolver, 48 kHz (seconds of audio per CPU second)\n");
  std::printf("%-40s %12s %12s %8s %14s %14s\n", "load", "nxdsp", "zita", "ratio", "nxdsp bytes", "zita bytes");
  for (const Load& load : loads) {
    const Filters filters = make_filters(load);
    FdlRig ours(load, filters);
    if (!ours.fdl) {
      std::printf("%-40s set-up failed\n", load.name);
      continue;
    }
    // Alternating short runs, best of each: other work on the machine slows both alike.
    double a = 0.0;
#ifdef NXDSP_BENCH_WITH_ZITA
    ZitaRig theirs(load, filters);
    double z = 0.0;
#endif
    // The time is split over the rounds: with 2.0 s in all, each run lasts at least 0.4 s of CPU
    // time.
    for (int round = 0; round < 5; ++round) {
      a = std::max(a, throughput(load.block, seconds / 5, [&] { return ours.step(); }));
#ifdef NXDSP_BENCH_WITH_ZITA
      if (theirs.ok) z = std::max(z, throughput(load.block, seconds / 5, [&] { return theirs.step(); }));
#endif
    }
#ifdef NXDSP_BENCH_WITH_ZITA
    // A ratio above 1 means nxdsp was faster; it prints as 0 when zita-convolver gave no figure.
    std::printf("%-40s %12.1f %12.1f %8.2f %14llu %14zu\n", load.name, a, z, z > 0 ? a / z : 0.0,
                static_cast<unsigned long long>(ours.memory->bytes()), theirs.bytes);
#else
    std::printf("%-40s %12.1f %12s %8s %14llu %14s\n", load.name, a, "-", "-",
                static_cast<unsigned long long>(ours.memory->bytes()), "-");
#endif
  }
}

void crossover(double seconds) {
  std::printf("\nFIR convolver against partitioned convolver, one channel (seconds of audio per CPU second)\n");
  std::printf("%8s %8s %12s %12s\n", "taps", "block", "fir", "partitioned");
  for (int32_t taps : {16, 32, 64, 128, 256, 1024}) {
    int32_t cross = -1;
    for (int32_t block : {16, 32, 64, 128, 256, 512, 1024}) {
      const Load load{"", 1, taps, block, false};
      const Filters filters = make_filters(load);
      FirRig fir(load, filters);
      FdlRig fdl(load, filters);
      if (!fir.conv || !fdl.fdl) continue;
      double a = 0.0, b = 0.0;
      for (int round = 0; round < 3; ++round) {  // alternating, best of each
        a = std::max(a, throughput(block, seconds / 3, [&] { return fir.step(); }));
        b = std::max(b, throughput(block, seconds / 3, [&] { return fdl.step(); }));
      }
      std::printf("%8d %8d %12.1f %12.1f\n", taps, block, a, b);
      // Block sizes rise through the loop and the first win is kept, so cross is the smallest
      // winning block: wins at 128 and 256 leave it at 128.
      if (cross < 0 && b > a) cross = block;
    }
    if (cross > 0) {
      std::printf("  %d taps: the partitioned convolver is faster from block %d on\n", taps, cross);
    } else {
      std::printf("  %d taps: the FIR convolver is faster at every block size measured\n", taps);
    }
  }
}

// Channels, taps, block and the tail partitions' size (0: uniform partitions of the block):
// the rows of 16 channels of 2048 taps at blocks of 16 are the full-rate convolver of a
// DRFIR lane at 192000/64 (sub-sampled to blocks of 16), in either partitioning.
void BM_PartitionedOneToOne(benchmark::State& state) {
  const Load load{"", static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                  static_cast<int32_t>(state.range(2)), false};
  const Filters filters = make_filters(load);
  FdlRig rig(load, filters, static_cast<int32_t>(state.range(3)));
  if (!rig.fdl) {
    state.SkipWithError("the convolver cannot be built");
    return;
  }
  for (auto _ : state) rig.step();
  // Items are samples across the channels, so 16 channels at a block of 256 count 4096 per step.
  state.SetItemsProcessed(state.iterations() * load.block * load.channels);
}
BENCHMARK(BM_PartitionedOneToOne)
    ->Args({16, 2048, 256, 0})
    ->Args({8, 8192, 64, 0})
    ->Args({16, 2048, 16, 0})
    ->Args({16, 2048, 16, 128});

void BM_PartitionedMatrix(benchmark::State& state) {
  const Load load{"", 16, 2048, 256, true};
  const Filters filters = make_filters(load);
  FdlRig rig(load, filters);
  for (auto _ : state) rig.step();
  // Counts channel samples, not cells, so the rate compares directly with the one-to-one run of
  // the same channels, taps and block although 256 cells are computed here.
  state.SetItemsProcessed(state.iterations() * load.block * load.channels);
}
BENCHMARK(BM_PartitionedMatrix);

void BM_FirConvolver(benchmark::State& state) {
  const Load load{"", 1, static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)), false};
  const Filters filters = make_filters(load);
  FirRig rig(load, filters);
  for (auto _ : state) rig.step();
  state.SetItemsProcessed(state.iterations() * load.block);
}
BENCHMARK(BM_FirConvolver)->Args({64, 64})->Args({256, 256});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so anything left over stops the program
  // before any measurement.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The tables are printed whatever benchmark filter was given. The sweep covers 42 pairs of taps
  // and block at 0.2 s per convolver, so it alone needs about 17 s of CPU time.
  side_by_side(2.0);
  crossover(0.2);
  return 0;
}
