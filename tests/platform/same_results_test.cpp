// The same input gives the same results on every platform the product is built for.
//
// The reference outputs in data/ were written on x86-64 by this program itself:
//
//   platform_same_results_test --write-reference=<dir>
//
// writes every group's file into <dir> (tests/platform/data to renew them) instead of
// comparing. Results that are exact by construction (the fused kernels, the stimuli, the
// filter design: single precision, no contraction, fused operations only where written)
// must give the reference's bits. The convolver and a whole instance go through the FFT
// library, whose own build may contract or reorder its butterflies, so they are held to a
// stated bound instead.
//
// Inputs come from a small integer generator whose values are exact floats, so they do
// not depend on any library's random distributions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/filterconv/BiquadDesign.h"
#include "nxdsp/fdl.h"
#include "nxdsp/resampler.h"
#include "nxdsp/stimuli.h"
#include "nxdsp/vec.h"
#include "tests/nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/topology.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/subsampler_hp.h"
#include "tests/qvdsp_rt/helpers/identity_blobs.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace {

const char* g_write_dir = nullptr;

// xorshift32; each value is a multiple of 2^-23 in [-scale, scale), exact in a float.
class Exact {
 public:
  explicit Exact(uint32_t seed) : state_(seed ? seed : 1u) {}
  float next(float scale = 1.0f) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    const int32_t v = static_cast<int32_t>(state_ >> 8) - (1 << 23);
    return std::ldexp(static_cast<float>(v), -23) * scale;
  }
  std::vector<float> take(size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (float& x : v) x = next(scale);
    return v;
  }

 private:
  uint32_t state_;
};

using Results = std::map<std::string, std::vector<float>>;

std::string data_path(const char* dir, const std::string& file) { return std::string(dir) + "/" + file; }

void write_results(const std::string& path, const Results& results, const char* about) {
  std::ofstream out(path);
  ASSERT_TRUE(out) << "cannot write " << path;
  out << "# " << about << "\n# Written by platform_same_results_test --write-reference=<dir> (kernels: "
      << nxdsp_get_fused_kernels()->name << "); one line \"name count\", then the values as hex floats.\n";
  char text[64];
  for (const auto& [name, values] : results) {
    out << name << " " << values.size() << "\n";
    for (size_t i = 0; i < values.size(); ++i) {
      std::snprintf(text, sizeof text, "%a", static_cast<double>(values[i]));
      out << text << ((i % 8 == 7 || i + 1 == values.size()) ? "\n" : " ");
    }
  }
  ASSERT_TRUE(out.flush()) << "cannot write " << path;
}

Results read_results(const std::string& path) {
  Results results;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "no reference file " << path;
  std::string line, words;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    words += line + "\n";
  }
  std::istringstream tokens(words);
  std::string name;
  size_t count = 0;
  while (tokens >> name >> count) {
    std::vector<float>& values = results[name];
    for (size_t i = 0; i < count; ++i) {
      std::string word;
      if (!(tokens >> word)) {
        ADD_FAILURE() << path << ": " << name << " ends after " << i << " of " << count << " values";
        return results;
      }
      char* end = nullptr;
      values.push_back(std::strtof(word.c_str(), &end));
      if (end == word.c_str() || *end) ADD_FAILURE() << path << ": " << name << " value " << i << " is " << word;
    }
  }
  if (!tokens.eof()) ADD_FAILURE() << path << ": unreadable after " << name;
  return results;
}

