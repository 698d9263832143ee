// What plays while a room-correction filter is loaded again or replaced by another, with
// the filters a correction really ships: linear-phase and pre-delayed FIRs, whose energy
// comes late, and a minimum-phase one. A tone plays through a whole instance with two
// lanes; the output is compared sample by sample with instances that only ever played one
// of the filters (their steady outputs for the same input).
#include "qvdsp_rt/instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "nxdsp/resampler.h"
#include "qvdsp_rt/drfir_rc.h"
#include "qvdsp_rt/filter_writer.h"
#include "qvdsp_rt/main_graph.h"
#include "qvdsp_rt/subsampler_hp.h"
#include "tests/qvdsp_rt/helpers/identity_blobs.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace instance_reload_test {

namespace {

using qvdsp_test::fiir_blob;
using qvdsp_test::load_rc;
using qvdsp_test::RealInstance;

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kTaps = 2047;

// Symmetric windowed sinc of `taps` taps, cut-off `fc` (cycles per sample), Blackman window.
std::vector<float> symmetric_sinc(int32_t taps, double fc, float gain) {
  std::vector<float> h(static_cast<size_t>(taps));
  const double mid = (taps - 1) / 2.0;
  for (int32_t n = 0; n < taps; ++n) {
    const double x = n - mid;
    const double sinc = x == 0.0 ? 2.0 * fc : std::sin(2.0 * kPi * fc * x) / (kPi * x);
    const double window =
        0.42 - 0.5 * std::cos(2.0 * kPi * n / (taps - 1)) + 0.08 * std::cos(4.0 * kPi * n / (taps - 1));
    h[static_cast<size_t>(n)] = static_cast<float>(gain * sinc * window);
  }
  return h;
}

// A windowed-sinc low-pass at 0.3 of the base rate's Nyquist frequency, symmetric about
// tap 1023 (linear phase).
std::vector<float> linear_phase() { return symmetric_sinc(kTaps, 0.15, 1.0f); }

// `lead` samples of nothing, then `n` samples of a short decaying response; `length` in all.
std::vector<float> delayed_decay(int32_t length, int32_t lead, int32_t n, double gain) {
  std::vector<float> h(static_cast<size_t>(length), 0.0f);
  for (int32_t k = 0; k < n; ++k)
    h[static_cast<size_t>(lead + k)] = static_cast<float>(gain * std::pow(0.8, k) * (k % 2 ? -0.5 : 1.0));
  return h;
}

// Energy at once, decaying over `n` samples: minimum phase.
std::vector<float> minimum_phase_of(int32_t n, double gain) {
  std::vector<float> h(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) h[static_cast<size_t>(k)] = static_cast<float>(gain * std::pow(0.97, k) * std::cos(0.3 * k));
  return h;
}

// 512 samples of nothing, then a short decaying response.
std::vector<float> pre_delayed() { return delayed_decay(600, 512, 64, 0.6); }
std::vector<float> minimum_phase() { return minimum_phase_of(256, 0.5); }

// The same filter scaled and, for the switch, a different one of the same kind.
std::vector<float> scaled(std::vector<float> h, float gain) {
  for (float& v : h) v *= gain;
  return h;
}

// The largest sample difference between two outputs played alike (a reload against the
// steady player); infinite where a sample is not finite, which would otherwise compare as
// no difference.
double largest_gap(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const double e = std::fabs(static_cast<double>(a[i]) - b[i]);
    if (!std::isfinite(e)) return INFINITY;
    worst = std::max(worst, e);
  }
  return worst;
}

struct Shape {
  const char* name;
  std::vector<float> (*taps)();
  uint32_t word;  // the filter's own delay, as its latency word reports it
};

const Shape kShapes[] = {{"linear phase", linear_phase, 1023}, {"pre-delayed", pre_delayed, 512},
                         {"minimum phase", minimum_phase, 0}};

qvdsp_config config() {
  qvdsp_config c = qvdsp_test::config_for(QVDSP_LIVE_TOPOLOGY_FIIR);
  c.topology_details.fiir.max_num_fir_taps = 2048;
  return c;
}

struct Tone {
  double hz;
  float amplitude;
};

