#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "nxdsp/allocator.h"
#include "nxdsp/resampler.h"
#include "qvdsp_rt/qvdsp.h"
#include "qvdsp_rt/subsampler_hp.h"

namespace highpass_design_test {

namespace {

constexpr uint32_t kLength = NXDSP_SUB_SAMPLING_RESPONSE_LENGTH;

std::vector<std::string>* g_log = nullptr;
void capture(void*, int32_t, const char*, int32_t, const char* message) {
  if (g_log) g_log->push_back(message);
}

// A heap allocator and the runtime's log lines for the life of the test.
class HighPass : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(nxdsp_malloc_allocator_init(0, &heap_), NXDSP_OK);
    g_log = &log_;
    qvdsp_set_log_callback(capture, nullptr);
    level_ = qvdsp_get_log_level();
    qvdsp_set_log_level(QVDSP_LOG_LEVEL_TRACE);
  }
  void TearDown() override {
    qvdsp_set_log_level(level_);
    qvdsp_set_log_callback(nullptr, nullptr);
    g_log = nullptr;
    nxdsp_malloc_allocator_release(&heap_);
  }
  nxdsp_allocator* a() { return &heap_.base; }
  bool logged(const std::string& text) const {
    for (const auto& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  nxdsp_malloc_allocator heap_{};
  std::vector<std::string> log_;
  int32_t level_ = 0;
};

// A processor whose output o is gain[o] x the sum of all inputs, delayed by delay[o]
// samples; it records the block lengths it is run with.
struct DelayProcessor {
  nxdsp_processor base;
  std::vector<int32_t> delays;
  std::vector<float> gains;
  int32_t latency = 0;
  std::vector<std::vector<float>> seen;  // per input, all samples so far
  std::vector<uint32_t> frames;
  int32_t outputs() const { return static_cast<int32_t>(delays.size()); }
};

DelayProcessor* as_delay(nxdsp_processor* p) { return reinterpret_cast<DelayProcessor*>(p); }
int32_t delay_type() { return 9997; }
int32_t delay_latency(nxdsp_processor* p) { return as_delay(p)->latency; }
int32_t delay_reset(nxdsp_processor*) { return 0; }
void delay_process(nxdsp_processor* self, nxdsp_status*, const float* const* in, int32_t num_in, float* const* out,
                   int32_t num_out, uint32_t frames, int32_t accumulate) {
  DelayProcessor* p = as_delay(self);
  if (p->seen.size() != static_cast<size_t>(num_in)) p->seen.assign(num_in, {});
  const size_t start = p->seen[0].size();
  for (int32_t c = 0; c < num_in; ++c) p->seen[c].insert(p->seen[c].end(), in[c], in[c] + frames);
  p->frames.push_back(frames);
  for (int32_t o = 0; o < num_out; ++o) {
    for (uint32_t i = 0; i < frames; ++i) {
      const int64_t t = static_cast<int64_t>(start + i) - p->delays[o];
      float v = 0.0f;
      if (t >= 0)
        for (int32_t c = 0; c < num_in; ++c) v += p->seen[c][t];
      out[o][i] = (accumulate ? out[o][i] : 0.0f) + p->gains[o] * v;
    }
  }
}
const nxdsp_processor_ops delay_ops = {delay_type, delay_latency, delay_reset, delay_process};

DelayProcessor make_processor(std::vector<int32_t> delays, std::vector<float> gains, int32_t latency = 0) {
  DelayProcessor p;
  p.base.ops = &delay_ops;
  p.delays = std::move(delays);
  p.gains = std::move(gains);
  p.latency = latency;
  return p;
}

std::vector<float> impulse(uint32_t length, uint32_t at, float value = 1.0f) {
  std::vector<float> r(length, 0.0f);
  r[at] = value;
  return r;
}

// The window the cut applies, rebuilt from its definition.
std::vector<float> window_of(int32_t n) {
  const int32_t t = static_cast<int32_t>(std::round(static_cast<float>(n - 1) * 0.1f * 0.5f));
  std::vector<float> w(n, 1.0f);
  for (int32_t i = 0; i < t; ++i)
    w[i] = w[n - 1 - i] = 0.5f * (1.0f - std::cos(3.1415927f * static_cast<float>(i) / static_cast<float>(t)));
  return w;
}

TEST_F(HighPass, TheCutTapersItsEndsWithTheWindow) {
  const std::vector<float> ones(256, 1.0f);
  float* taps = nullptr;
  int32_t start = -5;
  ASSERT_EQ(nxdsp_sub_sampling_cut_hp_filter(a(), &taps, &start, 32, ones.data(), 256, 0), NXDSP_OK);
  EXPECT_EQ(start, 0);  // the sum of 32 magnitudes first peaks at 31: 31 - 32, raised to 0
  const float expected[32] = {0.0f, 0.5f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                              1,    1,    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f, 0.0f};
  for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(taps[i], expected[i]) << i;

  ASSERT_EQ(nxdsp_sub_sampling_cut_hp_filter(a(), &taps, &start, 64, ones.data(), 256, 0), NXDSP_OK);
  const std::vector<float> w64 = window_of(64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(taps[i], w64[i]) << i;
  EXPECT_FLOAT_EQ(taps[1], 0.25f);
  EXPECT_FLOAT_EQ(taps[2], 0.75f);
  EXPECT_EQ(taps[3], 1.0f);
  EXPECT_EQ(taps[60], 1.0f);
  EXPECT_FLOAT_EQ(taps[61], 0.75f);

  // Three taps: no taper at all.
  ASSERT_EQ(nxdsp_sub_sampling_cut_hp_filter(a(), &taps, &start, 3, ones.data(), 256, 0), NXDSP_OK);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(taps[i], 1.0f);
}

TEST_F(HighPass, TheCutStartsWhereTheMovingSumFirstPeaks) {
  std::vector<float> x(1024, 0.0f);
  for (int i = 100; i < 104; ++i) x[i] = (i % 2 == 0) ? 1.0f : -1.0f;
  const struct {
    int32_t minimum, start;
  } cases[] = {{0, 103 - 32}, {-50, 103 - 32}, {80, 80}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minimum);
    float* taps = nullptr;
    int32_t start = 0;
    ASSERT_EQ(nxdsp_sub_sampling_cut_hp_filter(a(), &taps, &start, 32, x.data(), 1024, c.minimum), NXDSP_OK);
    EXPECT_EQ(start, c.start);
    const std::vector<float> w = window_of(32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(taps[i], x[start + i] * w[i]) << i;
  }
  float* taps = nullptr;
  int32_t start = 0;
  // A cut that would run past the response's end is refused.
  EXPECT_EQ(nxdsp_sub_sampling_cut_hp_filter(a(), &taps, &start, 32, x.data(), 1024, 1000),
            static_cast<int32_t>(NXDSP_INVALID_ARGUMENT));
}

// With an anchor, the cut is the best of the cuts that hold it, even beside a larger
// burst elsewhere; an anchor outside the response leaves the cut free.
TEST_F(HighPass, AnAnchoredCutHoldsItsAnchor) {
  std::vector<float> x(1024, 0.0f);
  for (int i = 100; i < 104; ++i) x[i] = 0.5f;  // the anchored content
  for (int i = 600; i < 610; ++i) x[i] = 1.0f;  // louder, elsewhere
  const struct {
    int32_t anchor, start;
  } cases[] = {
      {-1, 609 - 32},    // free: the louder burst
      {2000, 609 - 32},  // beyond the response: free too
      {100, 103 - 32},   // the burst it lies in, whole
      {60, 61 - 32},    // silence round it: the first cut that holds it
      {605, 609 - 32},   // within the louder burst: that one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.anchor);
    float* taps = nullptr;
    int32_t start = -1;
    ASSERT_EQ(nxdsp_sub_sampling_cut_hp_filter_around(a(), &taps, &start, 32, x.data(), 1024, 0, c.anchor), NXDSP_OK);
    if (c.anchor >= 0 && c.anchor < 1024) {
      EXPECT_LE(start, c.anchor);
      EXPECT_GT(start + 32, c.anchor);
    }
    EXPECT_EQ(start, c.start);
  }
}

// Two windows whose sums differ by less than the design's tie tolerance (as rounding
// makes of equal energies): the cut takes the first, whichever rounds larger.
TEST_F(HighPass, NearlyEqualMovingSumsTieToTheFirst) {
  for (const float later : {1.0f + 4e-6f, 1.0f - 4e-6f}) {
    SCOPED_TRACE(later);
    std::vector<float> x(1024, 0.0f);
    x[100] = 1.0f;
    x[140] = later;
    float* taps = nullptr;
    int32_t start = 0;
    ASSERT_EQ(nxdsp_sub_sampling_cut_hp_filter(a(), &taps, &start, 32, x.data(), 1024, 0), NXDSP_OK);
    EXPECT_EQ(start, 100 - 32);
  }
  // A real difference still wins.
  std::vector<float> x(1024, 0.0f);
  x[100] = 1.0f;
  x[140] = 1.001f;
  float* taps = nullptr;
  int32_t start = 0;
  ASSERT_EQ(nxdsp_sub_sampling_cut_hp_filter(a(), &taps, &start, 32, x.data(), 1024, 0), NXDSP_OK);
  EXPECT_EQ(start, 140 - 32);
}

// A processor whose every output is the sum of its inputs through `response` delayed by
// `delay` samples: the measured response of a loaded filter, exactly shifted.
struct ResponseProcessor {
  nxdsp_processor base;
  const std::vector<float>* response = nullptr;
  int32_t delay = 0;
  int64_t position = 0;
};
ResponseProcessor* as_response(nxdsp_processor* p) { return reinterpret_cast<ResponseProcessor*>(p); }
int32_t response_type() { return 9996; }
int32_t response_latency(nxdsp_processor*) { return 0; }
int32_t response_reset(nxdsp_processor* p) {
  as_response(p)->position = 0;
  return 0;
}
// The design drives every input with one impulse at sample 0.
void response_process(nxdsp_processor* self, nxdsp_status*, const float* const*, int32_t num_in, float* const* out,
                      int32_t num_out, uint32_t frames, int32_t) {
  ResponseProcessor* p = as_response(self);
  for (int32_t o = 0; o < num_out; ++o) {
    for (uint32_t i = 0; i < frames; ++i) {
      const int64_t t = p->position + i - p->delay;
      out[o][i] = t >= 0 && t < static_cast<int64_t>(p->response->size())
                      ? static_cast<float>(num_in) * (*p->response)[static_cast<size_t>(t)]
                      : 0.0f;
    }
  }
  p->position += frames;
}
const nxdsp_processor_ops response_ops = {response_type, response_latency, response_reset, response_process};

// Decaying responses as a designer's filters have them: a main peak late in the filter,
// pre-ringing before it, a ringing tail after it, energy up to Nyquist or rolling off
// before it (far below the design's level window there).
std::vector<float> decaying_response(uint32_t seed, double rolloff, size_t peak) {
  std::vector<float> r(4096, 0.0f);
  uint32_t state = seed * 2654435761u + 12345u;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  };
  for (size_t n = 0; n < r.size(); ++n) {
    const double d = static_cast<double>(n) - static_cast<double>(peak);
    double v = n == peak ? 1.0 : 0.0;
    if (d > 0) v += 0.3 * std::exp(-d / 300.0) * next() - 0.2 * std::exp(-d / 900.0) * std::cos(0.02 * d);
    if (d < 0) v += 0.15 * std::exp(d / 60.0) * next();
    r[n] = static_cast<float>(v);
  }
  if (rolloff > 0.0) {
    // A windowed-sinc low-pass, linear phase, so the peak stays where it was.
    const int half = 24;
    std::vector<float> y(r.size(), 0.0f);
    for (size_t n = 0; n < r.size(); ++n) {
      double acc = 0.0;
      for (int k = -half; k <= half; ++k) {
        const int64_t m = static_cast<int64_t>(n) - k;
        if (m < 0 || m >= static_cast<int64_t>(r.size())) continue;
        const double x = 2.0 * rolloff * k;
        const double sinc = k == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        const double w = 0.42 + 0.5 * std::cos(M_PI * k / half) + 0.08 * std::cos(2.0 * M_PI * k / half);
        acc += 2.0 * rolloff * sinc * w * r[static_cast<size_t>(m)];
      }
      y[n] = static_cast<float>(acc);
    }
    r = y;
  }
  return r;
}

// The design moves with the filter: a response d base-rate samples later gives the same
// taps F x d full-rate samples later, for every d of a cycle of the FFT's halves and
// beyond, for an impulse and for decaying responses with and without a top octave.
TEST_F(HighPass, ALaterResponseGivesTheSameDesignLater) {
  struct Shape {
    const char* name;
    std::vector<float> response;
  };
  const Shape shapes[] = {{"decaying, full band", decaying_response(1, 0.0, 746)},
                          {"decaying, no top octave", decaying_response(2, 20000.0 / 48000.0, 900)},
                          {"decaying, peak early", decaying_response(3, 0.0, 90)}};
  for (const Shape& shape : shapes) {
    for (const int32_t design : {0, 1}) {
      const int32_t F = nxdsp_resampler_total_factor(design);
      std::vector<float> first;
      int32_t first_delay = 0;
      int32_t moved_elsewhere = 0;
      std::vector<int32_t> shifts;
      for (int32_t d = 0; d < 34; ++d) shifts.push_back(d);
      for (const int32_t d : {64, 101, 250, 517}) shifts.push_back(d);
      for (const int32_t d : shifts) {
        SCOPED_TRACE(testing::Message() << shape.name << ", design " << design << " d " << d);
        ResponseProcessor p;
        p.base.ops = &response_ops;
        p.response = &shape.response;
        p.delay = d;
        float* filters[1] = {nullptr};
        int32_t delays[1] = {0};
        int32_t taps = -1;
        ASSERT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), filters, delays, nullptr, 1, &p.base, design, 0, 1, 1,
                                                     F * 256, &taps),
                  NXDSP_OK);
        ASSERT_NE(filters[0], nullptr);
        if (d == 0) {
          first.assign(filters[0], filters[0] + taps);
          first_delay = delays[0];
          continue;
        }
        if (delays[0] != first_delay + F * d) ++moved_elsewhere;
        EXPECT_EQ(delays[0], first_delay + F * d);
        // Equal within the rounding of the design's FFTs (the response moves inside them).
        float worst = 0.0f, largest = 0.0f;
        for (int32_t i = 0; i < taps; ++i) {
          worst = std::max(worst, std::fabs(filters[0][i] - first[i]));
          largest = std::max(largest, std::fabs(first[i]));
        }
        EXPECT_LT(worst, 1e-4f * largest);
      }
      EXPECT_EQ(moved_elsewhere, 0) << shape.name << ", design " << design;
    }
  }
  for (const int32_t design : {0, 1}) {
    const int32_t F = nxdsp_resampler_total_factor(design);
    std::vector<float> first;
    int32_t first_delay = 0;
    for (int32_t d = 0; d < 8; ++d) {
      SCOPED_TRACE(testing::Message() << "design " << design << " d " << d);
      DelayProcessor p = make_processor({d}, {1.0f});
      float* filters[1] = {nullptr};
      int32_t delays[1] = {0};
      int32_t taps = -1;
      ASSERT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), filters, delays, nullptr, 1, &p.base, design, 0, 1, 1,
                                                   F * 256, &taps),
                NXDSP_OK);
      ASSERT_NE(filters[0], nullptr);
      if (d == 0) {
        first.assign(filters[0], filters[0] + taps);
        first_delay = delays[0];
        continue;
      }
      EXPECT_EQ(delays[0], first_delay + F * d);
      for (int32_t i = 0; i < taps; ++i) EXPECT_NEAR(filters[0][i], first[i], 1e-5f) << i;
    }
  }
  EXPECT_TRUE(log_.empty());
}

