// The sub-sampler inside a whole runtime instance: its blob loads and commits through
// qvdsp_sub_sampling_load_filter (with and without the cache), plays at the full rate,
// and its enable switch takes it out within one block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "qvdsp_rt/subsampler.h"
#include "tests/qvdsp_rt/helpers/instance_fixture.h"

namespace {

using qvdsp_test::fiir_config;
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
  void settle(int blocks = 3) {
    for (int i = 0; i < blocks; ++i) r().level_block(0.0f);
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

    // More taps than 32 x the factor are refused.
    qvdsp_filter_metadata m{};
    m.ignore_cache = true;
    qvdsp_filter_loader* l = nullptr;
    ASSERT_EQ(qvdsp_sub_sampling_load_filter(r().get(), &l, &m), QVDSP_SUCCESS);
    settle(2);
    EXPECT_EQ(write_blob(l, ss_blob(32 * d + 1, 1.0f)), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvdsp_filter_loader_cancel(l), QVDSP_SUCCESS);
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

}  // namespace