// An instance playing `blob` with room correction on, its tones running from sample 0. By
// default the FIIR configuration and one 1 kHz tone, in blocks of 256 base-rate samples.
class Player {
 public:
  Player(const qvdsp_config& c, int32_t rate, int32_t block, const std::vector<uint8_t>& blob,
         std::vector<Tone> tones = {{1000.0, 0.5f}})
      : rate_(rate), block_(block), tones_(std::move(tones)) {
    EXPECT_EQ(r_.build(c, {0}, {0}, rate_, block_), QVDSP_SUCCESS);
    EXPECT_EQ(load_rc(r_.get(), blob), QVDSP_SUCCESS);
    EXPECT_EQ(qvdsp_drc_enable(r_.get(), true), QVDSP_SUCCESS);
  }
  Player(int32_t rate, const std::vector<uint8_t>& blob) : Player(config(), rate, 256 * (rate / 48000), blob) {}
  // `blocks` blocks of the tones; their output appended to `out`.
  void play(int32_t blocks) {
    for (int32_t b = 0; b < blocks; ++b) {
      std::vector<float> x = qvdsp_test::sine(block_, tones_[0].hz, rate_, played_, tones_[0].amplitude);
      for (size_t t = 1; t < tones_.size(); ++t) {
        const std::vector<float> more = qvdsp_test::sine(block_, tones_[t].hz, rate_, played_, tones_[t].amplitude);
        for (int32_t i = 0; i < block_; ++i) x[static_cast<size_t>(i)] += more[static_cast<size_t>(i)];
      }
      const auto o = r_.block({x});
      out.insert(out.end(), o[0].begin(), o[0].end());
      played_ += block_;
    }
  }
  qvdsp* get() { return r_.get(); }
  int32_t block() const { return block_; }
  std::vector<float> out;

 private:
  int32_t rate_, block_;
  std::vector<Tone> tones_;
  int64_t played_ = 0;
  RealInstance r_;
};

// How well `out` from sample `from` on is the raised-cosine crossfade of `a` into `b`: the
// fade (`fade` samples at the base rate, each `d` output samples) starting `shift` output
// samples and then a whole number of base-rate blocks after `from`, the best of 0 to
// `max_lead` blocks. A lane coming in may run unheard for whole blocks first, while parts
// that follow its own filter settle.
struct CrossfadeFit {
  double error;
  int32_t lead;
};
CrossfadeFit best_crossfade(const std::vector<float>& out, const std::vector<float>& a, const std::vector<float>& b,
                            size_t from, int32_t d, double fade, double shift, int32_t base_block, int32_t max_lead) {
  CrossfadeFit best{1e9, -1};
  for (int32_t lead = 0; lead <= max_lead; ++lead) {
    double err = 0.0;
    for (size_t i = from; i < out.size() && err <= best.error; ++i) {
      const double t = (static_cast<double>(i - from) - shift) / d - static_cast<double>(lead) * base_block;
      const double x = std::clamp(t, 0.0, fade);
      const double g = (1.0 - std::cos(kPi * x / fade)) / 2.0;
      err = std::max(err, std::fabs(out[i] - ((1.0 - g) * a[i] + g * b[i])));
    }
    if (err < best.error) best = {err, lead};
  }
  return best;
}

}  // namespace

// A reload of the filter that plays changes no output sample by more than 1e-4 of full
// scale, and a switch to another filter is the raised-cosine crossfade of the two filters'
// steady outputs (the crossfade runs at the base rate, so at 96 kHz it is followed through
// the resampler's delay).
TEST(InstanceReload, AReloadChangesNothingAndASwitchIsTheCrossfadeOfSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const int32_t rate : {48000, 96000}) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(testing::Message() << "FIIR " << rate << " Hz, " << shape.name);
      const std::vector<uint8_t> a = fiir_blob({shape.taps()}, shape.word);
      const std::vector<uint8_t> b = fiir_blob({scaled(shape.taps(), -0.7f)}, shape.word);
      Player reloaded(rate, a), steady_a(rate, a), steady_b(rate, b);
      const int32_t block = reloaded.block();
      const int32_t settle = 2 * (kTaps * (rate / 48000) / block + 1) + 20;
      for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(settle);

      // The same blob again: crossfades lane to lane.
      ASSERT_EQ(load_rc(reloaded.get(), a), QVDSP_SUCCESS);
      for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(40);
      EXPECT_LE(largest_gap(reloaded.out, steady_a.out), 1e-4) << "reload";

      // Another filter: the crossfade from the block after the commit.
      const size_t from = reloaded.out.size();
      ASSERT_EQ(load_rc(reloaded.get(), b), QVDSP_SUCCESS);
      for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(60);
      const int32_t d = rate / 48000;
      const double fade = qvdsp_main_graph_fade_length(rate / d, block / d);
      // The gains act between the decimator and the interpolator: only the interpolator's
      // half of the resampling delay lies after them.
      const double shift = (qvdsp_get_latency(reloaded.get()) - static_cast<double>(shape.word) * d) / 2.0;
      const CrossfadeFit fit =
          best_crossfade(reloaded.out, steady_a.out, steady_b.out, from, d, fade, shift, block / d, 0);
      EXPECT_LE(fit.error, 1e-4) << "switch; shift " << shift;
    }
  }
}

