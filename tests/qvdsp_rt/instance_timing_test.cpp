// The delay an instance plays against the latency it reports, and the time base across a
// room-correction switch: whole instances of every live topology, with and without the
// reframer, at the base rate and sub-sampled by 2 and 4.
#include "qvdsp_rt/instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "qvdsp_rt/delay_gain.h"
#include "qvdsp_rt/filter_writer.h"
#include "tests/qvdsp_rt/helpers/identity_blobs.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace instance_timing_test {

namespace {

using qvdsp_test::config_for;
using qvdsp_test::identity_blob;
using qvdsp_test::lib_params;
using qvdsp_test::load_rc;
using qvdsp_test::RealInstance;
using qvdsp_test::use_lib_params;

using Signal = std::vector<std::vector<float>>;  // per channel

const std::vector<int32_t> kStereo = {0, 1};

const char* name_of(qvdsp_live_topology t) {
  return t == QVDSP_LIVE_TOPOLOGY_FIIR ? "FIIR" : t == QVDSP_LIVE_TOPOLOGY_DRFIR ? "DRFIR" : "MRFIR";
}

// Plays `in` through the instance in calls of `chunk` frames (the last may be shorter).
Signal play(qvdsp* q, const Signal& in, int32_t chunk) {
  const size_t length = in[0].size();
  Signal out(in.size(), std::vector<float>(length, 0.0f));
  for (size_t at = 0; at < length; at += static_cast<size_t>(chunk)) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(chunk), length - at));
    std::vector<const float*> ip;
    std::vector<float*> op;
    for (auto& c : in) ip.push_back(c.data() + at);
    for (auto& c : out) op.push_back(c.data() + at);
    EXPECT_EQ(qvdsp_process(q, ip.data(), op.data(), n), 0) << "at " << at;
  }
  return out;
}

Signal silence(size_t length, size_t channels = 2) { return Signal(channels, std::vector<float>(length, 0.0f)); }

// Enough to take up an enable: the 20 ms fade and a warm-up of the longest lane, in blocks.
size_t settle_length(int32_t rate, int32_t block) {
  const size_t samples = static_cast<size_t>(rate) / 20 + 2048 * static_cast<size_t>(rate / 48000);
  return (samples / block + 3) * static_cast<size_t>(block);
}

struct LatencyCase {
  qvdsp_live_topology topology;
  int32_t rate;
  int32_t block;
  bool reframer;
  int32_t chunk;  // frames per call; the block size unless a reframer takes other lengths
  bool on;
  int32_t word = 0;  // the filter's own delay at the base rate, which its latency word reports
};

std::string describe(const LatencyCase& c) {
  return std::string(name_of(c.topology)) + " " + std::to_string(c.rate) + " Hz block " + std::to_string(c.block) +
         (c.reframer ? " reframer, calls of " + std::to_string(c.chunk) : std::string(" no reframer")) +
         (c.on ? ", room correction on" : ", room correction off") +
         (c.word ? ", latency word " + std::to_string(c.word) : std::string());
}

// A pre-delayed filter's latency word per topology: within what each can hold.
int32_t word_for(qvdsp_live_topology t) { return t == QVDSP_LIVE_TOPOLOGY_MRFIR ? 200 : 512; }

std::vector<LatencyCase> latency_cases() {
  std::vector<LatencyCase> cases;
  for (const qvdsp_live_topology t :
       {QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_LIVE_TOPOLOGY_MRFIR}) {
    for (const int32_t d : {1, 2, 4}) {
      for (const int32_t base_block : {128, 512}) {
        const int32_t block = base_block * d;
        for (const bool on : {true, false}) {
          cases.push_back({t, 48000 * d, block, false, block, on});
          cases.push_back({t, 48000 * d, block, true, block, on});
          cases.push_back({t, 48000 * d, block, true, 100, on});
        }
      }
      for (const bool on : {true, false}) cases.push_back({t, 48000 * d, 256 * d, false, 256 * d, on, word_for(t)});
    }
  }
  return cases;
}

class InstanceTiming : public testing::Test {
 protected:
  void SetUp() override { use_lib_params(lib_params()); }
};

