// Every loader (FIIR, DRFIR, MRFIR, bass control, sub-sampler) against the words a blob
// can carry, on real instances: a NaN or an infinity in any coefficient field refuses the
// blob as a whole (the filter that played plays on, and the next valid blob plays as on a
// fresh instance); a huge finite coefficient loads, and the output clamp bounds what it
// plays; the extreme integers in the delay, count and offset words are refused with the
// loader's status or loaded as the format says, with nothing overflowing on the way.
//
// The filters are correction filters (a late main peak, pre-ringing, no top octave) cut to
// what each topology holds; bass control carries biquads and delays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/topology.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"
#include "tests/support/CorrectionFilters.h"

namespace loader_words_test {

namespace {

using qvdsp_test::RealInstance;

constexpr int32_t kBlock = 256;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kHuge = 1e38f;

// A change to one field of a blob: an integer word, or one value of a float array.
struct Edit {
  std::string field;
  int64_t word = 0;  // written as its low 32 bits
  size_t index = 0;  // float arrays: the value changed
  float value = 0.0f;
};

// Writes a blob item by item, applying the edit to the field it names. A count field
// edited to a value between 0 and what the builder would write shortens its data to that
// many items, so the blob stays well formed; other counts keep their data (the loader
// refuses them at the header).
class Builder {
 public:
  explicit Builder(const Edit* edit) : edit_(edit) {}