// A multi-rate filter's response: a short full-rate part (a decaying correction filter
// without a top octave, its peak at 700) beside the layers below, which hold the largest
// samples (a loud low-frequency pulse at 3000) and a faint, long band up to Nyquist (what
// their resamplers leave, from 2500 to 14000). The extension and the cut follow the
// full-rate part: the design places the band where that part is, whatever its length.
// (Extended at the largest sample, the band went there, 6000 and more full-rate samples
// in, for every length.)
std::vector<float> layered_response() {
  std::vector<float> r = decaying_response(4, 20000.0 / 48000.0, 700);
  for (float& v : r) v *= 0.3f;
  r.resize(kLength, 0.0f);
  for (int k = -1500; k <= 1500; ++k) {
    const double x = 2.0 * 500.0 / 48000.0 * k;
    const double sinc = k == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    const double w = 0.5 + 0.5 * std::cos(M_PI * k / 1500.0);
    r[static_cast<size_t>(3000 + k)] += static_cast<float>(2.0 * sinc * w);
  }
  uint32_t state = 77u;
  for (size_t n = 2500; n < 14000; ++n) {
    state = state * 1664525u + 1013904223u;
    r[n] += 0.015f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
  return r;
}

TEST_F(HighPass, ALayeredResponseIsPlacedAtItsFullRateContent) {
  const std::vector<float> r = layered_response();
  ASSERT_GT(std::fabs(r[3000]), 1.5f);  // the largest sample lies in the low part
  for (const int32_t design : {0, 1}) {
    const int32_t F = nxdsp_resampler_total_factor(design);
    float* out = nullptr;
    int32_t length = 0, anchor = -1;
    ASSERT_EQ(nxdsp_sub_sampling_extend_response_anchored(a(), &out, &length, &anchor, r.data(), kLength,
                                                          static_cast<uint32_t>(F)),
              NXDSP_OK);
    // Its band's envelope peaks at the full-rate part's main peak, its low-pass's rise
    // aside, far from the largest sample.
    EXPECT_NEAR(anchor, F * 700, 4 * F) << "design " << design;
    for (const int32_t taps : {16 * F, 128 * F, 512 * F, 1024 * F}) {
      SCOPED_TRACE(testing::Message() << "design " << design << ", " << taps << " taps");
      ResponseProcessor p;
      p.base.ops = &response_ops;
      p.response = &r;
      float* filters[1] = {nullptr};
      int32_t delays[1] = {-1};
      int32_t n = -1;
      ASSERT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), filters, delays, nullptr, 1, &p.base, design, taps, 1, 1,
                                                   F * 256, &n),
                NXDSP_OK);
      ASSERT_EQ(n, taps);
      // The full-rate part's peak, where the complement puts it, lies inside the cut.
      const int32_t peak = F * 700 + nxdsp_resampler_delay(design);
      EXPECT_LE(delays[0], peak);
      EXPECT_GT(delays[0] + taps, peak);
    }
  }
}