// A FIIR filter's sections carry its response on after the FIR part, with poles near the
// unit circle for a room's low modes. A reload continues the playing sections' state; a
// switch to other sections starts them at rest, and the crossfade waits while they settle:
// it is still the crossfade of the two steady outputs, from a later block.
TEST(InstanceReload, AFiirSwitchToOtherSectionsIsTheCrossfadeOfSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  // {a1, a2, b0, b1} per section: resonances at 60 and 1000 Hz (pole radii 0.995 and
  // 0.99), and for the switch others at 45 and 700 Hz.
  auto sections = [](std::initializer_list<std::pair<double, double>> poles, float gain) {
    std::vector<float> v;
    for (const auto& [hz, r] : poles) {
      const double w = 2.0 * kPi * hz / 48000.0;
      for (const double c : {-2.0 * r * std::cos(w), r * r, 0.01 * gain, -0.01 * gain * r * std::cos(w)})
        v.push_back(static_cast<float>(c));
    }
    return v;
  };
  auto blob = [](const std::vector<float>& taps, const std::vector<float>& sos) {
    return qvdsp_test::written([&](nxdsp_allocator* a) {
      qvdsp_filter_writer w;
      qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_FIIR, 1023, 1);
      qvdsp_filter_writer_fiir_cell(&w, 0, taps.data(), static_cast<int32_t>(taps.size()), sos.data(),
                                    static_cast<int32_t>(sos.size() / 4));
    });
  };
  const std::vector<uint8_t> a = blob(linear_phase(), sections({{60.0, 0.995}, {1000.0, 0.99}}, 1.0f));
  const std::vector<uint8_t> b = blob(scaled(linear_phase(), -0.7f), sections({{45.0, 0.995}, {700.0, 0.99}}, -1.0f));
  for (const int32_t rate : {48000, 96000}) {
    SCOPED_TRACE(testing::Message() << "FIIR with sections, " << rate << " Hz");
    Player reloaded(rate, a), steady_a(rate, a), steady_b(rate, b), fir_only(rate, blob(linear_phase(), {}));
    const int32_t block = reloaded.block(), d = rate / 48000;
    for (Player* p : {&reloaded, &steady_a, &steady_b, &fir_only}) p->play(2 * (kTaps * d / block + 1) + 20);
    EXPECT_GT(largest_gap(steady_a.out, fir_only.out), 0.05);  // what the sections add

    ASSERT_EQ(load_rc(reloaded.get(), a), QVDSP_SUCCESS);
    for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(40);
    EXPECT_LE(largest_gap(reloaded.out, steady_a.out), 1e-4) << "reload";

    const size_t from = reloaded.out.size();
    ASSERT_EQ(load_rc(reloaded.get(), b), QVDSP_SUCCESS);
    for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(60);
    const double fade = qvdsp_main_graph_fade_length(rate / d, block / d);
    const double shift = (qvdsp_get_latency(reloaded.get()) - 1023.0 * d) / 2.0;
    const CrossfadeFit fit =
        best_crossfade(reloaded.out, steady_a.out, steady_b.out, from, d, fade, shift, block / d, 40);
    EXPECT_LE(fit.error, 1e-4) << "switch; best fade start " << fit.lead << " blocks after the commit";
    // The slowest pole (0.995) is within 1e-9 after 4134 samples: 17 blocks of 256.
    EXPECT_GE(fit.lead, 16);
    EXPECT_LE(fit.lead, 18);
  }
}

}  // namespace instance_reload_test