  void raw(uint32_t w) { put(&w); }
  uint32_t word(const char* field, uint32_t planned) {
    const uint32_t w = edited(field) ? static_cast<uint32_t>(edit_->word) : planned;
    raw(w);
    return w;
  }
  // The items the data that follows has.
  int32_t count(const char* field, int32_t planned) {
    const int32_t w = static_cast<int32_t>(word(field, static_cast<uint32_t>(planned)));
    return w >= 0 && w <= planned ? w : planned;
  }
  void floats(const char* field, std::vector<float> v, size_t n) {
    v.resize(n);
    if (edited(field) && !v.empty()) v[edit_->index < v.size() ? edit_->index : v.size() - 1] = edit_->value;
    for (float f : v) put(&f);
  }
  void halves(size_t n) {
    const uint16_t h = 0x3400;  // 0.25
    for (size_t i = 0; i < n; ++i) bytes_.insert(bytes_.end(), reinterpret_cast<const uint8_t*>(&h),
                                                 reinterpret_cast<const uint8_t*>(&h) + 2);
  }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  bool edited(const char* field) const { return edit_ && edit_->field == field; }
  template <class T>
  void put(const T* v) {
    const auto* p = reinterpret_cast<const uint8_t*>(v);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
  }
  const Edit* edit_;
  std::vector<uint8_t> bytes_;
};

std::vector<float> shaped(size_t taps, size_t peak, double rate, uint32_t seed, float gain = 1.0f) {
  testsupport::CorrectionFilterShape s;
  s.taps = taps;
  s.peak = peak;
  s.sample_rate = rate;
  s.rolloff_hz = std::min(20000.0, 0.45 * rate);
  s.tail_ms = std::min(25.0, 250.0 * static_cast<double>(taps) / rate);
  s.seed = seed;
  std::vector<float> h = testsupport::correction_filter(s);
  for (float& v : h) v *= gain;
  return h;
}

// The blobs, in two variants (`v`, 0 or 1) that play different filters.

std::vector<uint8_t> fiir_blob(int v, const Edit* e) {
  Builder b(e);
  b.raw(2);
  b.raw(QVDSP_BLOB_FIIR);
  b.word("latency", 0);
  b.word("cells", 2);
  for (uint32_t c = 0; c < 2; ++c) {
    const std::string p = "cell" + std::to_string(c) + ".";
    b.word((p + "channel").c_str(), c);
    const int32_t ntaps = b.count((p + "ntaps").c_str(), 1024);
    const int32_t nsos = b.count((p + "nsos").c_str(), 2);
    b.floats((p + "taps").c_str(), shaped(1024, 600, 48000, 1 + c + 10 * v), static_cast<size_t>(ntaps));
    const float g = 0.002f * static_cast<float>(1 + v);
    b.floats((p + "sections").c_str(), {-1.6f, 0.68f, g, -0.5f * g, -1.2f, 0.45f, -g, 0.0f},
             4 * static_cast<size_t>(nsos));
  }
  return b.take();
}

std::vector<uint8_t> drfir_blob(int v, const Edit* e) {
  Builder b(e);
  b.raw(2);
  b.raw(QVDSP_BLOB_DRFIR);
  b.word("latency", 0);
  b.word("cells", 2);
  for (uint32_t c = 0; c < 2; ++c) {
    const std::string p = "cell" + std::to_string(c) + ".";
    b.word((p + "index").c_str(), c);
    b.word((p + "input").c_str(), c);
    b.word((p + "output").c_str(), c);
    b.word((p + "high_delay").c_str(), 370);
    const int32_t n_low = b.count((p + "n_low").c_str(), 128);
    const int32_t n_high = b.count((p + "n_high").c_str(), 512);
    // The low band at 1/16 of the rate, the full-rate band beside it.
    b.floats((p + "low").c_str(), shaped(128, 40, 3000, 3 + c + 10 * v, 0.5f), static_cast<size_t>(n_low));
    b.floats((p + "high").c_str(), shaped(512, 200, 48000, 5 + c + 10 * v, 0.5f), static_cast<size_t>(n_high));
  }
  return b.take();
}

// Layers 0 and 3 carry the cells; the resampler is one IIR stage (or, with `fir`, one FIR
// stage of 16 taps).
std::vector<uint8_t> mrfir_blob(int v, const Edit* e, bool fir) {
  Builder b(e);
  b.raw(2);
  b.raw(QVDSP_BLOB_MRFIR);
  b.word("latency", 0);
  b.word("header_cells", 0);
  b.word("num_factors", 1);
  b.word("num_layers", 4);
  b.word("factor", 4);
  const uint32_t kind = b.word("kind", fir ? 0 : 1);
  const int32_t stages = b.count("num_stages", 1);
  for (int32_t s = 0; s < stages; ++s) {
    b.word("stage_index", 0);
    b.word("stage_factor", 4);
    if (kind != 0) {
      const int32_t n = b.count("stage_n", 1);
      b.floats("stage", {0.0f, 0.0f, 0.5f, 0.0f, 0.0f}, 5 * static_cast<size_t>(n));
    } else {
      const int32_t n = b.count("stage_n", 16);
      std::vector<float> taps(16);
      for (int32_t k = 0; k < 16; ++k) {
        const double x = (k - 7.5) / 4.0;
        const double w = 0.5 - 0.5 * std::cos(2.0 * 3.14159265358979 * (k + 0.5) / 16.0);
        taps[static_cast<size_t>(k)] = static_cast<float>(0.25 * w * std::sin(3.14159265358979 * x) /
                                                          (3.14159265358979 * x));
      }
      b.floats("stage", taps, static_cast<size_t>(n));
    }
  }
  for (uint32_t layer = 0; layer < 4; ++layer) {
    const bool cells = layer == 0 || layer == 3;
    const std::string p = "l" + std::to_string(layer) + ".";
    b.word((p + "index").c_str(), layer);
    b.word((p + "flag").c_str(), layer == 0 ? 0xffffffffu : 0u);
    b.word((p + "delay").c_str(), 0);
    const int32_t n = b.count((p + "cells").c_str(), cells ? 2 : 0);
    for (int32_t c = 0; c < n; ++c) {
      const std::string q = p + "c" + std::to_string(c) + ".";
      const uint32_t u = static_cast<uint32_t>(c);
      b.word((q + "index").c_str(), u);
      b.word((q + "input").c_str(), u);
      b.word((q + "output").c_str(), u);
      b.word((q + "delay").c_str(), 0);
      const size_t planned = layer == 0 ? 256 : 32;
      const int32_t ntaps = b.count((q + "ntaps").c_str(), static_cast<int32_t>(planned));
      const uint32_t format = b.word((q + "format").c_str(), 0);
      if (format != 0) {
        b.halves(static_cast<size_t>(ntaps));
      } else if (layer == 0) {
        b.floats((q + "taps").c_str(), shaped(256, 100, 48000, 7 + u + 10 * v), static_cast<size_t>(ntaps));
      } else {
        b.floats((q + "taps").c_str(), shaped(32, 10, 750, 9 + u + 10 * v, 0.3f), static_cast<size_t>(ntaps));
      }
    }
  }
  return b.take();
}

// Bass control on three inputs (two of a group and an LFE) and three outputs: each
// section's cells route input (cell mod inputs) to output (cell mod outputs).
std::vector<uint8_t> bc_blob(int v, const Edit* e, const qvdsp_config& c, const qvdsp_io_config& io) {
  Builder b(e);
  b.raw(1);
  b.word("sections", 5);
  const int32_t first = qvdsp_find_section_by_type(&c, &io, QVDSP_SECTION_IIR);
  for (int32_t k = 0; k < 5; ++k) {
    qvdsp_section_info info{};
    EXPECT_EQ(qvdsp_get_section_info(first + k, &c, &io, &info), QVDSP_SUCCESS);
    const bool iir = k == 0 || k == 1 || k == 3;
    const std::string p = "s" + std::to_string(k) + ".";
    b.word((p + "index").c_str(), static_cast<uint32_t>(k));
    b.raw(iir ? QVDSP_BC_KIND_IIR : QVDSP_BC_KIND_DELAY_GAIN);
    const int32_t cells = b.count((p + "cells").c_str(), info.num_cells);
    for (int32_t i = 0; i < cells; ++i) {
      // The last cell's fields are named "last", whatever the section's count.
      const std::string q = p + (i + 1 == info.num_cells ? std::string("last") : "c" + std::to_string(i)) + ".";
      b.word((q + "index").c_str(), static_cast<uint32_t>(i));
      b.word((q + "input").c_str(), static_cast<uint32_t>(i % info.num_inputs));
      b.word((q + "output").c_str(), static_cast<uint32_t>(i % info.num_outputs));
      if (iir) {
        const int32_t n = b.count((q + "n").c_str(), 1);
        const float pole = 0.3f + 0.2f * static_cast<float>(v) + 0.05f * static_cast<float>(k);
        b.floats((q + "biquads").c_str(), {-pole, 0.0f, 0.7f * (1.0f - pole), 0.3f * (1.0f - pole), 0.0f},
                 5 * static_cast<size_t>(n));
      } else {
        b.word((q + "delay").c_str(), k == 4 ? static_cast<uint32_t>(10 + 7 * v + i) : 0u);
        b.floats((q + "gain").c_str(), {0.8f - 0.2f * static_cast<float>(v)}, 1);
      }
    }
  }
  return b.take();
}

// At 96 kHz: the full-rate band of each channel (version 2, or version 1 with `v1`).
std::vector<uint8_t> ss_blob(int v, const Edit* e, bool v1) {
  Builder b(e);
  b.raw(v1 ? 1 : 2);
  const int32_t cells = static_cast<int32_t>(b.word("cells", 2));
  const int32_t written = cells >= 0 && cells <= 2 ? cells : 2;
  for (int32_t c = 0; c < written; ++c) {
    const std::string p = "cell" + std::to_string(c) + ".";
    const uint32_t u = static_cast<uint32_t>(c);
    if (v1) {
      b.word((p + "cell").c_str(), u);
    } else {
      b.word((p + "input").c_str(), u);
      b.word((p + "output").c_str(), u);
    }
    b.word((p + "delay").c_str(), 0);
    const int32_t ntaps = b.count((p + "ntaps").c_str(), 64);
    b.floats((p + "taps").c_str(), shaped(64, 20, 96000, 11 + u + 10 * v, 0.5f), static_cast<size_t>(ntaps));
  }
  return b.take();
}

enum Group { kBc = QVDSP_LOADER_BASS_CONTROL, kRc = QVDSP_LOADER_ROOM_CORRECTION, kSs = QVDSP_LOADER_SUB_SAMPLER };

// A blob kind and the instance it loads into.
struct Kind {
  std::string name;
  qvdsp_config config;
  std::vector<int32_t> inputs, outputs;
  int32_t rate;
  Group group;
  int blocks;  // blocks an impulse response takes to die away
  std::function<std::vector<uint8_t>(int, const Edit*, const qvdsp_config&, const qvdsp_io_config&)> blob;
};

const std::vector<int32_t> kStereo = {0, 1};

qvdsp_config with(qvdsp_live_topology t, int32_t lanes, bool clamp) {
  qvdsp_config c = qvdsp_test::fiir_config(lanes, true);
  c.live_topology = t;
  c.output_clamping_enabled = clamp;
  if (t == QVDSP_LIVE_TOPOLOGY_MRFIR) c.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_IIR;
  return c;
}

Kind kind(const std::string& name, int32_t lanes, bool clamp = true) {
  if (name == "FIIR")
    return {name, with(QVDSP_LIVE_TOPOLOGY_FIIR, lanes, clamp), kStereo, kStereo, 48000, kRc, 8,
            [](int v, const Edit* e, const qvdsp_config&, const qvdsp_io_config&) { return fiir_blob(v, e); }};
  if (name == "DRFIR")
    return {name, with(QVDSP_LIVE_TOPOLOGY_DRFIR, lanes, clamp), kStereo, kStereo, 48000, kRc, 14,
            [](int v, const Edit* e, const qvdsp_config&, const qvdsp_io_config&) { return drfir_blob(v, e); }};
  if (name == "MRFIR" || name == "MRFIR/FIR") {
    const bool fir = name == "MRFIR/FIR";
    qvdsp_config c = with(QVDSP_LIVE_TOPOLOGY_MRFIR, lanes, clamp);
    if (fir) {
      c.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_FIR;
      c.topology_details.mrfir.resampler.max_num_fir_taps = 16;
    }
    return {name, c, kStereo, kStereo, 48000, kRc, 24,
            [fir](int v, const Edit* e, const qvdsp_config&, const qvdsp_io_config&) { return mrfir_blob(v, e, fir); }};
  }
  if (name == "bass control") {
    qvdsp_config c = with(QVDSP_LIVE_TOPOLOGY_FIIR, lanes, clamp);
    c.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
    return {name, c, {0, 0, QVDSP_LFE_GROUP}, {0, 1, QVDSP_SUBWOOFER_OUTPUT}, 48000, kBc, 4,
            [](int v, const Edit* e, const qvdsp_config& cc, const qvdsp_io_config& io) { return bc_blob(v, e, cc, io); }};
  }
  const bool v1 = name == "sub-sampler v1";
  return {name, with(QVDSP_LIVE_TOPOLOGY_FIIR, lanes, clamp), kStereo, kStereo, 96000, kSs, 6,
          [v1](int v, const Edit* e, const qvdsp_config&, const qvdsp_io_config&) { return ss_blob(v, e, v1); }};
}

// One instance of a kind, playing the audio thread on the test thread.
class Player {
 public:
  explicit Player(Kind k) : kind_(std::move(k)) {
    EXPECT_EQ(r_.build(kind_.config, kind_.inputs, kind_.outputs, kind_.rate, kBlock), QVDSP_SUCCESS);
  }

