// Stimulus generators and the sequencer.
#include "nxdsp/stimuli.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "helpers/build_twice.h"

namespace stimuli_test {

namespace {

using nxdsp_test::TwoPass;

// The sweep as its definition writes it, every step in double precision: the cubic soft
// start K (n/S)^3, then K r^j (soft start) or K (r^j - 1) for the j-th exponential sample,
// the fade-in sin((n + 1) π / (2(S + 1))) and the falling half of a Hann window of 2T + 1
// points over the last T samples.
std::vector<double> ideal_sweep(int32_t rate, int32_t n, double f1, double f2, double f3, bool soft) {
  const double pi = 3.14159265358979323846;
  const double e = std::log(f2 / f1);
  int32_t g = n, s = 0;
  // The cubic phase K x^3 ends with slope 3K/S and the exponential begins with about K e/G. Equal
  // slopes give S = 3G/e, hence G = N / (3/e + 1). From 10 to 24000 Hz over 240000 samples e is
  // about 7.783, which gives G = 173230 and S = 66770.
  if (soft) {
    g = static_cast<int32_t>(std::ceil(static_cast<double>(n) / (3.0 / e + 1.0)));
    s = n - g;
  }
  // K makes the phase advance by about 2 pi f1 / rate per sample where the exponential part
  // begins, since its slope there is K ln(r). The divisor g - 1 in r makes the growth at the last
  // sample f2 / f1.
  const double k = 2.0 * pi * f1 * g / (rate * e);
  const double r = std::exp(e / (g - 1));
  // t counts the closing samples in which the sweep is above f2 - f3. For the default sweep,
  // 240000 ln(2370) / ln(2400) rounds to 239612, so t is 388.
  const int32_t t = g - static_cast<int32_t>(std::round(g * std::log((f2 - f3) / f1) / e));
  const int32_t fade_out_start = n - t;
  std::vector<double> out(n);
  for (int32_t i = 0; i < n; ++i) {
    double v;
    if (i < s) {
      const double x = static_cast<double>(i) / s;
      v = std::sin(k * x * x * x) * std::sin((i + 1) * pi / (2.0 * (s + 1)));
    } else {
      const double grown = std::pow(r, i - s);
      // Without a soft start the 1 is subtracted so that the phase begins at 0. With one, the
      // cubic has reached K at i = s, and K r^0 carries on from there.
      v = std::sin(soft ? k * grown : k * (grown - 1.0));
    }
    // The window index runs from t + 1 at the first faded sample to 2t at the last, the falling
    // half of 2t + 1 points. Its factor begins just under 1 and ends just above 0.
    if (i >= fade_out_start) v *= (1.0 - std::cos((n + i - 2 * fade_out_start + 1) * 2.0 * pi / (2 * t + 1))) / 2.0;
    out[i] = v;
  }
  return out;
}

// Signal-to-error ratio in dB of each tenth of the sweep.
std::vector<double> snr_by_tenth(const std::vector<float>& got, const std::vector<double>& want) {
  // Summing energies over a whole tenth keeps zero crossings from spoiling the ratio. got must be
  // at least as long as want, because want alone sets the range.
  std::vector<double> snr;
  const size_t n = want.size();
  for (size_t part = 0; part < 10; ++part) {
    double signal = 0.0, error = 0.0;
    for (size_t i = part * n / 10; i < (part + 1) * n / 10; ++i) {
      signal += want[i] * want[i];
      error += (got[i] - want[i]) * (got[i] - want[i]);
    }
    snr.push_back(10.0 * std::log10(signal / std::max(error, 1e-300)));
  }
  return snr;
}

// Holds one generator of the given kind together with the memory helper it is built in. Creation
// passes no settings, so a test calls nxdsp_stimuli_generator_init before it takes samples.
struct Gen {
  TwoPass memory;
  nxdsp_stimuli_generator* g = nullptr;
  explicit Gen(int32_t kind) {
    EXPECT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_stimuli_generator_create(a, &g, kind); }));
  }
  // Draws count samples in calls of at most chunk, so a test can vary the block size. A call that
  // returns 0 or less ends the loop and the result is cut to what arrived, so a short vector tells
  // the caller that the generator ran dry.
  std::vector<float> take(int32_t count, int32_t chunk = 1000) {
    std::vector<float> out(count);
    int32_t at = 0;
    while (at < count) {
      const int32_t n = nxdsp_stimuli_generator_generate(g, out.data() + at, std::min(chunk, count - at));
      if (n <= 0) break;
      at += n;
    }
    out.resize(at);
    return out;
  }
};

