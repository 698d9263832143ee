// The sub-sampler inside a whole runtime instance: its blob loads and commits through
// qvdsp_sub_sampling_load_filter (with and without the cache), plays at the full rate,
// and its enable switch takes it out within one block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "qvdsp_rt/subsampler.h"
#include "qvdsp_rt/subsampler_hp.h"
#include "tests/qvdsp_rt/helpers/band_switches.h"
#include "tests/qvdsp_rt/helpers/identity_blobs.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace subsampler_instance_test {

namespace {

using qvdsp_test::fiir_blob;
using qvdsp_test::fiir_config;
using qvdsp_test::load_rc;
using qvdsp_test::lib_params;
using qvdsp_test::RealInstance;
using qvdsp_test::use_lib_params;
using qvdsp_test::write_blob;
using qvdsp_test::written;

constexpr int32_t kBlock = 512;
constexpr int32_t kExtra = 6;

// One cell per channel: tap 0 = `gain` after kExtra samples.
std::vector<uint8_t> ss_blob(int32_t ntaps, float gain) {
  std::vector<float> taps(ntaps, 0.0f);
  taps[0] = gain;
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer_subsamp_header(a, 2);
    for (uint32_t c = 0; c < 2; ++c) qvdsp_filter_writer_subsamp_cell(a, c, c, kExtra, taps.data(), ntaps);
  });
}

struct Commits {
  std::vector<uint32_t> types;
};
void on_commit(void* user, uint32_t type, const qvdsp_filter_metadata*) {
  static_cast<Commits*>(user)->types.push_back(type);
}

class SubsamplerInstance : public testing::Test {
 protected:
  void SetUp() override { use_lib_params(lib_params(4)); }

  // The room correction has no bypass and stays off, so the outputs are the bank's alone.
  void build(int32_t rate) {
    owned_ = std::make_unique<RealInstance>();
    ASSERT_EQ(r().build(fiir_config(1, false), {0, 1}, {0, 1}, rate, kBlock), QVDSP_SUCCESS);
    ASSERT_EQ(qvdsp_set_commit_callback(r().get(), on_commit, &commits_), QVDSP_SUCCESS);
  }
  RealInstance& r() const { return *owned_; }

  // Opens, waits for the bank to mute, writes and commits; the open's answer.
  qvdsp_status load(const std::vector<uint8_t>& blob, uint64_t id = 0) {
    qvdsp_filter_metadata m{};
    m.filter_id = id;
    m.ignore_cache = id == 0;
    m.size = blob.size();
    qvdsp_filter_loader* l = nullptr;
    const qvdsp_status open = qvdsp_sub_sampling_load_filter(r().get(), &l, &m);
    if (open != QVDSP_SUCCESS && open != QVDSP_CACHE_HIT) return open;
    const std::vector<uint8_t> bytes = open == QVDSP_CACHE_HIT ? std::vector<uint8_t>{} : blob;
    qvdsp_status st = write_blob(l, bytes);
    for (int i = 0; i < 4 && st == QVDSP_LOAD_NOT_READY; ++i) {
      r().level_block(0.0f);
      st = write_blob(l, bytes);
    }
    EXPECT_EQ(st, QVDSP_READY_TO_COMMIT);
    EXPECT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
    return open;
  }

  std::vector<std::vector<float>> impulse() {
    return r().block({std::vector<float>(1, 1.0f), std::vector<float>(1, 1.0f)});
  }
  // `blocks` blocks, then until the band's switches are steady.
  void settle(int blocks = 3) {
    qvdsp_test::settle_band(r().get()->subsampler, blocks, [&] { r().level_block(0.0f); });
  }
  static float peak(const std::vector<std::vector<float>>& out) {
    float m = 0.0f;
    for (const auto& c : out)
      for (float v : c) m = std::max(m, std::fabs(v));
    return m;
  }
  int32_t at() const {
    qvdsp_subsamp_processor* ss = r().get()->subsampler;
    return kExtra + nxdsp_processor_latency(&qvdsp_subsamp_main_graph(ss)->base) * qvdsp_subsamp_decimation(ss);
  }