  std::vector<uint8_t> blob(int v, const Edit* e = nullptr) { return kind_.blob(v, e, r_.config(), r_.io()); }

  qvdsp_status open(qvdsp_filter_loader** l) {
    qvdsp_filter_metadata m{};
    m.ignore_cache = true;
    switch (kind_.group) {
      case kBc: return qvdsp_bc_load_filter(r_.get(), l, &m);
      case kRc: return qvdsp_drc_load_filter(r_.get(), l, &m);
      default: return qvdsp_sub_sampling_load_filter(r_.get(), l, &m);
    }
  }

  void enable(bool on) {
    switch (kind_.group) {
      case kBc: ASSERT_EQ(qvdsp_bc_enable(r_.get(), on), QVDSP_SUCCESS); break;
      case kRc: ASSERT_EQ(qvdsp_drc_enable(r_.get(), on), QVDSP_SUCCESS); break;
      // The bank's switch starts enabled and follows that at every commit; it may answer
      // that it is busy with a fade still pending, which changes nothing here.
      default: qvdsp_sub_sampling_enable(r_.get(), on); break;
    }
  }

  // Writes the blob in chunks of 1000 bytes (a block whenever the lane is not ready); the
  // last answer. The loader is left open.
  qvdsp_status write(qvdsp_filter_loader* l, const std::vector<uint8_t>& blob) {
    uint64_t done = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    for (int guard = 0; guard < 100000; ++guard) {
      const uint64_t n = std::min<uint64_t>(1000, blob.size() - done);
      uint64_t consumed = 0;
      st = qvdsp_filter_loader_write(l, n ? blob.data() + done : nullptr, n, &consumed);
      done += consumed;
      if (st == QVDSP_LOAD_NOT_READY) {
        silence(1);
        continue;
      }
      if (st != QVDSP_LOAD_MORE || done == blob.size()) break;
    }
    return st;
  }

