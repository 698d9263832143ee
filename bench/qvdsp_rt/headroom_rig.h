// The whole instance of the headroom benchmarks in the heaviest configuration each topology
// admits: every channel of 8 (or 16) in use with an LFE input, two lanes and the bypass,
// delay-gain on inputs and outputs with delays set, the input EQ ramping, and the largest
// room-correction filter of the configuration (or a sub-sampler blob), with its loads.
// Shared by the timing benchmark and the instruction counts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/qvdsp_rt/block_bench.h"
#include "bench/qvdsp_rt/filter_load.h"
#include "qvdsp_rt/delay_gain.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/input_eq.h"
#include "qvdsp_rt/instance.h"
#include "qvdsp_rt/main_graph.h"
#include "qvdsp_rt/topology.h"

namespace qvdsp_headroom {

constexpr uint64_t kChunk = 4096;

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

inline qvdsp_config heaviest(const Setup& s) {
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
inline std::vector<float> response(int32_t n, uint32_t seed) {
  std::vector<float> taps(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    taps[i] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * std::exp(-static_cast<float>(i) / (n / 5.0f));
  }
  return taps;
}

// The largest filter the configuration admits (the shape of qvdsp_write_default_live_filter),
// with non-zero taps everywhere, so no part of it can be skipped as empty.
inline int32_t write_heaviest(nxdsp_allocator* a, const qvdsp_config& c, const qvdsp_io_config& io) {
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

// One full-rate cell per channel of `taps` taps (what the band of a designed blob holds for
// the configuration: qvdsp_subsamp_band_taps).
inline int32_t write_sub_sampler(nxdsp_allocator* a, int32_t taps, int32_t channels) {
  const auto h = response(taps, 6);
  int32_t rc = qvdsp_filter_writer_subsamp_header(a, channels);
  for (int32_t c = 0; c < channels && rc == NXDSP_OK; ++c)
    rc = qvdsp_filter_writer_subsamp_cell(a, static_cast<uint32_t>(c), static_cast<uint32_t>(c), 0, h.data(), taps);
  return rc;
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
      return s.sub_sampler ? write_sub_sampler(a, qvdsp_subsamp_band_taps(&config, s.rate), s.channels)
                           : write_heaviest(a, config, io);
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
    return load([] {});
  }

  // As load(), with `before_commit` run between the last write and the commit.
  template <class BeforeCommit>
  qvdsp_status load(BeforeCommit&& before_commit) {
    return load(before_commit, [this] { run(1); });
  }

  // As load(before_commit), with `wait` run whenever the runtime asks for blocks first (a
  // switch still busy, a loader not ready): one block on a single thread, a short sleep on a
  // control thread beside an audio thread.
  template <class BeforeCommit, class Wait>
  qvdsp_status load(BeforeCommit&& before_commit, Wait&& wait) {
    qvdsp_filter_metadata m{};
    m.size = blob.size();
    m.filter_id = next_id++;
    qvdsp_filter_loader* l = nullptr;
    auto open = [&] {
      return sub_sampler ? qvdsp_sub_sampling_load_filter(q, &l, &m) : qvdsp_drc_load_filter(q, &l, &m);
    };
    qvdsp_status st = open();
    for (int tries = 0; st == QVDSP_GENERAL_FAILURE && tries < 1000; ++tries) {  // a switch still busy
      wait();
      st = open();
    }
    if (st == QVDSP_CACHE_HIT) return qvdsp_filter_loader_commit(l);
    if (st != 0) return st;
    return qvdsp_bench::write_and_commit(l, blob, kChunk, wait, before_commit);
  }
};

}  // namespace qvdsp_headroom