uint32_t bits(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Compares `results` with the reference file: bit for bit when `bound` is 0, else every
// value within `bound` (absolute). In writing mode the file is written instead.
void check(const std::string& file, const Results& results, const char* about, float bound = 0.0f) {
  if (g_write_dir) {
    write_results(data_path(g_write_dir, file), results, about);
    return;
  }
  const Results reference = read_results(data_path(VANTREL_PLATFORM_DATA, file));
  for (const auto& [name, want] : reference) {
    if (!results.count(name)) ADD_FAILURE() << file << ": " << name << " is no longer computed";
  }
  for (const auto& [name, got] : results) {
    SCOPED_TRACE(file + ": " + name);
    const auto it = reference.find(name);
    if (it == reference.end()) {
      ADD_FAILURE() << "no reference values (renew the data with --write-reference)";
      continue;
    }
    const std::vector<float>& want = it->second;
    ASSERT_EQ(got.size(), want.size());
    int reported = 0;
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) {
      const bool same = bound == 0.0f ? bits(got[i]) == bits(want[i]) : std::fabs(got[i] - want[i]) <= bound;
      if (!same && reported++ < 8) {
        ADD_FAILURE() << "value " << i << ": " << got[i] << " (" << std::hexfloat << got[i] << ") against "
                      << want[i] << std::defaultfloat;
      }
      worst = std::max(worst, std::fabs(got[i] - want[i]));
    }
    if (bound != 0.0f) testing::Test::RecordProperty(name, testing::PrintToString(worst));
  }
}

// --- exact groups ----------------------------------------------------------------------

Results kernel_results(const nxdsp_fused_kernels* k) {
  Results r;
  Exact gen(11);
  {
    const auto a = gen.take(13), b = gen.take(13), d = gen.take(13);
    std::vector<float> mac = d, scale_add = d, ramp_add = d;
    k->vec_mac(mac.data(), a.data(), b.data(), 13);
    k->vec_scale_add(scale_add.data(), a.data(), 13, 0.3f);
    k->vec_ramp_add(ramp_add.data(), a.data(), 13, 0.9f, -0.0625f);
    r["vec_mac"] = mac;
    r["vec_scale_add"] = scale_add;
    r["vec_ramp_add"] = ramp_add;
  }
  {
    // 45 outputs: a whole pass and a tail on either variant.
    const auto coefs = gen.take(37, 0.25f), x = gen.take(45 + 37 - 1);
    std::vector<float> out(45);
    k->fir(out.data(), coefs.data(), x.data(), 37, 45);
    r["fir"] = out;
  }
  for (uint32_t factor : {2u, 4u}) {
    const uint32_t taps = 31 + factor, count = 21;
    const auto coefs = gen.take(taps, 0.25f), x = gen.take((count - 1) * factor + taps);
    std::vector<float> out(count);
    k->fir_decimate(out.data(), coefs.data(), x.data(), taps, factor, count);
    r["fir_decimate_" + std::to_string(factor)] = out;
  }
  for (uint32_t factor : {2u, 3u, 4u}) {
    const uint32_t sub_taps = 7 + factor, count_in = 9 + factor;
    const auto coefs = gen.take(sub_taps * factor, 0.25f), x = gen.take(count_in + sub_taps - 1);
    std::vector<float> out(count_in * factor);
    k->fir_interpolate(out.data(), coefs.data(), x.data(), sub_taps, factor, count_in);
    r["fir_interpolate_" + std::to_string(factor)] = out;
  }
  {
    // Three sections {c0, c1, c2, c3, w_gain}, the last one without b0.
    const float sections[15] = {1.6f, -0.72f, 0.31f, -0.12f, 1.0f, -0.4f, 0.1f, 0.52f, 0.08f, 1.0f,
                                0.9f, -0.25f, 0.6f,  -0.35f, 0.0f};
    const auto x = gen.take(40);
    std::vector<float> state(6, 0.0f), out(40);
    k->biquad_cascade(out.data(), x.data(), 40, sections, 3, state.data(), 1e-20f, 0.7f, 0);
    out.insert(out.end(), state.begin(), state.end());
    r["biquad_cascade"] = out;
  }
  return r;
}

