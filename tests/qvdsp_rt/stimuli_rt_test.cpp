// The runtime stimuli processor: programmes and their event sequences, progress, the
// watchdog, attenuation ramps, shaping, the path switch, refusals, and no allocation while
// processing.
#include "qvdsp_rt/stimuli_rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "helpers/stimuli_rig.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CountedAllocations.h"

namespace {

using stimuli_test::Event;
using stimuli_test::kNormalLevel;
using stimuli_test::Recorder;
using stimuli_test::Rig;
using Kinds = std::vector<std::pair<int32_t, int32_t>>;

// In the expected event lists, a kind is paired with an output index, or with -1 when the event
// concerns the programme as a whole.
constexpr int32_t kStarted = QVDSP_STIMULI_STARTED;
constexpr int32_t kFinished = QVDSP_STIMULI_FINISHED;
constexpr int32_t kChannelStarted = QVDSP_STIMULI_CHANNEL_STARTED;
constexpr int32_t kChannelFinished = QVDSP_STIMULI_CHANNEL_FINISHED;
constexpr int32_t kExpired = QVDSP_STIMULI_WATCHDOG_EXPIRED;

// The samples a sweep of this configuration produces, from its first.
std::vector<float> sweep_samples(const nxdsp_log_sweep_config& c, int32_t count) {
  // A fresh generator starts at the sweep's first sample, so the result can be laid directly over
  // recorded output. The status check is an EXPECT because ASSERT macros need a function returning
  // void.
  nxdsp_stimuli_generator g{};
  EXPECT_EQ(nxdsp_stimuli_generator_init(&g, NXDSP_STIMULI_LOG_SWEEP, &c), 0);
  std::vector<float> s(static_cast<size_t>(count), 0.0f);
  nxdsp_stimuli_generator_generate(&g, s.data(), count);
  return s;
}

// Matches what a plain start plays under the rig's default options: from 10 Hz with a 300 Hz
// fade-out tail. Value initialisation leaves soft_start at 0, unlike the sweeps of an overlapped
// start.
nxdsp_log_sweep_config plain_sweep(int32_t rate, int32_t length, float end) {
  nxdsp_log_sweep_config c{};
  c.rate = rate;
  c.length = length;
  c.start_freq = 10.0f;
  c.end_freq = end;
  c.fadeout_tail_hz = 300.0f;
  return c;
}

// Exact comparison over the half-open range [from, to), clipped to the vector. An empty or fully
// clipped range counts as zero, so callers must record enough blocks first.
bool all_zero(const std::vector<float>& v, size_t from, size_t to) {
  for (size_t i = from; i < to && i < v.size(); ++i)
    if (v[i] != 0.0f) return false;
  return true;
}

// Silent but for the tiny offset the shaping filters add against denormals.
bool quiet(const std::vector<float>& v, size_t from, size_t to) {
  // Clipped like all_zero, but with a tolerance. Tests also use it negated, to show that at least
  // one sample in a range is audible.
  for (size_t i = from; i < to && i < v.size(); ++i)
    if (std::fabs(v[i]) > 1e-15f) return false;
  return true;
}

// Largest difference between a[from + i] and b[i], i < n.
float max_diff(const std::vector<float>& a, size_t from, const std::vector<float>& b, size_t n) {
  // Nothing is clipped here: a must hold from + n samples and b must hold n, or the reads run past
  // the end.
  float d = 0.0f;
  for (size_t i = 0; i < n; ++i) d = std::max(d, std::fabs(a[from + i] - b[i]));
  return d;
}

// ---- start -------------------------------------------------------------------------------

TEST(StimuliStart, WithoutAListPlaysEveryChannelThenChannelZeroAgain) {
  Rig rig;
  ASSERT_EQ(rig.build({0, 1}), 0);
  const int32_t n = 4800;  // 0.1 s
  // One programme step is 4800 sweep samples plus 24000 of gap, 28800 in total. With no list, two
  // outputs give three steps.
  const int32_t step = n + 24000;
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, nullptr, 0), QVDSP_SUCCESS);
  std::vector<std::vector<float>> got;
  const int64_t silence = 2 * rig.block;
  const int64_t total = 3 * static_cast<int64_t>(step);
  // Rounds up to whole blocks: (512 + 86400) / 256 is 339.5, so 340. After 339 blocks the last gap
  // is still playing and progress must be below 1; the 340th takes it to exactly 1.
  const int64_t blocks_to_end = (silence + total + rig.block - 1) / rig.block;
  rig.run(blocks_to_end - 1, &got);
  EXPECT_LT(rig.watchdog().progress, 1.0f);
  rig.run(1, &got);
  EXPECT_EQ(rig.watchdog().progress, 1.0f);
  EXPECT_EQ(rig.watchdog().current_channel_mask, 0u);
  rig.run(4, &got);  // finished programmes play silence

  EXPECT_EQ(rig.recorder.kinds(), (Kinds{{kStarted, -1},
                                         {kChannelStarted, 0},
                                         {kChannelFinished, 0},
                                         {kChannelStarted, 1},
                                         {kChannelFinished, 1},
                                         {kChannelStarted, 0},
                                         {kChannelFinished, 0},
                                         {kFinished, -1}}));
  // Two blocks of silence, then channel 0, 1, 0, each sweep followed by half a second of gap.
  const std::vector<float> sweep = sweep_samples(plain_sweep(48000, n, 24000.0f), n);
  const size_t s = static_cast<size_t>(silence);
  EXPECT_TRUE(all_zero(got[0], 0, s) && all_zero(got[1], 0, s));
  EXPECT_LT(max_diff(got[0], s, sweep, n), 1e-6f);
  EXPECT_LT(max_diff(got[1], s + step, sweep, n), 1e-6f);
  EXPECT_LT(max_diff(got[0], s + 2 * step, sweep, n), 1e-6f);
  // Ten samples into a slot belonging to the other channel, and then ten past the programme's end,
  // the output must be silent. This catches a sweep sent to both outputs or a fourth step.
  EXPECT_LT(std::fabs(got[1][s + 10]), 1e-6f);
  EXPECT_LT(std::fabs(got[0][s + step + 10]), 1e-6f);
  EXPECT_LT(std::fabs(got[0][s + 3 * step + 10]), 1e-6f);
}