namespace instance_reload_test {

// Magnitude (dB) and phase of `h` at `freq`.
std::pair<double, double> response_at(const std::vector<float>& h, double freq, double rate) {
  double re = 0.0, im = 0.0;
  for (size_t n = 0; n < h.size(); ++n) {
    const double w = 2.0 * kPi * freq * static_cast<double>(n) / rate;
    re += h[n] * std::cos(w);
    im -= h[n] * std::sin(w);
  }
  return {20.0 * std::log10(std::hypot(re, im)), std::atan2(im, re)};
}

// Group delay of `h` at `freq`, in samples of `rate`, from the phase slope over a small step.
double group_delay(const std::vector<float>& h, double freq, double rate) {
  const double step = 10.0;
  return -std::remainder(response_at(h, freq + step, rate).second - response_at(h, freq, rate).second, 2.0 * kPi) /
         (2.0 * kPi * step / rate);
}

// A linear-phase EQ (a 6 dB bump around 1 kHz on a pure delay of 1023 samples), level at
// the base rate's Nyquist frequency: the kind of filter whose top band the sub-sampler's
// design carries on above 24 kHz.
std::vector<float> linear_phase_eq() {
  std::vector<float> h(kTaps, 0.0f);
  const double mid = (kTaps - 1) / 2.0, f0 = 1000.0 / 48000.0, bw = 600.0 / 48000.0;
  for (int32_t n = 0; n < kTaps; ++n) {
    const double x = n - mid;
    const double band = x == 0.0 ? 2.0 * bw : std::sin(2.0 * kPi * bw * x) / (kPi * x);
    const double window = 0.5 - 0.5 * std::cos(2.0 * kPi * n / (kTaps - 1));
    h[n] = static_cast<float>(band * std::cos(2.0 * kPi * f0 * x) * window);
  }
  h[1023] += 1.0f;
  return h;
}

// The sub-sampler blob the filter store holds for `taps`: the high-pass path designed from
// a base-rate instance playing the filter, as the converter makes it, from the filter
// converted with latency word 0 (the cells' delays hold the taps' delay, whatever word the
// filter plays with). Empty when the design refuses the filter.
std::vector<uint8_t> designed_ss_blob(const std::vector<float>& taps, int32_t decimation) {
  RealInstance base;
  EXPECT_EQ(base.build(config(), {0}, {0}, 48000, 256), QVDSP_SUCCESS);
  EXPECT_EQ(load_rc(base.get(), fiir_blob({taps}, 0)), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_drc_enable(base.get(), true), QVDSP_SUCCESS);
  for (int b = 0; b < 16; ++b) base.level_block(0.0f);
  nxdsp_malloc_allocator heap;
  EXPECT_EQ(nxdsp_malloc_allocator_init(0, &heap), NXDSP_OK);
  float* filter = nullptr;
  int32_t delay = -1, count = 0;
  const int32_t rc = nxdsp_sub_sampling_init_hp_filters(&heap.base, &filter, &delay, nullptr, 1,
                                                        qvdsp_get_processor(base.get()), decimation == 4 ? 1 : 0, 0, 1,
                                                        1, decimation * 256, &count);
  std::vector<uint8_t> blob;
  if (rc == NXDSP_OK && filter && delay >= 0)
    blob = qvdsp_test::written([&](nxdsp_allocator* a) {
      qvdsp_filter_writer_subsamp_header(a, 1);
      qvdsp_filter_writer_subsamp_cell(a, 0, 0, delay, filter, count);
    });
  nxdsp_malloc_allocator_release(&heap);
  return blob;
}

qvdsp_status load_ss(qvdsp_test::RealInstance& r, const std::vector<uint8_t>& blob) {
  qvdsp_filter_metadata m{};
  m.ignore_cache = true;
  m.size = blob.size();
  qvdsp_filter_loader* l = nullptr;
  const qvdsp_status open = qvdsp_sub_sampling_load_filter(r.get(), &l, &m);
  if (open != QVDSP_SUCCESS) return open;
  qvdsp_status st = qvdsp_test::write_blob(l, blob);
  for (int i = 0; i < 8 && st == QVDSP_LOAD_NOT_READY; ++i) {
    r.level_block(0.0f);
    st = qvdsp_test::write_blob(l, blob);
  }
  if (st != QVDSP_READY_TO_COMMIT) {
    qvdsp_filter_loader_cancel(l);
    return st;
  }
  return qvdsp_filter_loader_commit(l);
}

// With room correction off, and through the daemon's filtering off (room correction off,
// the sub-sampler left on), a sub-sampled instance plays both bands unfiltered and in
// time with the reported latency: flat from 20 Hz to 40 kHz, with a group delay of the
// figure, though the filter loaded (a linear-phase low-pass with its latency word) would
// cut the top band; also once a sub-sampler blob designed for a filter (a linear-phase EQ)
// replaced the default design.
TEST(InstanceReload, RoomCorrectionOffIsFlatInBothBandsAtTheReportedDelay) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  for (const int32_t rate : {96000, 192000}) {
    for (const bool with_blob : {false, true}) {
      SCOPED_TRACE(testing::Message() << rate << (with_blob ? " Hz, after a sub-sampler blob" : " Hz"));
      const int32_t d = rate / 48000;
      const int32_t block = 256 * d;
      const std::vector<float> taps = with_blob ? linear_phase_eq() : linear_phase();
      const std::vector<uint8_t> ss = with_blob ? designed_ss_blob(taps, d) : std::vector<uint8_t>{};
      ASSERT_EQ(ss.empty(), !with_blob) << "the design refused the filter";
      RealInstance r;
      ASSERT_EQ(r.build(config(), {0}, {0}, rate, block), QVDSP_SUCCESS);
      ASSERT_EQ(load_rc(r.get(), fiir_blob({taps}, 1023)), QVDSP_SUCCESS);
      ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
      for (int b = 0; b < 40; ++b) r.level_block(0.0f);
      if (with_blob) {
        ASSERT_EQ(load_ss(r, ss), QVDSP_SUCCESS);
        for (int b = 0; b < 40; ++b) r.level_block(0.0f);
      }
      ASSERT_EQ(qvdsp_drc_enable(r.get(), false), QVDSP_SUCCESS);
      ASSERT_EQ(qvdsp_sub_sampling_enable(r.get(), true), QVDSP_SUCCESS);
      for (int b = 0; b < 40; ++b) r.level_block(0.0f);
      const int32_t latency = qvdsp_get_latency(r.get());
      EXPECT_EQ(latency, 1023 * d + (d == 2 ? 38 : 90));
      std::vector<float> h;
      for (int b = 0; b < 24; ++b) {
        const auto o = r.block({b == 0 ? std::vector<float>(1, 1.0f) : std::vector<float>{}});
        h.insert(h.end(), o[0].begin(), o[0].end());
      }
      for (const double f : {20.0, 1000.0, 10000.0, 16000.0, 18000.0, 20000.0, 30000.0, 40000.0}) {
        EXPECT_NEAR(response_at(h, f, rate).first, 0.0, 0.5) << f << " Hz";
        EXPECT_NEAR(group_delay(h, f, rate), latency, 1.0) << f << " Hz";
      }
    }
  }
}

}  // namespace instance_reload_test