struct Generator {
  nxdsp_test::TwoPass memory;
  nxdsp_stimuli_generator* g = nullptr;
  Generator(int32_t kind, const void* config) {
    EXPECT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_stimuli_generator_create(a, &g, kind); }));
    EXPECT_EQ(nxdsp_stimuli_generator_init(g, kind, config), 0);
  }
  std::vector<float> take(int32_t count) {
    std::vector<float> out(count);
    int32_t at = 0;
    while (at < count) {
      const int32_t n = nxdsp_stimuli_generator_generate(g, out.data() + at, std::min(4096, count - at));
      if (n <= 0) break;
      at += n;
    }
    out.resize(at);
    return out;
  }
};

// Every `step`-th value from `first` on, and the last `tail` values.
std::vector<float> pick(const std::vector<float>& v, size_t first, size_t step, size_t tail) {
  std::vector<float> out;
  for (size_t i = first; i + tail < v.size(); i += step) out.push_back(v[i]);
  for (size_t i = v.size() >= tail ? v.size() - tail : 0; i < v.size(); ++i) out.push_back(v[i]);
  return out;
}

Results stimuli_results() {
  Results r;
  {
    // Soft start, the exponential part and the fade-out all show in the picked samples.
    const nxdsp_log_sweep_config c = {48000, 48000, 20.0f, 20000.0f, 0.0f, 1, 0};
    Generator g(NXDSP_STIMULI_LOG_SWEEP, &c);
    const auto s = g.take(48000);
    EXPECT_EQ(s.size(), 48000u);
    r["sweep_48000_soft"] = pick(s, 0, 997, 8);
  }
  {
    const nxdsp_log_sweep_config c = {96000, 30000, 0.0f, 0.0f, 0.0f, 0, 0};
    Generator g(NXDSP_STIMULI_LOG_SWEEP, &c);
    r["sweep_96000"] = pick(g.take(30000), 1, 1249, 4);
  }
  {
    const nxdsp_noise_config c = {48000, 0};
    Generator g(NXDSP_STIMULI_PINK_NOISE, &c);
    r["pink_noise"] = pick(g.take(4096), 0, 257, 8);
  }
  {
    const nxdsp_tone_config sine = {48000.0f, 0, 0, 997.0f, 0.0f, 0};
    Generator g(NXDSP_STIMULI_TONE, &sine);
    r["tone_sine"] = pick(g.take(5000), 3, 331, 4);
    const nxdsp_tone_config square = {44100.0f, 0, 1, 440.0f, 0.3f, 1};
    Generator q(NXDSP_STIMULI_TONE, &square);
    r["tone_square"] = pick(q.take(300), 0, 23, 2);
  }
  return r;
}

Results design_results() {
  Results r;
  struct Shape {
    float frequency, gain_db, q;
  };
  const Shape shapes[] = {{35.0f, 4.5f, 0.7f}, {1000.0f, -7.25f, 2.2f}, {9000.0f, 11.0f, 0.5f}};
  for (float rate : {44100.0f, 96000.0f}) {
    std::vector<float> all;
    for (int32_t type = 1; type <= 5; ++type) {
      for (const Shape& s : shapes) {
        float biquad[5] = {};
        EXPECT_EQ(nxdsp_biquad_design(type, biquad, rate, s.frequency, s.gain_db, s.q), 0);
        all.insert(all.end(), biquad, biquad + 5);
      }
    }
    r["design_" + std::to_string(static_cast<int>(rate))] = all;
  }
  for (int32_t rate : {48000, 96000}) {
    std::vector<float> all;
    for (float gain : {-12.0f, -3.5f, 6.0f}) {
      float low[5] = {}, high[5] = {};
      EXPECT_EQ(qvdsp_rt_low_shelf_coeffs(rate, low, gain), 0);
      EXPECT_EQ(qvdsp_rt_high_shelf_coeffs(rate, high, gain), 0);
      all.insert(all.end(), low, low + 5);
      all.insert(all.end(), high, high + 5);
    }
    r["shelves_" + std::to_string(rate)] = all;
  }
  return r;
}