TEST_F(HighPass, AUnitLevelResponseIsExtendedWithItsOwnDelay) {
  const struct {
    uint32_t factor, peak, expected_at;
    float level;
  } cases[] = {
      {2, 0, 0, 1.0f},     {2, 10, 20, 1.0f},   {4, 10, 40, 1.0f},
      {2, 101, 202, 1.0f},  // an odd peak is measured from the second sample, then shifted back
      {4, 101, 404, 1.0f}, {2, 40, 80, 0.1f},  // -20 dB is extended at its level
      // Far from unity too: a filter that rolls off above 20 kHz is some -32 dB there.
      {2, 40, 80, 0.01f},  {4, 40, 160, 0.001f}, {2, 40, 80, 100.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.factor << " " << c.peak);
    const std::vector<float> r = impulse(kLength, c.peak, c.level);
    float* out = nullptr;
    int32_t length = 0;
    ASSERT_EQ(nxdsp_sub_sampling_extend_response(a(), &out, &length, r.data(), kLength, c.factor), NXDSP_OK);
    ASSERT_EQ(length, static_cast<int32_t>(c.factor * kLength));
    for (int32_t i = 0; i < length; ++i) {
      ASSERT_NEAR(out[i], i == static_cast<int32_t>(c.expected_at) ? c.level : 0.0f, 1e-5f * std::max(1.0f, c.level))
          << i;
    }
    if (c.peak % 2 == 1) {
      for (uint32_t i = 0; i < c.factor; ++i) EXPECT_EQ(out[i], 0.0f);
    }
  }
  EXPECT_TRUE(log_.empty());
}