namespace instance_reload_test {

// Room correction on at 96 and 192 kHz, before and after a sub-sampler blob: below the
// split the output is the filter's own response (from its taps, at the base rate) played
// the figure minus the filter's latency word later, across the base band's edge (15 to
// 24 kHz, where both bands overlap) too; above 24 kHz the full-rate bank's design, flat at
// the figure (the default design, or the blob's, which carries on the filter's level at
// the base Nyquist frequency). Checked in magnitude and group delay
// wherever the expected magnitude is within 20 dB of its peak, for an undelayed and two
// delayed (linear-phase) filters.
TEST(InstanceReload, RoomCorrectionOnPlaysTheFiltersResponseInBothBands) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  struct Case {
    const char* name;
    std::vector<float> taps;
    uint32_t word;
    bool blob;  // a sub-sampler blob designed for the filter replaces the default design
  };
  const Case cases[] = {{"minimum phase", minimum_phase(), 0, false},
                        {"linear phase", linear_phase(), 1023, false},
                        {"linear-phase EQ", linear_phase_eq(), 1023, false},
                        {"linear-phase EQ, sub-sampler blob", linear_phase_eq(), 1023, true}};
  std::vector<double> grid;
  for (int i = 0; i < 40; ++i) grid.push_back(20.0 * std::pow(900.0, i / 39.0));  // 20 Hz to 18 kHz
  // Across the base band's edge up to the base Nyquist frequency: where the full-rate band
  // and the base band overlap.
  for (double f = 15000.0; f < 24000.0; f += 500.0) grid.push_back(f);
  const size_t low_points = grid.size();
  for (const double f : {26000.0, 30000.0, 35000.0, 40000.0}) grid.push_back(f);
  for (const int32_t rate : {96000, 192000}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << c.name);
      const int32_t d = rate / 48000;
      const int32_t block = 256 * d;
      const std::vector<uint8_t> ss = c.blob ? designed_ss_blob(c.taps, d) : std::vector<uint8_t>{};
      ASSERT_EQ(ss.empty(), !c.blob) << "the design refused the filter";
      RealInstance r;
      ASSERT_EQ(r.build(config(), {0}, {0}, rate, block), QVDSP_SUCCESS);
      ASSERT_EQ(load_rc(r.get(), fiir_blob({c.taps}, c.word)), QVDSP_SUCCESS);
      ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
      for (int b = 0; b < 40; ++b) r.level_block(0.0f);
      if (c.blob) {
        ASSERT_EQ(load_ss(r, ss), QVDSP_SUCCESS);
        for (int b = 0; b < 40; ++b) r.level_block(0.0f);
      }
      const int32_t latency = qvdsp_get_latency(r.get());
      std::vector<float> h;
      for (int b = 0; b < 40; ++b) {
        const auto o = r.block({b == 0 ? std::vector<float>(1, 1.0f) : std::vector<float>{}});
        h.insert(h.end(), o[0].begin(), o[0].end());
      }
      std::vector<double> want_db(grid.size()), want_delay(grid.size());
      for (size_t i = 0; i < grid.size(); ++i) {
        if (i < low_points) {
          want_db[i] = response_at(c.taps, grid[i], 48000.0).first;
          want_delay[i] = latency - static_cast<double>(c.word) * d + group_delay(c.taps, grid[i], 48000.0) * d;
        } else {
          want_db[i] = 0.0;
          want_delay[i] = latency;
        }
      }
      const double peak = *std::max_element(want_db.begin(), want_db.end());
      int checked = 0;
      for (size_t i = 0; i < grid.size(); ++i) {
        if (want_db[i] < peak - 20.0) continue;
        ++checked;
        EXPECT_NEAR(response_at(h, grid[i], rate).first, want_db[i], 0.5) << grid[i] << " Hz";
        EXPECT_NEAR(group_delay(h, grid[i], rate), want_delay[i], 1.0) << grid[i] << " Hz";
      }
      EXPECT_GT(checked, 10);
    }
  }
}

}  // namespace instance_reload_test