// A null config selects the defaults, five seconds at 48000 Hz. Blocks of 777 do not divide the
// 240000 samples: 308 whole blocks leave a last call of 684.
TEST(StimuliSweep, DefaultSweepFollowsItsDefinition) {
  Gen gen(NXDSP_STIMULI_LOG_SWEEP);
  ASSERT_EQ(nxdsp_stimuli_generator_init(gen.g, NXDSP_STIMULI_LOG_SWEEP, nullptr), 0);
  EXPECT_EQ(nxdsp_stimuli_generator_length(gen.g), 240000);
  EXPECT_EQ(gen.g->rate, 48000);
  EXPECT_EQ(gen.g->start_freq, 10.0f);
  EXPECT_EQ(gen.g->end_freq, 24000.0f);
  EXPECT_EQ(gen.g->soft_start_length, 0);
  const double e = std::log(2400.0);
  EXPECT_DOUBLE_EQ(gen.g->k, 2.0 * M_PI * 10.0 * 240000 / (48000 * e));
  EXPECT_EQ(gen.g->fade_out_start,
            240000 - (240000 - static_cast<int32_t>(std::round(240000 * std::log(23700.0 / 10.0) / e))));
  const std::vector<double> want = ideal_sweep(48000, 240000, 10, 24000, 300, false);
  const std::vector<float> got = gen.take(240000, 777);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(got[0], 0.0f);
  float peak = 0.0f;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], 1e-5) << i;
    peak = std::max(peak, std::fabs(got[i]));
  }
  EXPECT_LE(peak, 1.0f);
  EXPECT_GT(peak, 0.99f);
  EXPECT_LT(std::fabs(got.back()), 1e-3f);
  // Finished: the next call starts the sweep again.
  EXPECT_EQ(nxdsp_stimuli_generator_remaining(gen.g), 240000);
  const std::vector<float> again = gen.take(5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(again[i], got[i]);
}

TEST(StimuliSweep, SoftStartSweepFollowsItsDefinition) {
  Gen gen(NXDSP_STIMULI_LOG_SWEEP);
  // The tail is 0 here while the reference sweep uses 300, so this also pins that 0 selects the
  // default tail.
  nxdsp_log_sweep_config c{48000, 240000, 10.0f, 24000.0f, 0.0f, 1, 0};
  ASSERT_EQ(nxdsp_stimuli_generator_init(gen.g, NXDSP_STIMULI_LOG_SWEEP, &c), 0);
  const double e = std::log(2400.0);
  const int32_t g = static_cast<int32_t>(std::ceil(240000.0 / (3.0 / e + 1.0)));
  EXPECT_EQ(gen.g->soft_start_length, 240000 - g);
  EXPECT_EQ(gen.g->inv_s_q63, static_cast<uint64_t>(std::floor(std::ldexp(1.0, 63) / (240000 - g) + 0.5)));
  const std::vector<double> want = ideal_sweep(48000, 240000, 10, 24000, 300, true);
  const std::vector<float> got = gen.take(240000);
  EXPECT_EQ(got[0], 0.0f);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << i;
}