  std::unique_ptr<RealInstance> owned_;
  Commits commits_;
};

TEST_F(SubsamplerInstance, ABlobLoadsPlaysAndIsSwitchedOff) {
  for (const int32_t rate : {96000, 192000}) {
    SCOPED_TRACE(rate);
    commits_.types.clear();
    build(rate);
    const int32_t d = rate / 48000;
    ASSERT_EQ(load(ss_blob(32 * d, 0.5f)), QVDSP_SUCCESS);
    EXPECT_EQ(commits_.types, std::vector<uint32_t>{QVDSP_LOADER_SUB_SAMPLER});
    settle(2);
    const auto out = impulse();
    ASSERT_LT(at(), kBlock);
    for (int32_t c = 0; c < 2; ++c)
      for (int32_t i = 0; i < kBlock; ++i) ASSERT_FLOAT_EQ(out[c][i], i == at() ? 0.5f : 0.0f) << c << " " << i;

    ASSERT_EQ(qvdsp_sub_sampling_enable(r().get(), false), QVDSP_SUCCESS);
    bool on = true;
    EXPECT_EQ(qvdsp_sub_sampling_is_enabled(r().get(), &on), QVDSP_SUCCESS);
    EXPECT_FALSE(on);
    impulse();  // the one-block fade-out
    EXPECT_EQ(peak(impulse()), 0.0f);

    // A load while disabled keeps it off; enabling brings the new filter.
    ASSERT_EQ(load(ss_blob(32 * d, 0.25f)), QVDSP_SUCCESS);
    settle();
    EXPECT_EQ(peak(impulse()), 0.0f);
    ASSERT_EQ(qvdsp_sub_sampling_enable(r().get(), true), QVDSP_SUCCESS);
    settle(2);
    EXPECT_FLOAT_EQ(impulse()[1][at()], 0.25f);

    // More taps than the band holds (half the 1024 FIIR taps times the factor) are refused.
    qvdsp_filter_metadata m{};
    m.ignore_cache = true;
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_sub_sampling_load_filter(r().get(), &l, &m), QVDSP_SUCCESS);
    settle(2);
    EXPECT_EQ(write_blob(l, ss_blob(512 * d + 1, 1.0f)), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);
  }
}

// A load that had begun to rewrite the bank (its first cell written) and is then opened
// again and cancelled leaves the bank as a plain cancel does (the flat design), never with
// the abandoned blob's first cell playing.
TEST_F(SubsamplerInstance, AReopenedLoadLeavesNothingOfTheAbandonedBlob) {
  build(96000);
  const std::vector<uint8_t> abandoned = ss_blob(64, 0.25f);
  const std::vector<uint8_t> first_cell(abandoned.begin(), abandoned.begin() + 8 + 16 + 64 * 4 + 10);
  auto write_part = [&](qvdsp_filter_loader* l, const std::vector<uint8_t>& part) {
    qvdsp_status st = write_blob(l, part);
    for (int i = 0; i < 8 && st == QVDSP_LOAD_NOT_READY; ++i) {
      r().level_block(0.0f);
      st = write_blob(l, part);
    }
    return st;
  };
  std::vector<std::vector<float>> after[2];
  for (const bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "reopened, then cancelled" : "cancelled");
    ASSERT_EQ(load(ss_blob(64, 0.5f)), QVDSP_SUCCESS);
    settle(2);
    qvdsp_filter_metadata m{};
    m.ignore_cache = true;
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_sub_sampling_load_filter(r().get(), &l, &m), QVDSP_SUCCESS);
    ASSERT_EQ(write_part(l, first_cell), QVDSP_LOAD_MORE);
    if (reopen) {
      ASSERT_EQ(qvdsp_sub_sampling_load_filter(r().get(), &l, &m), QVDSP_SUCCESS);
      ASSERT_EQ(write_part(l, std::vector<uint8_t>(abandoned.begin(), abandoned.begin() + 8)), QVDSP_LOAD_MORE);
    }
    ASSERT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);
    settle(4);
    after[reopen ? 1 : 0] = impulse();
    EXPECT_GT(std::fabs(after[reopen ? 1 : 0][0][at()] - 0.25f), 0.1f);
  }
  EXPECT_EQ(after[1], after[0]);
}