TEST(StimuliStart, OnAChannelListPlaysOnlyThoseChannels) {
  Rig rig;
  ASSERT_EQ(rig.build({0, 1, 2}), 0);
  const int32_t list[] = {2, 1};
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, list, 2), QVDSP_SUCCESS);
  std::vector<std::vector<float>> got;
  // Two steps take 57600 samples, which with 512 of silence make exactly 227 blocks. The two extra
  // blocks leave room for the finished event, since events are judged at the start of a block.
  rig.run((2 * 256 + 2 * 28800) / 256 + 2, &got);
  EXPECT_EQ(rig.recorder.kinds(), (Kinds{{kStarted, -1},
                                         {kChannelStarted, 2},
                                         {kChannelFinished, 2},
                                         {kChannelStarted, 1},
                                         {kChannelFinished, 1},
                                         {kFinished, -1}}));
  EXPECT_TRUE(quiet(got[0], 0, got[0].size()));
  // List order decides play order: index 2 sounds straight after the silence, index 1 one step of
  // 28800 later.
  EXPECT_FALSE(quiet(got[2], 512, 512 + 4800));
  EXPECT_FALSE(quiet(got[1], 512 + 28800, 512 + 28800 + 4800));
}

TEST(StimuliStart, ARefusedProgrammeLeavesThePlayingOneUnchanged) {
  Rig rig;
  ASSERT_EQ(rig.build({0, 1}), 0);
  const int32_t one[] = {0};
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, one, 1), QVDSP_SUCCESS);
  // Two blocks of silence and 18 of play give 4608 samples, still inside the 4800-sample sweep, so
  // the refusals below hit a programme that is really playing.
  rig.run(20);
  const float before = rig.watchdog().progress;
  struct Case {
    std::vector<int32_t> list;
    // Passed separately from the list's size so that the empty case can supply a valid pointer
    // with a count of 0.
    int32_t count;
  };
  const Case refused[] = {
      {{0}, 0},           // empty
      {{0, 1, 0, 1}, 4},  // more than num_channels + 1
      {{0, -1}, 2},       // not an output
      {{0, 2}, 2},        // past the outputs
  };
  for (const Case& c : refused) {
    // The null callback is deliberate: had a refused start replaced the callback, the recorder
    // would miss the events that the last check expects.
    EXPECT_EQ(qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, c.list.data(), c.count), QVDSP_GENERAL_FAILURE)
        << c.count;
  }
  // No block runs between the two readings, so progress must be identical, not merely close.
  EXPECT_EQ(rig.watchdog().progress, before);
  // The programme needs 512 + 28800 samples, which is 115 blocks; 20 + 120 passes that with room
  // for the finished event.
  rig.run(120);
  EXPECT_EQ(rig.watchdog().progress, 1.0f);
  EXPECT_EQ(rig.recorder.kinds(), (Kinds{{kStarted, -1}, {kChannelStarted, 0}, {kChannelFinished, 0}, {kFinished, -1}}));
}

TEST(StimuliStart, ANewProgrammeReportsItsOwnProgressBeforeItPlays) {
  Rig rig;
  ASSERT_EQ(rig.build({0}), 0);
  const int32_t one[] = {0};
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, one, 1), QVDSP_SUCCESS);
  rig.run(120);
  ASSERT_EQ(rig.watchdog().progress, 1.0f);
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, one, 1), QVDSP_SUCCESS);
  // Read with no block in between, so the start call itself must reset the reported progress
  // rather than leave it to the next processed block.
  EXPECT_EQ(rig.watchdog().progress, 0.0f);  // not the 1.0 of the programme before
  rig.run(10);
  const qvdsp_stimuli_watchdog_info info = rig.watchdog();
  EXPECT_GT(info.progress, 0.0f);
  // The mask holds one bit per output index, so bit 0 stands for output 0.
  EXPECT_EQ(info.current_channel_mask, 1u);
}

// ---- overlapped start ----------------------------------------------------------------------

TEST(StimuliOverlapped, SweepsOverlapAndTheProgrammeEndsAfterTheLastPlusHalfASecond) {
  Rig rig;
  ASSERT_EQ(rig.build({0, 1}), 0);
  const int32_t n = 9600;
  const int32_t channels[] = {0, 1};
  const int32_t offsets[] = {0, 1000};
  ASSERT_EQ(qvdsp_stimuli_processor_overlapped_start(rig.sp, Recorder::on_event, &rig.recorder, n, channels, offsets, 2,
                                                     0.0f),
            QVDSP_SUCCESS);
  // The end follows the sweep that starts last: 1000 + 9600 + 24000 = 34600 played samples.
  const int64_t end = 1000 + n + 24000;
  std::vector<std::vector<float>> got;
  // Ten blocks of play reach sample 2560, past the second offset of 1000 and before the first
  // sweep's end at 9600, so both mask bits must be set.
  rig.run(2 + 10, &got);
  EXPECT_EQ(rig.watchdog().current_channel_mask, 3u);  // both play
  // 34599 / 256 is 135, less the ten blocks already played. That stops at 34560 played samples, 40
  // short of the end, and the next block crosses it.
  rig.run((end - 1) / 256 - 10, &got);
  EXPECT_LT(rig.watchdog().progress, 1.0f);
  rig.run(1, &got);
  EXPECT_EQ(rig.watchdog().progress, 1.0f);
  rig.run(1, &got);  // events are judged at the start of a block
  EXPECT_EQ(rig.recorder.kinds(), (Kinds{{kStarted, -1},
                                         {kChannelStarted, 0},
                                         {kChannelStarted, 1},
                                         {kChannelFinished, 0},
                                         {kChannelFinished, 1},
                                         {kFinished, -1}}));
  // What an overlapped start is expected to sweep with: a start frequency argument of 0 gives 20
  // Hz, with a 150 Hz tail and a soft start.
  nxdsp_log_sweep_config c{};
  c.rate = 48000;
  c.length = n;
  c.start_freq = 20.0f;
  c.end_freq = 24000.0f;
  c.fadeout_tail_hz = 150.0f;
  c.soft_start = 1;
  const std::vector<float> sweep = sweep_samples(c, n);
  EXPECT_LT(max_diff(got[0], 512, sweep, n), 1e-6f);
  // An offset of 1000 is not a multiple of the 256-sample block, so this also proves that a sweep
  // can begin in the middle of a block.
  EXPECT_LT(max_diff(got[1], 512 + 1000, sweep, n), 1e-6f);
}