namespace instance_reload_test {

namespace {

constexpr int32_t kMrfirLayerDelays[4] = {1104, 204, 102, 100};

// One filter shape on every layer (at that layer's rate, at most 256 taps each): the
// slowest layers put the energy of the linear-phase and pre-delayed shapes thousands of
// samples late at the base rate.
std::vector<float> layer_linear_phase() { return symmetric_sinc(255, 0.15, 0.25f); }

std::vector<float> layer_pre_delayed() { return delayed_decay(256, 200, 40, 0.2); }
std::vector<float> layer_minimum_phase() { return minimum_phase_of(128, 0.1); }

// The blob's resampler stage for a factor of 4 (the loader scales it by the square root of
// the factor): a 64-tap windowed-sinc low-pass of unit sum, or three sections of a
// sixth-order Butterworth low-pass at a tenth of the rate above.
std::vector<float> fir_stage() {
  const int32_t n = 64;
  std::vector<float> h(n);
  const double fc = 0.11, mid = (n - 1) / 2.0;
  double sum = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    const double x = k - mid;
    h[k] = static_cast<float>(std::sin(2.0 * kPi * fc * x) / (kPi * x) * (0.5 - 0.5 * std::cos(2.0 * kPi * k / (n - 1))));
    sum += h[k];
  }
  for (float& v : h) v = static_cast<float>(v / sum);
  return h;
}

std::vector<float> iir_stage() {
  std::vector<float> s;
  const double w0 = 2.0 * kPi * 0.1;
  for (const double q : {0.51764, 0.70711, 1.93185}) {
    const double alpha = std::sin(w0) / (2.0 * q), c = std::cos(w0), a0 = 1.0 + alpha;
    for (const double v : {-2.0 * c / a0, (1.0 - alpha) / a0, (1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0})
      s.push_back(static_cast<float>(v));
  }
  return s;
}

std::vector<uint8_t> mrfir_blob(const std::vector<float>& cell, bool fir) {
  const std::vector<float> stage = fir ? fir_stage() : iir_stage();
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_mrfir(a, &w, 0, 1, 4);
    qvdsp_filter_writer_mrfir_factor(&w, 4, fir ? 0 : 1, 1);
    if (fir)
      qvdsp_filter_writer_mrfir_fir_stage(&w, 0, 4, stage.data(), static_cast<int32_t>(stage.size()));
    else
      qvdsp_filter_writer_mrfir_iir_stage(&w, 0, 4, stage.data(), static_cast<int32_t>(stage.size() / 5));
    for (uint32_t layer = 0; layer < 4; ++layer) {
      qvdsp_filter_writer_mrfir_layer(&w, layer, layer == 0 ? -1 : 0, kMrfirLayerDelays[layer], 1);
      qvdsp_filter_writer_mrfir_cell(&w, 0, 0, 0, 0, 0, cell.data(), static_cast<int32_t>(cell.size()));
    }
  });
}

// `partitioned`: every layer on a partitioned convolver (by default the two slowest, of
// blocks below 64 frames, run in the time domain).
qvdsp_config mrfir_config(bool fir, bool partitioned) {
  qvdsp_config c = qvdsp_test::config_for(QVDSP_LIVE_TOPOLOGY_MRFIR);
  if (partitioned) c.topology_details.mrfir.fdl_block_size_threshold = 1;
  if (fir) {
    c.topology_details.mrfir.resampler_type = QVDSP_RESAMPLER_FIR;
    c.topology_details.mrfir.resampler.max_num_fir_taps = 64;
  }
  return c;
}

// An MRFIR instance playing `blob`, a tone in the band of every layer (80 Hz and 1 kHz).
Player mrfir_player(int32_t rate, bool fir, bool partitioned, const std::vector<uint8_t>& blob) {
  return Player(mrfir_config(fir, partitioned), rate, 256 * (rate / 48000), blob, {{1000.0, 0.25f}, {80.0, 0.25f}});
}

}  // namespace