  // A whole load: the write's last answer; committed when complete, else cancelled.
  qvdsp_status load(const std::vector<uint8_t>& blob) {
    qvdsp_filter_loader* l = nullptr;
    EXPECT_EQ(open(&l), QVDSP_SUCCESS);
    if (!l) return QVDSP_GENERAL_FAILURE;
    const qvdsp_status st = write(l, blob);
    if (st == QVDSP_READY_TO_COMMIT) {
      EXPECT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
    } else {
      EXPECT_EQ(qvdsp_filter_loader_commit(l), QVDSP_GENERAL_FAILURE) << "an incomplete load committed";
      EXPECT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);
    }
    return st;
  }

  void silence(int blocks) {
    for (int b = 0; b < blocks; ++b) r_.level_block(0.0f);
  }

  // Silence until every switch has finished its fades and warm-ups, and then long enough
  // for the filters' histories to die away.
  void settle() {
    int quiet = 0;
    for (int b = 0; b < 2000 && quiet < kind_.blocks + 4; ++b) {
      r_.level_block(0.0f);
      bool busy = false;
      for (qvdsp_group* g : r_.get()->host.groups) {
        if (!g || !g->xfade) continue;
        const int32_t s = nxdsp_xfade_get_state(g->xfade);
        busy = busy || nxdsp_xfade_switch_pending(g->xfade) || (s != NXDSP_XFADE_ACTIVE && s != NXDSP_XFADE_MUTED);
      }
      quiet = busy ? 0 : quiet + 1;
    }
    ASSERT_GE(quiet, kind_.blocks + 4) << "the switches never settled";
  }