// Every tenth of the sweep, from 10 Hz to half the rate over five seconds, stays at least
// 100 dB above its error against the double-precision sweep: the phase is carried exactly
// and reduced by whole turns before the sine, so no part of the sweep is worse than its
// start. At 192 kHz the phase outgrows 64 bits of Q46 (the wide accumulator carries it).
TEST(StimuliSweep, EveryTenthIsWithinAHundredDecibelsOfTheIdealSweep) {
  for (const int32_t rate : {48000, 96000, 192000}) {
    for (const bool soft : {false, true}) {
      SCOPED_TRACE(testing::Message() << rate << (soft ? " soft start" : ""));
      Gen gen(NXDSP_STIMULI_LOG_SWEEP);
      nxdsp_log_sweep_config c{rate, 0, 0.0f, 0.0f, 0.0f, static_cast<uint8_t>(soft), 0};
      ASSERT_EQ(nxdsp_stimuli_generator_init(gen.g, NXDSP_STIMULI_LOG_SWEEP, &c), 0);
      const int32_t n = 5 * rate;
      const std::vector<float> got = gen.take(n, 4096);
      ASSERT_EQ(static_cast<int32_t>(got.size()), n);
      const std::vector<double> snr = snr_by_tenth(got, ideal_sweep(rate, n, 10, rate / 2, 300, soft));
      for (size_t part = 0; part < snr.size(); ++part) EXPECT_GE(snr[part], 100.0) << "tenth " << part;
    }
  }
}

TEST(StimuliSweep, SettingsOutsideTheirRangesAreRefused) {
  struct Case {
    const char* name;
    nxdsp_log_sweep_config config;
    int32_t expect;
  };
  // The fields are rate, length, start, end, tail, soft start and a reserved flag; 0 for length,
  // start, end or tail selects its default. At 48000 Hz the length may run from 4800 to 720000. A
  // tail of 900 on a sweep from 100 to 1000 Hz would put the start of the fade at the start
  // frequency, so 899 is the largest whole number accepted.
  const std::vector<Case> cases = {
      {"shortest length", {48000, 4800, 0, 0, 0, 0, 0}, 0},
      {"length below rate/10", {48000, 4799, 0, 0, 0, 0, 0}, NXDSP_INVALID_ARGUMENT},
      {"longest length", {48000, 720000, 0, 0, 0, 0, 0}, 0},
      {"length above 15 x rate", {48000, 720001, 0, 0, 0, 0, 0}, NXDSP_INVALID_ARGUMENT},
      {"rate too low", {22049, 0, 0, 0, 0, 0, 0}, NXDSP_INVALID_ARGUMENT},
      {"rate too high", {384001, 0, 0, 0, 0, 0, 0}, NXDSP_INVALID_ARGUMENT},
      {"start above rate/2", {48000, 0, 24001, 30000, 0, 0, 0}, NXDSP_INVALID_ARGUMENT},
      {"end equal to start", {48000, 0, 100, 100, 0, 0, 0}, NXDSP_INVALID_ARGUMENT},
      {"tail equal to end - start", {48000, 0, 100, 1000, 900, 0, 0}, NXDSP_INVALID_ARGUMENT},
      {"tail just below end - start", {48000, 0, 100, 1000, 899, 0, 0}, 0},
      {"negative tail", {48000, 0, 100, 1000, -1, 0, 0}, NXDSP_INVALID_ARGUMENT},
      {"reserved flag", {48000, 0, 0, 0, 0, 0, 1}, NXDSP_INVALID_ARGUMENT},
      {"end above rate/2 is allowed", {48000, 0, 10, 30000, 0, 0, 0}, 0},
      {"highest rate, longest sweep", {384000, 15 * 384000, 0, 0, 0, 1, 0}, 0},
  };
  for (const Case& c : cases) {
    Gen gen(NXDSP_STIMULI_LOG_SWEEP);
    EXPECT_EQ(nxdsp_stimuli_generator_init(gen.g, NXDSP_STIMULI_LOG_SWEEP, &c.config), c.expect) << c.name;
  }
  Gen gen(NXDSP_STIMULI_LOG_SWEEP);
  // After this refused init the generator has no signal: reset repeats the refusal and generate
  // gives 0 samples.
  EXPECT_EQ(nxdsp_stimuli_generator_init(gen.g, NXDSP_STIMULI_FD_LOG_SWEEP, nullptr), NXDSP_NOT_AVAILABLE);
  EXPECT_EQ(nxdsp_stimuli_generator_reset(gen.g), NXDSP_NOT_AVAILABLE);
  float x[4];
  EXPECT_EQ(nxdsp_stimuli_generator_generate(gen.g, x, 4), 0);
  EXPECT_EQ(nxdsp_stimuli_generator_init(gen.g, 4, nullptr), NXDSP_INVALID_ARGUMENT);

  nxdsp_stimuli_generator* g = nullptr;
  nxdsp_test::last_error();
  EXPECT_EQ(TwoPass::sizing_error([&](nxdsp_allocator* a) { nxdsp_stimuli_generator_create(a, &g, 1); }), NXDSP_ERROR);
  EXPECT_EQ(nxdsp_test::last_error(), "Stimuli: FD logsweep not supported yet");
  EXPECT_EQ(TwoPass::sizing_error([&](nxdsp_allocator* a) { nxdsp_stimuli_generator_create(a, &g, 4); }), NXDSP_ERROR);
  EXPECT_EQ(nxdsp_test::last_error(), "Stimuli: Stimuli type not supported");
}