// The same for MRFIR lanes, whose take-over may leave the incoming lane a warm-up (its
// interpolators start at rest) before the crossfade: the switch is the crossfade of the
// two steady outputs from the first block boundary that fits, and that boundary comes
// within the control path's wait for a free switch (half a second here).
TEST(InstanceReload, AnMrfirReloadChangesNothingAndASwitchIsTheCrossfadeOfSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  struct LayerShape {
    const char* name;
    std::vector<float> (*taps)();
  };
  const LayerShape shapes[] = {{"linear phase", layer_linear_phase},
                               {"pre-delayed", layer_pre_delayed},
                               {"minimum phase", layer_minimum_phase}};
  constexpr int32_t kAfter = 110;  // blocks after each load: the longest warm-up and a fade
  for (const bool partitioned : {false, true}) {
  for (const bool fir : {true, false}) {
    for (const int32_t rate : {48000, 96000}) {
      for (const LayerShape& shape : shapes) {
        SCOPED_TRACE(testing::Message() << "MRFIR, " << (partitioned ? "all layers partitioned, " : "")
                                        << (fir ? "FIR" : "IIR") << " resamplers, " << rate << " Hz, " << shape.name);
        const std::vector<uint8_t> a = mrfir_blob(shape.taps(), fir);
        const std::vector<uint8_t> b = mrfir_blob(scaled(shape.taps(), -0.7f), fir);
        Player reloaded = mrfir_player(rate, fir, partitioned, a), steady_a = mrfir_player(rate, fir, partitioned, a),
               steady_b = mrfir_player(rate, fir, partitioned, b);
        const int32_t block = reloaded.block();
        for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(40);

        ASSERT_EQ(load_rc(reloaded.get(), a), QVDSP_SUCCESS);
        for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(kAfter);
        EXPECT_LE(largest_gap(reloaded.out, steady_a.out), 1e-4) << "reload";

        const size_t from = reloaded.out.size();
        ASSERT_EQ(load_rc(reloaded.get(), b), QVDSP_SUCCESS);
        for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(kAfter);
        const int32_t d = rate / 48000;
        const double fade = qvdsp_main_graph_fade_length(rate / d, block / d);
        const double shift = qvdsp_get_latency(reloaded.get()) / 2.0;
        const CrossfadeFit fit = best_crossfade(reloaded.out, steady_a.out, steady_b.out, from, d, fade, shift,
                                                block / d, rate / 2 / block);
        EXPECT_LE(fit.error, 1e-4) << "switch; best fit from block " << fit.lead << " after the commit, shift " << shift;
      }
    }
  }
  }
}

}  // namespace instance_reload_test

namespace instance_reload_test {

namespace {

// DRFIR filters: low-rate taps at a sixteenth of the base rate, full-rate taps at the base
// rate, each of the three kinds.
struct DrfirShape {
  const char* name;
  std::vector<float> low;
  std::vector<float> high;
  uint32_t word;
};


// `lead` samples of nothing, then `n` samples decaying by `decay` with a turning phase.
std::vector<float> decaying(int32_t lead, int32_t n, double decay, double turn, float gain) {
  std::vector<float> h(static_cast<size_t>(lead + n), 0.0f);
  for (int32_t k = 0; k < n; ++k)
    h[static_cast<size_t>(lead + k)] = static_cast<float>(gain * std::pow(decay, k) * std::cos(turn * k));
  return h;
}

std::vector<DrfirShape> drfir_shapes() {
  return {{"linear phase", symmetric_sinc(127, 0.2, 1.0f), symmetric_sinc(511, 0.25, 0.5f), 63 * 16},
          {"pre-delayed", decaying(64, 32, 0.85, 0.5, 0.6f), decaying(512, 88, 0.9, 1.3, 0.4f), 64 * 16},
          {"minimum phase", decaying(0, 128, 0.97, 0.3, 0.5f), decaying(0, 256, 0.95, 1.1, 0.3f), 0},
          // Longer than a block of 2048 at the low rate's sixteenth (the sub-sampler's
          // latency limit keeps the ones above shorter).
          {"long linear phase", symmetric_sinc(511, 0.2, 1.0f), symmetric_sinc(1023, 0.25, 0.5f), 255 * 16},
          {"long pre-delayed", decaying(200, 32, 0.85, 0.5, 0.6f), decaying(900, 64, 0.9, 1.3, 0.4f), 200 * 16}};
}

std::vector<uint8_t> drfir_blob(const DrfirShape& s, float gain, int32_t high_delay) {
  const std::vector<float> low = scaled(s.low, gain), high = scaled(s.high, gain);
  return qvdsp_test::written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer w;
    qvdsp_filter_writer_open_rc(a, &w, QVDSP_BLOB_DRFIR, s.word, 1);
    qvdsp_filter_writer_drfir_cell(&w, 0, 0, 0, high_delay, low.data(), static_cast<int32_t>(low.size()),
                                   high.data(), static_cast<int32_t>(high.size()));
  });
}