  // What a unit impulse on every input plays, every output one after the other.
  std::vector<float> response() {
    settle();
    std::vector<float> all;
    for (int b = 0; b < kind_.blocks; ++b) {
      std::vector<std::vector<float>> in(kind_.inputs.size(), std::vector<float>(kBlock, 0.0f));
      if (b == 0)
        for (auto& c : in) c[0] = 1.0f;
      for (const auto& c : r_.block(in)) all.insert(all.end(), c.begin(), c.end());
    }
    return all;
  }

  // Blocks of a 0.5 tone at 1 kHz on every input; every output sample.
  std::vector<float> tone(int blocks) {
    std::vector<float> all;
    for (int b = 0; b < blocks; ++b) {
      std::vector<std::vector<float>> in(kind_.inputs.size(), std::vector<float>(kBlock));
      for (auto& c : in)
        for (int32_t i = 0; i < kBlock; ++i)
          c[static_cast<size_t>(i)] =
              0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 1000.0 * (b * kBlock + i) / kind_.rate));
      for (const auto& c : r_.block(in)) all.insert(all.end(), c.begin(), c.end());
    }
    return all;
  }

  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
  RealInstance r_;
};

void expect_same(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  float peak = 0.0f;
  for (float v : want) peak = std::max(peak, std::fabs(v));
  ASSERT_GT(peak, 1e-3f) << what << ": the filter plays nothing";
  size_t wrong = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!(std::fabs(got[i] - want[i]) <= 1e-5f * peak)) {
      if (wrong++ == 0) first = i;
    }
  }
  EXPECT_EQ(wrong, 0u) << what << ": first at " << first << ", " << got[first] << " for " << want[first];
}

// The responses of both variants on a fresh instance of the kind.
struct References {
  std::vector<float> plays[2];
};

const References& references(const std::string& name, int32_t lanes) {
  static std::map<std::string, References> made;
  const std::string key = name + "/" + std::to_string(lanes);
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  References refs;
  for (int v = 0; v < 2; ++v) {
    Player p(kind(name, lanes));
    EXPECT_EQ(p.load(p.blob(v)), QVDSP_READY_TO_COMMIT);
    p.enable(true);
    refs.plays[v] = p.response();
  }
  return made.emplace(key, std::move(refs)).first->second;
}

qvdsp_status non_finite_status(Group g) {
  // Each loader's status for bad cell data.
  return g == kRc ? QVDSP_CELL_HEADER_ERROR : g == kBc ? QVDSP_INVALID_ARGUMENT : QVDSP_GENERAL_FAILURE;
}

// A coefficient field and whether it is the blob's first coefficient item: a refusal there
// comes before the load alters its lane, so even a single lane keeps its filter.
struct Field {
  const char* kind;
  const char* field;
  size_t index;
  bool first;
};

const Field kFields[] = {
    {"FIIR", "cell0.taps", 600, true},
    {"FIIR", "cell1.taps", 1023, false},
    {"FIIR", "cell1.sections", 2, false},
    {"FIIR", "cell0.sections", 5, false},
    {"DRFIR", "cell0.low", 40, true},
    {"DRFIR", "cell1.low", 0, false},
    {"DRFIR", "cell1.high", 200, false},
    {"MRFIR", "stage", 2, true},  // b0, which the stage factor scales
    {"MRFIR", "stage", 0, true},  // a1, which it does not
    {"MRFIR", "l0.c1.taps", 100, false},
    {"MRFIR", "l3.c1.taps", 31, false},
    {"MRFIR/FIR", "stage", 7, true},
    {"bass control", "s0.c0.biquads", 2, true},
    {"bass control", "s3.last.biquads", 0, false},
    {"bass control", "s4.last.gain", 0, false},
    {"bass control", "s2.c0.gain", 0, false},
    {"sub-sampler", "cell0.taps", 20, true},
    {"sub-sampler", "cell1.taps", 63, false},
    {"sub-sampler v1", "cell0.taps", 0, true},
};

