// The sub-sampling design of a slot: its section, its refusals, how it follows the
// filter, and the blobs it converts to, loaded into the runtime's sub-sampler at 96000 and
// 192000.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/filterconv/FilterConverter.h"
#include "common/log/Log.h"
#include "nxdsp/resampler.h"
#include "qvdsp_rt/qvdsp.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"
#include "tests/support/CorrectionFilters.h"
#include "tests/support/CorrectionSlots.h"

namespace {

namespace ep = oxi::endpoint;
using filter::qvdsp_rt::convertSubSamplingFilter;
using filter::qvdsp_rt::getSubSamplingFilters;

class CollectingSink : public orvan::log::Logger {
 public:
  void log(const orvan::log::LogEvent& event) override { events.push_back(event); }
  std::vector<orvan::log::LogEvent> events;
};
using Sink = orvan::log::RegisteredSink<CollectingSink>;

class SubSamplingDesign : public testing::Test {
 protected:
  static void SetUpTestSuite() { qvdsp_lib_init(nullptr); }
  void SetUp() override { level_ = orvan::log::getLevel(); }
  void TearDown() override { orvan::log::setLevel(level_); }
  int level_ = 0;
};

// A two-tap FIIR filter per channel with gains `gains`: tap 0 at `gain`, then silence;
// one parallel section that adds nothing.
ep::FilterSlot fiirSlot(std::initializer_list<float> gains, int delay = 0) {
  ep::FilterSlot slot;
  ep::FilterSection& s = (*slot.mutable_sections())[0];
  s.set_disposition(ep::SECTION_DISPOSITION_LIVE);
  s.set_filter_type(ep::FIIR_FILTER);
  ep::FilterMatrix& m = (*s.mutable_rates())[48000];
  int ch = 0;
  for (float g : gains) {
    ep::FilterCell* c = m.add_cells();
    c->set_input_idx(ch);
    c->set_output_idx(ch);
    ep::FIR* fir = c->mutable_fiir()->mutable_fir();
    for (int i = 0; i <= delay; ++i) fir->add_fir_taps(i == delay ? g : 0.0f);
    ep::Biquad* b = c->mutable_fiir()->mutable_iir()->add_biquads();
    b->set_a1(0.0f);
    b->set_a2(0.0f);
    b->set_b0(0.0f);
    b->set_b1(0.0f);
    ++ch;
  }
  return slot;
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Loads `blob` into a whole runtime instance at `rate` and commits it.
void loadsInto(const std::vector<uint8_t>& blob, int32_t rate) {
  SCOPED_TRACE(rate);
  qvdsp_test::RealInstance instance;
  ASSERT_EQ(instance.build(qvdsp_test::fiir_config(1), {1, 1}, {1, 1}, rate, 1024), QVDSP_SUCCESS);
  qvdsp_filter_metadata m{};
  m.ignore_cache = true;
  m.size = blob.size();
  qvdsp_filter_loader* loader = nullptr;
  ASSERT_EQ(qvdsp_sub_sampling_load_filter(instance.get(), &loader, &m), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_test::write_blob(loader, blob), QVDSP_READY_TO_COMMIT);
  EXPECT_EQ(qvdsp_filter_loader_commit(loader), QVDSP_SUCCESS);
}

TEST_F(SubSamplingDesign, TwoChannelsAtFactorsTwoAndFour) {
  const ep::FilterSection section = getSubSamplingFilters(fiirSlot({1.0f, 1.0f}), {2, 4});
  EXPECT_EQ(section.disposition(), ep::SECTION_DISPOSITION_UNDEFINED);
  EXPECT_EQ(section.filter_type(), ep::FIR_FILTER);
  EXPECT_EQ(section.num_inputs(), 2);
  EXPECT_EQ(section.num_outputs(), 2);
  ASSERT_EQ(section.rates_size(), 2);
  for (const int f : {2, 4}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(section.rates().count(f), 1u);
    const ep::FilterMatrix& m = section.rates().at(f);
    ASSERT_EQ(m.cells_size(), 2);
    for (int k = 0; k < 2; ++k) {
      const ep::FilterCell& c = m.cells(k);
      EXPECT_EQ(c.input_idx(), k);
      EXPECT_EQ(c.output_idx(), k);
      EXPECT_EQ(c.fir().fir_taps_size(), 512 * f);  // half the default 1024 FIIR taps, times f
      EXPECT_GE(c.cell_delay(), 0);
      EXPECT_EQ(c.cell_delay(), m.cells(0).cell_delay());
      EXPECT_EQ(c.fir().fir_taps(0), 0.0f);  // the window's ends
    }
    loadsInto(convertSubSamplingFilter(section, f), 48000 * f);
  }
  // A filter one base-rate sample later plays its band F samples later: so early a filter's
  // cut starts at the validation instance's latency (a cut that long would start before
  // it), so the same taps sit F samples further in, its window's rise aside.
  const ep::FilterSection later = getSubSamplingFilters(fiirSlot({1.0f, 1.0f}, 1), {2});
  const ep::FilterCell& a = section.rates().at(2).cells(0);
  const ep::FilterCell& b = later.rates().at(2).cells(0);
  EXPECT_EQ(b.cell_delay(), a.cell_delay());
  EXPECT_EQ(a.cell_delay(), 0);
  const int rise = 52;  // (1024 - 1) x 0.1 / 2 taps of the window
  for (int i = rise; i + 2 < 1024 - rise; ++i) EXPECT_NEAR(b.fir().fir_taps(i + 2), a.fir().fir_taps(i), 1e-5f) << i;
}

TEST_F(SubSamplingDesign, ASilentChannelGetsNoCell) {
  orvan::log::setLevel(orvan::log::DEBUG);
  Sink sink;
  const ep::FilterSection section = getSubSamplingFilters(fiirSlot({1.0f, 0.0f, 1.0f}), {2});
  ASSERT_EQ(section.rates().count(2), 1u);
  const ep::FilterMatrix& m = section.rates().at(2);
  ASSERT_EQ(m.cells_size(), 2);
  EXPECT_EQ(m.cells(0).input_idx(), 0);
  EXPECT_EQ(m.cells(1).input_idx(), 2);
  bool logged = false;
  for (const auto& e : sink.events) {
    if (e.message == "Failed to get sub sampler filter for channels [1]") {
      logged = true;
      EXPECT_EQ(e.level, orvan::log::DEBUG);
      EXPECT_EQ(e.function, "getSubSamplingFilters");
    }
  }
  EXPECT_TRUE(logged);

  // No channel at all: each factor's matrix is there without cells, and its blob, which
  // has none either, loads; it is what takes the band of the filter before away.
  const ep::FilterSection none = getSubSamplingFilters(fiirSlot({0.0f}), {2, 4});
  EXPECT_EQ(none.num_inputs(), 1);
  ASSERT_EQ(none.rates_size(), 2);
  for (const int f : {2, 4}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(none.rates().at(f).cells_size(), 0);
    const std::vector<uint8_t> blob = convertSubSamplingFilter(none, f);
    EXPECT_EQ(blob, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    loadsInto(blob, 48000 * f);
  }
}

TEST_F(SubSamplingDesign, Refusals) {
  EXPECT_EQ(failure([] { getSubSamplingFilters(fiirSlot({1.0f}), {3}); }), "Unsupported sub sampling factor");
  const ep::FilterSection empty = getSubSamplingFilters(fiirSlot({1.0f, 1.0f}), {});
  EXPECT_EQ(empty.rates_size(), 0);
  EXPECT_EQ(empty.num_outputs(), 2);
  EXPECT_EQ(failure([] { getSubSamplingFilters(ep::FilterSlot(), {2}); }), "No LIVE section in filter");

  // Without the runtime library set up, the validation instance cannot be made.
  ASSERT_EQ(qvdsp_lib_terminate(), QVDSP_SUCCESS);
  EXPECT_EQ(failure([] { getSubSamplingFilters(fiirSlot({1.0f}), {2}); }),
            "qvdsp_alloc failed 'qvdsp_lib_init has not been called!'");
  ASSERT_EQ(qvdsp_lib_init(nullptr), QVDSP_SUCCESS);
}

using testsupport::correction_slot;
using testsupport::split_dual_rate_slot;

// A multi-rate filter of four layers of 256 taps, each a correction filter at its layer's
// rate (a quarter of the one above, resampled by a sixth-order Butterworth low-pass at a
// tenth of the rate above), each channel its own; the layers' delays line them up.
ep::FilterSlot multiRateSlot() {
  ep::FilterSlot slot;
  ep::ResampleCoeffsCommon* r = slot.add_common()->mutable_resample();
  r->set_type(ep::RESAMPLE_TYPE_IIR);
  ep::ResampleStage* stage = r->add_stages();
  stage->set_factor(4);
  const double w0 = 2.0 * M_PI * 0.1;
  for (const double q : {0.51764, 0.70711, 1.93185}) {
    const double alpha = std::sin(w0) / (2.0 * q), cw = std::cos(w0), a0 = 1.0 + alpha;
    const double b = (1.0 - cw) / a0;
    ep::Biquad* bq = stage->mutable_iir()->add_biquads();
    bq->set_a1(static_cast<float>(-2.0 * cw / a0));
    bq->set_a2(static_cast<float>((1.0 - alpha) / a0));
    bq->set_b0(static_cast<float>(b / 2.0));
    bq->set_b1(static_cast<float>(b));
    bq->set_b2(static_cast<float>(b / 2.0));
  }
  ep::FilterSection& s = (*slot.mutable_sections())[0];
  s.set_disposition(ep::SECTION_DISPOSITION_LIVE);
  s.set_filter_type(ep::MULTI_RATE_FILTER);
  ep::FilterMatrix& m = (*s.mutable_rates())[48000];
  const int32_t delays[4] = {1104, 204, 102, 100};
  for (int ch = 0; ch < 2; ++ch) {
    ep::FilterCell* c = m.add_cells();
    c->set_input_idx(ch);
    c->set_output_idx(ch);
    ep::MRFIR* mr = c->mutable_mrfir();
    for (int layer = 0; layer < 4; ++layer) {
      mr->mutable_info()->add_layers()->set_resample_info_variant(layer == 0 ? -1 : 0);
      testsupport::CorrectionFilterShape shape;
      shape.taps = 256;
      shape.peak = ch == 0 ? 150 : 190;
      shape.sample_rate = 48000.0 / std::pow(4.0, layer);
      shape.rolloff_hz = std::min(20000.0, 0.42 * shape.sample_rate);
      shape.seed = static_cast<uint32_t>(31 + 4 * layer + ch);
      shape.peak_gain = 0.4;
      ep::MRFIRLayer* l = mr->add_layers();
      for (float v : testsupport::correction_filter(shape)) l->mutable_fir()->add_fir_taps(v);
      l->set_bulk_delay(delays[layer]);
    }
  }
  return slot;
}

// Every filter the runtime is configured to play is designable: the design's validation
// instance takes the limits it is handed, and the runtime's defaults only without them.
TEST_F(SubSamplingDesign, AFilterAtTheConfiguredTapLimitDesigns) {
  struct Case {
    const char* name;
    ep::FilterType type;
  };
  for (const Case& c : {Case{"FIIR", ep::FIIR_FILTER}, Case{"DRFIR", ep::DUAL_RATE_FILTER}}) {
    SCOPED_TRACE(c.name);
    const ep::FilterSlot slot = correction_slot(c.type, 2048);
    qvdsp_topology_details limits = qvdsp_default_config()->topology_details;
    limits.fiir.max_num_fir_taps = 2048;
    limits.drfir.max_num_fir_taps_high = 2048;
    limits.drfir.max_num_fir_taps_low = 2048;
    ep::FilterSection section;
    EXPECT_EQ(failure([&] { section = getSubSamplingFilters(slot, {2, 4}, &limits); }), "");
    EXPECT_EQ(section.num_outputs(), 2);
    // Rolling off above 20 kHz, the filters are some 30 dB down at the base Nyquist
    // frequency: every channel still gets its band.
    for (const int f : {2, 4}) {
      SCOPED_TRACE(f);
      ASSERT_EQ(section.rates().count(f), 1u);
      EXPECT_EQ(section.rates().at(f).cells_size(), 2);
    }
    // The default configuration holds 1024 taps: the loader refuses the filter, naming its
    // status and the limit it was loaded against.
    const auto refusedFor1024 = [](const std::string& text) {
      EXPECT_EQ(text.rfind("Filter write failed with error value 28673 (General failure", 0), 0u) << text;
      // FIIR: "at most 1024 FIR taps (...max_num_fir_taps...)"; DRFIR: "at most 1024 high-band ...".
      EXPECT_NE(text.find("; loaded against at most 1024 "), std::string::npos) << text;
      EXPECT_NE(text.find("(\"topology_details."), std::string::npos) << text;
      EXPECT_NE(text.find(", 128 to 2048)"), std::string::npos) << text;
    };
    refusedFor1024(failure([&] { getSubSamplingFilters(slot, {2}); }));
    refusedFor1024(failure([&] { getSubSamplingFilters(slot, {2}, nullptr); }));
    // Limits below the filter refuse it as that runtime would.
    limits.fiir.max_num_fir_taps = 1024;
    limits.drfir.max_num_fir_taps_high = 1024;
    refusedFor1024(failure([&] { getSubSamplingFilters(slot, {2}, &limits); }));
  }
}

// The design moves with the filter as the runtime plays it: a correction filter (late
// peak, pre-ringing, decaying tail, no top octave) d samples later in its taps gives the
// same taps F x d samples later, for every d of a run of shifts.
TEST_F(SubSamplingDesign, ADelayedCorrectionFilterGivesTheSameDesignLater) {
  const ep::FilterSlot base = correction_slot(ep::FIIR_FILTER, 1024 - 80, 1);
  const ep::FilterSection first = getSubSamplingFilters(base, {2, 4});
  int moved_elsewhere = 0, shifts = 0;
  for (int d = 1; d <= 80; d += (d < 40 ? 1 : 13)) {
    SCOPED_TRACE(d);
    ep::FilterSlot slot = base;
    auto* fir = (*slot.mutable_sections())[0].mutable_rates()->at(48000).mutable_cells(0)->mutable_fiir()->mutable_fir();
    std::vector<float> taps(static_cast<size_t>(d), 0.0f);
    taps.insert(taps.end(), fir->fir_taps().begin(), fir->fir_taps().end());
    fir->clear_fir_taps();
    for (float v : taps) fir->add_fir_taps(v);
    const ep::FilterSection later = getSubSamplingFilters(slot, {2, 4});
    for (const int f : {2, 4}) {
      SCOPED_TRACE(f);
      ASSERT_EQ(first.rates().at(f).cells_size(), 1);
      ASSERT_EQ(later.rates().at(f).cells_size(), 1);
      const ep::FilterCell& a = first.rates().at(f).cells(0);
      const ep::FilterCell& b = later.rates().at(f).cells(0);
      ++shifts;
      if (b.cell_delay() != a.cell_delay() + f * d) ++moved_elsewhere;
      EXPECT_EQ(b.cell_delay(), a.cell_delay() + f * d);
      float largest = 0.0f, worst = 0.0f;
      for (int i = 0; i < a.fir().fir_taps_size(); ++i) {
        largest = std::max(largest, std::fabs(a.fir().fir_taps(i)));
        worst = std::max(worst, std::fabs(b.fir().fir_taps(i) - a.fir().fir_taps(i)));
      }
      EXPECT_LT(worst, 1e-4f * largest);
    }
  }
  EXPECT_EQ(moved_elsewhere, 0) << "of " << shifts;
}

// |H(f)| in dB of taps h at `rate`.
// (A rotating phasor, set again from the angle every 1024 taps.)
double magnitudeDb(const std::vector<float>& h, double rate, double f) {
  double re = 0.0, im = 0.0;
  const double step = 2.0 * M_PI * f / rate, cs = std::cos(step), sn = std::sin(step);
  double c = 1.0, s = 0.0;
  for (size_t i = 0; i < h.size(); ++i) {
    if ((i & 1023u) == 0) {
      c = std::cos(step * static_cast<double>(i));
      s = std::sin(step * static_cast<double>(i));
    }
    re += h[i] * c;
    im -= h[i] * s;
    const double nc = c * cs - s * sn;
    s = s * cs + c * sn;
    c = nc;
  }
  return 10.0 * std::log10(re * re + im * im + 1e-30);
}

// H(f) of taps h at `rate`, as (re, im), the taps taken `shift` samples later.
std::pair<double, double> spectrum(const std::vector<float>& h, double rate, double f, double shift) {
  double re = 0.0, im = 0.0;
  for (size_t i = 0; i < h.size(); ++i) {
    const double w = 2.0 * M_PI * f * (static_cast<double>(i) + shift) / rate;
    re += h[i] * std::cos(w);
    im -= h[i] * std::sin(w);
  }
  return {re, im};
}

// Loads `blob` through the room-correction or sub-sampler loader and commits it.
void loadBlob(qvdsp_test::RealInstance& r, const std::vector<uint8_t>& blob, bool subSampler) {
  qvdsp_filter_metadata m{};
  m.ignore_cache = true;
  m.size = blob.size();
  qvdsp_filter_loader* l = nullptr;
  ASSERT_EQ(subSampler ? qvdsp_sub_sampling_load_filter(r.get(), &l, &m) : qvdsp_drc_load_filter(r.get(), &l, &m),
            QVDSP_SUCCESS);
  qvdsp_status st = qvdsp_test::write_blob(l, blob);
  for (int i = 0; i < 16 && st == QVDSP_LOAD_NOT_READY; ++i) {
    r.level_block(0.0f);
    st = qvdsp_test::write_blob(l, blob);
  }
  ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
  ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
}

// The impulse response of each of a live filter's two channels as a runtime instance at
// the base rate (blocks of 256) plays it, its impulse at sample `at` of the first block,
// from that impulse on (its latency taken off): the filter as loaded, whatever its
// topology. A multi-rate filter's layers decimate: what it plays of an impulse depends on
// where the impulse falls among the 64 samples of its lowest layer's period (up to 3 dB
// apart near 4.4 kHz for the layers below), which is why `at` is given.
std::vector<std::vector<float>> playedAtTheBaseRate(const std::vector<uint8_t>& live, const qvdsp_config& config,
                                                    size_t length, int at = 0) {
  qvdsp_test::RealInstance r;
  EXPECT_EQ(r.build(config, {0, 1}, {0, 1}, 48000, 256), QVDSP_SUCCESS);
  loadBlob(r, live, false);
  EXPECT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
  for (int b = 0; b < 40; ++b) r.level_block(0.0f);
  const int32_t latency = qvdsp_get_latency(r.get());
  std::vector<std::vector<float>> played(2);
  std::vector<float> impulse(static_cast<size_t>(at) + 1, 0.0f);
  impulse.back() = 1.0f;
  for (int b = 0; played[0].size() < length + static_cast<size_t>(latency + at); ++b) {
    const auto o = r.block({b == 0 ? impulse : std::vector<float>{}, b == 0 ? impulse : std::vector<float>{}});
    for (int ch = 0; ch < 2; ++ch) played[ch].insert(played[ch].end(), o[ch].begin(), o[ch].end());
  }
  for (auto& p : played) {
    p.erase(p.begin(), p.begin() + latency + at);
    p.resize(length);
  }
  return played;
}

// At 96 and 192 kHz a real correction filter (late main peak, pre-ringing, a decaying
// mode-correcting tail, no top octave) at the largest tap count the device may be
// configured for plays in time and without a top octave of its own, through the store's
// own design and the daemon's conversion: within 0.5 dB of the filter from 20 Hz to 20 kHz
// and without a notch up to 26 kHz, its largest sample at the filter's own peak plus the
// reported latency, and above the base band no louder than the filter at 20 kHz. The
// filter is what the base rate plays of it, so a dual-rate filter split into its low-rate
// and full-rate parts and a multi-rate one of layers are judged as loaded. A latency word
// that reports part of the filter's delay moves neither band: both count the delay once.
// The full-rate impulse is placed where the decimation takes it to a base-rate sample
// (the decimator's delay on, a whole number of base-rate samples in), and the filter is
// what the base rate plays of an impulse at that sample: a multi-rate filter plays each
// sample of its layers' period otherwise, and with the impulse between two base-rate
// samples its base band would be judged against another input than the one it plays.
TEST_F(SubSamplingDesign, ACorrectionFilterPlaysInTimeAndWithoutATopOctaveAtTwiceAndFourTimesTheBaseRate) {
  qvdsp_topology_details limits = qvdsp_default_config()->topology_details;
  limits.fiir.max_num_fir_taps = 2048;
  limits.drfir.max_num_fir_taps_high = 2048;
  limits.drfir.max_num_fir_taps_low = 2048;
  struct Case {
    const char* name;
    ep::FilterSlot slot;
    qvdsp_live_topology topology;
    // The live blob's latency word: a delay the filter's taps hold, which the word reports
    // and the design (made from the conversion with word 0) holds in its cells already.
    int32_t word;
  };
  const Case cases[] = {
      {"FIIR", correction_slot(ep::FIIR_FILTER, 2048, 2), QVDSP_LIVE_TOPOLOGY_FIIR, 0},
      {"FIIR, latency word 512", correction_slot(ep::FIIR_FILTER, 2048, 2), QVDSP_LIVE_TOPOLOGY_FIIR, 512},
      // Its band lies beyond 30 ms, within the 2048 taps the runtime plays.
      {"FIIR, its main peak 1560 and 1733 samples in", correction_slot(ep::FIIR_FILTER, 2048, 2, 1560),
       QVDSP_LIVE_TOPOLOGY_FIIR, 0},
      {"DRFIR, all on the full-rate part", correction_slot(ep::DUAL_RATE_FILTER, 2048, 2), QVDSP_LIVE_TOPOLOGY_DRFIR, 0},
      {"DRFIR split into its low-rate and full-rate parts", split_dual_rate_slot(2048), QVDSP_LIVE_TOPOLOGY_DRFIR, 0},
      {"DRFIR split, latency word 512", split_dual_rate_slot(2048), QVDSP_LIVE_TOPOLOGY_DRFIR, 512},
      {"MRFIR, four layers of 256", multiRateSlot(), QVDSP_LIVE_TOPOLOGY_MRFIR, 0},
      {"MRFIR, latency word 100", multiRateSlot(), QVDSP_LIVE_TOPOLOGY_MRFIR, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ep::FilterSlot& slot = c.slot;
    ep::FilterSection section;
    ASSERT_EQ(failure([&] { section = getSubSamplingFilters(slot, {2, 4}, &limits); }), "");
    qvdsp_config config = qvdsp_test::fiir_config();
    config.live_topology = c.topology;
    config.topology_details = limits;
    // What the daemon sends: the live filter at the base rate (latency word 0, as the
    // daemon converts it, or a word that reports part of the taps' delay) and the
    // sub-sampler blob of the factor, which the word leaves alone.
    const auto live = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, c.word);
    const std::vector<uint8_t> unworded = filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0).data;
    // A multi-rate filter's lowest layers ring for some 20000 base-rate samples: its
    // response is taken whole.
    const bool layered = c.topology == QVDSP_LIVE_TOPOLOGY_MRFIR;
    for (const int32_t rate : {96000, 192000}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(rate));
      const int32_t d = rate / 48000;
      // The first full-rate sample the decimator (its delay on) takes to a base-rate one.
      const int32_t decimator = nxdsp_resampler_design(d == 4 ? 1 : 0)->delay;
      const int32_t t0 = (d - decimator % d) % d;
      const int at = (t0 + decimator) / d;
      const std::vector<std::vector<float>> filters = playedAtTheBaseRate(live.data, config, 4096, at);
      // The filter whole, for its response: a word reports part of the taps' delay, which
      // the base rate's latency then takes off the front of what it plays.
      const std::vector<std::vector<float>> whole =
          c.word == 0 && !layered ? filters : playedAtTheBaseRate(unworded, config, layered ? 32768 : 4096, at);
      qvdsp_test::RealInstance r;
      ASSERT_EQ(r.build(config, {0, 1}, {0, 1}, rate, 256 * d), QVDSP_SUCCESS);
      loadBlob(r, live.data, false);
      ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
      for (int b = 0; b < 40; ++b) r.level_block(0.0f);
      const std::vector<uint8_t> ss = convertSubSamplingFilter(section, d);
      ASSERT_FALSE(ss.empty());
      loadBlob(r, ss, true);
      for (int b = 0; b < 40; ++b) r.level_block(0.0f);
      const int32_t latency = qvdsp_get_latency(r.get());
      std::vector<std::vector<float>> played(2);
      std::vector<float> impulse(static_cast<size_t>(t0) + 1, 0.0f);
      impulse.back() = 1.0f;
      for (int b = 0; b < (layered ? 132 : 48); ++b) {
        const auto o = r.block({b == 0 ? impulse : std::vector<float>{}, b == 0 ? impulse : std::vector<float>{}});
        for (int ch = 0; ch < 2; ++ch) played[ch].insert(played[ch].end(), o[ch].begin(), o[ch].end());
      }
      for (auto& p : played) p.erase(p.begin(), p.begin() + t0);
      for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const std::vector<float>& h = filters[static_cast<size_t>(ch)];
        const double at20k = magnitudeDb(h, 48000.0, 20000.0);
        double loudest = -300.0, loudest_at = 0.0;
        for (double f = 24500.0; f < rate / 2.0; f += 500.0) {
          const double m = magnitudeDb(played[ch], rate, f);
          if (m > loudest) {
            loudest = m;
            loudest_at = f;
          }
        }
        EXPECT_LE(loudest, at20k) << loudest_at << " Hz";
        // Where the band takes over from the base band (15 to 20 kHz) it lines up with the
        // filter: the played response against the filter, delayed by the latency, keeps
        // one angle, near 0, at every frequency there (a band one full-rate sample off
        // turns it by some 45 degrees at 96 kHz and 23 at 192 kHz, one elsewhere by any
        // angle at each frequency).
        double sum_re = 0.0, sum_im = 0.0;
        int points = 0;
        for (double f = 15000.0; f <= 20000.0; f += 125.0) {
          const auto x = spectrum(played[ch], rate, f, 0.0);
          const auto y = spectrum(h, 48000.0, f, static_cast<double>(latency) / d);
          const double re = x.first * y.first + x.second * y.second, im = x.second * y.first - x.first * y.second;
          const double length = std::hypot(re, im);
          sum_re += re / length;
          sum_im += im / length;
          ++points;
        }
        // The played response is the filter's within 0.5 dB from 20 Hz to 20 kHz (200
        // logarithmic points, and every 125 Hz from 10 kHz, where the base band hands over
        // to the band), and from 10 to 26 kHz it falls nowhere more than 1 dB below it
        // (above the base Nyquist frequency below the filter's level there, which the
        // design extends) wherever the filter is within 60 dB of full scale: below that
        // the float rounding of a long convolution is the floor.
        const std::vector<float>& filter = whole[static_cast<size_t>(ch)];
        const double at24k = magnitudeDb(filter, 48000.0, 24000.0);
        std::vector<double> grid;
        for (int i = 0; i < 200; ++i) grid.push_back(20.0 * std::pow(1000.0, i / 199.0));
        for (double f = 10000.0; f <= 26000.0; f += 125.0) grid.push_back(f);
        double worst = 0.0, worst_at = 0.0, deepest = 0.0, deepest_at = 0.0;
        for (const double f : grid) {
          const double level = f <= 24000.0 ? magnitudeDb(filter, 48000.0, f) : at24k;
          const double dev = magnitudeDb(played[ch], rate, f) - level;
          if (f <= 20000.0 && std::fabs(dev) > std::fabs(worst)) {
            worst = dev;
            worst_at = f;
          }
          if (f >= 10000.0 && level > -60.0 && dev < deepest) {
            deepest = dev;
            deepest_at = f;
          }
        }
        EXPECT_LE(std::fabs(worst), 0.5) << worst_at << " Hz";
        EXPECT_GE(deepest, -1.0) << deepest_at << " Hz";
        EXPECT_GT(std::hypot(sum_re, sum_im) / points, 0.9);
        EXPECT_LT(std::fabs(std::atan2(sum_im, sum_re)) * 180.0 / M_PI, 15.0);
        const auto peak = std::max_element(played[ch].begin(), played[ch].end(),
                                           [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_EQ(peak - played[ch].begin(),
                  static_cast<long>(testsupport::correction_filter_facts(h).peak) * d + latency);
      }
    }
  }
}

// A filter silent above the base band on every channel (here: silent) sends its blob
// without cells, and that takes the previous filter's band away: the band of a
// correction filter loaded before does not play beside it.
TEST_F(SubSamplingDesign, ASilentFiltersBlobTakesThePreviousBandAway) {
  const ep::FilterSlot before = correction_slot(ep::FIIR_FILTER, 1024);
  const ep::FilterSlot silent = fiirSlot({0.0f, 0.0f});
  qvdsp_test::RealInstance r;
  ASSERT_EQ(r.build(qvdsp_test::fiir_config(), {0, 1}, {0, 1}, 96000, 512), QVDSP_SUCCESS);
  auto play = [&](const ep::FilterSlot& slot, bool with_blob) {
    loadBlob(r, filter::qvdsp_rt::convertLiveFilter(slot, nullptr, 48000, 0).data, false);
    ASSERT_EQ(qvdsp_drc_enable(r.get(), true), QVDSP_SUCCESS);
    for (int b = 0; b < 40; ++b) r.level_block(0.0f);
    if (with_blob) {
      const std::vector<uint8_t> ss = convertSubSamplingFilter(getSubSamplingFilters(slot, {2}), 2);
      ASSERT_FALSE(ss.empty());
      loadBlob(r, ss, true);
      for (int b = 0; b < 40; ++b) r.level_block(0.0f);
    }
  };
  auto loudest = [&] {
    float largest = 0.0f;
    for (int b = 0; b < 24; ++b) {
      const auto o = r.block({b == 0 ? std::vector<float>(1, 1.0f) : std::vector<float>{},
                              b == 0 ? std::vector<float>(1, 1.0f) : std::vector<float>{}});
      for (const auto& ch : o)
        for (float v : ch) largest = std::max(largest, std::fabs(v));
    }
    return largest;
  };
  play(before, true);
  ASSERT_GT(loudest(), 0.1f);
  // The silent filter alone: the band of the one before still plays.
  play(silent, false);
  EXPECT_GT(loudest(), 1e-3f);
  play(silent, true);
  EXPECT_LT(loudest(), 1e-6f);
}

TEST_F(SubSamplingDesign, ConversionWritesOneCellPerDesignedChannel) {
  ep::FilterSection section;
  ep::FilterMatrix& m = (*section.mutable_rates())[4];
  ep::FilterCell* c = m.add_cells();
  c->set_input_idx(1);
  c->set_output_idx(3);
  c->set_cell_delay(7);
  c->mutable_fir()->add_fir_taps(0.5f);
  c->mutable_fir()->add_fir_taps(-0.25f);
  (*section.mutable_rates())[2];  // a factor without cells

  orvan::log::setLevel(orvan::log::DEBUG);
  Sink sink;
  const std::vector<uint8_t> blob = convertSubSamplingFilter(section, 4);
  std::vector<uint8_t> expected;
  auto word = [&](uint32_t w) {
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(w >> (8 * i)));
  };
  auto value = [&](float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    word(w);
  };
  word(2);
  word(1);
  word(1);
  word(3);
  word(7);
  word(2);
  value(0.5f);
  value(-0.25f);
  EXPECT_EQ(blob, expected);
  int lines = 0;
  for (const auto& e : sink.events) {
    if (e.message == "Allocating sub sampler filter with 2 taps for index 1") {
      ++lines;
      EXPECT_EQ(e.function, "operator()");
    }
  }
  EXPECT_EQ(lines, 2);  // once a pass

  // A factor without cells has a blob without cells; one the section lacks, none.
  EXPECT_EQ(convertSubSamplingFilter(section, 2), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(convertSubSamplingFilter(section, 8).empty());
}

}  // namespace
