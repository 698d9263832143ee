// Real-time headroom of a whole instance in the heaviest configuration each topology
// admits: every channel of 8 (or 16) in use with an LFE input, two lanes and the bypass,
// delay-gain on inputs and outputs with delays set, the input EQ ramping, and the largest
// room-correction filter of the configuration. Sub-sampled at 96000 (2x) and 192000 (4x).
//
// Each block's cost is the audio thread's own CPU time (CLOCK_THREAD_CPUTIME_ID: on a
// shared machine wall time measures preemption as well), reported as p50, p99 and max in
// percent of the block period. The loads themselves happen between blocks and are not
// counted.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/qvdsp_rt/block_bench.h"
#include "qvdsp_rt/delay_gain.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/input_eq.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/instance.h"
#include "qvdsp_rt/main_graph.h"
#include "qvdsp_rt/topology.h"

namespace {

constexpr uint64_t kChunk = 4096;
constexpr int kMeasuredBlocks = 1500;
constexpr int kBlocksPerCommit = 16;
constexpr int kLaneBlocks = 200;

struct Setup {
  qvdsp_live_topology topology;
  qvdsp_resampler_type resampler;  // MRFIR only
  int32_t rate;
  int32_t block;
  int32_t channels;
  bool fades;
  // What the fades load: the room correction (a crossfade between its lanes) or a
  // sub-sampler blob (group 2's one-lane switch fades the bank out, then in). With
  // `reframer` the instance sits behind a reframer fed blocks of three quarters of its own.
  bool sub_sampler = false;
  bool reframer = false;
};

qvdsp_config heaviest(const Setup& s) {
  qvdsp_config c = *qvdsp_default_config();
  c.live_topology = s.topology;
  c.num_lanes = 2;
  c.drc_bypass_processor_enabled = true;
  c.delay_gain_enabled = true;
  c.maximum_delay_ms = 500.0f;
  c.input_delay_gain_enabled = true;
  c.maximum_input_delay_ms = 500.0f;
  c.output_clamping_enabled = true;
  c.input_eq_num_sos = 2;
  c.lfe_add_10db_gain = true;
  c.subsampling_threshold = 48000;
  c.use_reframer = s.reframer;
  // The multi-channel topologies carry every cross term (bass control inside them).
  if (s.topology != QVDSP_LIVE_TOPOLOGY_FIIR) c.bass_control_topology = QVDSP_BASS_CONTROL_IN_DRC;
  auto& t = c.topology_details;
  t.fiir.max_num_fir_taps = 2048;
  t.fiir.max_num_iir_sections = 32;
  t.drfir.max_num_fir_taps_high = 2048;
  t.drfir.max_num_fir_taps_low = 2048;
  t.drfir.max_delay_high_ms = 10.0f;
  t.drfir.max_num_cells_low = s.channels * s.channels;  // every cross term
  t.mrfir.max_num_fir_taps = 256;
  t.mrfir.max_num_cells_low = s.channels * s.channels;
  t.mrfir.max_num_layers = 4;
  t.mrfir.resampler_type = s.resampler;
  t.mrfir.resampler.max_num_iir_sections = 7;
  t.mrfir.resampler.max_num_fir_taps = 128;
  return c;
}

// A decaying noise response of n taps.
std::vector<float> response(int32_t n, uint32_t seed) {
  std::vector<float> taps(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    taps[i] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * std::exp(-static_cast<float>(i) / (n / 5.0f));
  }
  return taps;
}

// The largest filter the configuration admits (the shape of qvdsp_write_default_live_filter),
// with non-zero taps everywhere, so no part of it can be skipped as empty.
int32_t write_heaviest(nxdsp_allocator* a, const qvdsp_config& c, const qvdsp_io_config& io) {
  const qvdsp_topology_details& t = c.topology_details;
  qvdsp_filter_writer w;
  if (c.live_topology == QVDSP_LIVE_TOPOLOGY_FIIR) {
    const auto taps = response(t.fiir.max_num_fir_taps, 1);
    std::vector<float> sections(4 * static_cast<size_t>(t.fiir.max_num_iir_sections));
    for (int32_t k = 0; k < t.fiir.max_num_iir_sections; ++k) {
      const float r = 0.99f, wk = 0.05f * static_cast<float>(k + 1);
      sections[4 * k + 0] = -2.0f * r * std::cos(wk);
      sections[4 * k + 1] = r * r;
      sections[4 * k + 2] = 0.01f;
      sections[4 * k + 3] = 0.0f;
    }
    int32_t rc = qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, 0, io.num_outputs);
    for (int32_t ch = 0; ch < io.num_outputs && rc == NXDSP_OK; ++ch)
      rc = qvdsp_filter_writer_fiir_cell(&w, static_cast<uint32_t>(ch), taps.data(), t.fiir.max_num_fir_taps,
                                         sections.data(), t.fiir.max_num_iir_sections);
    return rc;
  }
  const int32_t live = qvdsp_find_section_by_type(&c, &io, QVDSP_SECTION_ROOM_CORRECTION);
  qvdsp_section_info info;
  if (live < 0 || qvdsp_get_section_info(live, &c, &io, &info) != QVDSP_SUCCESS) return NXDSP_UNSUPPORTED;
  if (c.live_topology == QVDSP_LIVE_TOPOLOGY_DRFIR) {
    const auto low = response(t.drfir.max_num_fir_taps_low, 2), high = response(t.drfir.max_num_fir_taps_high, 3);
    int32_t rc = qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_DRFIR, 0, info.num_inputs * info.num_outputs);
    uint32_t index = 0;
    for (int32_t i = 0; i < info.num_inputs && rc == NXDSP_OK; ++i) {
      for (int32_t o = 0; o < info.num_outputs && rc == NXDSP_OK; ++o, ++index) {
        const int32_t delay = i == o ? 10 : 0;
        rc = qvdsp_filter_writer_drfir_cell(&w, index, static_cast<uint32_t>(i), static_cast<uint32_t>(o), delay,
                                            low.data(), t.drfir.max_num_fir_taps_low, high.data(),
                                            i == o ? t.drfir.max_num_fir_taps_high : 0);
      }
    }
    return rc;
  }
  const int32_t layers = t.mrfir.max_num_layers;
  int32_t rc = qvdsp_filter_writer_open_mrfir(a, &w, 0, 1, static_cast<uint32_t>(layers));
  if (rc != NXDSP_OK) return rc;
  if (t.mrfir.resampler_type == QVDSP_RESAMPLER_IIR) {
    std::vector<float> biquads;
    for (int32_t k = 0; k < t.mrfir.resampler.max_num_iir_sections; ++k)
      biquads.insert(biquads.end(), {-0.5f, 0.1f, 0.15f, 0.3f, 0.15f});
    rc = qvdsp_filter_writer_mrfir_factor(&w, 4, 1, 1);
    if (rc == NXDSP_OK)
      rc = qvdsp_filter_writer_mrfir_iir_stage(&w, 0, 4, biquads.data(), t.mrfir.resampler.max_num_iir_sections);
  } else {
    const auto lowpass = response(t.mrfir.resampler.max_num_fir_taps, 4);
    rc = qvdsp_filter_writer_mrfir_factor(&w, 4, 0, 1);
    if (rc == NXDSP_OK)
      rc = qvdsp_filter_writer_mrfir_fir_stage(&w, 0, 4, lowpass.data(), t.mrfir.resampler.max_num_fir_taps);
  }
  const auto taps = response(t.mrfir.max_num_fir_taps, 5);
  for (int32_t l = 0; l < layers && rc == NXDSP_OK; ++l) {
    const bool cross = l == layers - 1;
    const int32_t cells = cross ? info.num_inputs * info.num_outputs : std::min(info.num_inputs, info.num_outputs);
    rc = qvdsp_filter_writer_mrfir_layer(&w, static_cast<uint32_t>(l), l == 0 ? -1 : 0, 0, cells);
    uint32_t index = 0;
    for (int32_t i = 0; i < info.num_inputs && rc == NXDSP_OK; ++i) {
      for (int32_t o = 0; o < info.num_outputs && rc == NXDSP_OK; ++o) {
        if (!cross && i != o) continue;
        rc = qvdsp_filter_writer_mrfir_cell(&w, index++, static_cast<uint32_t>(i), static_cast<uint32_t>(o), 0, 0,
                                            taps.data(), t.mrfir.max_num_fir_taps);
      }
    }
  }
  return rc;
}