// NaN, +inf and -inf in each coefficient field: refused as a whole, the filter that
// played plays on, the next valid blob plays as on a fresh instance. With two lanes
// wherever the value sits; with one lane (the open faded it out, a change of the enable
// brings it back) where the refusal comes before the lane is altered. The sub-sampler's
// bank is its single lane.
TEST(LoaderWords, ANonFiniteCoefficientRefusesTheBlobAndThePlayingFilterPlaysOn) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Field& f : kFields) {
    const Group group = kind(f.kind, 2).group;
    for (int32_t lanes : {2, 1}) {
      if (lanes == 1 && (!f.first || group == kSs)) continue;
      if (lanes == 2 && group == kSs && !f.first) continue;  // a begun bank plays its flat design instead
      const References& refs = references(f.kind, lanes);
      Player p(kind(f.kind, lanes));
      ASSERT_EQ(p.load(p.blob(0)), QVDSP_READY_TO_COMMIT);
      p.enable(true);
      int playing = 0;
      for (float bad : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(testing::Message() << f.kind << " " << f.field << "[" << f.index << "] = " << bad << ", "
                                        << lanes << " lane(s)");
        const Edit e{f.field, 0, f.index, bad};
        const int next = 1 - playing;
        EXPECT_EQ(p.load(p.blob(next, &e)), non_finite_status(group));
        if (lanes == 1) {
          p.enable(false);
          p.settle();
          p.enable(true);
        }
        expect_same(p.response(), refs.plays[playing], "after the refusal");
        ASSERT_EQ(p.load(p.blob(next)), QVDSP_READY_TO_COMMIT);
        expect_same(p.response(), refs.plays[next], "the next valid blob");
        playing = next;
      }
    }
  }
}

// A huge finite coefficient is a value the format allows: the blob loads and plays, and
// the output clamp keeps every sample finite and within [-1, 1] (sums of such values
// overflow to infinities, and their differences to NaN, inside the convolvers).
TEST(LoaderWords, AHugeFiniteCoefficientLoadsAndTheClampBoundsWhatItPlays) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const Field& f : kFields) {
    for (float huge : {kHuge, -kHuge}) {
      SCOPED_TRACE(testing::Message() << f.kind << " " << f.field << "[" << f.index << "] = " << huge);
      Player p(kind(f.kind, 2));
      const Edit e{f.field, 0, f.index, huge};
      ASSERT_EQ(p.load(p.blob(0, &e)), QVDSP_READY_TO_COMMIT);
      p.enable(true);
      const std::vector<float> out = p.tone(40);
      size_t outside = 0;
      for (float v : out) outside += !(v >= -1.0f && v <= 1.0f);
      EXPECT_EQ(outside, 0u) << "samples not finite or beyond full scale";
    }
  }
}

constexpr int64_t kMin = INT32_MIN;
constexpr int64_t kMax = INT32_MAX;
constexpr qvdsp_status kReady = QVDSP_READY_TO_COMMIT;
constexpr qvdsp_status kMore = QVDSP_LOAD_MORE;  // complete only after more items than the blob has
constexpr qvdsp_status kGeneral = QVDSP_GENERAL_FAILURE;
constexpr auto kNxArg = static_cast<qvdsp_status>(NXDSP_INVALID_ARGUMENT);
constexpr auto kNxState = static_cast<qvdsp_status>(NXDSP_BAD_STATE);
constexpr auto kNxError = static_cast<qvdsp_status>(NXDSP_ERROR);

// The extreme words in a field, and what each does to the load.
struct WordRow {
  const char* kind;
  const char* field;
  qvdsp_status zero, minus_one, min, max;
};