// An instance playing a DRFIR blob with room correction on; the input is a tone in the
// low-rate band and one only the full-rate path carries, from sample 0.
Player drfir_player(int32_t rate, int32_t block, const std::vector<uint8_t>& blob) {
  return Player(qvdsp_test::config_for(QVDSP_LIVE_TOPOLOGY_DRFIR), rate, block, blob, {{300.0, 0.25f}, {4000.0, 0.25f}});
}

}  // namespace

// The DRFIR form: a reload of the filter that plays changes no output sample by more than
// 1e-4 of full scale, and a switch to another filter is the raised-cosine crossfade of the
// two filters' steady outputs. The lane coming in may first run unheard for whole blocks
// while its parts that follow its own filter settle (its interpolators; its full-rate
// convolver when the two filters delay an input differently), so the fade starts at the
// first block that makes the output that crossfade, no later than a fade and a block after
// the commit. Rows: both low-rate convolver kinds (blocks of 16 low-rate samples run in the
// time domain, of 128 in the frequency domain), and a switch that changes the full-rate
// delay.
TEST(InstanceReload, ADrfirReloadChangesNothingAndASwitchIsTheCrossfadeOfSteadyOutputs) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  struct Row {
    int32_t rate;
    int32_t block;
    size_t shape;
    int32_t switch_delay;  // the full-rate delay of the filter switched to (370: the same)
  };
  const Row rows[] = {{48000, 256, 0, 370},  {48000, 256, 1, 370},  {48000, 256, 2, 370},  {96000, 512, 0, 370},
                      {96000, 512, 1, 370},  {96000, 512, 2, 370},  {48000, 2048, 3, 370}, {48000, 2048, 4, 370},
                      {48000, 2048, 2, 370}, {48000, 256, 1, 466},  {48000, 2048, 3, 434}};
  const std::vector<DrfirShape> shapes = drfir_shapes();
  for (const Row& row : rows) {
    const DrfirShape& shape = shapes[row.shape];
    SCOPED_TRACE(testing::Message() << "DRFIR " << row.rate << " Hz, block " << row.block << ", " << shape.name
                                    << ", switch to delay " << row.switch_delay);
    const std::vector<uint8_t> a = drfir_blob(shape, 1.0f, 370);
    const std::vector<uint8_t> b = drfir_blob(shape, -0.7f, row.switch_delay);
    Player reloaded = drfir_player(row.rate, row.block, a), steady_a = drfir_player(row.rate, row.block, a),
           steady_b = drfir_player(row.rate, row.block, b);
    const int32_t d = row.rate / 48000;
    const int32_t span = static_cast<int32_t>(shape.low.size() * 16 + shape.high.size()) * d + 2048 * d;
    const int32_t settle = span / row.block + 4;
    for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(settle);

    ASSERT_EQ(load_rc(reloaded.get(), a), QVDSP_SUCCESS);
    const int32_t after = (2 * 8192 * d) / row.block + 4;
    for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(after);
    EXPECT_LE(largest_gap(reloaded.out, steady_a.out), 1e-4) << "reload";

    const size_t from = reloaded.out.size();
    ASSERT_EQ(load_rc(reloaded.get(), b), QVDSP_SUCCESS);
    for (Player* p : {&reloaded, &steady_a, &steady_b}) p->play(after);
    const int32_t base_block = row.block / d;
    const double fade = qvdsp_main_graph_fade_length(row.rate / d, base_block);
    // The gains act on the lanes' outputs: at 48 kHz on the instance's, at 96 kHz before
    // the sub-sampler's interpolator (half of what its resampling adds to the latency).
    const double lanes = (static_cast<double>(shape.word) + nxdsp_resampler_delay(QVDSP_DRFIR_DESIGN)) * d;
    const double shift = (qvdsp_get_latency(reloaded.get()) - lanes) / 2.0;
    const CrossfadeFit fit = best_crossfade(reloaded.out, steady_a.out, steady_b.out, from, d, fade, shift, base_block,
                                            static_cast<int32_t>((fade + base_block) / base_block));
    EXPECT_LE(fit.error, 1e-4) << "switch; best fade start " << fit.lead << " blocks after the commit, shift " << shift;
  }
}

}  // namespace instance_reload_test
