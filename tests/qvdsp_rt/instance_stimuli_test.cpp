// Stimuli through a whole runtime instance (library set up, two-pass qvdsp_alloc,
// qvdsp_init; the test thread plays the audio thread): start on a channel list and on all
// channels, overlapped start, level calibration, progress, watchdog expiry and
// postponement, per-channel attenuation ramps, each with its event sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "qvdsp_rt/qvdsp.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace instance_stimuli_test {

namespace {

using qvdsp_test::fiir_config;
using qvdsp_test::lib_params;
using qvdsp_test::RealInstance;
using qvdsp_test::use_lib_params;
using Kinds = std::vector<std::pair<int32_t, int32_t>>;
using Blocks = std::vector<std::vector<float>>;

constexpr int32_t kBlock = 256;
constexpr int32_t kRate = 48000;
constexpr float kInput = 0.5f;  // what the filter path passes through unfiltered

struct Log {
  Kinds events;
  std::vector<int64_t> at;  // block of each event
  int64_t block = 0;
  static void record(void* user, const qvdsp_stimuli_event* e) {
    auto* log = static_cast<Log*>(user);
    log->events.emplace_back(e->kind, e->channel);
    log->at.push_back(log->block);
  }
  int64_t block_of(int32_t kind) const {
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].first == kind) return at[i];
    return -1;
  }
};

class InstanceStimuli : public testing::Test {
 protected:
  void SetUp() override { use_lib_params(lib_params()); }

  // An instance whose sweeps last `seconds`; inputs as outputs.
  void build(RealInstance& r, std::vector<int32_t> outputs, float seconds = 0.1f) {
    qvdsp_config c = fiir_config();
    c.log_sweep_options.length = seconds;
    std::vector<int32_t> inputs(outputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) inputs[i] = static_cast<int32_t>(i);
    ASSERT_EQ(r.build(c, inputs, outputs, kRate, kBlock), QVDSP_SUCCESS);
  }

  // Plays n blocks of the constant input, counting them into the log and appending the
  // outputs to `capture` when given.
  void play(RealInstance& r, int64_t n, Log* log = nullptr, Blocks* capture = nullptr) {
    for (int64_t b = 0; b < n; ++b) {
      const auto o = r.level_block(kInput);
      if (capture) {
        capture->resize(o.size());
        for (size_t c = 0; c < o.size(); ++c) (*capture)[c].insert((*capture)[c].end(), o[c].begin(), o[c].end());
      }
      if (log) ++log->block;
    }
  }

  qvdsp_stimuli_watchdog_info feed(RealInstance& r) {
    qvdsp_stimuli_watchdog_info info{};
    EXPECT_EQ(qvdsp_stimuli_watchdog(r.get(), &info), QVDSP_SUCCESS);
    return info;
  }
};

// Silent but for the filters' tiny anti-denormal offset.
bool quiet(const std::vector<float>& v, size_t from, size_t to) {
  for (size_t i = from; i < to && i < v.size(); ++i)
    if (std::fabs(v[i]) > 1e-15f) return false;
  return true;
}

bool loud(const std::vector<float>& v, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < v.size(); ++i) e += static_cast<double>(v[i]) * v[i];
  return e > 1e-3;
}