TEST(StimuliOverlapped, ALaterPlainStartSweepsWithTheOverlappedConfiguration) {
  Rig rig;  // plain sweeps of 4800 samples from the configuration
  ASSERT_EQ(rig.build({0, 1}), 0);
  const int32_t channels[] = {0};
  const int32_t offsets[] = {0};
  ASSERT_EQ(qvdsp_stimuli_processor_overlapped_start(rig.sp, nullptr, nullptr, 12000, channels, offsets, 1, 100.0f),
            QVDSP_SUCCESS);
  // Two silent blocks and one of play, so the overlapped programme is cut off while its sweep is
  // running.
  rig.run(3);
  const int32_t one[] = {1};
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, one, 1), QVDSP_SUCCESS);
  std::vector<std::vector<float>> got;
  // The new programme brings its own two blocks of silence, then 36000 samples. 36512 / 256 rounds
  // down to 142, and the extra block covers the remainder.
  rig.run((2 * 256 + 12000 + 24000) / 256 + 1, &got);
  // Length, 100 Hz start, tail and soft start all come from the overlapped call. The rig's
  // configured 4800-sample sweep from 10 Hz must no longer apply.
  nxdsp_log_sweep_config c{};
  c.rate = 48000;
  c.length = 12000;
  c.start_freq = 100.0f;
  c.end_freq = 24000.0f;
  c.fadeout_tail_hz = 150.0f;
  c.soft_start = 1;
  EXPECT_LT(max_diff(got[1], 512, sweep_samples(c, 12000), 12000), 1e-6f);
  EXPECT_EQ(rig.watchdog().progress, 1.0f);  // one step of 12000 + 24000
}

TEST(StimuliOverlapped, RefusesBadProgrammes) {
  Rig rig;
  ASSERT_EQ(rig.build({0, 1}), 0);
  struct Case {
    const char* what;
    std::vector<int32_t> channels, offsets;
    int32_t sweep_len;
    qvdsp_status expected;
    int32_t count = -1;  // -1: all the pairs
  };
  // Two kinds of refusal are told apart: bad pairs give a general failure, a bad sweep length an
  // invalid argument. The counter case ends at 2147480000 + 4800 = 2147484800, past the int32_t
  // maximum of 2147483647 even without the gap. The longest refused sweep is one sample above 15
  // s, or 720001.
  const Case cases[] = {
      {"no pairs", {0}, {0}, 4800, QVDSP_GENERAL_FAILURE, 0},
      {"too many pairs", {0, 1, 0, 1}, {0, 1, 2, 3}, 4800, QVDSP_GENERAL_FAILURE},
      {"channel past the outputs", {0, 2}, {0, 0}, 4800, QVDSP_GENERAL_FAILURE},
      {"negative channel", {-1}, {0}, 4800, QVDSP_GENERAL_FAILURE},
      {"one channel's offsets going back", {0, 0}, {1000, 0}, 4800, QVDSP_GENERAL_FAILURE},
      {"negative offset", {0}, {-5}, 4800, QVDSP_GENERAL_FAILURE},
      {"end past the sample counter", {0}, {2147480000}, 4800, QVDSP_GENERAL_FAILURE},
      {"sweep too short", {0}, {0}, 100, QVDSP_INVALID_ARGUMENT},
      {"sweep too long", {0}, {0}, 15 * 48000 + 1, QVDSP_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvdsp_stimuli_processor_overlapped_start(
                  rig.sp, nullptr, nullptr, c.sweep_len, c.channels.data(), c.offsets.data(),
                  c.count < 0 ? static_cast<int32_t>(c.channels.size()) : c.count, 0.0f),
              c.expected)
        << c.what;
  }
  // The value 0 is valid both as a channel and as an offset, so the same array serves either side
  // and the null pointer is the sole reason for refusal.
  const int32_t ch[] = {0};
  EXPECT_EQ(qvdsp_stimuli_processor_overlapped_start(rig.sp, nullptr, nullptr, 4800, nullptr, ch, 1, 0.0f),
            QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_stimuli_processor_overlapped_start(rig.sp, nullptr, nullptr, 4800, ch, nullptr, 1, 0.0f),
            QVDSP_INVALID_ARGUMENT);
  // A refused sweep length does not change what a plain start plays.
  const int32_t one[] = {0};
  // Had the refused lengths of 100 or 720001 been stored, this start would sweep with them instead
  // of the configured 4800.
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, one, 1), QVDSP_SUCCESS);
  std::vector<std::vector<float>> got;
  rig.run(2 + 20, &got);
  EXPECT_LT(max_diff(got[0], 512, sweep_samples(plain_sweep(48000, 4800, 24000.0f), 4800), 4800), 1e-6f);
}

// ---- level calibration ---------------------------------------------------------------------