// Only a response with no level at the base Nyquist frequency has nothing to extend.
TEST_F(HighPass, AResponseWithoutLevelAtNyquistIsRefused) {
  const struct {
    float level;
    const char* text;
  } cases[] = {{0.0f, "Energy outside limits (-inf dB) at nyquist"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    log_.clear();
    const std::vector<float> r = impulse(kLength, 0, c.level);
    float* out = nullptr;
    int32_t length = 0;
    EXPECT_EQ(nxdsp_sub_sampling_extend_response(a(), &out, &length, r.data(), kLength, 2),
              static_cast<int32_t>(NXDSP_ERROR));
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], c.text);
  }
  float* out = nullptr;
  int32_t length = 0;
  EXPECT_EQ(nxdsp_sub_sampling_extend_response(a(), &out, &length, nullptr, kLength, 2),
            static_cast<int32_t>(NXDSP_INVALID_ARGUMENT));
}

TEST_F(HighPass, DesignsGiveSixteenTapsPerFactorAndDelaysAfterTheLatency) {
  const struct {
    int32_t design, factor, taps;
  } cases[] = {{0, 2, 32}, {1, 4, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.design);
    DelayProcessor p = make_processor({50, 50}, {0.5f, 0.5f}, 3);  // two inputs: unit level
    float* filters[2] = {nullptr, nullptr};
    int32_t delays[2] = {0, 0};
    int32_t taps = -1;
    ASSERT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), filters, delays, nullptr, 2, &p.base, c.design, 0, 2, 2,
                                                 c.factor * 256, &taps),
              NXDSP_OK);
    EXPECT_EQ(taps, c.taps);
    // The processor ran over 16384 samples in blocks of 256, every input an impulse.
    ASSERT_EQ(p.frames.size(), 64u);
    for (uint32_t f : p.frames) EXPECT_EQ(f, 256u);
    for (const auto& in : p.seen) {
      EXPECT_EQ(in[0], 1.0f);
      for (size_t i = 1; i < in.size(); ++i) ASSERT_EQ(in[i], 0.0f);
    }
    ASSERT_NE(filters[0], nullptr);
    ASSERT_NE(filters[1], nullptr);
    EXPECT_EQ(delays[0], delays[1]);
    for (int32_t i = 0; i < taps; ++i) EXPECT_EQ(filters[0][i], filters[1][i]);

    // The delay is the cut's start less F x the latency: the same response with a later
    // latency gives the same taps and a delay F samples earlier per sample of latency.
    DelayProcessor later = make_processor({50, 50}, {0.5f, 0.5f}, 7);
    float* again[2] = {nullptr, nullptr};
    int32_t later_delays[2] = {0, 0};
    ASSERT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), again, later_delays, nullptr, 2, &later.base, c.design, 0, 2, 2,
                                                 c.factor * 256, &taps),
              NXDSP_OK);
    EXPECT_EQ(later_delays[0], delays[0] - c.factor * 4);
    for (int32_t i = 0; i < taps; ++i) EXPECT_EQ(again[0][i], filters[0][i]);

    // A response one base-rate sample later (odd peak) is the same filter F samples later.
    DelayProcessor odd = make_processor({51, 51}, {0.5f, 0.5f}, 3);
    int32_t odd_delays[2] = {0, 0};
    ASSERT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), again, odd_delays, nullptr, 2, &odd.base, c.design, 0, 2, 2,
                                                 c.factor * 256, &taps),
              NXDSP_OK);
    EXPECT_EQ(odd_delays[0], delays[0] + c.factor);
    for (int32_t i = 0; i < taps; ++i) EXPECT_NEAR(again[0][i], filters[0][i], 1e-5f) << i;
  }
  EXPECT_TRUE(log_.empty());
}