// The audio thread can post to the full-rate switch while a load runs (an enable it read
// before, taken up late): the commit finds a request of someone else's pending there. A
// load never drives that switch, so the commit succeeds, and what plays follows the
// enable: the new filter once the band has crossed over, or nothing while the group is off.
TEST_F(SubsamplerInstance, ACommitThatFindsTheSwitchBusyStillSucceedsAndFollowsTheEnable) {
  struct Row {
    const char* name;
    bool enabled;
    int32_t pending;
  };
  const Row rows[] = {
      {"enabled, a fade-out pending", true, NXDSP_XFADE_REQUEST_FADE_OUT},
      {"disabled, a fade-in pending", false, NXDSP_XFADE_REQUEST_FADE_IN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    build(96000);
    ASSERT_EQ(load(ss_blob(64, 0.5f)), QVDSP_SUCCESS);
    settle(2);
    ASSERT_EQ(qvdsp_sub_sampling_enable(r().get(), row.enabled), QVDSP_SUCCESS);
    settle(2);

    qvdsp_filter_metadata m{};
    m.ignore_cache = true;
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_sub_sampling_load_filter(r().get(), &l, &m), QVDSP_SUCCESS);
    const std::vector<uint8_t> blob = ss_blob(64, 0.25f);
    qvdsp_status st = write_blob(l, blob);
    for (int i = 0; i < 4 && st == QVDSP_LOAD_NOT_READY; ++i) {
      r().level_block(0.0f);
      st = write_blob(l, blob);
    }
    ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
    nxdsp_xfade* x = r().get()->subsampler->full_rate_switch;
    x->request.store(row.pending);
    EXPECT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);

    float heard = 0.0f;
    std::vector<std::vector<float>> out;
    for (int i = 0; i < 6; ++i) {
      out = impulse();
      heard = std::max(heard, peak(out));
    }
    settle(1);
    out = impulse();
    heard = std::max(heard, peak(out));
    if (row.enabled) {
      EXPECT_FLOAT_EQ(out[0][at()], 0.25f);
      EXPECT_FLOAT_EQ(out[1][at()], 0.25f);
    } else {
      EXPECT_EQ(heard, 0.0f);
      ASSERT_EQ(qvdsp_sub_sampling_enable(r().get(), true), QVDSP_SUCCESS);
      settle(3);
      EXPECT_FLOAT_EQ(impulse()[1][at()], 0.25f);
    }
  }
}