TEST_F(InstanceStimuli, StartOnAllChannelsReachesFullProgressOnTime) {
  RealInstance r;
  build(r, {0, 1});
  Log log;
  ASSERT_EQ(qvdsp_stimuli_start(r.get(), &Log::record, &log, nullptr, 0), QVDSP_SUCCESS);
  EXPECT_EQ(feed(r).progress, 0.0f);
  // Channels 0, 1, 0: three sweeps of 4800 samples, each with half a second after it,
  // behind two blocks of silence.
  const int64_t end = 2 * kBlock + 3 * (4800 + 24000);
  const int64_t last_block = (end + kBlock - 1) / kBlock;
  Blocks got;
  play(r, last_block - 1, &log, &got);
  const qvdsp_stimuli_watchdog_info before = feed(r);
  EXPECT_LT(before.progress, 1.0f);
  EXPECT_GT(before.progress, 0.99f);
  play(r, 1, &log, &got);
  EXPECT_EQ(feed(r).progress, 1.0f);
  play(r, 2, &log, &got);
  EXPECT_EQ(log.events, (Kinds{{QVDSP_STIMULI_STARTED, -1},
                               {QVDSP_STIMULI_CHANNEL_STARTED, 0},
                               {QVDSP_STIMULI_CHANNEL_FINISHED, 0},
                               {QVDSP_STIMULI_CHANNEL_STARTED, 1},
                               {QVDSP_STIMULI_CHANNEL_FINISHED, 1},
                               {QVDSP_STIMULI_CHANNEL_STARTED, 0},
                               {QVDSP_STIMULI_CHANNEL_FINISHED, 0},
                               {QVDSP_STIMULI_FINISHED, -1}}));
  EXPECT_EQ(log.block_of(QVDSP_STIMULI_FINISHED), last_block);  // judged at the start of the next block
  // The filter path is gone once the stimulus has faded in: channel 1 is silent while
  // channel 0 sweeps, and the other way round.
  EXPECT_TRUE(loud(got[0], 512, 512 + 4800));
  EXPECT_TRUE(quiet(got[1], 512, 512 + 4800));
  EXPECT_TRUE(loud(got[1], 512 + 28800, 512 + 28800 + 4800));
  EXPECT_TRUE(quiet(got[0], 512 + 28800, 512 + 28800 + 4800));
}