// The design's working memory is fixed by its figures: in a stack allocator (the memory an
// instance places for it at creation) of the bound's size it gives the heap's bits, for
// responses that take either cut (the second where a long cut would start before the
// latency), an odd peak, a silent channel, both designs, the default taps and the store's,
// and one to three channels.
TEST_F(HighPass, TheDesignFitsItsBoundInAStackAndGivesTheHeapsBits) {
  struct Shape {
    const char* name;
    DelayProcessor processor;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"even peak", make_processor({50, 50, 50}, {0.5f, 0.25f, 0.5f}, 3)});
  shapes.push_back({"odd peak, a silent channel", make_processor({51, 80, 51}, {0.5f, 0.0f, 0.3f}, 3)});
  shapes.push_back({"a long cut before the latency", make_processor({50, 50, 50}, {0.5f, 0.5f, 0.5f}, 40)});
  for (Shape& shape : shapes) {
    for (const int32_t design : {0, 1}) {
      const int32_t F = nxdsp_resampler_total_factor(design);
      for (const int32_t requested : {0, 512 * F}) {
        for (const int32_t n : {1, 3}) {
          SCOPED_TRACE(testing::Message() << shape.name << ", design " << design << ", taps " << requested << ", "
                                          << n << " channel(s)");
          const int32_t block = 256 * F;
          float* heap_filters[3] = {};
          int32_t heap_delays[3] = {};
          int32_t taps = 0;
          shape.processor.seen.clear();
          const int32_t heap_rc = nxdsp_sub_sampling_init_hp_filters(a(), heap_filters, heap_delays, nullptr, n,
                                                                     &shape.processor.base, design, requested, 2, 3,
                                                                     block, &taps);
          const uint64_t bound = nxdsp_sub_sampling_hp_filters_bound(0, n, design, requested, 2, 3, block);
          ASSERT_GT(bound, 0u);
          std::vector<uint8_t> memory(bound + 128);
          void* aligned = memory.data() + (128 - reinterpret_cast<uintptr_t>(memory.data()) % 128) % 128;
          nxdsp_stack_allocator stack;
          ASSERT_EQ(nxdsp_stack_allocator_init(&stack, aligned, bound, 0), NXDSP_OK);
          float* filters[3] = {};
          int32_t delays[3] = {};
          shape.processor.seen.clear();
          EXPECT_EQ(nxdsp_sub_sampling_init_hp_filters(&stack.base, filters, delays, nullptr, n, &shape.processor.base,
                                                       design, requested, 2, 3, block, &taps),
                    heap_rc);
          EXPECT_TRUE(nxdsp_allocator_ok(&stack.base));
          EXPECT_LE(stack.peak, bound);
          for (int32_t k = 0; k < n && heap_rc == NXDSP_OK; ++k) {
            ASSERT_EQ(filters[k] != nullptr, heap_filters[k] != nullptr) << k;
            EXPECT_EQ(delays[k], heap_delays[k]) << k;
            for (int32_t i = 0; filters[k] && i < taps; ++i) ASSERT_EQ(filters[k][i], heap_filters[k][i]) << k;
          }
          // A byte less than it holds at its peak is refused, not written past.
          nxdsp_stack_allocator short_stack;
          ASSERT_EQ(nxdsp_stack_allocator_init(&short_stack, aligned, stack.peak - 1, 0), NXDSP_OK);
          shape.processor.seen.clear();
          EXPECT_NE(nxdsp_sub_sampling_init_hp_filters(&short_stack.base, filters, delays, nullptr, n,
                                                       &shape.processor.base, design, requested, 2, 3, block, &taps),
                    static_cast<int32_t>(NXDSP_OK));
          EXPECT_FALSE(nxdsp_allocator_ok(&short_stack.base));
        }
      }
    }
  }
}