TEST(StimuliNoise, PeriodicNoiseRepeatsExactlyAndFollowsTheFilters) {
  Gen gen(NXDSP_STIMULI_PINK_NOISE);
  nxdsp_noise_config c{48000, 4096};
  ASSERT_EQ(nxdsp_stimuli_generator_init(gen.g, NXDSP_STIMULI_PINK_NOISE, &c), 0);
  // Blocks of 333 do not divide 4096, so periods begin inside blocks. The match is exact from the
  // very first period, which leaves no room for filter states carried over from the period before.
  const std::vector<float> x = gen.take(3 * 4096 + 5, 333);
  for (int32_t i = 0; i < 2 * 4096 + 5; ++i) ASSERT_EQ(x[i + 4096], x[i]) << i;
  // First sample from seed 4096.
  const uint32_t u = static_cast<uint32_t>((4096ull * 16807u) % 2147483647u);
  // u is 4096 x 16807 = 68841472, below the modulus and so unchanged, and white comes to about
  // 0.0995. The filter states start at 0, so each stage gives its gain times white, and the sum is
  // about 0.162. The order of the additions matters because the comparison is exact.
  const float white = 0.1f * std::cos(static_cast<float>(u) * 1.4629181e-9f);
  const float p0 = 0.099046f * white, p1 = 0.2965164f * white, p2 = 1.0526913f * white;
  EXPECT_EQ(x[0], p0 + p1 + p2 + 0.1848f * white);

  Gen free_running(NXDSP_STIMULI_PINK_NOISE);
  ASSERT_EQ(nxdsp_stimuli_generator_init(free_running.g, NXDSP_STIMULI_PINK_NOISE, nullptr), 0);
  const std::vector<float> y = free_running.take(8192);
  int32_t same = 0;
  for (int32_t i = 0; i < 4096; ++i) same += y[i] == y[i + 4096];
  EXPECT_LT(same, 10);
  EXPECT_EQ(nxdsp_stimuli_generator_reset(free_running.g), 0);
  EXPECT_EQ(free_running.take(16), std::vector<float>(y.begin(), y.begin() + 16));
}