TEST_F(InstanceStimuli, StartOnAChannelList) {
  RealInstance r;
  build(r, {0, 1, 2});
  Log log;
  const int32_t list[] = {2, 0};
  ASSERT_EQ(qvdsp_stimuli_start(r.get(), &Log::record, &log, list, 2), QVDSP_SUCCESS);
  Blocks got;
  play(r, (2 * kBlock + 2 * 28800) / kBlock + 2, &log, &got);
  EXPECT_EQ(log.events, (Kinds{{QVDSP_STIMULI_STARTED, -1},
                               {QVDSP_STIMULI_CHANNEL_STARTED, 2},
                               {QVDSP_STIMULI_CHANNEL_FINISHED, 2},
                               {QVDSP_STIMULI_CHANNEL_STARTED, 0},
                               {QVDSP_STIMULI_CHANNEL_FINISHED, 0},
                               {QVDSP_STIMULI_FINISHED, -1}}));
  EXPECT_TRUE(quiet(got[1], 512, got[1].size()));
  EXPECT_TRUE(loud(got[2], 512, 512 + 4800));
  EXPECT_TRUE(loud(got[0], 512 + 28800, 512 + 28800 + 4800));
  // Lists the sequencer cannot play are refused and leave the instance as it was.
  const int32_t bad[] = {0, 3};
  EXPECT_EQ(qvdsp_stimuli_start(r.get(), nullptr, nullptr, bad, 2), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_stimuli_start(r.get(), nullptr, nullptr, list, 5), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(feed(r).progress, 1.0f);
}

TEST_F(InstanceStimuli, OverlappedStartEndsAfterTheLastSweepAndHalfASecond) {
  RealInstance r;
  build(r, {0, 1});
  Log log;
  const int32_t n = 9600;
  const int32_t channels[] = {0, 1};
  const int32_t offsets[] = {0, 1000};
  ASSERT_EQ(qvdsp_stimuli_overlapped_start(r.get(), &Log::record, &log, n, channels, offsets, 2, 0.0f),
            QVDSP_SUCCESS);
  const int64_t end = 2 * kBlock + 1000 + n + 24000;
  const int64_t last_block = (end + kBlock - 1) / kBlock;
  Blocks got;
  play(r, 2 + 12, &log, &got);
  EXPECT_EQ(feed(r).current_channel_mask, 3u);
  play(r, last_block - 1 - (2 + 12), &log, &got);
  EXPECT_LT(feed(r).progress, 1.0f);
  play(r, 2, &log, &got);
  EXPECT_EQ(feed(r).progress, 1.0f);
  EXPECT_EQ(log.events, (Kinds{{QVDSP_STIMULI_STARTED, -1},
                               {QVDSP_STIMULI_CHANNEL_STARTED, 0},
                               {QVDSP_STIMULI_CHANNEL_STARTED, 1},
                               {QVDSP_STIMULI_CHANNEL_FINISHED, 0},
                               {QVDSP_STIMULI_CHANNEL_FINISHED, 1},
                               {QVDSP_STIMULI_FINISHED, -1}}));
  // The same sweep on both channels, 1000 samples apart.
  float worst = 0.0f;
  for (int32_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(got[0][512 + i] - got[1][512 + 1000 + i]));
  EXPECT_LT(worst, 1e-6f);
  EXPECT_TRUE(loud(got[1], 512 + 1000, 512 + 1000 + n));
  EXPECT_EQ(qvdsp_stimuli_overlapped_start(r.get(), nullptr, nullptr, n, nullptr, offsets, 2, 0.0f),
            QVDSP_INVALID_ARGUMENT);
}

TEST_F(InstanceStimuli, LevelCalibrationPlaysWithoutEndAndWithoutEvents) {
  RealInstance r;
  build(r, {0, 2});  // output 1 is a sub-woofer
  Log log;
  const int32_t one[] = {0};
  ASSERT_EQ(qvdsp_stimuli_start(r.get(), &Log::record, &log, one, 1), QVDSP_SUCCESS);
  play(r, 3, &log);
  const size_t before = log.events.size();
  ASSERT_EQ(qvdsp_stimuli_level_cal_start(r.get(), 1), QVDSP_SUCCESS);
  Blocks got;
  for (int k = 0; k < 4; ++k) {
    play(r, 100, &log, &got);
    feed(r);  // continuous play needs feeding like any other
  }
  EXPECT_EQ(log.events.size(), before);  // calibration has no callback
  // After one block of silence the low sweep of half a second repeats exactly.
  const size_t start = 256;
  float worst = 0.0f;
  for (size_t i = 0; i < 2 * 24000; ++i) worst = std::max(worst, std::fabs(got[1][start + i] - got[1][start + 24000 + i]));
  EXPECT_LT(worst, 1e-12f);  // the anti-denormal offset alone
  EXPECT_TRUE(loud(got[1], start, start + 24000));
  EXPECT_TRUE(quiet(got[0], start, got[0].size()));
  const qvdsp_stimuli_watchdog_info info = feed(r);
  EXPECT_EQ(info.progress, 0.0f);
  EXPECT_EQ(info.current_channel_mask, 2u);

  // Any other output gets pink noise, which does not repeat within the period of the sweep.
  ASSERT_EQ(qvdsp_stimuli_level_cal_start(r.get(), 0), QVDSP_SUCCESS);
  Blocks noise;
  play(r, 200, &log, &noise);
  EXPECT_TRUE(loud(noise[0], 256, noise[0].size()));
  EXPECT_TRUE(quiet(noise[1], 256, noise[1].size()));
  EXPECT_NE(noise[0][256 + 100], noise[0][256 + 24000 + 100]);
}

TEST_F(InstanceStimuli, WatchdogExpiresAfterTwoSecondsUnlessFed) {
  struct Case {
    const char* what;
    std::vector<int64_t> feeds;  // before these blocks
    int64_t expiry;              // block of the expiry event
  };
  // Play counts after the two blocks of silence; more than 96000 frames since the last feed
  // expire the stimulus.
  const Case cases[] = {
      {"never fed", {}, 2 + 375},
      {"fed once", {2 + 200}, 2 + 200 + 375},
      {"fed every 300 blocks", {2 + 300, 2 + 600, 2 + 900}, 2 + 900 + 375},
  };
  for (const Case& c : cases) {
    RealInstance r;
    build(r, {0, 1}, 1.5f);  // 3 x (72000 + 24000) samples: longer than any case
    Log log;
    ASSERT_EQ(qvdsp_stimuli_start(r.get(), &Log::record, &log, nullptr, 0), QVDSP_SUCCESS);
    size_t next = 0;
    while (log.block_of(QVDSP_STIMULI_WATCHDOG_EXPIRED) < 0 && log.block < 2 + 1400) {
      if (next < c.feeds.size() && c.feeds[next] == log.block) {
        feed(r);
        ++next;
      }
      play(r, 1, &log);
    }
    EXPECT_EQ(log.block_of(QVDSP_STIMULI_WATCHDOG_EXPIRED), c.expiry) << c.what;
    // The filter path comes back within the one-block fade, and the event is not repeated.
    Blocks after;
    play(r, 3, &log, &after);
    EXPECT_FLOAT_EQ(after[0].back(), kInput) << c.what;
    EXPECT_FLOAT_EQ(after[1].back(), kInput) << c.what;
    int expired = 0;
    for (const auto& e : log.events) expired += e.first == QVDSP_STIMULI_WATCHDOG_EXPIRED ? 1 : 0;
    EXPECT_EQ(expired, 1) << c.what;
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.front(), (std::pair<int32_t, int32_t>{QVDSP_STIMULI_STARTED, -1})) << c.what;
  }
}