TEST_F(HighPass, ASilentChannelIsDisabledAndChannelsPickOutputs) {
  // Output 1 is silent; output 2 is a later copy of output 0.
  DelayProcessor p = make_processor({40, 60, 90}, {1.0f, 0.0f, 1.0f});
  float* filters[3] = {nullptr, nullptr, nullptr};
  int32_t delays[3] = {0, 0, 0};
  int32_t taps = 0;
  ASSERT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), filters, delays, nullptr, 3, &p.base, 0, 0, 1, 3, 512, &taps),
            NXDSP_OK);
  EXPECT_EQ(filters[1], nullptr);
  EXPECT_EQ(delays[1], -1);
  ASSERT_NE(filters[0], nullptr);
  ASSERT_NE(filters[2], nullptr);
  EXPECT_EQ(delays[2], delays[0] + 2 * 50);
  EXPECT_TRUE(logged("Low energy at nyquist, subsampler hp path for channel 1 will be disabled"));

  const int32_t channels[2] = {2, 0};
  float* picked[2] = {nullptr, nullptr};
  int32_t picked_delays[2] = {0, 0};
  DelayProcessor q = make_processor({40, 60, 90}, {1.0f, 0.0f, 1.0f});
  ASSERT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), picked, picked_delays, channels, 2, &q.base, 0, 24, 1, 3, 512,
                                               nullptr),
            NXDSP_OK);
  EXPECT_EQ(picked_delays[0] - picked_delays[1], 2 * 50);
  // 24 taps asked for: the window tapers over one sample at each end.
  EXPECT_EQ(picked[0][0], 0.0f);
  EXPECT_EQ(picked[0][23], 0.0f);
}