TEST(StimuliTone, SineAndSquare) {
  Gen sine(NXDSP_STIMULI_TONE);
  nxdsp_tone_config c{48000.0f, 0, 0, 1000.0f, 0.0f, 0};
  ASSERT_EQ(nxdsp_stimuli_generator_init(sine.g, NXDSP_STIMULI_TONE, &c), 0);
  const std::vector<float> s = sine.take(96);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_NEAR(s[12], 1.0f, 1e-5);  // a quarter period
  for (int32_t i = 0; i < 48; ++i) EXPECT_NEAR(s[i + 48], s[i], 1e-4) << i;

  Gen square(NXDSP_STIMULI_TONE);
  nxdsp_tone_config q{1000.0f, 0, 1, 100.0f, 0.25f, 1};
  ASSERT_EQ(nxdsp_stimuli_generator_init(square.g, NXDSP_STIMULI_TONE, &q), 0);
  // Each sample advances the phase by 100 / 1000 = 0.1. The output is high while the phase is
  // below 0.25 - 0.1 = 0.15, so samples 0 and 1 are high, sample 2 is low, and sample 11, at phase
  // 0.1 again, is high.
  const std::vector<float> v = square.take(20);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[2], 0.0f);  // phase 0.2 is not below duty - step = 0.15
  EXPECT_EQ(v[9], 0.0f);
  EXPECT_EQ(v[11], 1.0f);
  EXPECT_EQ(nxdsp_stimuli_generator_reset(square.g), NXDSP_INVALID_ARGUMENT);

  struct Case {
    nxdsp_tone_config config;
    const char* name;
  };
  // The zero rate comes with frequency 0, so the limit of rate / 2 is not what refuses it. The
  // duty case uses waveform 1, the square, as a duty applies there.
  for (const Case& bad : {Case{{0.0f, 0, 0, 0.0f, 0, 0}, "rate 0"}, Case{{-1.0f, 0, 0, 0.0f, 0, 0}, "negative rate"},
                          Case{{48000.0f, 1, 0, 100.0f, 0, 0}, "reserved"},
                          Case{{48000.0f, 0, 2, 100.0f, 0, 0}, "waveform"},
                          Case{{48000.0f, 0, 0, 24001.0f, 0, 0}, "above rate/2"},
                          Case{{48000.0f, 0, 1, 100.0f, 1.5f, 0}, "duty"}}) {
    Gen t(NXDSP_STIMULI_TONE);
    EXPECT_EQ(nxdsp_stimuli_generator_init(t.g, NXDSP_STIMULI_TONE, &bad.config), NXDSP_INVALID_ARGUMENT) << bad.name;
  }
}

// A short sweep (0.1 s at 22050 Hz) for programmes.
struct Programme {
  TwoPass memory;
  nxdsp_stimuli* seq = nullptr;
  nxdsp_stimuli_generator* gens[3] = {nullptr, nullptr, nullptr};
  // A generator the sequencer never plays, so that sweep() can reset it and draw from it without
  // moving what is under test.
  nxdsp_stimuli_generator* reference = nullptr;
  // 2205 is 22050 / 10, the shortest length a sweep may have at this rate.
  int32_t n = 2205;
  std::vector<std::vector<float>> out;

  Programme() {
    EXPECT_TRUE(memory.build([&](nxdsp_allocator* a) {
      nxdsp_stimuli_create(a, &seq, 3, 5);
      for (auto& g : gens) nxdsp_stimuli_generator_create(a, &g, 0);
      nxdsp_stimuli_generator_create(a, &reference, 0);
    }));
    EXPECT_EQ(nxdsp_stimuli_init(seq, 3, 5), 0);
    nxdsp_log_sweep_config c{22050, n, 0, 0, 0, 0, 0};
    for (auto* g : gens) EXPECT_EQ(nxdsp_stimuli_generator_init(g, 0, &c), 0);
    EXPECT_EQ(nxdsp_stimuli_generator_init(reference, 0, &c), 0);
  }

  std::vector<float> sweep() {
    std::vector<float> s(n);
    nxdsp_stimuli_generator_reset(reference);
    nxdsp_stimuli_generator_generate(reference, s.data(), n);
    return s;
  }