// One full-rate cell per channel, as many taps as the sub-sampler admits at `rate`.
int32_t write_sub_sampler(nxdsp_allocator* a, int32_t rate, int32_t channels) {
  const int32_t taps = 32 * (rate >= 192000 ? 4 : rate >= 96000 ? 2 : 1);
  const auto h = response(taps, 6);
  int32_t rc = qvdsp_filter_writer_subsamp_header(a, channels);
  for (int32_t c = 0; c < channels && rc == NXDSP_OK; ++c)
    rc = qvdsp_filter_writer_subsamp_cell(a, static_cast<uint32_t>(c), static_cast<uint32_t>(c), 0, h.data(), taps);
  return rc;
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Rig {
  qvdsp_config config{};
  std::vector<int32_t> in_ids, out_ids;
  qvdsp_io_config io{};
  qvdsp_bench::Arena arena;
  qvdsp* q = nullptr;
  std::vector<std::vector<float>> in, out;
  std::vector<const float*> ip;
  std::vector<float*> op;
  int32_t block = 0;
  std::vector<uint8_t> blob;
  uint64_t next_id = 1;
  bool sub_sampler = false;
  int32_t call = 0;  // frames per call: the block, three quarters of it behind a reframer

  bool make(const Setup& s) {
    if (!qvdsp_get_lib_params() && qvdsp_lib_init(nullptr) != 0) return false;
    config = heaviest(s);
    for (int32_t i = 0; i < s.channels; ++i) {
      in_ids.push_back(i == s.channels - 1 ? QVDSP_LFE_GROUP : i);
      out_ids.push_back(i);
    }
    io = {s.channels, in_ids.data(), s.channels, out_ids.data()};
    block = s.block;
    call = s.reframer ? 3 * s.block / 4 : s.block;
    qvdsp_status st = 0;
    if (!arena.build([&](nxdsp_allocator* a) { st = qvdsp_alloc(a, &q, &config, &io, s.rate, s.rate, s.block); }) ||
        st != 0 || qvdsp_init(q, &config, &io, s.rate, s.rate, s.block) != 0)
      return false;
    in.assign(s.channels, std::vector<float>(s.block));
    out.assign(s.channels, std::vector<float>(s.block));
    for (int32_t c = 0; c < s.channels; ++c) {
      for (int32_t i = 0; i < s.block; ++i) in[c][i] = 0.25f * std::sin(0.01f * static_cast<float>(i + 17 * c));
      ip.push_back(in[c].data());
      op.push_back(out[c].data());
    }
    qvdsp_bench::Arena writer;
    int32_t rc = 0;
    nxdsp_sizing_allocator sizing;
    if (nxdsp_sizing_allocator_init(&sizing, 0) != 0) return false;
    auto write = [&](nxdsp_allocator* a) {
      return s.sub_sampler ? write_sub_sampler(a, s.rate, s.channels) : write_heaviest(a, config, io);
    };
    sub_sampler = s.sub_sampler;
    rc = write(&sizing.base);
    const uint64_t size = nxdsp_sizing_get_region_size(&sizing, NXDSP_ALLOC_PERSISTENT, NXDSP_DEFAULT_REGION);
    nxdsp_sizing_allocator_finish(&sizing);
    if (rc != 0 || !writer.build([&](nxdsp_allocator* a) { rc = write(a); }) || rc != 0)
      return false;
    const auto* base = static_cast<const uint8_t*>(nxdsp_arena_get_region(&writer.arena, 0, 2));
    blob.assign(base, base + size);
    // Delays on every channel of both delay-gain stages.
    for (qvdsp_delay_gain* dg : {qvdsp_find_output_delay_gain(q), qvdsp_find_input_delay_gain(q)}) {
      if (!dg) continue;
      qvdsp_delay_gain_enable_delay(dg, true);
      qvdsp_delay_gain_enable_gain(dg, true);
      for (int32_t c = 0; c < s.channels; ++c) {
        qvdsp_delay_gain_set_delay(dg, c, 37 * (c + 1));
        qvdsp_delay_gain_set_gain(dg, c, 0.9f);
      }
    }
    qvdsp_eq_enable(q, true);
    return qvdsp_drc_enable(q, true) == 0;
  }

  void run(int blocks) {
    for (int b = 0; b < blocks; ++b) qvdsp_process(q, ip.data(), op.data(), call);
  }

  // Moves every section of the input EQ to a new target with a ramp.
  void ramp_eq(int round) {
    qvdsp_input_eq* eq = qvdsp_get_input_eq(q);
    if (!eq) return;
    const float g = round % 2 ? 1.1f : 0.9f;
    const float section[5] = {-0.5f, 0.06f, 0.56f * g, 0.0f, 0.0f};
    for (int32_t c = 0; c < static_cast<int32_t>(in.size()); ++c) {
      for (int32_t k = 0; k < 2; ++k) qvdsp_eq_set_section(eq, true, c, k, section);
    }
  }

  // 0 once the blob is written and committed; the identity changes every time, so the
  // cache never short-cuts the load.
  qvdsp_status load() {
    qvdsp_filter_metadata m{};
    m.size = blob.size();
    m.filter_id = next_id++;
    qvdsp_filter_loader* l = nullptr;
    auto open = [&] {
      return sub_sampler ? qvdsp_sub_sampling_load_filter(q, &l, &m) : qvdsp_drc_load_filter(q, &l, &m);
    };
    qvdsp_status st = open();
    for (int tries = 0; st == QVDSP_GENERAL_FAILURE && tries < 1000; ++tries) {  // a switch still busy
      run(1);
      st = open();
    }
    if (st == QVDSP_CACHE_HIT) return qvdsp_filter_loader_commit(l);
    if (st != 0) return st;
    uint64_t done = 0;
    st = QVDSP_LOAD_MORE;
    while (st == QVDSP_LOAD_MORE || st == QVDSP_LOAD_NOT_READY) {
      uint64_t consumed = 0;
      const uint64_t n = std::min<uint64_t>(kChunk, blob.size() - done);
      st = qvdsp_filter_loader_write(l, blob.data() + done, n, &consumed);
      done += consumed;
      if (st == QVDSP_LOAD_NOT_READY) run(1);
    }
    if (st != QVDSP_READY_TO_COMMIT) return st;
    return qvdsp_filter_loader_commit(l);
  }
};

struct Percentiles {
  std::vector<double> shares;
  double at(double q) const {
    return shares.empty() ? 0.0 : shares[static_cast<size_t>(q * static_cast<double>(shares.size() - 1))];
  }
  // Every run reports the same counters (zeros for an empty set): the csv and json
  // reporters take their columns from the first run. With `lane` (a steady block's p50,
  // in percent) the figures are also given in such lanes.
  void report(benchmark::State& state, const char* prefix, double lane = 0.0) {
    std::sort(shares.begin(), shares.end());
    const std::string p(prefix);
    const double max = shares.empty() ? 0.0 : shares.back();
    state.counters[p + "p50_pct"] = at(0.50);
    state.counters[p + "p99_pct"] = at(0.99);
    state.counters[p + "max_pct"] = max;
    state.counters[p + "blocks"] = static_cast<double>(shares.size());
    if (!lane_counters) return;
    state.counters[p + "p50_lanes"] = lane > 0.0 ? at(0.50) / lane : 0.0;
    state.counters[p + "p99_lanes"] = lane > 0.0 ? at(0.99) / lane : 0.0;
    state.counters[p + "max_lanes"] = lane > 0.0 ? max / lane : 0.0;
  }
  bool lane_counters = false;
};

// The three kinds of block, each a function of its own so that an instruction count
// (callgrind --toggle-collect=*block_of_switch*) can take one kind apart.
[[gnu::noinline]] void block_of_steady(Rig& r) { qvdsp_process(r.q, r.ip.data(), r.op.data(), r.call); }
[[gnu::noinline]] void block_of_switch(Rig& r) { qvdsp_process(r.q, r.ip.data(), r.op.data(), r.call); }
[[gnu::noinline]] void block_of_fade(Rig& r) { qvdsp_process(r.q, r.ip.data(), r.op.data(), r.call); }

// "steady": one filter plays. "fades": a new filter every 16 blocks; the blocks in which
// the room-correction switch is not simply playing its active lane (warm-up, crossfade)
// are reported apart (prefix "fade_") from the others of that run. A block is a fade block
// when the switch is not active before it or after it: the block that takes up a commit
// starts active and already runs both lanes. That block, which starts the switch (the
// incoming lane takes over the playing one's history, then both run), is also reported on
// its own (prefix "switch_", and in lanes: shares of the p50 of blocks that play one lane,
// measured before the first load of the run).
void headroom(benchmark::State& state, Setup s) {
  Rig r;
  if (!r.make(s)) {
    state.SkipWithError("the instance cannot be built");
    return;
  }
  if (r.load() != 0) {
    state.SkipWithError("the largest filter cannot be loaded");
    return;
  }
  r.run(64);  // past the first fade
  qvdsp_group* rc = r.q->graph ? qvdsp_main_graph_group(r.q->graph, QVDSP_GROUP_ROOM_CORRECTION) : nullptr;
  nxdsp_xfade* rc_switch = rc ? rc->xfade : nullptr;
  if (s.sub_sampler) rc_switch = r.q->subsampler ? r.q->subsampler->full_rate_switch : nullptr;
  if (s.sub_sampler && !rc_switch) {
    state.SkipWithError("the sub-sampler has no bank at this rate");
    return;
  }
  const double period = static_cast<double>(r.call) / s.rate;
  Percentiles all, fading, starting, lane;
  starting.lane_counters = true;
  // A steady lane: blocks of the switch playing its active lane alone, before any fade
  // (the fades of the loop may leave none between them).
  for (int b = 0; b < kLaneBlocks; ++b) {
    const double t0 = thread_seconds();
    block_of_steady(r);
    lane.shares.push_back(100.0 * (thread_seconds() - t0) / period);
  }
  std::sort(lane.shares.begin(), lane.shares.end());
  all.shares.reserve(kMeasuredBlocks);
  for (auto _ : state) {
    for (int b = 0; b < kMeasuredBlocks; ++b) {
      if (s.fades && b % kBlocksPerCommit == 0) {
        if (r.load() != 0) {
          state.SkipWithError("a load failed");
          return;
        }
        r.ramp_eq(b / kBlocksPerCommit);
      }
      const bool fade_before = rc_switch && nxdsp_xfade_get_state(rc_switch) != NXDSP_XFADE_ACTIVE;
      // Room correction: a commit waits, the switch playing; the sub-sampler's bank: muted for
      // its load, and a fade-in may follow.
      const bool may_start = rc_switch && (s.sub_sampler ? nxdsp_xfade_get_state(rc_switch) == NXDSP_XFADE_MUTED
                                                         : !fade_before && nxdsp_xfade_switch_pending(rc_switch));
      const double t0 = thread_seconds();
      if (may_start)
        block_of_switch(r);
      else if (fade_before)
        block_of_fade(r);
      else
        block_of_steady(r);
      const double t1 = thread_seconds();
      const int32_t after = rc_switch ? nxdsp_xfade_get_state(rc_switch) : NXDSP_XFADE_ACTIVE;
      // The bank's fade is one block long: its fade-in may start and end in one block.
      const bool started = may_start && after != (s.sub_sampler ? NXDSP_XFADE_MUTED : NXDSP_XFADE_ACTIVE);
      const bool in_fade = fade_before || (rc_switch && nxdsp_xfade_get_state(rc_switch) != NXDSP_XFADE_ACTIVE);
      const double share = 100.0 * (t1 - t0) / period;
      (in_fade ? fading : all).shares.push_back(share);
      if (started) starting.shares.push_back(share);
      benchmark::DoNotOptimize(r.out[0][0]);
    }
  }
  all.report(state, "");
  fading.report(state, "fade_");
  starting.report(state, "switch_", lane.at(0.50));
}

#define HEADROOM(name, ...)                                                    \
  BENCHMARK_CAPTURE(headroom, name##_steady, (Setup{__VA_ARGS__, false}))      \
      ->Iterations(1)                                                          \
      ->Unit(benchmark::kMillisecond);                                         \
  BENCHMARK_CAPTURE(headroom, name##_fades, (Setup{__VA_ARGS__, true}))        \
      ->Iterations(1)                                                          \
      ->Unit(benchmark::kMillisecond)

constexpr auto kFiir = QVDSP_LIVE_TOPOLOGY_FIIR;
constexpr auto kDrfir = QVDSP_LIVE_TOPOLOGY_DRFIR;
constexpr auto kMrfir = QVDSP_LIVE_TOPOLOGY_MRFIR;
constexpr auto kIir = QVDSP_RESAMPLER_IIR;
constexpr auto kFir = QVDSP_RESAMPLER_FIR;

HEADROOM(fiir_48000_256, kFiir, kIir, 48000, 256, 8);
HEADROOM(fiir_96000_512, kFiir, kIir, 96000, 512, 8);
HEADROOM(fiir_192000_1024, kFiir, kIir, 192000, 1024, 8);
HEADROOM(drfir_48000_1024, kDrfir, kIir, 48000, 1024, 8);
HEADROOM(drfir_96000_2048, kDrfir, kIir, 96000, 2048, 8);
HEADROOM(drfir_192000_4096, kDrfir, kIir, 192000, 4096, 8);
HEADROOM(drfir_16ch_48000_1024, kDrfir, kIir, 48000, 1024, 16);
HEADROOM(mrfir_iir_48000_256, kMrfir, kIir, 48000, 256, 8);
HEADROOM(mrfir_iir_96000_512, kMrfir, kIir, 96000, 512, 8);
HEADROOM(mrfir_iir_192000_1024, kMrfir, kIir, 192000, 1024, 8);
HEADROOM(mrfir_fir_48000_256, kMrfir, kFir, 48000, 256, 8);
HEADROOM(mrfir_fir_96000_512, kMrfir, kFir, 96000, 512, 8);
HEADROOM(mrfir_fir_192000_1024, kMrfir, kFir, 192000, 1024, 8);
// The smallest block the daemon accepts, at every rate: the low-rate FIR then has one to
// four outputs per cell and block. Also the mid-size blocks of 96000 and 192000.
HEADROOM(fiir_48000_64, kFiir, kIir, 48000, 64, 8);
HEADROOM(fiir_96000_64, kFiir, kIir, 96000, 64, 8);
HEADROOM(fiir_192000_64, kFiir, kIir, 192000, 64, 8);
HEADROOM(drfir_48000_64, kDrfir, kIir, 48000, 64, 8);
HEADROOM(drfir_96000_64, kDrfir, kIir, 96000, 64, 8);
HEADROOM(drfir_192000_64, kDrfir, kIir, 192000, 64, 8);
HEADROOM(drfir_96000_256, kDrfir, kIir, 96000, 256, 8);
HEADROOM(drfir_192000_256, kDrfir, kIir, 192000, 256, 8);
HEADROOM(drfir_16ch_48000_64, kDrfir, kIir, 48000, 64, 16);
HEADROOM(drfir_16ch_96000_64, kDrfir, kIir, 96000, 64, 16);
HEADROOM(drfir_16ch_192000_64, kDrfir, kIir, 192000, 64, 16);
HEADROOM(drfir_16ch_96000_256, kDrfir, kIir, 96000, 256, 16);
HEADROOM(drfir_16ch_192000_512, kDrfir, kIir, 192000, 512, 16);
// MRFIR's factor of 4 after the sub-sampler makes its smallest blocks 128 at 96000 and 256
// at 192000.
HEADROOM(mrfir_iir_48000_64, kMrfir, kIir, 48000, 64, 8);
HEADROOM(mrfir_iir_96000_128, kMrfir, kIir, 96000, 128, 8);
HEADROOM(mrfir_iir_192000_256, kMrfir, kIir, 192000, 256, 8);
HEADROOM(mrfir_fir_48000_64, kMrfir, kFir, 48000, 64, 8);
HEADROOM(mrfir_fir_96000_128, kMrfir, kFir, 96000, 128, 8);
HEADROOM(mrfir_fir_192000_256, kMrfir, kFir, 192000, 256, 8);
// The block that starts a switch (its "switch_" counters) at 8 and 16 channels, at the
// smallest blocks and at 256, for every topology (with the rows above).
HEADROOM(fiir_16ch_48000_64, kFiir, kIir, 48000, 64, 16);
HEADROOM(fiir_16ch_96000_64, kFiir, kIir, 96000, 64, 16);
HEADROOM(fiir_16ch_192000_64, kFiir, kIir, 192000, 64, 16);
HEADROOM(fiir_192000_256, kFiir, kIir, 192000, 256, 8);
HEADROOM(fiir_16ch_192000_256, kFiir, kIir, 192000, 256, 16);
HEADROOM(drfir_16ch_192000_256, kDrfir, kIir, 192000, 256, 16);
HEADROOM(mrfir_iir_16ch_48000_64, kMrfir, kIir, 48000, 64, 16);
HEADROOM(mrfir_iir_16ch_96000_128, kMrfir, kIir, 96000, 128, 16);
HEADROOM(mrfir_iir_16ch_192000_256, kMrfir, kIir, 192000, 256, 16);
HEADROOM(mrfir_fir_16ch_192000_256, kMrfir, kFir, 192000, 256, 16);
// A sub-sampler blob's switch (its bank faded out, loaded and faded in; the fade-in's first
// block is the "switch_" one), and the room correction's switch behind a reframer.
#define HEADROOM_OF(name, what, ...)                                                         \
  BENCHMARK_CAPTURE(headroom, name##_fades, (Setup{__VA_ARGS__, true, what})) \
      ->Iterations(1)                                                                        \
      ->Unit(benchmark::kMillisecond)
HEADROOM_OF(sub_sampler_96000_128, true, kDrfir, kIir, 96000, 128, 8);
HEADROOM_OF(sub_sampler_192000_256, true, kDrfir, kIir, 192000, 256, 8);
HEADROOM_OF(sub_sampler_16ch_192000_256, true, kDrfir, kIir, 192000, 256, 16);
BENCHMARK_CAPTURE(headroom, drfir_reframer_192000_256_fades,
                  (Setup{kDrfir, kIir, 192000, 256, 8, true, false, true}))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(headroom, drfir_reframer_16ch_192000_64_fades,
                  (Setup{kDrfir, kIir, 192000, 64, 16, true, false, true}))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