TEST(StimuliLevelCal, SubWooferRepeatsTheLowSweepWithoutEnd) {
  Rig rig;
  // Output index 1 carries id 2, and that id selects the low sweep. The calibration call takes the
  // index, not the id.
  ASSERT_EQ(rig.build({0, 2}), 0);
  // A callback of an earlier start is not called during calibration.
  const int32_t one[] = {0};
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, one, 1), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_stimuli_processor_level_cal_start(rig.sp, 1), QVDSP_SUCCESS);
  std::vector<std::vector<float>> got;
  // Calibration begins after one block of silence, not two. Three sweeps of 24000 samples need
  // 281.25 blocks, hence the extra block at the end.
  rig.run(1 + 3 * 24000 / 256 + 1, &got);
  nxdsp_log_sweep_config c{};
  c.rate = 48000;
  c.length = 24000;
  c.start_freq = 5.0f;
  c.end_freq = 300.0f;
  c.fadeout_tail_hz = 30.0f;
  const std::vector<float> sweep = sweep_samples(c, 24000);
  EXPECT_TRUE(all_zero(got[1], 0, 256));
  // The repeats follow each other without the half-second gap of a programme, so sweep k begins
  // exactly k * 24000 samples after the first.
  for (size_t k = 0; k < 3; ++k) EXPECT_LT(max_diff(got[1], 256 + k * 24000, sweep, 24000), 1e-6f) << k;
  EXPECT_TRUE(quiet(got[0], 0, got[0].size()));
  EXPECT_TRUE(rig.recorder.kinds().empty());
  const qvdsp_stimuli_watchdog_info info = rig.watchdog();
  // Calibration has no end to measure against, so progress stays at 0 although the mask shows
  // output 1 playing.
  EXPECT_EQ(info.progress, 0.0f);
  EXPECT_EQ(info.current_channel_mask, 2u);
}

TEST(StimuliLevelCal, OtherOutputsPlayPinkNoiseWithoutEnd) {
  Rig rig;
  ASSERT_EQ(rig.build({0, 2}), 0);
  ASSERT_EQ(qvdsp_stimuli_processor_level_cal_start(rig.sp, 0), QVDSP_SUCCESS);
  std::vector<std::vector<float>> got;
  rig.run(1 + 200, &got);
  // A fresh noise generator yields the same sequence as the processor's, so pink noise can be
  // compared sample by sample instead of statistically.
  nxdsp_stimuli_generator noise{};
  ASSERT_EQ(nxdsp_stimuli_generator_init(&noise, NXDSP_STIMULI_PINK_NOISE, nullptr), 0);
  std::vector<float> expected(200 * 256);
  nxdsp_stimuli_generator_generate(&noise, expected.data(), static_cast<int32_t>(expected.size()));
  EXPECT_TRUE(all_zero(got[0], 0, 256));
  EXPECT_LT(max_diff(got[0], 256, expected, expected.size()), 1e-6f);
  EXPECT_TRUE(quiet(got[1], 0, got[1].size()));
  EXPECT_EQ(rig.watchdog().current_channel_mask, 1u);
}

TEST(StimuliLevelCal, RefusesAChannelOutsideTheOutputs) {
  Rig rig;
  ASSERT_EQ(rig.build({0, 2}), 0);
  EXPECT_EQ(qvdsp_stimuli_processor_level_cal_start(rig.sp, -1), QVDSP_GENERAL_FAILURE);
  // Id 2 exists in this rig but index 2 does not, which confirms that the argument is read as an
  // index.
  EXPECT_EQ(qvdsp_stimuli_processor_level_cal_start(rig.sp, 2), QVDSP_GENERAL_FAILURE);
}

// ---- watchdog --------------------------------------------------------------------------------

// A long programme: three 1 s sweeps (216000 samples).
void start_long(Rig& rig) {
  // Must be set before the build to take effect. A step is then 48000 + 24000 samples, and three
  // of them last 843.75 blocks, long enough for an expiry even after a feed at play block 400.
  rig.config.log_sweep_options.length = 1.0f;
  ASSERT_EQ(rig.build({0, 1}), 0);
  const int32_t list[] = {0, 1, 0};
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, list, 3), QVDSP_SUCCESS);
}

// Gives the block index of the expiry event, or -1 if there was none. The events are read under
// the recorder's lock, and each call also checks that at most one expiry was sent.
int64_t expiry_block(Recorder& r) {
  std::lock_guard<std::mutex> hold(r.lock);
  int64_t at = -1;
  int count = 0;
  for (const Event& e : r.events)
    if (e.kind == kExpired) {
      at = e.block;
      ++count;
    }
  EXPECT_LE(count, 1);
  return at;
}

TEST(StimuliWatchdog, ExpiresAfterTwoSecondsOfPlayFromTheLastFeed) {
  struct Case {
    const char* what;
    std::vector<int64_t> feed_after;  // feeds given after this many blocks
    int64_t expected;                 // block index of the expiry event
  };
  // Two blocks of silence come first; play counts from then on, and the event goes out
  // in the first block after which more than 96000 frames have played since the feed.
  const Case cases[] = {
      {"never fed", {}, 2 + 375},
      {"fed once", {2 + 200}, 2 + 200 + 375},
      {"fed twice", {2 + 100, 2 + 400}, 2 + 400 + 375},
      {"fed during the silence", {1}, 2 + 375},
  };
  for (const Case& c : cases) {
    Rig rig;
    start_long(rig);
    // Walks feed_after in step with the block count, so its entries must be in ascending order.
    size_t next = 0;
    for (int64_t b = 0; b < 2 + 900 && expiry_block(rig.recorder) < 0; ++b) {
      if (next < c.feed_after.size() && c.feed_after[next] == b) {
        // Reading the watchdog information is what feeds it. Any test that polls progress
        // therefore also postpones the expiry.
        rig.watchdog();
        ++next;
      }
      ASSERT_EQ(rig.run(), 0u);
    }
    EXPECT_EQ(expiry_block(rig.recorder), c.expected) << c.what;
  }
}