  // Renders `frames` in blocks; returns the progress after every block.
  std::vector<nxdsp_stimuli_progress> render(int32_t frames, int32_t block) {
    // out begins afresh on each call, while the sequencer carries on from where it stood. Frames
    // are rounded up to whole blocks, so out can be longer than asked, and progress[b] is the
    // state after (b + 1) * block frames.
    out.assign(3, std::vector<float>());
    std::vector<nxdsp_stimuli_progress> progress;
    // The buffers are reused without clearing, so the sequencer itself has to write the zeros of
    // silent outputs.
    std::vector<std::vector<float>> buf(3, std::vector<float>(block));
    for (int32_t at = 0; at < frames; at += block) {
      float* op[3] = {buf[0].data(), buf[1].data(), buf[2].data()};
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_stimuli_process(seq, &s, op, 3, block);
      EXPECT_EQ(s.code, 0u);
      for (int c = 0; c < 3; ++c) out[c].insert(out[c].end(), buf[c].begin(), buf[c].end());
      nxdsp_stimuli_progress p;
      nxdsp_stimuli_get_progress(seq, &p);
      progress.push_back(p);
    }
    return progress;
  }
};

TEST(StimuliSequence, OutputsPlayOneAfterAnotherWithTheGap) {
  Programme p;
  const int32_t outputs[2] = {0, 1};
  ASSERT_EQ(nxdsp_stimuli_set_sequence(p.seq, p.gens[0], outputs, 2, 1, 100), 0);
  // Each output takes its sweep and a gap, the last one too: 2 x (2205 + 100) = 4610 frames. The
  // second sweep covers frames 2305 to 4509.
  const int32_t total = 2 * (p.n + 100);
  const auto progress = p.render(total + 256, 64);
  const std::vector<float> s = p.sweep();
  for (int32_t i = 0; i < total; ++i) {
    const float want0 = i < p.n ? s[i] : 0.0f;
    const float want1 = (i >= p.n + 100 && i < 2 * p.n + 100) ? s[i - p.n - 100] : 0.0f;
    ASSERT_EQ(p.out[0][i], want0) << i;
    ASSERT_EQ(p.out[1][i], want1) << i;
    ASSERT_EQ(p.out[2][i], 0.0f) << i;
  }
  EXPECT_EQ(progress[0].channel_mask, 1u);
  EXPECT_EQ(progress[0].total, total);
  EXPECT_FLOAT_EQ(progress[0].progress, 64.0f / total);
  // Entry 2405 / 64 = 37 is taken after 38 blocks, at frame 2432, when output 1 alone is playing;
  // the mask has one bit per output.
  EXPECT_EQ(progress[(p.n + 200) / 64].channel_mask, 2u);
  bool reached = false;
  for (size_t b = 0; b < progress.size(); ++b) {
    // After 72 blocks the position is 4608, two frames short of the end, and progress must still
    // be below 1. After 73 blocks it is 4672 and progress must be exactly 1.
    const int32_t position = static_cast<int32_t>((b + 1) * 64);
    if (position >= total) {
      EXPECT_EQ(progress[b].progress, 1.0f);
      EXPECT_EQ(progress[b].channel_mask, 0u);
      reached = true;
    } else {
      EXPECT_LT(progress[b].progress, 1.0f);
    }
  }
  EXPECT_TRUE(reached);

  // Stop: no programme, nothing playing; rewind replays from the start.
  ASSERT_EQ(nxdsp_stimuli_stop(p.seq), 0);
  nxdsp_stimuli_progress after;
  nxdsp_stimuli_get_progress(p.seq, &after);
  EXPECT_EQ(after.progress, 0.0f);
  EXPECT_EQ(after.channel_mask, 0u);

  const int32_t bad_outputs[2] = {0, 3};
  EXPECT_EQ(nxdsp_stimuli_set_sequence(p.seq, p.gens[0], bad_outputs, 2, 1, 0), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_stimuli_set_sequence(p.seq, p.gens[0], outputs, 2, 2, 0), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_stimuli_set_sequence(p.seq, p.gens[0], outputs, 2, 1, -1), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_stimuli_set_sequence(p.seq, p.gens[0], outputs, 5, 1, 0), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_stimuli_set_sequence(p.seq, nullptr, outputs, 2, 1, 0), NXDSP_INVALID_ARGUMENT);
}