TEST(SameResults, FusedKernelsGiveTheReferenceBits) {
  const nxdsp_fused_kernels* active = nxdsp_get_fused_kernels();
  RecordProperty("kernels", active->name);
  const Results results = kernel_results(active);
  check("kernels.txt", results, "The fused kernels on fixed inputs.");
  // The portable table gives the same bits here too (it is what other machines pick).
  if (!g_write_dir && active != nxdsp_get_portable_kernels()) {
    const Results portable = kernel_results(nxdsp_get_portable_kernels());
    for (const auto& [name, values] : results) {
      EXPECT_EQ(std::memcmp(values.data(), portable.at(name).data(), values.size() * sizeof(float)), 0) << name;
    }
  }
}

TEST(SameResults, StimuliGiveTheReferenceBits) {
  check("stimuli.txt", stimuli_results(), "Samples of the stimulus generators.");
}

TEST(SameResults, FilterDesignsGiveTheReferenceBits) {
  check("biquad_design.txt", design_results(), "Biquad designs {a1, a2, b0, b1, b2}.");
}

// --- bounded groups --------------------------------------------------------------------

// The FFT's rounding differs between builds of the FFT library (one may fuse or reorder
// its butterflies), and so may the spectrum multiply-accumulate between kernel variants.
// Through the convolutions below, whose outputs peak at about 0.4 and 0.75, that moves a
// sample by about 1e-7 (x86-64 against aarch64: at most 1.2e-7). The bound leaves over
// ten times that, while any real change of the arithmetic (a lost or doubled partition, a
// shifted block, a wrong gain) moves outputs by orders of magnitude more.
constexpr float kThroughFftBound = 2e-6f;

constexpr int32_t kPinnedFactor4Delay = 55;

TEST(SameResults, ConvolverAgreesWithTheReferenceWithinItsBound) {
  // B = 64, 300 taps (5 partitions) on channel 0 and 77 on channel 1, one to one.
  const nxdsp_fdl_config config{false, 128, 300, 2, 2, 2};
  nxdsp_test::TwoPass memory;
  nxdsp_fdl* f = nullptr;
  ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_fdl_create(a, &f, &config); }));
  ASSERT_EQ(nxdsp_fdl_init(f, &config), 0);
  Exact gen(23);
  const std::vector<float> taps[2] = {gen.take(300, 1.0f / 32), gen.take(77, 1.0f / 8)};
  for (int32_t c = 0; c < 2; ++c) {
    ASSERT_EQ(nxdsp_fdl_add_cell(f, c, c, taps[c].data(), static_cast<int32_t>(taps[c].size())), 0);
  }
  ASSERT_EQ(nxdsp_fdl_commit(f), 0);
  std::vector<float> out[2] = {std::vector<float>(64), std::vector<float>(64)};
  Results r;
  for (int32_t block = 0; block < 8; ++block) {
    const std::vector<float> in[2] = {gen.take(64, 0.5f), gen.take(64, 0.5f)};
    const float* ip[2] = {in[0].data(), in[1].data()};
    float* op[2] = {out[0].data(), out[1].data()};
    nxdsp_status status;
    nxdsp_status_init(&status);
    nxdsp_processor_process(&f->base, &status, ip, 2, op, 2, 64, 0);
    ASSERT_EQ(status.code, 0u);
  }
  r["fdl_block_7_channel_0"] = pick(out[0], 0, 2, 0);
  r["fdl_block_7_channel_1"] = pick(out[1], 1, 2, 0);
  check("convolver.txt", r, "The partitioned convolver's eighth output block, every other sample.",
        kThroughFftBound);
}