TEST(StimuliWatchdog, ExpiryFadesTheStimulusOutAndIsSentOnce) {
  Rig rig;
  rig.with_switch = true;
  start_long(rig);
  // The expiry falls in block 377, and four more blocks follow it, enough for the 512-sample fade
  // back to the normal path to complete.
  rig.run(2 + 380);
  EXPECT_EQ(expiry_block(rig.recorder), 2 + 375);
  EXPECT_EQ(rig.active_lane(), 0);
  for (float x : rig.out[0]) EXPECT_EQ(x, kNormalLevel);
  rig.watchdog();  // a late feed does not bring it back
  rig.run(10);
  EXPECT_EQ(rig.active_lane(), 0);
  EXPECT_EQ(expiry_block(rig.recorder), 2 + 375);
}

class StimuliWatchdogOff : public ::testing::Test {
 protected:
  // Library parameters are process-wide, so any earlier initialisation is ended before this one.
  // The fields are positional: the single true is the flag this fixture relies on to turn the
  // watchdog off.
  void SetUp() override {
    qvdsp_lib_terminate();
    qvdsp_lib_params params{2, 0, 0, 0, 0, true, {}};
    ASSERT_EQ(qvdsp_lib_init(&params), QVDSP_SUCCESS);
  }
  // Ends the library so that the switched-off watchdog does not carry over into tests that run
  // later in the same process.
  void TearDown() override { qvdsp_lib_terminate(); }
};

TEST_F(StimuliWatchdogOff, TheLibraryFlagTurnsItOff) {
  Rig rig;
  start_long(rig);
  // 800 blocks of play are 204800 frames, more than twice the limit, yet still within the
  // 216000-sample programme.
  rig.run(2 + 800);
  EXPECT_EQ(expiry_block(rig.recorder), -1);
}

// ---- attenuation -------------------------------------------------------------------------------

TEST(StimuliAtten, ChangesRampOverOneBlock) {
  // Both rigs play the same noise sequence and run the same number of blocks, so the plain one
  // gives the unattenuated value for every sample. Running one further than the other would break
  // the comparison.
  Rig plain, attenuated;
  ASSERT_EQ(plain.build({0, 1}), 0);
  ASSERT_EQ(attenuated.build({0, 1}), 0);
  for (Rig* r : {&plain, &attenuated}) ASSERT_EQ(qvdsp_stimuli_processor_level_cal_start(r->sp, 0), QVDSP_SUCCESS);
  plain.run(5);
  attenuated.run(5);
  ASSERT_EQ(qvdsp_stimuli_processor_set_channel_atten(attenuated.sp, 0, 20.0f), QVDSP_SUCCESS);
  float db = 0.0f;
  // The getter reports the requested value at once, before any block has applied the ramp.
  ASSERT_EQ(qvdsp_stimuli_processor_get_channel_atten(attenuated.sp, 0, &db), QVDSP_SUCCESS);
  EXPECT_NEAR(db, 20.0f, 1e-4f);
  std::vector<std::vector<float>> a, b;
  plain.run(2, &a);
  attenuated.run(2, &b);
  // 20 dB of attenuation is a gain of 10^(-20/20) = 0.1.
  const float g = 0.1f;
  for (int i = 0; i < 256; ++i) {
    // The ramp starts from the old gain and stops one increment short of the new one: 1.0 at i =
    // 0, about 0.1035 at i = 255. The next block then holds exactly 0.1.
    const float ramp = 1.0f + static_cast<float>(i) * ((g - 1.0f) / 256.0f);
    ASSERT_NEAR(b[0][i], a[0][i] * ramp, 1e-5f) << i;
    ASSERT_NEAR(b[0][256 + i], a[0][256 + i] * g, 1e-6f) << i;
  }
  ASSERT_EQ(qvdsp_stimuli_processor_set_channel_atten(attenuated.sp, 0, 0.0f), QVDSP_SUCCESS);
  plain.run(2, &a);
  attenuated.run(2, &b);
  // The recordings are appended to, so the samples after the second change start at 512.
  for (int i = 0; i < 256; ++i) {
    const float ramp = g + static_cast<float>(i) * ((1.0f - g) / 256.0f);
    ASSERT_NEAR(b[0][512 + i], a[0][512 + i] * ramp, 1e-5f) << i;
    // Exact equality is intended: once the ramp back has ended the gain must be 1.0 itself, with
    // no residue from accumulated increments.
    ASSERT_EQ(b[0][768 + i], a[0][768 + i]) << i;
  }
}