TEST(StimuliSequence, OverlappedSweepsStartAtTheirOffsets) {
  Programme p;
  const int32_t outputs[3] = {0, 1, -1};
  // The entry with output -1 closes the list, and its offset, 1000 + 2205 + 50 = 3255, is the
  // length of the programme.
  const int32_t offsets[3] = {0, 1000, 1000 + p.n + 50};
  ASSERT_EQ(nxdsp_stimuli_set_overlapped(p.seq, p.gens, outputs, offsets, 3), 0);
  const auto progress = p.render(offsets[2] + 64, 50);
  const std::vector<float> s = p.sweep();
  for (int32_t i = 0; i < offsets[2]; ++i) {
    ASSERT_EQ(p.out[0][i], i < p.n ? s[i] : 0.0f) << i;
    ASSERT_EQ(p.out[1][i], (i >= 1000 && i < 1000 + p.n) ? s[i - 1000] : 0.0f) << i;
  }
  EXPECT_EQ(progress[0].channel_mask, 1u);
  // Output 0 plays frames 0 to 2204 and output 1 frames 1000 to 3204. Entry 30 is taken at frame
  // 1550 with mask 1 + 2 = 3, and entry 46 at frame 2350, where output 1 is the one left.
  EXPECT_EQ(progress[1500 / 50].channel_mask, 3u);  // both play while they overlap
  EXPECT_EQ(progress[(p.n + 100) / 50].channel_mask, 2u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().progress, 1.0f);

  struct Bad {
    const char* name;
    std::vector<int32_t> outputs, offsets;
  };
  // In the fourth case a sweep of 2205 samples cannot end by frame 100. The last case has five
  // sweeps and the closing entry, six in all against the five the sequencer was made for; its
  // offsets lie 3000 apart, so no sweeps overlap.
  const std::vector<Bad> bad = {
      {"one entry", {-1}, {0}},
      {"no terminator", {0, 1}, {0, 5000}},
      {"output out of range", {3, -1}, {0, 5000}},
      {"sweep runs past the end", {0, -1}, {0, 100}},
      {"earlier start on the same output", {0, 0, -1}, {5000, 0, 20000}},
      {"too many entries", {0, 0, 0, 0, 0, -1}, {0, 3000, 6000, 9000, 12000, 20000}},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(nxdsp_stimuli_set_overlapped(p.seq, p.gens, b.outputs.data(), b.offsets.data(),
                                           static_cast<int32_t>(b.outputs.size())),
              NXDSP_INVALID_ARGUMENT)
        << b.name;
  }
  // Overlapping sweeps need a generator each, because one generator has one position and cannot
  // give two parts of its sweep at once.
  nxdsp_stimuli_generator* shared[3] = {p.gens[0], p.gens[0], p.gens[2]};
  EXPECT_EQ(nxdsp_stimuli_set_overlapped(p.seq, shared, outputs, offsets, 3), NXDSP_INVALID_ARGUMENT);
}