TEST(SameResults, WholeInstanceAgreesWithTheReferenceWithinItsBound) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  qvdsp_config c = qvdsp_test::fiir_config();
  c.dsp_gain = 0.5f;
  qvdsp_test::RealInstance instance;
  ASSERT_EQ(instance.build(c, {0, 1}, {0, 1}), QVDSP_SUCCESS);
  Exact gen(37);
  const std::vector<std::vector<float>> taps = {gen.take(700, 1.0f / 16), gen.take(130, 1.0f / 4)};
  ASSERT_EQ(qvdsp_test::load_rc(instance.get(), qvdsp_test::fiir_blob(taps, 12)), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_drc_enable(instance.get(), true), QVDSP_SUCCESS);
  // Past the fade-in, then blocks of input long enough to reach every partition.
  for (int b = 0; b < 8; ++b) instance.level_block(0.0f);
  std::vector<std::vector<float>> out;
  for (int b = 0; b < 5; ++b) out = instance.block({gen.take(256, 0.5f), gen.take(256, 0.5f)});
  ASSERT_EQ(out.size(), 2u);
  Results r;
  r["instance_channel_0"] = pick(out[0], 0, 8, 0);
  r["instance_channel_1"] = pick(out[1], 5, 8, 0);
  check("instance.txt", r, "A FIIR instance's fifth block of input, every eighth sample.", kThroughFftBound);
}

// --- the switches at the sub-sampler's rates ---

// Opens a loader with `open`, writes `blob` (a block of `feed` whenever the load waits for its
// lane) and commits it.
template <class Feed>
void load(qvdsp* q, qvdsp_status (*open)(qvdsp*, qvdsp_filter_loader**, const qvdsp_filter_metadata*),
          const std::vector<uint8_t>& blob, Feed feed) {
  qvdsp_filter_metadata m{};
  m.ignore_cache = true;
  m.size = blob.size();
  qvdsp_filter_loader* l = nullptr;
  ASSERT_EQ(open(q, &l, &m), QVDSP_SUCCESS);
  qvdsp_status st = qvdsp_test::write_blob(l, blob);
  for (int32_t b = 0; b < 400 && st == QVDSP_LOAD_NOT_READY; ++b) {
    feed();
    st = qvdsp_test::write_blob(l, blob);
  }
  ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
}

// Every bass-control section routing input i % inputs to output i % outputs: section 0's
// cells the biquads `first`, the other IIR sections passing, the delay sections without
// delay and of gain 1.
std::vector<uint8_t> bc_blob(const qvdsp_config& c, const qvdsp_io_config& io, const float* first) {
  const float pass[5] = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    const int32_t section = qvdsp_find_section_by_type(&c, &io, QVDSP_SECTION_IIR);
    qvdsp_filter_writer_bc_header(a, 5);
    for (int32_t k = 0; k < 5; ++k) {
      qvdsp_section_info info{};
      EXPECT_EQ(qvdsp_get_section_info(section + k, &c, &io, &info), QVDSP_SUCCESS);
      const bool iir = k == 0 || k == 1 || k == 3;
      qvdsp_filter_writer_bc_section(a, iir ? QVDSP_BC_KIND_IIR : QVDSP_BC_KIND_DELAY_GAIN, k, info.num_cells);
      for (int32_t i = 0; i < info.num_cells; ++i) {
        const int32_t in = i % info.num_inputs, out = i % info.num_outputs;
        if (iir) {
          qvdsp_filter_writer_bc_iir_cell(a, i, in, out, k == 0 ? first : pass, 1);
        } else {
          qvdsp_filter_writer_bc_dg_cell(a, i, in, out, 0, 1.0f);
        }
      }
    }
  });
}

// A sub-sampler blob of one cell per output (k to k), `taps` taps from `gen` at delay 3 + k.
std::vector<uint8_t> band_blob(Exact& gen, int32_t outputs, int32_t taps) {
  std::vector<std::vector<float>> cells;
  for (int32_t k = 0; k < outputs; ++k) cells.push_back(gen.take(static_cast<size_t>(taps), 1.0f / 64));
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer_subsamp_header(a, outputs);
    for (int32_t k = 0; k < outputs; ++k) {
      const uint32_t u = static_cast<uint32_t>(k);
      qvdsp_filter_writer_subsamp_cell(a, u, u, 3 + k, cells[static_cast<size_t>(k)].data(), taps);
    }
  });
}