// An impulse on both inputs comes out, on both outputs, exactly the reported latency
// later, whatever the topology, rate, reframing and room-correction state.
TEST_F(InstanceTiming, AnImpulsePlaysExactlyTheReportedLatencyLate) {
  for (const LatencyCase& c : latency_cases()) {
    SCOPED_TRACE(describe(c));
    RealInstance r;
    ASSERT_EQ(r.build(config_for(c.topology, c.reframer), kStereo, kStereo, c.rate, c.block), QVDSP_SUCCESS);
    qvdsp* q = r.get();
    ASSERT_EQ(load_rc(q, identity_blob(c.topology, 2, 1.0f, c.word)), QVDSP_SUCCESS);
    if (c.on) {
      ASSERT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
    }
    // Settle in the caller's chunks; one of another length leaves the reframer mid-frame.
    play(q, silence(settle_length(c.rate, c.block) + (c.chunk != c.block ? 37 : 0)), c.chunk);
    const int32_t latency = qvdsp_get_latency(q);
    const size_t blocks = static_cast<size_t>(latency) / static_cast<size_t>(c.block) + 4;
    Signal impulse = silence(blocks * static_cast<size_t>(c.block));
    impulse[0][0] = impulse[1][0] = 1.0f;
    const Signal out = play(q, impulse, c.chunk);
    for (size_t ch = 0; ch < 2; ++ch) {
      const auto peak = std::max_element(out[ch].begin(), out[ch].end(),
                                         [](float a, float b) { return std::fabs(a) < std::fabs(b); });
      EXPECT_EQ(peak - out[ch].begin(), latency) << "channel " << ch;
      if (c.rate == 48000) {
        EXPECT_NEAR(*peak, 1.0f, 1e-5f) << "channel " << ch;
      } else {
        EXPECT_GT(*peak, 0.8f) << "channel " << ch;  // the resampled band and the high-pass path
      }
    }
    bool enabled = !c.on;
    ASSERT_EQ(qvdsp_drc_is_enabled(q, &enabled), QVDSP_SUCCESS);
    EXPECT_EQ(enabled, c.on);
  }
}

// A bass-control filter that passes `channels` channels through every section, its last
// section delaying each by `delay` base-rate samples.
std::vector<uint8_t> bass_delay_blob(uint32_t channels, int32_t delay) {
  return qvdsp_test::written([=](nxdsp_allocator* a) {
    const float identity[5] = {0, 0, 1, 0, 0};
    qvdsp_filter_writer_bc_header(a, 5);
    for (uint32_t s = 0; s < 5; ++s) {
      const bool delays = s == 2 || s == 4;
      qvdsp_filter_writer_bc_section(a, delays ? QVDSP_BC_KIND_DELAY_GAIN : QVDSP_BC_KIND_IIR, s,
                                     static_cast<int32_t>(channels));
      for (uint32_t c = 0; c < channels; ++c) {
        if (delays) {
          qvdsp_filter_writer_bc_dg_cell(a, c, c, c, s == 4 ? delay : 0, 1.0f);
        } else {
          qvdsp_filter_writer_bc_iir_cell(a, c, c, c, identity, 1);
        }
      }
    }
  });
}