TEST(StimuliAtten, RangeAndReadBack) {
  Rig rig;
  ASSERT_EQ(rig.build({0, 1}), 0);
  struct Case {
    int32_t channel;
    float db;
    qvdsp_status expected;
  };
  // Both ends of the 0 to 100 dB range are accepted. Output 0 is set to 0 dB first, so the refused
  // calls that follow would show up in the read-back if they altered it.
  const Case cases[] = {
      {0, 0.0f, QVDSP_SUCCESS},           {1, 100.0f, QVDSP_SUCCESS},          {0, 100.5f, QVDSP_INVALID_ARGUMENT},
      {0, -0.1f, QVDSP_INVALID_ARGUMENT}, {0, NAN, QVDSP_INVALID_ARGUMENT},    {-1, 6.0f, QVDSP_INVALID_ARGUMENT},
      {2, 6.0f, QVDSP_INVALID_ARGUMENT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvdsp_stimuli_processor_set_channel_atten(rig.sp, c.channel, c.db), c.expected) << c.db;
  // 100 dB corresponds to 10^(-100/20) = 1e-5. The target is inspected directly because no block
  // has run.
  EXPECT_FLOAT_EQ(rig.sp->target_gain[1].load(), 1e-5f);
  // Starts at a value outside the valid range, so a getter that succeeds without writing would be
  // noticed.
  float db = -1.0f;
  ASSERT_EQ(qvdsp_stimuli_processor_get_channel_atten(rig.sp, 1, &db), QVDSP_SUCCESS);
  EXPECT_NEAR(db, 100.0f, 1e-3f);
  ASSERT_EQ(qvdsp_stimuli_processor_get_channel_atten(rig.sp, 0, &db), QVDSP_SUCCESS);
  EXPECT_EQ(db, 0.0f);
  // Negating the logarithm of a gain of 1 gives minus zero, which compares equal to 0.0f, so the
  // sign needs its own check.
  EXPECT_FALSE(std::signbit(db));
  EXPECT_EQ(qvdsp_stimuli_processor_get_channel_atten(rig.sp, 0, nullptr), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_stimuli_processor_get_channel_atten(rig.sp, 2, &db), QVDSP_INVALID_ARGUMENT);
}

// ---- shaping -----------------------------------------------------------------------------------

// The two-section filter an output of id 3 gets, run in double on a known input.
std::vector<float> shaped(const std::vector<float>& x, const float (&s)[10]) {
  std::vector<float> y(x.size());
  // Two delay values per section, zero at the start and kept from sample to sample.
  double w[2][2] = {};
  for (size_t i = 0; i < x.size(); ++i) {
    double v = x[i];
    for (int k = 0; k < 2; ++k) {
      // Five coefficients per section: two for feedback, then three for feedforward, with the
      // leading feedback term taken as 1. The first section's output is the second one's input.
      const float* c = s + 5 * k;
      const double u = v - c[0] * w[k][0] - c[1] * w[k][1];
      v = c[2] * u + c[3] * w[k][0] + c[4] * w[k][1];
      // The older delay must be overwritten first; swapping these two lines would lose the
      // previous value and leave both delays equal.
      w[k][1] = w[k][0];
      w[k][0] = u;
    }
    y[i] = static_cast<float>(v);
  }
  return y;
}

TEST(StimuliShaping, OutputsOfIdThreeAreShapedOthersPassThrough) {
  struct Case {
    int32_t rate;
    float sections[10];
  };
  Case cases[] = {
      {48000, {-0.085169546f, 0.63954324f, 1.00897396f, -0.19254959f, 0.45888382f, -1.2309469f, 0.60585290f, 1.0f,
               -1.1234838f, 0.60585290f}},
      {96000, {}},
  };
  // The ratio 48000 / 96000. It scales the angles in the rate-dependent middle coefficients, while
  // the others keep their 48 kHz values. With a ratio of 1 the first formula gives about -0.08517,
  // which is the tabulated 48 kHz coefficient.
  const double q = 0.5;
  Case& c96 = cases[1];
  c96.sections[0] = static_cast<float>(-1.5994289422190302 * std::cos(1.5175211571037615 * q));
  c96.sections[1] = 0.63954324f;
  c96.sections[2] = 1.00897396f;
  // Carries the section's leading feedforward factor, so that the gain applies to this term as
  // well.
  c96.sections[3] = static_cast<float>(-1.348780862138715 * std::cos(1.4288314129941875 * q)) * 1.00897396f;
  c96.sections[4] = 0.45888382f;
  c96.sections[5] = static_cast<float>(-1.5567310646808297 * std::cos(0.6588031617472405 * q));
  c96.sections[6] = 0.60585290f;
  c96.sections[7] = 1.0f;
  c96.sections[8] = static_cast<float>(-1.5567310646808297 * std::cos(0.7645496072754773 * q));
  c96.sections[9] = 0.60585290f;
  for (const Case& c : cases) {
    Rig rig;
    rig.rate = c.rate;
    ASSERT_EQ(rig.build({3, 1}), 0);
    const int32_t list[] = {0, 1};
    ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, list, 2), QVDSP_SUCCESS);
    std::vector<std::vector<float>> got;
    const int32_t n = c.rate / 10;
    const int32_t step = n + c.rate / 2;
    // Stops once the second output's sweep is complete. At 48 kHz that is 2 + 131 + 1 blocks for
    // 512 + 28800 + 4800 samples.
    rig.run(2 + (step + n) / 256 + 1, &got);
    const std::vector<float> sweep = sweep_samples(plain_sweep(c.rate, n, 24000.0f), n);
    const std::vector<float> expected = shaped(sweep, c.sections);
    // Looser than the pass-through tolerance, because the reference runs in double precision and
    // leaves out the filters' small offset.
    EXPECT_LT(max_diff(got[0], 512, expected, n), 2e-5f) << c.rate;
    EXPECT_GT(max_diff(got[0], 512, sweep, n), 1e-2f) << c.rate;  // it is not a pass-through
    EXPECT_LT(max_diff(got[1], 512 + step, sweep, n), 1e-6f) << c.rate;
  }
}

TEST(StimuliShaping, IdThreeNeedsASupportedRate) {
  const std::pair<int32_t, int32_t> cases[] = {
      {22050, NXDSP_INVALID_ARGUMENT}, {32000, 0}, {192000, 0}, {200000, NXDSP_INVALID_ARGUMENT}};
  for (const auto& [rate, expected] : cases) {
    Rig shaped_rig;
    shaped_rig.rate = rate;
    shaped_rig.stimuli_rate = rate;
    // Id 3 stands second in the list here, so the rate check has to look beyond the first output.
    EXPECT_EQ(shaped_rig.build({1, 3}), expected) << rate;
  }
  Rig unshaped;  // without an output of id 3 the rate is the generators' business
  unshaped.rate = unshaped.stimuli_rate = 24000;
  EXPECT_EQ(unshaped.build({1, 2}), 0);
}

// ---- the path switch ---------------------------------------------------------------------------