const WordRow kWords[] = {
    // FIIR: a latency word beyond what the sub-sampler's delays hold is refused.
    {"FIIR", "latency", kReady, QVDSP_LOAD_NOT_SUPPORTED, QVDSP_LOAD_NOT_SUPPORTED, QVDSP_LOAD_NOT_SUPPORTED},
    {"FIIR", "cells", kGeneral, kGeneral, kGeneral, kGeneral},
    {"FIIR", "cell1.channel", QVDSP_CELL_INDEX_ERROR, QVDSP_CELL_INDEX_ERROR, QVDSP_CELL_INDEX_ERROR,
     QVDSP_CELL_INDEX_ERROR},
    // A cell without taps passes the loader's checks; the FIIR processor refuses it.
    {"FIIR", "cell1.ntaps", kNxArg, kGeneral, kGeneral, kGeneral},
    {"FIIR", "cell1.nsos", kReady, kGeneral, kGeneral, kGeneral},
    // DRFIR: a count of cells too large to be a signed word is no filter; INT32_MAX cells
    // wait for more. The high-rate delay below the designs' difference (52) is 0.
    {"DRFIR", "latency", kReady, QVDSP_LOAD_NOT_SUPPORTED, QVDSP_LOAD_NOT_SUPPORTED, QVDSP_LOAD_NOT_SUPPORTED},
    {"DRFIR", "cells", kGeneral, kGeneral, kGeneral, kMore},
    {"DRFIR", "cell1.index", QVDSP_CELL_INDEX_ERROR, QVDSP_CELL_INDEX_ERROR, QVDSP_CELL_INDEX_ERROR,
     QVDSP_CELL_INDEX_ERROR},
    // The full-rate convolver holds diagonal cells only.
    {"DRFIR", "cell1.input", kNxError, kNxArg, kNxArg, kNxArg},
    {"DRFIR", "cell1.output", kNxError, kNxArg, kNxArg, kNxArg},
    {"DRFIR", "cell1.high_delay", kReady, kReady, kReady, kNxArg},
    {"DRFIR", "cell0.high_delay", kReady, kReady, kReady, kNxArg},
    {"DRFIR", "cell1.n_low", kReady, kGeneral, kGeneral, kGeneral},
    {"DRFIR", "cell1.n_high", kReady, kGeneral, kGeneral, kGeneral},
    // MRFIR: the common header's cell count is not read; any power of 2 is a factor.
    {"MRFIR", "latency", kReady, QVDSP_LOAD_NOT_SUPPORTED, QVDSP_LOAD_NOT_SUPPORTED, QVDSP_LOAD_NOT_SUPPORTED},
    {"MRFIR", "header_cells", kReady, kReady, kReady, kReady},
    {"MRFIR", "num_factors", kGeneral, kGeneral, kGeneral, kGeneral},
    {"MRFIR", "num_layers", kGeneral, kGeneral, kGeneral, kGeneral},
    {"MRFIR", "factor", kGeneral, kGeneral, kReady, kGeneral},
    {"MRFIR", "kind", kNxState, kReady, kReady, kReady},
    {"MRFIR", "num_stages", kReady, kGeneral, kGeneral, kGeneral},
    {"MRFIR", "stage_index", kReady, kGeneral, kGeneral, kGeneral},
    {"MRFIR", "stage_factor", kReady, kReady, kReady, kReady},
    {"MRFIR", "stage_n", kReady, kGeneral, kGeneral, kGeneral},
    {"MRFIR/FIR", "stage_factor", kNxArg, kNxArg, kNxArg, kNxArg},
    {"MRFIR/FIR", "stage_n", kReady, kGeneral, kGeneral, kGeneral},
    {"MRFIR", "l3.index", QVDSP_LAYER_INDEX_ERROR, QVDSP_LAYER_HEADER_ERROR, QVDSP_LAYER_HEADER_ERROR,
     QVDSP_LAYER_HEADER_ERROR},
    {"MRFIR", "l3.flag", kReady, QVDSP_LAYER_HEADER_ERROR, kReady, kReady},
    {"MRFIR", "l0.flag", kReady, kReady, kReady, kReady},
    {"MRFIR", "l3.delay", kReady, kNxArg, kNxArg, kNxArg},
    {"MRFIR", "l0.delay", kReady, kNxArg, kNxArg, kNxArg},
    {"MRFIR", "l3.cells", kReady, QVDSP_LAYER_HEADER_ERROR, QVDSP_LAYER_HEADER_ERROR, kMore},
    {"MRFIR", "l3.c1.index", QVDSP_CELL_INDEX_ERROR, QVDSP_CELL_HEADER_ERROR, QVDSP_CELL_INDEX_ERROR,
     QVDSP_CELL_INDEX_ERROR},
    {"MRFIR", "l3.c1.input", kReady, QVDSP_CELL_HEADER_ERROR, QVDSP_CELL_HEADER_ERROR, QVDSP_CELL_HEADER_ERROR},
    {"MRFIR", "l3.c1.output", kReady, QVDSP_CELL_HEADER_ERROR, QVDSP_CELL_HEADER_ERROR, QVDSP_CELL_HEADER_ERROR},
    {"MRFIR", "l3.c1.delay", kReady, QVDSP_LOAD_NOT_SUPPORTED, QVDSP_LOAD_NOT_SUPPORTED, QVDSP_LOAD_NOT_SUPPORTED},
    {"MRFIR", "l3.c1.ntaps", kNxArg, QVDSP_CELL_HEADER_ERROR, QVDSP_CELL_HEADER_ERROR, QVDSP_CELL_HEADER_ERROR},
    {"MRFIR", "l3.c1.format", kReady, kReady, kReady, kReady},
    // Bass control: the header's section count is not read; INT32_MAX cells wait for more.
    {"bass control", "sections", kReady, kReady, kReady, kReady},
    {"bass control", "s4.index", QVDSP_INVALID_ARGUMENT, QVDSP_INVALID_ARGUMENT, QVDSP_INVALID_ARGUMENT,
     QVDSP_INVALID_ARGUMENT},
    {"bass control", "s4.cells", QVDSP_INVALID_ARGUMENT, QVDSP_INVALID_ARGUMENT, QVDSP_INVALID_ARGUMENT, kMore},
    {"bass control", "s4.last.index", kMore, kNxArg, kNxArg, kNxArg},
    // A route from or to a channel the section does not have loads, and plays nothing.
    {"bass control", "s4.last.input", kReady, kNxArg, kNxArg, kReady},
    {"bass control", "s4.last.output", kReady, kNxArg, kNxArg, kReady},
    {"bass control", "s4.last.delay", kReady, kNxArg, kNxArg, kNxArg},
    {"bass control", "s2.c0.delay", kReady, kNxArg, kNxArg, kNxArg},
    {"bass control", "s3.last.n", QVDSP_INVALID_ARGUMENT, QVDSP_INVALID_ARGUMENT, QVDSP_INVALID_ARGUMENT,
     QVDSP_INVALID_ARGUMENT},
    {"bass control", "s0.c0.input", kReady, kNxArg, kNxArg, kReady},
    // Sub-sampler: a version 2 blob is complete after its count of cells, however large.
    {"sub-sampler", "cells", kReady, kMore, kMore, kMore},
    {"sub-sampler", "cell1.input", kReady, kGeneral, kGeneral, kGeneral},
    {"sub-sampler", "cell1.output", kReady, kGeneral, kGeneral, kGeneral},
    // The full-rate band's delay is the word plus the base band's latency (0 here).
    {"sub-sampler", "cell1.delay", kReady, kGeneral, kGeneral, kGeneral},
    {"sub-sampler", "cell1.ntaps", kReady, kGeneral, kGeneral, kGeneral},
    {"sub-sampler v1", "cells", kReady, kGeneral, kGeneral, kGeneral},
    {"sub-sampler v1", "cell1.cell", kGeneral, kGeneral, kGeneral, kGeneral},
    {"sub-sampler v1", "cell1.delay", kReady, kGeneral, kGeneral, kGeneral},
    {"sub-sampler v1", "cell1.ntaps", kReady, kGeneral, kGeneral, kGeneral},
};