// A two-channel-and-LFE room-correction blob of `topology` (FIIR or DRFIR), its taps from `gen`.
std::vector<uint8_t> rc_blob(qvdsp_live_topology topology, Exact& gen) {
  if (topology == QVDSP_LIVE_TOPOLOGY_FIIR)
    return qvdsp_test::fiir_blob({gen.take(700, 1.0f / 16), gen.take(130, 1.0f / 4), gen.take(40, 1.0f / 4)}, 12);
  std::vector<std::vector<float>> low, high;
  for (int32_t k = 0; k < 3; ++k) {
    low.push_back(gen.take(48, 1.0f / 16));
    high.push_back(gen.take(300, 1.0f / 16));
  }
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_DRFIR, 0, 3);
    for (uint32_t k = 0; k < 3; ++k)
      qvdsp_filter_writer_drfir_cell(&w, k, k, k, 370, low[k].data(), 48, high[k].data(), 300);
  });
}

// A two-lane FIIR and DRFIR instance with bass control at 96 and 192 kHz, its sub-sampler
// playing a loaded band, taken through the switches whose lanes come in warm or take the
// playing lane's history: the instance off from its first block and then on, bass control
// on, the band reloaded with another blob, room correction off and on again (the band
// follows its fade through the finishing step), and the same room-correction and band
// blobs again. Every output is kept from the instance's switch on, every 193rd sample of it
// in the reference.
TEST(SameResults, SwitchesAtTheSubSamplersRatesAgreeWithTheReferenceWithinItsBound) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  Results r;
  for (const qvdsp_live_topology topology : {QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_LIVE_TOPOLOGY_DRFIR})
    for (const int32_t rate : {96000, 192000}) {
      const std::string name = std::string(topology == QVDSP_LIVE_TOPOLOGY_FIIR ? "fiir_" : "drfir_") +
                               std::to_string(rate);
      SCOPED_TRACE(name);
      const int32_t block = 256 * (rate / 48000);
      qvdsp_config c = qvdsp_test::config_for(topology);
      c.dsp_gain = 0.5f;
      c.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
      qvdsp_test::RealInstance instance;
      ASSERT_EQ(instance.build(c, {0, 0, QVDSP_LFE_GROUP}, {0, 1, QVDSP_SUBWOOFER_OUTPUT}, rate, block),
                QVDSP_SUCCESS);
      qvdsp* q = instance.get();
      Exact gen(41 + static_cast<uint32_t>(rate / 48000));
      std::vector<std::vector<float>> out(3);
      bool keep = false;
      auto feed = [&] {
        const size_t n = static_cast<size_t>(block);
        const auto o = instance.block({gen.take(n, 0.5f), gen.take(n, 0.5f), gen.take(n, 0.25f)});
        if (!keep) return;
        for (size_t k = 0; k < out.size(); ++k) out[k].insert(out[k].end(), o[k].begin(), o[k].end());
      };
      auto play = [&](int32_t blocks) {
        for (int32_t b = 0; b < blocks; ++b) feed();
      };
      // A 2nd-order high-pass near 80 Hz at the base rate.
      const float highpass[5] = {-1.98519f, 0.985301f, 0.992623f, -1.985246f, 0.992623f};
      const std::vector<uint8_t> rc = rc_blob(topology, gen);
      const std::vector<uint8_t> bc = bc_blob(instance.config(), instance.io(), highpass);
      const std::vector<uint8_t> band_a = band_blob(gen, 3, 96), band_b = band_blob(gen, 3, 160);
      ASSERT_EQ(qvdsp_enable(q, false), QVDSP_SUCCESS);
      ASSERT_EQ(qvdsp_test::load_rc(q, rc), QVDSP_SUCCESS);
      ASSERT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
      ASSERT_NO_FATAL_FAILURE(load(q, qvdsp_bc_load_filter, bc, feed));
      ASSERT_EQ(qvdsp_bc_enable(q, false), QVDSP_SUCCESS);
      ASSERT_NO_FATAL_FAILURE(load(q, qvdsp_sub_sampling_load_filter, band_a, feed));
      play(6);
      keep = true;
      ASSERT_EQ(qvdsp_enable(q, true), QVDSP_SUCCESS);
      play(24);
      ASSERT_EQ(qvdsp_bc_enable(q, true), QVDSP_SUCCESS);
      play(24);
      ASSERT_NO_FATAL_FAILURE(load(q, qvdsp_sub_sampling_load_filter, band_b, feed));
      play(24);
      ASSERT_EQ(qvdsp_drc_enable(q, false), QVDSP_SUCCESS);
      play(12);
      ASSERT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
      play(24);
      ASSERT_NO_FATAL_FAILURE(load(q, qvdsp_drc_load_filter, rc, feed));
      ASSERT_NO_FATAL_FAILURE(load(q, qvdsp_sub_sampling_load_filter, band_b, feed));
      play(24);
      for (size_t k = 0; k < out.size(); ++k)
        r["switches_" + name + "_output_" + std::to_string(k)] = pick(out[k], k, 193, 0);
    }
  check("switches.txt", r,
        "Two-lane FIIR and DRFIR instances with bass control and a loaded band at 96 and 192 kHz through their "
        "switches, every 193rd output sample.",
        kThroughFftBound);
}