TEST(StimuliSwitch, StartFadesTheStimulusInAndStopFadesItOut) {
  Rig rig;
  rig.with_switch = true;
  ASSERT_EQ(rig.build({0, 1}), 0);
  rig.run(3);
  for (float x : rig.out[0]) ASSERT_EQ(x, kNormalLevel);
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, nullptr, 0), QVDSP_SUCCESS);
  std::vector<std::vector<float>> got;
  rig.run(2, &got);  // the fade of 512 samples runs over the stimulus's silence
  EXPECT_EQ(rig.active_lane(), 1);
  // The stimulus is silent, so the output is just the normal level being faded down and must not
  // rise. The 1e-7 slack absorbs rounding.
  for (int i = 1; i < 512; ++i) EXPECT_LT(got[0][i], got[0][i - 1] + 1e-7f);
  rig.run(10);
  EXPECT_EQ(rig.watchdog().current_channel_mask, 1u);
  ASSERT_EQ(qvdsp_stimuli_processor_stop(rig.sp), QVDSP_SUCCESS);
  // No block has run since the stop, so the call itself must clear progress and mask.
  const qvdsp_stimuli_watchdog_info info = rig.watchdog();
  EXPECT_EQ(info.progress, 0.0f);
  EXPECT_EQ(info.current_channel_mask, 0u);
  rig.run(3);
  EXPECT_EQ(rig.active_lane(), 0);
  for (float x : rig.out[0]) EXPECT_EQ(x, kNormalLevel);
  // The stop closes the channel that was playing with a finished event, but the programme, cut
  // short, sends none of its own.
  EXPECT_EQ(rig.recorder.kinds(), (Kinds{{kStarted, -1}, {kChannelStarted, 0}, {kChannelFinished, 0}}));
}

TEST(StimuliSwitch, AStopDuringTheSilenceBeforeTheFirstSampleSendsNoEvent) {
  Rig rig;
  rig.with_switch = true;
  ASSERT_EQ(rig.build({0}), 0);
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, nullptr, 0), QVDSP_SUCCESS);
  // One of the two silent blocks: the fade has begun, but no stimulus sample has played.
  rig.run(1);
  ASSERT_EQ(qvdsp_stimuli_processor_stop(rig.sp), QVDSP_SUCCESS);
  rig.run(10);
  EXPECT_EQ(rig.active_lane(), 0);
  EXPECT_TRUE(rig.recorder.kinds().empty());
}

TEST(StimuliSwitch, StartsAndStopsGivenDuringAFadeAreNotLost) {
  struct Case {
    const char* what;
    std::vector<int> calls;  // 1 start, 0 stop, each followed by one block
    int32_t lane;            // where the switch settles
  };
  // A fade lasts two blocks and each call is followed by one, so a call after a single block lands
  // in mid-fade. In the second case three starts let the fade in complete, the stop runs half a
  // fade out, and the last start arrives in the middle of it.
  const Case cases[] = {
      {"stop while fading in", {1, 0}, 0},
      {"start while fading out", {1, 1, 1, 0, 1}, 1},
      {"start and stop before any block", {2, 0}, 0},
      {"stop and start before any block", {1, 1, 3}, 1},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.with_switch = true;
    ASSERT_EQ(rig.build({0}), 0);
    rig.run(1);
    for (int call : c.calls) {
      if (call == 1) {
        ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, nullptr, 0), QVDSP_SUCCESS);
      } else if (call == 0) {
        ASSERT_EQ(qvdsp_stimuli_processor_stop(rig.sp), QVDSP_SUCCESS);
      } else if (call == 2) {  // start then stop, no block between
        ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, nullptr, 0), QVDSP_SUCCESS);
        ASSERT_EQ(qvdsp_stimuli_processor_stop(rig.sp), QVDSP_SUCCESS);
      } else {  // stop then start, no block between
        ASSERT_EQ(qvdsp_stimuli_processor_stop(rig.sp), QVDSP_SUCCESS);
        ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, nullptr, 0), QVDSP_SUCCESS);
      }
      rig.run(1);
    }
    rig.run(10);
    EXPECT_EQ(rig.active_lane(), c.lane) << c.what;
    // The right lane alone would not be enough: the switch must also have left its transition, or
    // a pending change could still be under way.
    EXPECT_EQ(nxdsp_xfade_get_state(rig.path), NXDSP_XFADE_ACTIVE) << c.what;
  }
}

TEST(StimuliSwitch, TheStartedEventComesOncePerSwitchIn) {
  Rig rig;
  rig.with_switch = true;
  ASSERT_EQ(rig.build({0}), 0);
  const int32_t one[] = {0};
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, one, 1), QVDSP_SUCCESS);
  rig.run(120);
  // Still on lane 1: a second programme has no started event, but does finish.
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, one, 1), QVDSP_SUCCESS);
  rig.run(120);
  const Kinds one_programme = {{kChannelStarted, 0}, {kChannelFinished, 0}, {kFinished, -1}};
  // Expected in total: one started event, then three events for each of the two programmes, seven
  // in all.
  Kinds expected = {{kStarted, -1}};
  expected.insert(expected.end(), one_programme.begin(), one_programme.end());
  expected.insert(expected.end(), one_programme.begin(), one_programme.end());
  EXPECT_EQ(rig.recorder.kinds(), expected);
  // Switched out and in again: started once more.
  ASSERT_EQ(qvdsp_stimuli_processor_stop(rig.sp), QVDSP_SUCCESS);
  // The fade out must finish first, so that the next start is a real switch in from lane 0.
  rig.run(5);
  ASSERT_EQ(qvdsp_stimuli_processor_start(rig.sp, Recorder::on_event, &rig.recorder, one, 1), QVDSP_SUCCESS);
  rig.run(5);
  // Index 7 is the first event after the two programmes. Using at() turns a missing event into a
  // test failure instead of an out-of-range read.
  EXPECT_EQ(rig.recorder.kinds().at(expected.size()), (std::pair<int32_t, int32_t>{kStarted, -1}));
}

// ---- the processor record ----------------------------------------------------------------------