// The delays qvdsp.h names as left out of the figure play on top of it: the output and
// input delay-gain delays of a channel and bass control's section delays (base-rate
// samples, so times the sub-sampling factor) add to the reported latency, at the base
// rate and sub-sampled.
TEST_F(InstanceTiming, CallerSetDelaysPlayOnTopOfTheFigure) {
  struct Case {
    int32_t rate, output_delay, input_delay, bass_delay;
  };
  for (const Case& c : {Case{48000, 100, 0, 0}, Case{48000, 0, 100, 0}, Case{96000, 100, 40, 0},
                        Case{192000, 100, 0, 0}, Case{48000, 0, 0, 50}, Case{96000, 0, 0, 50},
                        Case{192000, 0, 0, 50}, Case{96000, 100, 40, 50}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, output delay " << c.output_delay << ", input delay "
                                    << c.input_delay << ", bass-control section delay " << c.bass_delay);
    const int32_t d = c.rate / 48000;
    const int32_t block = 256 * d;
    qvdsp_config config = config_for(QVDSP_LIVE_TOPOLOGY_FIIR);
    config.delay_gain_enabled = true;
    config.input_delay_gain_enabled = true;
    // Bass control plays where an LFE input and a subwoofer output are wired.
    const size_t channels = c.bass_delay ? 3 : 2;
    std::vector<int32_t> ins = kStereo, outs = kStereo;
    if (c.bass_delay) {
      config.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
      ins = {0, 0, QVDSP_LFE_GROUP};
      outs = {0, 1, QVDSP_SUBWOOFER_OUTPUT};
    }
    RealInstance r;
    ASSERT_EQ(r.build(config, ins, outs, c.rate, block), QVDSP_SUCCESS);
    qvdsp* q = r.get();
    ASSERT_EQ(load_rc(q, identity_blob(QVDSP_LIVE_TOPOLOGY_FIIR, static_cast<int32_t>(channels), 1.0f, 512)),
              QVDSP_SUCCESS);
    ASSERT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
    if (c.bass_delay) {
      qvdsp_filter_metadata m{};
      const std::vector<uint8_t> blob = bass_delay_blob(static_cast<uint32_t>(channels), c.bass_delay);
      m.size = blob.size();
      qvdsp_filter_loader* l = nullptr;
      ASSERT_EQ(qvdsp_bc_load_filter(q, &l, &m), QVDSP_SUCCESS);
      ASSERT_EQ(qvdsp_test::write_blob(l, blob), QVDSP_READY_TO_COMMIT);
      ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
      ASSERT_EQ(qvdsp_bc_enable(q, true), QVDSP_SUCCESS);
    }
    qvdsp_delay_gain* out_dg = qvdsp_find_output_delay_gain(q);
    qvdsp_delay_gain* in_dg = qvdsp_find_input_delay_gain(q);
    ASSERT_NE(out_dg, nullptr);
    ASSERT_NE(in_dg, nullptr);
    for (int32_t ch = 0; ch < static_cast<int32_t>(channels); ++ch) {
      ASSERT_EQ(qvdsp_delay_gain_set_delay(out_dg, ch, c.output_delay), QVDSP_SUCCESS);
      ASSERT_EQ(qvdsp_delay_gain_set_delay(in_dg, ch, c.input_delay), QVDSP_SUCCESS);
    }
    ASSERT_EQ(qvdsp_delay_gain_enable_delay(out_dg, true), QVDSP_SUCCESS);
    ASSERT_EQ(qvdsp_delay_gain_enable_delay(in_dg, true), QVDSP_SUCCESS);
    play(q, silence(settle_length(c.rate, block), channels), block);
    const int32_t latency = qvdsp_get_latency(q);
    const int32_t on_top = c.output_delay + c.input_delay + c.bass_delay * d;
    const size_t blocks = static_cast<size_t>(latency + 2 * on_top) / block + 4;
    Signal impulse = silence(blocks * static_cast<size_t>(block), channels);
    impulse[0][0] = impulse[1][0] = 1.0f;
    const Signal out = play(q, impulse, block);
    for (size_t ch = 0; ch < 2; ++ch) {
      const auto peak = std::max_element(out[ch].begin(), out[ch].end(),
                                         [](float a, float b) { return std::fabs(a) < std::fabs(b); });
      EXPECT_EQ(peak - out[ch].begin(), latency + on_top) << "channel " << ch;
      EXPECT_GT(std::fabs(*peak), 0.8f) << "channel " << ch;
    }
  }
}

// The stimuli path's delay is the reframer's frame alone: a level calibration plays the
// same samples whatever the filter path reports, and a reframer delays them by its frame.
TEST_F(InstanceTiming, StimuliPlayWithTheReframersFrameAsTheirOnlyDelay) {
  const int32_t block = 256;
  auto run = [&](bool reframer, bool filter, int32_t* latency) {
    RealInstance r;
    EXPECT_EQ(r.build(config_for(QVDSP_LIVE_TOPOLOGY_FIIR, reframer), kStereo, kStereo, 48000, block), QVDSP_SUCCESS);
    qvdsp* q = r.get();
    if (filter) {
      EXPECT_EQ(load_rc(q, identity_blob(QVDSP_LIVE_TOPOLOGY_FIIR, 2, 1.0f, 512)), QVDSP_SUCCESS);
      EXPECT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
    }
    play(q, silence(settle_length(48000, block)), block);
    *latency = qvdsp_get_latency(q);
    EXPECT_EQ(qvdsp_stimuli_level_cal_start(q, 0), QVDSP_SUCCESS);
    return play(q, silence(64 * block), block)[0];
  };
  int32_t plain_latency = 0, filtered_latency = 0, reframed_latency = 0;
  const std::vector<float> plain = run(false, false, &plain_latency);
  const std::vector<float> filtered = run(false, true, &filtered_latency);
  const std::vector<float> reframed = run(true, false, &reframed_latency);
  EXPECT_EQ(plain_latency, 0);
  EXPECT_EQ(filtered_latency, 512);
  ASSERT_GT(reframed_latency, 0);
  ASSERT_GT(*std::max_element(plain.begin(), plain.end()), 0.01f);
  for (size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(filtered[i], plain[i]) << i;
    const float expected = i >= static_cast<size_t>(reframed_latency) ? plain[i - reframed_latency] : 0.0f;
    ASSERT_NEAR(reframed[i], expected, 1e-6f) << i;
  }
}