TEST_F(HighPass, RefusalsComeBeforeAnythingIsMeasured) {
  DelayProcessor p = make_processor({0, 0}, {1.0f, 1.0f});
  float* filters[2] = {nullptr, nullptr};
  int32_t delays[2] = {0, 0};
  EXPECT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), filters, delays, nullptr, 2, &p.base, 0, 0, 2, 2, 512, nullptr),
            static_cast<int32_t>(NXDSP_INVALID_ARGUMENT));
  const int32_t beyond[1] = {2};
  int32_t taps = 0;
  EXPECT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), filters, delays, beyond, 1, &p.base, 0, 0, 2, 2, 512, &taps),
            static_cast<int32_t>(NXDSP_INVALID_ARGUMENT));
  EXPECT_TRUE(p.frames.empty());

  // With no channels only the measurement and the tap count remain.
  EXPECT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), nullptr, nullptr, nullptr, 0, &p.base, 1, 0, 2, 2, 1024, &taps),
            NXDSP_OK);
  EXPECT_EQ(taps, 64);
  EXPECT_EQ(p.frames.size(), 64u);
}

TEST_F(HighPass, ACutBeforeTheLatencyIsANegativeDelay) {
  // The response peaks before the latency the processor reports.
  DelayProcessor p = make_processor({0}, {1.0f}, 200);
  float* filters[1] = {nullptr};
  int32_t delays[1] = {0};
  int32_t taps = 0;
  EXPECT_EQ(nxdsp_sub_sampling_init_hp_filters(a(), filters, delays, nullptr, 1, &p.base, 0, 0, 1, 1, 512, &taps),
            static_cast<int32_t>(NXDSP_ERROR));
  EXPECT_LT(delays[0], 0);
  EXPECT_NE(filters[0], nullptr);
}