// 0, -1, INT32_MIN and INT32_MAX in every delay, count and offset word: each refused with
// its loader's status or loaded as the format says (the undefined-behaviour sanitizer
// aborts on any overflow on the way); whatever the word did, a loaded blob plays finite
// samples and the next valid blob plays as on a fresh instance.
TEST(LoaderWords, ExtremeWordsAreRefusedOrLoadedAsTheFormatSays) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  std::map<std::string, std::unique_ptr<Player>> players;
  for (const WordRow& row : kWords) {
    const References& refs = references(row.kind, 2);
    auto& p = players[row.kind];
    if (!p) {
      p = std::make_unique<Player>(kind(row.kind, 2));
      p->enable(true);
    }
    const std::pair<int64_t, qvdsp_status> values[] = {
        {0, row.zero}, {-1, row.minus_one}, {kMin, row.min}, {kMax, row.max}};
    for (const auto& [word, status] : values) {
      SCOPED_TRACE(testing::Message() << row.kind << " " << row.field << " = " << word);
      const Edit e{row.field, word, 0, 0.0f};
      EXPECT_EQ(p->load(p->blob(0, &e)), status);
      const std::vector<float> out = p->tone(4);
      size_t bad = 0;
      for (float v : out) bad += !std::isfinite(v);
      EXPECT_EQ(bad, 0u);
      ASSERT_EQ(p->load(p->blob(1)), QVDSP_READY_TO_COMMIT);
      expect_same(p->response(), refs.plays[1], "the next valid blob");
    }
  }
}

}  // namespace

}  // namespace loader_words_test