TEST(StimuliSequence, SingleOutputPlaysWithoutEndAndNeverHangs) {
  Programme p;
  ASSERT_EQ(nxdsp_stimuli_set_single(p.seq, p.gens[1], 2), 0);
  // 2205 is 7 x 300 + 105, so the sweep starts again inside a block, and the join must leave no
  // gap.
  p.render(3 * p.n, 300);
  const std::vector<float> s = p.sweep();
  for (int32_t i = 0; i < 3 * p.n; ++i) {
    ASSERT_EQ(p.out[2][i], s[i % p.n]) << i;
    ASSERT_EQ(p.out[0][i], 0.0f);
  }
  nxdsp_stimuli_progress pr;
  nxdsp_stimuli_get_progress(p.seq, &pr);
  // An endless programme has no length to measure against, so its progress stays 0. Mask 4 is the
  // bit of output 2.
  EXPECT_EQ(pr.progress, 0.0f);
  EXPECT_EQ(pr.channel_mask, 4u);

  // A generator that has nothing to give (the refused kind) leaves silence, without hanging.
  nxdsp_stimuli_generator_init(p.gens[0], NXDSP_STIMULI_FD_LOG_SWEEP, nullptr);
  ASSERT_EQ(nxdsp_stimuli_set_single(p.seq, p.gens[0], 0), 0);
  p.render(128, 128);
  for (float v : p.out[0]) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(nxdsp_stimuli_set_single(p.seq, p.gens[0], 3), NXDSP_INVALID_ARGUMENT);
}

TEST(StimuliSequence, ProcessAndSetUpRefusals) {
  Programme p;
  std::vector<float> a(16), b(16), c(16);
  float* out[3] = {a.data(), b.data(), c.data()};
  nxdsp_status s;
  nxdsp_status_init(&s);
  nxdsp_stimuli_process(p.seq, &s, out, 3, 16);  // nothing programmed
  EXPECT_EQ(s.code, NXDSP_INVALID_ARGUMENT);
  nxdsp_test::last_error();
  ASSERT_EQ(nxdsp_stimuli_set_single(p.seq, p.gens[0], 0), 0);
  for (int32_t n_out : {2, 4}) {
    nxdsp_status_init(&s);
    nxdsp_stimuli_process(p.seq, &s, out, n_out, 16);
    EXPECT_EQ(s.code, NXDSP_INVALID_ARGUMENT);
  }
  // Two refusals come before this read, and a second message is stored with a star in front, so
  // the file name is searched for and not expected at the start.
  EXPECT_NE(nxdsp_test::last_error().find("stimuli.cpp:"), std::string::npos);
  float* with_null[3] = {a.data(), nullptr, c.data()};
  nxdsp_status_init(&s);
  nxdsp_stimuli_process(p.seq, &s, with_null, 3, 16);
  EXPECT_EQ(s.code, NXDSP_INVALID_ARGUMENT);
  nxdsp_status_init(&s);
  nxdsp_stimuli_process(p.seq, &s, out, 3, -1);
  EXPECT_EQ(s.code, NXDSP_INVALID_ARGUMENT);
  nxdsp_test::last_error();

  EXPECT_EQ(nxdsp_stimuli_init(p.seq, 0, 5), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(nxdsp_stimuli_init(p.seq, 3, 0), NXDSP_INVALID_ARGUMENT);
  nxdsp_stimuli* seq = nullptr;
  // Creation takes no status record, so the reason for a failure is read from the stored message,
  // which each read empties for the next case.
  EXPECT_EQ(TwoPass::sizing_error([&](nxdsp_allocator* al) { nxdsp_stimuli_create(al, &seq, 0, 1); }), NXDSP_ERROR);
  EXPECT_EQ(nxdsp_test::last_error(), "Stimuli: No outputs defined");
  EXPECT_EQ(TwoPass::sizing_error([&](nxdsp_allocator* al) { nxdsp_stimuli_create(al, &seq, 1, 0); }), NXDSP_ERROR);
  EXPECT_EQ(nxdsp_test::last_error(), "Stimuli: No sequences defined");
  EXPECT_EQ(TwoPass::sizing_error([&](nxdsp_allocator* al) { nxdsp_stimuli_create(al, nullptr, 1, 1); }), NXDSP_ERROR);
  EXPECT_EQ(nxdsp_test::last_error(), "Stimuli: ptr_me == NULL");
}

}  // namespace

}  // namespace stimuli_test