TEST_F(InstanceStimuli, AttenuationRampsPerChannelOverOneBlock) {
  RealInstance plain, attenuated;
  build(plain, {0, 1});
  build(attenuated, {0, 1});
  const int32_t channels[] = {0, 1};
  const int32_t offsets[] = {0, 0};
  for (RealInstance* r : {&plain, &attenuated})
    ASSERT_EQ(qvdsp_stimuli_overlapped_start(r->get(), nullptr, nullptr, 9600, channels, offsets, 2, 0.0f),
              QVDSP_SUCCESS);
  play(plain, 6);
  play(attenuated, 6);
  ASSERT_EQ(qvdsp_stimuli_set_channel_atten(attenuated.get(), 1, 6.0f), QVDSP_SUCCESS);
  float db = 0.0f;
  ASSERT_EQ(qvdsp_stimuli_get_channel_atten(attenuated.get(), 1, &db), QVDSP_SUCCESS);
  EXPECT_NEAR(db, 6.0f, 1e-4f);
  ASSERT_EQ(qvdsp_stimuli_get_channel_atten(attenuated.get(), 0, &db), QVDSP_SUCCESS);
  EXPECT_EQ(db, 0.0f);
  Blocks a, b;
  play(plain, 3, nullptr, &a);
  play(attenuated, 3, nullptr, &b);
  const float g = static_cast<float>(std::pow(10.0, -6.0 / 20.0));
  for (int i = 0; i < kBlock; ++i) {
    const float ramp = 1.0f + static_cast<float>(i) * ((g - 1.0f) / kBlock);
    ASSERT_NEAR(b[1][i], a[1][i] * ramp, 1e-5f) << i;
    ASSERT_NEAR(b[1][kBlock + i], a[1][kBlock + i] * g, 1e-6f) << i;
    ASSERT_EQ(b[0][i], a[0][i]) << i;  // the other channel is untouched
  }
  EXPECT_EQ(qvdsp_stimuli_set_channel_atten(attenuated.get(), 2, 6.0f), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_stimuli_set_channel_atten(attenuated.get(), 0, 100.5f), QVDSP_INVALID_ARGUMENT);
  ASSERT_EQ(qvdsp_stimuli_set_channel_atten(attenuated.get(), 0, 100.0f), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_stimuli_get_channel_atten(attenuated.get(), 0, &db), QVDSP_SUCCESS);
  EXPECT_NEAR(db, 100.0f, 1e-3f);
}

}  // namespace

}  // namespace instance_stimuli_test