// A load opened while the audio thread plays its first block: the open still saw the
// switch not started and muted it at once, after the block had taken the bank to play it.
// Whether the path plays on or the stimuli take its place, the bank is the load's within
// a few blocks and the committed filter plays.
TEST_F(SubsamplerInstance, ALoadOpenedDuringTheFirstBlockGetsTheBank) {
  for (const bool stimuli : {false, true}) {
    SCOPED_TRACE(stimuli ? "the stimuli playing" : "the path playing");
    build(96000);
    r().level_block(0.0f);
    if (stimuli) {
      ASSERT_EQ(qvdsp_stimuli_level_cal_start(r().get(), 0), QVDSP_SUCCESS);
    }
    nxdsp_xfade* x = r().get()->subsampler->full_rate_switch;
    qvdsp_filter_metadata m{};
    m.ignore_cache = true;
    qvdsp_filter_loader* l = nullptr;
    x->started.store(false);  // as the open saw it
    const qvdsp_status open = qvdsp_sub_sampling_load_filter(r().get(), &l, &m);
    x->started.store(true);
    ASSERT_EQ(open, QVDSP_SUCCESS);
    const std::vector<uint8_t> blob = ss_blob(64, 0.25f);
    qvdsp_status st = write_blob(l, blob);
    for (int i = 0; i < 8 && st == QVDSP_LOAD_NOT_READY; ++i) {
      r().level_block(0.0f);
      st = write_blob(l, blob);
    }
    ASSERT_EQ(st, QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(qvdsp_filter_loader_commit(l), QVDSP_SUCCESS);
    if (stimuli) {
      ASSERT_EQ(qvdsp_stimuli_stop(r().get()), QVDSP_SUCCESS);
    }
    // Back from the stimuli the path runs unheard until its band's cells (up to 1024 taps
    // here) have settled: some blocks more than the fade.
    settle(6);
    const auto out = impulse();
    EXPECT_FLOAT_EQ(out[0][at()], 0.25f);
    EXPECT_FLOAT_EQ(out[1][at()], 0.25f);
  }
}

TEST_F(SubsamplerInstance, ACachedBlobReplaysToTheSameOutput) {
  build(96000);
  ASSERT_EQ(load(ss_blob(64, 0.5f), 77), QVDSP_SUCCESS);
  settle(2);
  const auto first = impulse();
  ASSERT_EQ(load(ss_blob(64, 0.125f), 78), QVDSP_SUCCESS);
  settle(2);
  EXPECT_FLOAT_EQ(impulse()[0][at()], 0.125f);
  ASSERT_EQ(load(ss_blob(64, 0.5f), 77), QVDSP_CACHE_HIT);
  settle(2);
  EXPECT_EQ(impulse(), first);
}

TEST_F(SubsamplerInstance, AtBaseRatesTheBankIsOutsideThePath) {
  build(48000);
  bool on = false;
  EXPECT_EQ(qvdsp_sub_sampling_is_enabled(r().get(), &on), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_sub_sampling_enable(r().get(), true), QVDSP_GENERAL_FAILURE);
  ASSERT_EQ(load(ss_blob(32, 1.0f)), QVDSP_SUCCESS);
  EXPECT_EQ(commits_.types, std::vector<uint32_t>{QVDSP_LOADER_SUB_SAMPLER});
  settle();
  EXPECT_EQ(peak(impulse()), 0.0f);
}

// |H(f)| in dB of an impulse response at the full rate.
double magnitude_db(const std::vector<float>& h, double rate, double f) {
  double re = 0.0, im = 0.0;
  for (size_t i = 0; i < h.size(); ++i) {
    const double w = 2.0 * M_PI * f * static_cast<double>(i) / rate;
    re += h[i] * std::cos(w);
    im -= h[i] * std::sin(w);
  }
  return 20.0 * std::log10(std::hypot(re, im));
}

// The largest deviation from 0 dB over 20 Hz to 40 kHz, on a logarithmic grid of 200 points.
double worst_deviation_db(const std::vector<float>& h, double rate, double* at_hz) {
  double worst = 0.0;
  for (int i = 0; i < 200; ++i) {
    const double f = 20.0 * std::pow(2000.0, i / 199.0);
    const double db = magnitude_db(h, rate, f);
    if (std::fabs(db) > std::fabs(worst)) {
      worst = db;
      *at_hz = f;
    }
  }
  return worst;
}

// The sub-sampler blob the filter store would hold for `rc`, a room-correction blob of
// latency word 0 (as the store converts it): the high-pass path designed from a base-rate
// instance playing it, one cell per channel.
std::vector<uint8_t> designed_ss_blob(int32_t decimation, const qvdsp_config& config, const std::vector<uint8_t>& rc) {
  RealInstance base;
  qvdsp_config c = config;
  c.use_reframer = false;
  EXPECT_EQ(base.build(c, {0, 1}, {0, 1}, 48000, 256), QVDSP_SUCCESS);
  EXPECT_EQ(load_rc(base.get(), rc, 4242), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_drc_enable(base.get(), true), QVDSP_SUCCESS);
  for (int b = 0; b < 16; ++b) base.level_block(0.0f);
  nxdsp_malloc_allocator heap;
  EXPECT_EQ(nxdsp_malloc_allocator_init(0, &heap), NXDSP_OK);
  float* filters[2] = {nullptr, nullptr};
  int32_t delays[2] = {-1, -1};
  int32_t taps = 0;
  EXPECT_EQ(nxdsp_sub_sampling_init_hp_filters(&heap.base, filters, delays, nullptr, 2, qvdsp_get_processor(base.get()),
                                               decimation == 4 ? 1 : 0, 0, 2, 2, decimation * 256, &taps),
            NXDSP_OK);
  std::vector<uint8_t> blob = written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer_subsamp_header(a, 2);
    for (uint32_t c = 0; c < 2; ++c) qvdsp_filter_writer_subsamp_cell(a, c, c, delays[c], filters[c], taps);
  });
  nxdsp_malloc_allocator_release(&heap);
  return blob;
}