TEST(StimuliProcessor, OperationsAndRefusals) {
  Rig rig;
  ASSERT_EQ(rig.build({0, 1}), 0);
  EXPECT_EQ(nxdsp_processor_type(&rig.sp->base), NXDSP_TYPE_STIMULI);
  EXPECT_EQ(nxdsp_processor_latency(&rig.sp->base), 0);
  // Idle: silence, no events.
  rig.run(2);
  for (const auto& o : rig.out) EXPECT_TRUE(all_zero(o, 0, o.size()));
  // Figures beyond those of creation.
  EXPECT_EQ(qvdsp_stimuli_processor_init(rig.sp, nullptr, 48000, 48000, 512, &rig.config, &rig.io),
            NXDSP_INVALID_ARGUMENT);
  const int32_t three[] = {0, 1, 2};
  const qvdsp_io_config wider{0, nullptr, 3, three};
  EXPECT_EQ(qvdsp_stimuli_processor_init(rig.sp, nullptr, 48000, 48000, 256, &rig.config, &wider),
            NXDSP_INVALID_ARGUMENT);
  // A block longer than the block size.
  nxdsp_status status;
  nxdsp_status_init(&status);
  std::vector<float> big(512);
  // Both outputs may share one buffer, as the call is expected to be refused.
  float* outs[2] = {big.data(), big.data()};
  nxdsp_processor_process(&rig.sp->base, &status, nullptr, 0, outs, 2, 512, 0);
  EXPECT_EQ(status.code, NXDSP_BLOCK_SIZE_ERROR);

  qvdsp_stimuli_processor* none = nullptr;
  qvdsp_stimuli_watchdog_info info{};
  float db = 0.0f;
  const int32_t ch[] = {0};
  EXPECT_EQ(qvdsp_stimuli_processor_start(none, nullptr, nullptr, nullptr, 0), QVDSP_OFF_LINE);
  // The sweep length of 0 would be refused on its own, so this also shows that a missing processor
  // is reported ahead of bad arguments.
  EXPECT_EQ(qvdsp_stimuli_processor_overlapped_start(none, nullptr, nullptr, 0, ch, ch, 1, 0.0f), QVDSP_OFF_LINE);
  EXPECT_EQ(qvdsp_stimuli_processor_level_cal_start(none, 0), QVDSP_OFF_LINE);
  EXPECT_EQ(qvdsp_stimuli_processor_watchdog(none, &info), QVDSP_OFF_LINE);
  EXPECT_EQ(qvdsp_stimuli_processor_set_channel_atten(none, 0, 0.0f), QVDSP_OFF_LINE);
  EXPECT_EQ(qvdsp_stimuli_processor_get_channel_atten(none, 0, &db), QVDSP_OFF_LINE);
  EXPECT_EQ(qvdsp_stimuli_processor_stop(none), QVDSP_OFF_LINE);
  EXPECT_EQ(qvdsp_stimuli_processor_watchdog(rig.sp, nullptr), QVDSP_INVALID_ARGUMENT);
}

TEST(StimuliProcessor, CreationRefusesMoreOutputsThanTheMasksHold) {
  // One more output than a 64-bit mask has bits for.
  std::vector<int32_t> ids(65, 0);
  const qvdsp_io_config io{0, nullptr, 65, ids.data()};
  const qvdsp_config config = *qvdsp_default_config();
  qvdsp_stimuli_processor* sp = nullptr;
  // The lambda discards what creation returns, so the refusal is observed through the error of the
  // sizing pass.
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error(
                [&](nxdsp_allocator* a) { qvdsp_stimuli_processor_create(a, &sp, 48000, 256, &config, &io); }),
            0);
}

TEST(StimuliProcessor, InitRefusesASweepOptionTheGeneratorCannotTake) {
  Rig rig;
  rig.config.log_sweep_options.length = 20.0f;  // above 15 s
  EXPECT_EQ(rig.build({0}), NXDSP_INVALID_ARGUMENT);
}

TEST(StimuliProcessor, ProcessingAllocatesNothing) {
  Rig rig;
  rig.with_switch = true;
  // The ids are chosen for coverage: calibrating outputs 0, 1 and 2 in turn runs the pink noise,
  // the low sweep and the shaped output.
  ASSERT_EQ(rig.build({0, 2, 3}), 0);
  const int32_t channels[] = {0, 1};
  const int32_t offsets[] = {0, 300};
  ASSERT_EQ(qvdsp_stimuli_processor_overlapped_start(rig.sp, nullptr, nullptr, 4800, channels, offsets, 2, 0.0f), 0);
  rig.run(1);  // the test's own buffers settle
  size_t allocations = 0;
  {
    testsupport::AllocationCounter heap;
    // Each round passes through calibration, an attenuation change, a plain start and a stop. The
    // overlapped programme plays in the first round; later rounds open with the fade out left by
    // the preceding stop.
    for (int round = 0; round < 3; ++round) {
      for (int b = 0; b < 40; ++b) rig.run();
      qvdsp_stimuli_processor_level_cal_start(rig.sp, round % 3);
      for (int b = 0; b < 40; ++b) rig.run();
      qvdsp_stimuli_processor_set_channel_atten(rig.sp, 1, 6.0f * round);
      qvdsp_stimuli_processor_start(rig.sp, nullptr, nullptr, nullptr, 0);
      for (int b = 0; b < 40; ++b) rig.run();
      qvdsp_stimuli_processor_stop(rig.sp);
    }
    // Copied out before the counter's scope ends and checked afterwards, so that the test
    // framework's own allocations are not counted.
    allocations = heap.count();
  }
  EXPECT_EQ(allocations, 0u);
  // The counter sees allocations: an executable without the wrappers would count none and
  // pass the check above whatever processing did.
  static void* volatile seen;
  testsupport::AllocationCounter probe;
  // Storing the pointer in a volatile object keeps the compiler from removing the malloc and free
  // as an unused pair.
  seen = std::malloc(16);
  std::free(seen);
  EXPECT_GE(probe.count(), 1u);
}

}  // namespace