// The sub-sampling design of a whole FIIR instance whose filter is a unit impulse at
// base-rate sample d: its moving sums tie between the FFT's rounding on each platform,
// and the design's tie rule must give these delays everywhere (F x d later per sample).
TEST(SameResults, SubSamplingDesignDelaysArePinned) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  const struct {
    int32_t design, first;
  } designs[] = {{0, 20}, {1, kPinnedFactor4Delay}};
  for (const auto& c : designs) {
    const int32_t F = nxdsp_resampler_total_factor(c.design);
    for (int32_t d = 0; d < 8; ++d) {
      SCOPED_TRACE(testing::Message() << "design " << c.design << " d " << d);
      qvdsp_test::RealInstance instance;
      ASSERT_EQ(instance.build(qvdsp_test::fiir_config(), {0}, {0}), QVDSP_SUCCESS);
      std::vector<float> taps(16, 0.0f);
      taps[d] = 1.0f;
      ASSERT_EQ(qvdsp_test::load_rc(instance.get(), qvdsp_test::fiir_blob({taps})), QVDSP_SUCCESS);
      ASSERT_EQ(qvdsp_drc_enable(instance.get(), true), QVDSP_SUCCESS);
      nxdsp_malloc_allocator heap;
      ASSERT_EQ(nxdsp_malloc_allocator_init(0, &heap), NXDSP_OK);
      float* filters[1] = {nullptr};
      int32_t delays[1] = {-1};
      int32_t count = -1;
      const int32_t rc =
          nxdsp_sub_sampling_init_hp_filters(&heap.base, filters, delays, nullptr, 1, qvdsp_get_processor(instance.get()),
                                             c.design, 0, 1, 1, F * 256, &count);
      nxdsp_malloc_allocator_release(&heap);
      ASSERT_EQ(rc, NXDSP_OK);
      EXPECT_EQ(delays[0], c.first + F * d);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::string flag = "--write-reference=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag.c_str(), flag.size()) == 0 && argv[i][flag.size()]) {
      g_write_dir = argv[i] + flag.size();
    } else {
      std::fprintf(stderr, "unknown argument %s (only --write-reference=<dir>)\n", argv[i]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