// Amplitude and phase of a tone of `freq` over whole periods of `out` from `start`.
struct ToneWindow {
  double amplitude, phase;
};

ToneWindow measure(const std::vector<float>& out, size_t start, size_t period, double freq, double rate) {
  double s = 0.0, k = 0.0;
  for (size_t i = start; i < start + period; ++i) {
    const double w = 2.0 * M_PI * freq * static_cast<double>(i) / rate;
    s += out[i] * std::sin(w);
    k += out[i] * std::cos(w);
  }
  s *= 2.0 / static_cast<double>(period);
  k *= 2.0 / static_cast<double>(period);
  return {std::hypot(s, k), std::atan2(k, s)};
}

double wrapped(double a) { return std::remainder(a, 2.0 * M_PI); }

// A steady 1 kHz tone while room correction (a filter of gain 0.5) is switched on and off
// again: the output's envelope never falls more than 1 dB below the quieter state, its
// phase never moves, and the reported latency is one figure throughout.
TEST_F(InstanceTiming, SwitchingRoomCorrectionKeepsTheToneWholeAndInTime) {
  struct Case {
    qvdsp_live_topology topology;
    int32_t rate;
  };
  for (const Case& c : {Case{QVDSP_LIVE_TOPOLOGY_DRFIR, 48000}, Case{QVDSP_LIVE_TOPOLOGY_DRFIR, 96000},
                        Case{QVDSP_LIVE_TOPOLOGY_FIIR, 48000}, Case{QVDSP_LIVE_TOPOLOGY_MRFIR, 192000}}) {
    SCOPED_TRACE(std::string(name_of(c.topology)) + " " + std::to_string(c.rate) + " Hz");
    const int32_t d = c.rate / 48000;
    const int32_t block = 256 * d;
    RealInstance r;
    ASSERT_EQ(r.build(config_for(c.topology), kStereo, kStereo, c.rate, block), QVDSP_SUCCESS);
    qvdsp* q = r.get();
    ASSERT_EQ(load_rc(q, identity_blob(c.topology, 2, 0.5f)), QVDSP_SUCCESS);

    const double freq = 1000.0;
    const size_t period = static_cast<size_t>(c.rate / 1000);
    const size_t stretch = 40 * static_cast<size_t>(block);  // well beyond a fade and its warm-up
    int64_t played = 0;
    std::vector<float> out;
    std::vector<int32_t> latencies;
    auto run = [&](size_t length) {
      const std::vector<float> tone = qvdsp_test::sine(static_cast<int32_t>(length), freq, c.rate, played, 0.5f);
      const Signal o = play(q, {tone, tone}, block);
      out.insert(out.end(), o[0].begin(), o[0].end());
      played += static_cast<int64_t>(length);
      latencies.push_back(qvdsp_get_latency(q));
    };
    run(stretch);  // off: the bypass
    const size_t on_at = out.size();
    ASSERT_EQ(qvdsp_drc_enable(q, true), QVDSP_SUCCESS);
    run(stretch);  // fading in, then on
    const size_t off_at = out.size();
    ASSERT_EQ(qvdsp_drc_enable(q, false), QVDSP_SUCCESS);
    run(stretch);  // fading out, then off again

    for (int32_t l : latencies) EXPECT_EQ(l, latencies[0]);
    const double expected_phase = -2.0 * M_PI * freq * latencies[0] / c.rate;
    const ToneWindow off = measure(out, on_at - 4 * period, period, freq, c.rate);
    const ToneWindow on = measure(out, off_at - 4 * period, period, freq, c.rate);
    EXPECT_NEAR(off.amplitude, 0.5, 0.01);
    EXPECT_NEAR(on.amplitude, 0.25, 0.01);
    const double floor = std::min(on.amplitude, off.amplitude) * std::pow(10.0, -1.0 / 20.0);
    double lowest = 1.0, worst_phase = 0.0;
    for (size_t at = stretch / 2; at + period <= out.size(); at += period / 4) {
      const ToneWindow w = measure(out, at, period, freq, c.rate);
      lowest = std::min(lowest, w.amplitude);
      worst_phase = std::max(worst_phase, std::fabs(wrapped(w.phase - expected_phase)));
    }
    EXPECT_GE(lowest, floor) << "dip " << 20.0 * std::log10(lowest / std::min(on.amplitude, off.amplitude)) << " dB";
    EXPECT_LT(worst_phase, 0.02) << "radians";
  }
}

}  // namespace

}  // namespace instance_timing_test