// An identity room correction at 96 and 192 kHz is flat over the whole band from the first
// blocks on, with the sub-sampler's own high-pass path, and stays flat once the blob from
// the store replaces it; neither a room-correction load nor the blob leaves a hole above
// the base rate's range. A pre-delayed filter whose latency word reports its delay plays
// both bands at that delay once, before and after the blob (the blob's cells hold the
// delay already), and its largest sample at the reported latency.
TEST_F(SubsamplerInstance, AnIdentityFilterIsFlatToFortyKilohertzBeforeAndAfterABlob) {
  struct Case {
    qvdsp_live_topology topology;
    int32_t word;  // the filter's delay at the base rate, which its latency word reports
  };
  const Case cases[] = {{QVDSP_LIVE_TOPOLOGY_FIIR, 0},
                        {QVDSP_LIVE_TOPOLOGY_FIIR, 512},
                        {QVDSP_LIVE_TOPOLOGY_DRFIR, 512},
                        {QVDSP_LIVE_TOPOLOGY_MRFIR, 200}};
  for (const Case& c : cases) {
    for (const int32_t rate : {96000, 192000}) {
      SCOPED_TRACE(std::to_string(c.topology) + " word " + std::to_string(c.word) + " at " + std::to_string(rate));
      owned_.reset();  // one instance at a time: they share the library's caches
      const qvdsp_config config = qvdsp_test::config_for(c.topology);
      const std::vector<uint8_t> rc = qvdsp_test::identity_blob(c.topology, 2, 1.0f, c.word);
      const std::vector<uint8_t> store_blob =
          designed_ss_blob(rate / 48000, config, qvdsp_test::identity_blob(c.topology, 2, 1.0f, c.word, 0));
      owned_ = std::make_unique<RealInstance>();
      ASSERT_EQ(r().build(config, {0, 1}, {0, 1}, rate, kBlock), QVDSP_SUCCESS);
      auto response = [&] {
        std::vector<float> h;
        for (int b = 0; b < 12; ++b) {
          const auto o = b == 0 ? impulse() : r().level_block(0.0f);
          h.insert(h.end(), o[0].begin(), o[0].end());
        }
        return h;
      };
      auto check = [&](const char* when) {
        settle(12);
        const std::vector<float> h = response();
        double at_hz = 0.0;
        const double worst = worst_deviation_db(h, rate, &at_hz);
        EXPECT_LT(std::fabs(worst), 0.5) << worst << " dB at " << at_hz << " Hz " << when;
        const auto peak =
            std::max_element(h.begin(), h.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        EXPECT_EQ(peak - h.begin(), qvdsp_get_latency(r().get())) << when;
      };
      // Room correction off: its bypass, with the lanes' latency.
      check("with room correction off");
      ASSERT_EQ(load_rc(r().get(), rc, 4242), QVDSP_SUCCESS);
      ASSERT_EQ(qvdsp_drc_enable(r().get(), true), QVDSP_SUCCESS);
      check("before a sub-sampler blob");
      ASSERT_EQ(load(store_blob), QVDSP_SUCCESS);
      check("after a sub-sampler blob");
      ASSERT_EQ(qvdsp_drc_enable(r().get(), false), QVDSP_SUCCESS);
      check("with room correction off after the blob");
    }
  }
}

}  // namespace

}  // namespace subsampler_instance_test