TEST_F(HighPass, SincDecimatorAndSingleChannelVariant) {
  const std::vector<float> dc(1000, 1.0f);
  int32_t length = 0;
  const float* out = nxdsp_sinc_decimate(a(), dc.data(), 1000, 2, &length);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(length, 768 / 2);  // whole blocks of 256 only
  // Past the filter's start, a constant input gives a constant output.
  for (int32_t i = 30; i < length; ++i) EXPECT_NEAR(out[i], out[29], 1e-5f) << i;
  float* stored = nullptr;
  EXPECT_EQ(nxdsp_sinc_decimate_to(a(), &stored, &length, dc.data(), 1000, 4), NXDSP_OK);
  EXPECT_EQ(length, 768 / 4);

  const std::vector<float> r = impulse(4096, 300);
  float* copy = nullptr;
  float* filter = nullptr;
  int32_t start = -1;
  EXPECT_EQ(nxdsp_sub_sampling_design_channel(a(), r.data(), 4096, 1, 100, 32, &copy, &filter, &start),
            static_cast<int32_t>(NXDSP_INVALID_ARGUMENT));
  EXPECT_EQ(nxdsp_sub_sampling_design_channel(a(), r.data(), 4096, 2, 100, 32, &copy, &filter, &start), NXDSP_OK);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(filter, nullptr);
  EXPECT_GE(start, 0);
}

}  // namespace

}  // namespace highpass_design_test
