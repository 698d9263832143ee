#include "qvdsp_rt/subsampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "nxdsp/filters.h"
#include "nxdsp/resampler.h"
#include "qvdsp_rt/filter_writer.h"
#include "tests/qvdsp_rt/helpers/band_switches.h"
#include "tests/qvdsp_rt/helpers/written_blob.h"

namespace subsampler_test {

namespace {

const int32_t kTwoInputs[] = {1, 1};
const int32_t kTwoOutputs[] = {0, 1};
const qvdsp_io_config kStereo = {2, kTwoInputs, 2, kTwoOutputs};

using qvdsp_test::written;

struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u(uint32_t v) {
    uint8_t w[4];
    std::memcpy(w, &v, 4);
    b.insert(b.end(), w, w + 4);
    return *this;
  }
  Bytes& f(float v) {
    uint32_t w;
    std::memcpy(&w, &v, 4);
    return u(w);
  }
  Bytes& taps(int32_t n, float first) {
    for (int32_t i = 0; i < n; ++i) f(i == 0 ? first : 0.0f);
    return *this;
  }
};

std::vector<std::string>* g_log = nullptr;
void capture(void*, int32_t, const char* file, int32_t, const char* message) {
  if (g_log) g_log->push_back(std::string(file) + ": " + message);
}

// Captures the runtime's log lines for the life of the object.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    g_log = &lines;
    qvdsp_set_log_callback(capture, nullptr);
  }
  ~LogCapture() {
    qvdsp_set_log_callback(nullptr, nullptr);
    g_log = nullptr;
  }
  bool has(const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// The main graph plays silence while its groups are muted, so the output is the
// full-rate bank's alone.
qvdsp_config quiet_config() {
  qvdsp_config c = *qvdsp_default_config();
  c.drc_bypass_processor_enabled = false;
  c.delay_gain_enabled = false;
  return c;
}

class Subsampler : public testing::Test {
 protected:
  void build(int32_t rate, int32_t block, const qvdsp_config& config = quiet_config(), int32_t lanes = 1) {
    config_ = config;
    config_.num_lanes = lanes;
    rate_ = rate;
    block_ = block;
    pass_ = std::make_unique<nxdsp_test::TwoPass>();
    ASSERT_TRUE(pass_->build([&](nxdsp_allocator* a) {
      qvdsp_subsamp_processor_create(a, &ss_, &config_, &kStereo, rate_, block_);
      qvdsp_subsamp_loader_create(a, &loader_);
    })) << nxdsp_test::last_error();
    ASSERT_NE(ss_, nullptr);
    ASSERT_NE(loader_, nullptr);
    host_ = qvdsp_loader_host{};
    host_.num_lanes = lanes;
    for (int32_t g = 0; g < 3; ++g) host_.groups[g] = qvdsp_subsamp_group_switch(ss_, g);
  }

  qvdsp_status open() {
    qvdsp_filter_metadata m{};
    return qvdsp_subsamp_loader_open(loader_, &m, &host_, ss_);
  }

  // Feeds the blob in pieces of at most `chunk` bytes; the last status.
  qvdsp_status feed(const std::vector<uint8_t>& blob, uint64_t chunk = 1u << 20) {
    uint64_t done = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    while (done < blob.size()) {
      uint64_t consumed = 0;
      const uint64_t n = std::min<uint64_t>(chunk, blob.size() - done);
      st = qvdsp_filter_loader_write(&loader_->head, blob.data() + done, n, &consumed);
      done += consumed;
      if (st != QVDSP_LOAD_MORE) break;
    }
    return st;
  }

  // Opens, lets the bank mute, feeds and commits.
  void load(const std::vector<uint8_t>& blob) {
    ASSERT_EQ(open(), QVDSP_SUCCESS);
    settle();
    ASSERT_EQ(feed(blob, 7), QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(qvdsp_filter_loader_commit(&loader_->head), QVDSP_SUCCESS);
  }

  // One block: `impulse_at` >= 0 puts a unit sample there on every input.
  std::vector<std::vector<float>> run(int32_t impulse_at = -1) {
    std::vector<std::vector<float>> in(2, std::vector<float>(block_, 0.0f)), out(2, std::vector<float>(block_, -9.0f));
    if (impulse_at >= 0)
      for (auto& c : in) c[impulse_at] = 1.0f;
    const float* ins[2] = {in[0].data(), in[1].data()};
    float* outs[2] = {out[0].data(), out[1].data()};
    nxdsp_status s;
    nxdsp_status_init(&s);
    nxdsp_processor_process(&ss_->base, &s, ins, 2, outs, 2, static_cast<uint32_t>(block_), 0);
    EXPECT_EQ(s.code, 0u);
    return out;
  }

  // `blocks` blocks, then until the band's switches are steady.
  void settle(int blocks = 3) {
    qvdsp_test::settle_band(ss_, blocks, [&] { run(); });
  }

  static float peak(const std::vector<std::vector<float>>& out) {
    float m = 0.0f;
    for (const auto& c : out)
      for (float v : c) m = std::max(m, std::fabs(v));
    return m;
  }

  qvdsp_config config_{};
  int32_t rate_ = 0;
  int32_t block_ = 0;
  std::unique_ptr<nxdsp_test::TwoPass> pass_;
  qvdsp_subsamp_processor* ss_ = nullptr;
  qvdsp_subsamp_loader* loader_ = nullptr;
  qvdsp_loader_host host_{};
};

// One version 2 cell per channel: tap `gain` at tap 0, `delay` extra samples.
std::vector<uint8_t> v2_blob(int32_t ntaps, int32_t delay, float gain = 1.0f) {
  std::vector<float> taps(ntaps, 0.0f);
  if (ntaps > 0) taps[0] = gain;
  return written([&](nxdsp_allocator* a) {
    qvdsp_filter_writer_subsamp_header(a, 2);
    for (uint32_t c = 0; c < 2; ++c) qvdsp_filter_writer_subsamp_cell(a, c, c, delay, taps.data(), ntaps);
  });
}

TEST_F(Subsampler, RatesGiveTheirCoreLatencyAndBank) {
  const struct {
    int32_t rate, block, decimation, resampler_delay, max_taps, bank_delay;
  } cases[] = {
      // 30 ms at the rate plus half a partition per factor; base rates are sized for four
      // times the rate (120 ms, factor 4). The band's cells: half the 1024 FIIR taps
      // times the factor (base rates: times 4).
      {48000, 256, 1, 0, 2048, 5760 + 4 * 512 / 2},
      {96000, 512, 2, 38, 1024, 2880 + 512 * 2 / 2},
      {192000, 1024, 4, 90, 2048, 5760 + 512 * 4 / 2},
      {44100, 1024, 1, 0, 2048, 5292 + 4 * 2048 / 2},
      {176400, 4096, 4, 90, 2048, 5292 + 2048 * 4 / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    build(c.rate, c.block);
    EXPECT_EQ(qvdsp_subsamp_decimation(ss_), c.decimation);
    EXPECT_EQ(ss_->resampler_delay, c.resampler_delay);
    const int32_t graph = nxdsp_processor_latency(&qvdsp_subsamp_main_graph(ss_)->base);
    EXPECT_EQ(nxdsp_processor_latency(&ss_->base), c.resampler_delay + graph * c.decimation);
    EXPECT_EQ(ss_->max_fir_taps, c.max_taps);
    EXPECT_EQ(ss_->fir_bank->max_delay, c.bank_delay);
    EXPECT_EQ(nxdsp_processor_type(&ss_->base), NXDSP_TYPE_SUB_SAMPLER);
    EXPECT_EQ(nxdsp_processor_type(ss_->core), c.decimation == 1 ? NXDSP_TYPE_MAIN_GRAPH : NXDSP_TYPE_DUAL_RATE);
    EXPECT_EQ(qvdsp_subsamp_group_switch(ss_, QVDSP_GROUP_SUB_SAMPLER) != nullptr, c.decimation > 1);
    EXPECT_EQ(qvdsp_subsamp_group_switch(ss_, QVDSP_GROUP_ROOM_CORRECTION),
              qvdsp_main_graph_group(qvdsp_subsamp_main_graph(ss_), QVDSP_GROUP_ROOM_CORRECTION));
    EXPECT_EQ(qvdsp_subsamp_group_switch(ss_, 3), nullptr);
  }
}

// Where the limits let a filter put its full-rate energy later than 30 ms (2048 FIIR taps,
// a DRFIR cell's full-rate taps and delay), the bank reaches that far times the factor,
// plus the length of the resampler's complement (twice its delay), so that the band follows every filter the runtime plays; a
// cell just beyond is refused.
TEST_F(Subsampler, TheBankReachesTheBandOfEveryFilterTheLimitsLetPlay) {
  const struct {
    const char* name;
    qvdsp_live_topology topology;
    int32_t taps;  // FIIR taps, or DRFIR full-rate taps
    float high_ms;  // DRFIR full-rate delay
    int32_t rate, block, reach;
  } cases[] = {
      {"FIIR 1024 taps", QVDSP_LIVE_TOPOLOGY_FIIR, 1024, 10.0f, 96000, 512, 2880},
      {"FIIR 2048 taps", QVDSP_LIVE_TOPOLOGY_FIIR, 2048, 10.0f, 96000, 512, 2 * 2048 + 76},
      {"FIIR 2048 taps", QVDSP_LIVE_TOPOLOGY_FIIR, 2048, 10.0f, 192000, 1024, 4 * 2048 + 180},
      {"FIIR 2048 taps at 176.4 kHz", QVDSP_LIVE_TOPOLOGY_FIIR, 2048, 10.0f, 176400, 4096, 4 * 2048 + 180},
      {"DRFIR 1024 taps, 10 ms", QVDSP_LIVE_TOPOLOGY_DRFIR, 1024, 10.0f, 96000, 512, 2 * (1024 + 480) + 76},
      {"DRFIR 2048 taps, 10 ms", QVDSP_LIVE_TOPOLOGY_DRFIR, 2048, 10.0f, 192000, 1024, 4 * (2048 + 480) + 180},
      {"DRFIR 128 taps, no delay", QVDSP_LIVE_TOPOLOGY_DRFIR, 128, 0.0f, 96000, 512, 2880},
      {"MRFIR", QVDSP_LIVE_TOPOLOGY_MRFIR, 256, 10.0f, 192000, 1024, 5760},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.rate));
    qvdsp_config config = quiet_config();
    config.live_topology = c.topology;
    config.topology_details.fiir.max_num_fir_taps = c.taps;
    config.topology_details.drfir.max_num_fir_taps_high = c.taps;
    config.topology_details.drfir.max_delay_high_ms = c.high_ms;
    EXPECT_EQ(qvdsp_subsamp_max_cell_delay(&config, c.rate), c.reach);
    build(c.rate, c.block, config);
    const int32_t d = qvdsp_subsamp_decimation(ss_);
    const int32_t graph = nxdsp_processor_latency(&qvdsp_subsamp_main_graph(ss_)->base);
    // What the graph's latency may add on top: half a partition per factor.
    EXPECT_GE(ss_->fir_bank->max_delay, c.reach + graph * d);
    const float tap = 0.5f;
    EXPECT_EQ(qvdsp_subsamp_processor_set_filter(ss_, 0, 0, c.reach, &tap, 1), NXDSP_OK);
    EXPECT_EQ(qvdsp_subsamp_processor_set_filter(ss_, 0, 0, ss_->fir_bank->max_delay - graph * d + 1, &tap, 1),
              NXDSP_INVALID_ARGUMENT);
  }
  qvdsp_config other = quiet_config();
  EXPECT_EQ(qvdsp_subsamp_max_cell_delay(&other, 48000), 0);
  // A configuration set-up refuses still gives a finite reach.
  other.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
  other.topology_details.drfir.max_delay_high_ms = NAN;
  EXPECT_EQ(qvdsp_subsamp_max_cell_delay(&other, 96000), 2880);  // 1024 taps alone stay within 30 ms
  other.topology_details.drfir.max_delay_high_ms = 1e30f;
  EXPECT_EQ(qvdsp_subsamp_max_cell_delay(&other, 96000), 2 * (1024 + 48000) + 76);
}

TEST_F(Subsampler, BlockSizeMustBeAligned) {
  // Short filters, so that the main graph takes the smallest aligned blocks.
  qvdsp_config fiir = quiet_config();
  fiir.topology_details.fiir.max_num_fir_taps = 64;
  qvdsp_config drfir = fiir;
  drfir.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
  EXPECT_EQ(qvdsp_subsamp_alignment(&fiir, 48000), 4);
  EXPECT_EQ(qvdsp_subsamp_alignment(&fiir, 96000), 8);
  EXPECT_EQ(qvdsp_subsamp_alignment(&fiir, 192000), 16);
  EXPECT_EQ(qvdsp_subsamp_alignment(&drfir, 96000), 32);
  EXPECT_EQ(qvdsp_subsamp_alignment(&drfir, 192000), 64);
  EXPECT_EQ(qvdsp_subsamp_alignment(&fiir, 22050), 0);

  const struct {
    const qvdsp_config* config;
    int32_t block;
    bool ok;
  } cases[] = {{&fiir, 4, false}, {&fiir, 8, true}, {&drfir, 16, false}, {&drfir, 32, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    qvdsp_subsamp_processor* ss = nullptr;
    const int32_t error = nxdsp_test::TwoPass::sizing_error(
        [&](nxdsp_allocator* a) { qvdsp_subsamp_processor_create(a, &ss, c.config, &kStereo, 96000, c.block); });
    const std::string text = nxdsp_test::last_error();
    if (c.ok) {
      EXPECT_EQ(error, 0) << text;
    } else {
      EXPECT_NE(error, 0);
      EXPECT_NE(text.find("Subsampler: block size not aligned"), std::string::npos) << text;
    }
  }
  build(96000, 64);
  EXPECT_EQ(qvdsp_subsamp_processor_configure(ss_, &config_, &kStereo, 96000, 12), NXDSP_INVALID_ARGUMENT);
  // The core's structure is fixed: another decimation class is refused.
  EXPECT_EQ(qvdsp_subsamp_processor_configure(ss_, &config_, &kStereo, 192000, 64), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_subsamp_processor_configure(ss_, &config_, &kStereo, 96000, 64), NXDSP_OK);
}

TEST_F(Subsampler, CellDelaysIncludeTheMainGraphLatency) {
  build(96000, 512);
  const int32_t graph = nxdsp_processor_latency(&qvdsp_subsamp_main_graph(ss_)->base);
  const float tap = 1.0f;
  ASSERT_EQ(qvdsp_subsamp_processor_set_filter(ss_, 1, 0, 10, &tap, 1), NXDSP_OK);
  EXPECT_EQ(nxdsp_delay_line_get_max_delay(ss_->fir_bank->elements[0]->delay), 10 + graph * 2);
  nxdsp_router_cancel(ss_->fir_bank->router);

  const std::vector<float> taps(1025, 0.0f);
  const struct {
    const char* name;
    int32_t input, output, delay, ntaps;
    int32_t status;
  } refusals[] = {
      {"1025 taps at factor 2", 0, 0, 0, 1025, NXDSP_INVALID_ARGUMENT},
      {"delay above the bank's maximum", 0, 0, ss_->fir_bank->max_delay - graph * 2 + 1, 1, NXDSP_INVALID_ARGUMENT},
      {"negative delay", 0, 0, -1 - graph * 2, 1, NXDSP_INVALID_ARGUMENT},
      {"input out of range", 2, 0, 0, 1, NXDSP_INVALID_ARGUMENT},
      {"output out of range", 0, 2, 0, 1, NXDSP_INVALID_ARGUMENT},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(qvdsp_subsamp_processor_set_filter(ss_, r.input, r.output, r.delay, taps.data(), r.ntaps), r.status);
  }
  EXPECT_EQ(qvdsp_subsamp_processor_set_filter(ss_, 0, 0, 0, taps.data(), 64), NXDSP_OK);
  EXPECT_EQ(qvdsp_subsamp_processor_set_filter(ss_, 1, 1, 0, taps.data(), 64), NXDSP_OK);
  // The bank has one element per output.
  EXPECT_EQ(qvdsp_subsamp_processor_set_filter(ss_, 0, 1, 0, taps.data(), 64), static_cast<int32_t>(NXDSP_ERROR));
  EXPECT_EQ(qvdsp_subsamp_processor_commit(ss_), NXDSP_OK);
  EXPECT_EQ(qvdsp_subsamp_processor_set_filter(nullptr, 0, 0, 0, taps.data(), 1), NXDSP_NOT_AVAILABLE);
}

TEST_F(Subsampler, LoadedCellsPlayAtTheFullRateAndDisablingSilencesThemWithinOneBlock) {
  for (const int32_t rate : {96000, 192000}) {
    SCOPED_TRACE(rate);
    build(rate, 512);
    const int32_t d = qvdsp_subsamp_decimation(ss_);
    const int32_t graph = nxdsp_processor_latency(&qvdsp_subsamp_main_graph(ss_)->base);
    const int32_t extra = 20;
    load(v2_blob(32 * d, extra, 0.5f));
    settle(2);  // the one-block fade-in
    const auto out = run(0);
    const int32_t at = extra + graph * d;
    ASSERT_LT(at, block_);
    for (int32_t c = 0; c < 2; ++c) {
      for (int32_t i = 0; i < block_; ++i) EXPECT_FLOAT_EQ(out[c][i], i == at ? 0.5f : 0.0f) << c << " " << i;
    }
    bool on = false;
    EXPECT_EQ(qvdsp_subsamp_is_enabled(ss_, &on), QVDSP_SUCCESS);
    EXPECT_TRUE(on);

    ASSERT_EQ(qvdsp_subsamp_enable(ss_, false), QVDSP_SUCCESS);
    EXPECT_EQ(qvdsp_subsamp_is_enabled(ss_, &on), QVDSP_SUCCESS);
    EXPECT_FALSE(on);
    const auto fading = run(0);  // the fade-out block
    EXPECT_GT(peak(fading), 0.0f);
    EXPECT_LT(peak(fading), 0.5f);
    EXPECT_EQ(peak(run(0)), 0.0f);

    ASSERT_EQ(qvdsp_subsamp_enable(ss_, true), QVDSP_SUCCESS);
    settle(2);
    EXPECT_FLOAT_EQ(run(0)[1][at], 0.5f);
  }
}

TEST_F(Subsampler, LoadingNeverFadesADisabledBankBackIn) {
  for (const int32_t lanes : {1, 2}) {
    SCOPED_TRACE(lanes);
    build(96000, 256, quiet_config(), lanes);
    const int32_t at = 5 + nxdsp_processor_latency(&qvdsp_subsamp_main_graph(ss_)->base) * 2;
    ASSERT_EQ(qvdsp_subsamp_enable(ss_, false), QVDSP_SUCCESS);
    settle();
    load(v2_blob(8, 5));
    settle();
    EXPECT_EQ(peak(run(0)), 0.0f);
    bool on = true;
    EXPECT_EQ(qvdsp_subsamp_is_enabled(ss_, &on), QVDSP_SUCCESS);
    EXPECT_FALSE(on);

    // A load holds no switch: an enable during it brings back the band that plays, and the
    // commit then crosses the band over to the new cells.
    ASSERT_EQ(open(), QVDSP_SUCCESS);
    ASSERT_EQ(qvdsp_subsamp_enable(ss_, true), QVDSP_SUCCESS);
    settle();
    EXPECT_FLOAT_EQ(run(0)[0][at], 1.0f);
    ASSERT_EQ(feed(v2_blob(8, 5, 0.25f)), QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(qvdsp_filter_loader_commit(&loader_->head), QVDSP_SUCCESS);
    settle(2);
    EXPECT_FLOAT_EQ(run(0)[0][at], 0.25f);

    // A disable during a load keeps the bank muted after the commit.
    ASSERT_EQ(open(), QVDSP_SUCCESS);
    settle();
    ASSERT_EQ(qvdsp_subsamp_enable(ss_, false), QVDSP_SUCCESS);
    ASSERT_EQ(feed(v2_blob(8, 5)), QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(qvdsp_filter_loader_commit(&loader_->head), QVDSP_SUCCESS);
    settle();
    EXPECT_EQ(peak(run(0)), 0.0f);
  }
}

// A load writes the band lane that does not play, at once while the band's switch plays
// one lane steadily, and waits while a commit's crossfade has both lanes; the full-rate
// switch plays on throughout, and the committed cells come in across the band's fade.
TEST_F(Subsampler, WritesWaitForAFreeBandLaneWhileTheBandPlaysOn) {
  build(96000, 256);
  const int32_t at = nxdsp_processor_latency(&qvdsp_subsamp_main_graph(ss_)->base) * 2;
  settle(1);
  ASSERT_EQ(open(), QVDSP_SUCCESS);
  const auto blob = v2_blob(4, 0);
  EXPECT_EQ(feed(blob), QVDSP_READY_TO_COMMIT);
  uint64_t consumed = 1;
  EXPECT_EQ(qvdsp_filter_loader_write(&loader_->head, blob.data(), blob.size(), &consumed), QVDSP_READY_TO_COMMIT);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(qvdsp_filter_loader_commit(&loader_->head), QVDSP_SUCCESS);
  EXPECT_EQ(qvdsp_filter_loader_write(&loader_->head, blob.data(), blob.size(), &consumed), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_filter_loader_commit(&loader_->head), QVDSP_GENERAL_FAILURE);
  run();
  // The crossfade holds both lanes: the next load waits for it.
  ASSERT_EQ(open(), QVDSP_SUCCESS);
  const auto next = v2_blob(4, 0, 0.5f);
  EXPECT_EQ(qvdsp_filter_loader_write(&loader_->head, next.data(), next.size(), &consumed), QVDSP_LOAD_NOT_READY);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(nxdsp_xfade_get_state(ss_->full_rate_switch), NXDSP_XFADE_ACTIVE);
  settle(1);
  EXPECT_FLOAT_EQ(run(0)[0][at], 1.0f);
  EXPECT_EQ(feed(next), QVDSP_READY_TO_COMMIT);
  // Written, not committed: the band plays on.
  EXPECT_FLOAT_EQ(run(0)[0][at], 1.0f);
  ASSERT_EQ(qvdsp_filter_loader_commit(&loader_->head), QVDSP_SUCCESS);
  settle(1);
  EXPECT_EQ(nxdsp_xfade_get_state(ss_->full_rate_switch), NXDSP_XFADE_ACTIVE);
  EXPECT_FLOAT_EQ(run(0)[1][at], 0.5f);
  // A fade-out pending does not refuse a load either.
  ASSERT_EQ(qvdsp_subsamp_enable(ss_, false), QVDSP_SUCCESS);
  EXPECT_EQ(open(), QVDSP_SUCCESS);
  settle(1);
  EXPECT_EQ(feed(blob), QVDSP_READY_TO_COMMIT);
}

TEST_F(Subsampler, BlobRefusalsAreLoggedAndEndTheLoad) {
  const std::vector<float> none;
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
    const char* logged;
  } cases[] = {
      {"version 3", Bytes().u(3).u(1).b, nullptr},
      {"4097 taps v1", Bytes().u(1).u(2).u(0).u(0).u(4097).b,
       "Filter has too many taps, 4097 > 4096 (SUBSMP_READ_CELL_HEADER)"},
      {"4097 taps v2", Bytes().u(2).u(1).u(0).u(0).u(0).u(4097).b,
       "Filter has too many taps, 4097 > 4096 (SUBSMP_READ_CELL_HEADER_V2)"},
      {"cell 1 twice", Bytes().u(1).u(2).u(1).u(0).u(1).f(1).u(1).u(0).u(1).b, "Filter cell 1 already processed"},
      {"cell beyond the count", Bytes().u(1).u(2).u(2).u(0).u(1).b, "Filter cell 2 out of range"},
      // The bank holds half the 1024 FIIR taps times the factor.
      {"1025 taps at factor 2", Bytes().u(2).u(1).u(0).u(0).u(0).u(1025).taps(1025, 1).b,
       "qvdsp_subsamp_processor_set_filter -> 4099 (SUBSMP_READ_CELL_FIR_DATA_V2)"},
      {"delay above the maximum", Bytes().u(2).u(1).u(0).u(0).u(100000).u(1).f(1).b,
       "qvdsp_subsamp_processor_set_filter -> 4099 (SUBSMP_READ_CELL_FIR_DATA_V2)"},
      {"v1 delay above the maximum", Bytes().u(1).u(1).u(0).u(100000).u(1).f(1).b,
       "qvdsp_subsamp_processor_set_filter -> 4099 (SUBSMP_READ_CELL_FIR_DATA)"},
  };
  build(96000, 256);
  const int32_t at = 3 + nxdsp_processor_latency(&qvdsp_subsamp_main_graph(ss_)->base) * 2;
  load(v2_blob(4, 3, 0.75f));
  settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ASSERT_EQ(open(), QVDSP_SUCCESS);
    settle();
    EXPECT_EQ(feed(c.blob, 5), QVDSP_GENERAL_FAILURE);
    if (c.logged) {
      EXPECT_TRUE(log.has(c.logged)) << (log.lines.empty() ? "" : log.lines[0]);
      EXPECT_TRUE(log.has("subsamp_load_filter"));
    }
    EXPECT_EQ(qvdsp_filter_loader_commit(&loader_->head), QVDSP_GENERAL_FAILURE);
    EXPECT_EQ(qvdsp_filter_loader_cancel(&loader_->head), QVDSP_SUCCESS);
  }
  // The refused and cancelled loads left the band that played playing, and their cells
  // never reach the next commit.
  const auto kept = run(0);
  for (int32_t c = 0; c < 2; ++c) EXPECT_FLOAT_EQ(kept[c][at], 0.75f) << c;
  load(Bytes().u(1).u(2).u(1).u(3).u(1).f(0.5f).u(0).u(3).u(0).b);
  settle(2);
  const auto out = run(0);
  EXPECT_EQ(out[0][at], 0.0f);  // a cell without taps is silent
  EXPECT_FLOAT_EQ(out[1][at], 0.5f);
  for (int32_t i = 0; i < block_; ++i) {
    if (i != at) {
      EXPECT_EQ(out[1][i], 0.0f) << i;
    }
  }
}

TEST_F(Subsampler, VersionOneCellsCompleteInAnyOrder) {
  build(96000, 256);
  ASSERT_EQ(open(), QVDSP_SUCCESS);
  settle();
  EXPECT_EQ(feed(Bytes().u(1).u(2).u(1).u(0).u(1).f(1).b), QVDSP_LOAD_MORE);
  EXPECT_EQ(feed(Bytes().u(0).u(0).u(1).f(1).b), QVDSP_READY_TO_COMMIT);
  EXPECT_EQ(qvdsp_filter_loader_commit(&loader_->head), QVDSP_SUCCESS);
  // A new load is not refused while the fade-in waits for its block.
  EXPECT_EQ(open(), QVDSP_SUCCESS);
  settle(2);
  // A blob without cells completes at its header.
  ASSERT_EQ(open(), QVDSP_SUCCESS);
  settle(3);
  EXPECT_EQ(feed(Bytes().u(2).u(0).b), QVDSP_READY_TO_COMMIT);
  EXPECT_EQ(qvdsp_filter_loader_commit(&loader_->head), QVDSP_SUCCESS);
}

TEST_F(Subsampler, BaseRatesFillTheBankOutsideThePath) {
  build(48000, 256);
  bool on = false;
  EXPECT_EQ(qvdsp_subsamp_is_enabled(ss_, &on), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_subsamp_is_enabled(ss_, nullptr), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_subsamp_enable(ss_, true), QVDSP_GENERAL_FAILURE);
  // Loads complete without any block running, one after another, and never play.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(open(), QVDSP_SUCCESS);
    ASSERT_EQ(feed(v2_blob(32, 0)), QVDSP_READY_TO_COMMIT);
    ASSERT_EQ(qvdsp_filter_loader_commit(&loader_->head), QVDSP_SUCCESS);
  }
  EXPECT_EQ(peak(run(0)), 0.0f);
  // The bank is sized for four times the rate: half the 1024 FIIR taps times 4 a cell.
  ASSERT_EQ(open(), QVDSP_SUCCESS);
  EXPECT_EQ(feed(v2_blob(2049, 0)), QVDSP_GENERAL_FAILURE);
  EXPECT_EQ(qvdsp_filter_loader_cancel(&loader_->head), QVDSP_SUCCESS);
}

TEST_F(Subsampler, OpeningNeedsASubSamplerAndADelayGainIsFoundOnEitherSide) {
  build(96000, 256);
  qvdsp_filter_metadata m{};
  EXPECT_EQ(qvdsp_subsamp_loader_open(loader_, &m, &host_, nullptr), QVDSP_NOT_IMPLEMENTED);
  EXPECT_EQ(qvdsp_subsamp_loader_open(nullptr, &m, &host_, ss_), QVDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_find_input_delay_gain(ss_), nullptr);
  EXPECT_EQ(qvdsp_find_output_delay_gain(ss_), nullptr);

  qvdsp_config both = quiet_config();
  both.delay_gain_enabled = true;
  both.input_delay_gain_enabled = true;
  build(96000, 256, both);
  ASSERT_NE(qvdsp_find_input_delay_gain(ss_), nullptr);
  ASSERT_NE(qvdsp_find_output_delay_gain(ss_), nullptr);
  EXPECT_NE(qvdsp_find_input_delay_gain(ss_), qvdsp_find_output_delay_gain(ss_));
  EXPECT_EQ(qvdsp_find_input_delay_gain(ss_)->max_delay, 20 * 96);
  EXPECT_EQ(qvdsp_find_output_delay_gain(ss_)->num_channels, 2);

  qvdsp_config output_only = quiet_config();
  output_only.delay_gain_enabled = true;
  build(48000, 256, output_only);
  EXPECT_EQ(qvdsp_find_input_delay_gain(ss_), nullptr);
  ASSERT_NE(qvdsp_find_output_delay_gain(ss_), nullptr);
  EXPECT_EQ(qvdsp_find_output_delay_gain(ss_)->max_delay, 20 * 48);
}

// The band's fade correction alone, on a path record set up by hand: blocks of two known
// band outputs are mixed as the path plays them (at the share reached at the end of the
// last block), and the finishing step must turn every sample into
// flat + share(t - delay) x (loaded - flat), where share is the base-rate share ramp the
// room-correction switch recorded, taken `delay` full-rate samples late (the
// interpolators' delay) and joined linearly between base samples, across block edges. A
// ramp that crosses two block edges, and a pulse in a block's last base samples that the
// next block's history still holds while its own shares all equal the mix already played.
TEST(FullRatePathFinish, TheBandFollowsTheShareRampSampleBySampleAcrossBlocks) {
  struct Shares {
    const char* name;
    std::function<float(int64_t)> at;  // the share of base sample k
  };
  constexpr int32_t kBlock = 128;
  const int32_t kBlocks = 8;
  for (const int32_t d : {2, 4}) {
    const int32_t base_block = kBlock / d;
    const Shares cases[] = {
        {"a ramp across two block edges",
         [=](int64_t k) {
           const double x = (static_cast<double>(k) - 1.5 * base_block) / (2.0 * base_block);
           return static_cast<float>(std::min(1.0, std::max(0.0, x)));
         }},
        {"a pulse in the last base samples of a block",
         [=](int64_t k) { return k >= 3 * base_block - 2 && k < 3 * base_block ? 1.0f : 0.0f; }},
    };
    const nxdsp_resampler_design_info* design = nxdsp_resampler_design(d == 4 ? 1 : 0);
    ASSERT_NE(design, nullptr);
    const int32_t delay = design->delay;
    for (const Shares& c : cases) {
      SCOPED_TRACE(testing::Message() << "factor " << d << ", " << c.name);
      const int32_t history = delay / d + 2;
      std::vector<float> shares(static_cast<size_t>(history + base_block), 0.0f), rc_record(base_block),
          band_record(kBlock), difference(kBlock), out(kBlock);
      float* differences[1] = {difference.data()};
      auto rc = std::make_unique<nxdsp_xfade>();
      auto band = std::make_unique<nxdsp_xfade>();
      rc->ran = true;
      band->ran = true;
      qvdsp_full_rate_path p{};
      p.rc_switch = rc.get();
      p.band_switch = band.get();
      p.decimation = d;
      p.max_block = kBlock;
      p.num_outputs = 1;
      p.interpolator_delay = delay;
      p.history = history;
      p.shares = shares.data();
      p.rc_record = rc_record.data();
      p.band_record = band_record.data();
      p.difference = differences;
      p.mixed = 0.0f;
      auto loaded = [](int64_t t) { return static_cast<float>(1.5 + std::sin(0.01 * static_cast<double>(t))); };
      auto flat = [](int64_t t) { return static_cast<float>(std::cos(0.013 * static_cast<double>(t)) - 0.3); };
      // The share at full-rate sample t, knowing the base shares up to base sample `known`.
      auto share = [&](int64_t t, int64_t known) {
        const int64_t u = t - delay;
        const int64_t k = u >= 0 ? u / d : -((-u + d - 1) / d);
        const int64_t r = u - k * d;
        const float a = k < 0 ? 0.0f : c.at(k);
        const float b = k + 1 < known ? (k + 1 < 0 ? 0.0f : c.at(k + 1)) : a;
        return r == 0 || a == b ? a : a + (b - a) * (static_cast<float>(r) / static_cast<float>(d));
      };
      for (int32_t n = 0; n < kBlocks; ++n) {
        const int64_t first = static_cast<int64_t>(n) * kBlock;
        for (int32_t i = 0; i < kBlock; ++i) {
          const float l = loaded(first + i), f = flat(first + i);
          difference[i] = l - f;
          out[i] = l * p.mixed + f * (1.0f - p.mixed);
          band_record[i] = 1.0f;
        }
        for (int32_t k = 0; k < base_block; ++k) rc_record[k] = c.at(static_cast<int64_t>(n) * base_block + k);
        p.done = kBlock;
        float* outs[1] = {out.data()};
        qvdsp_full_rate_path_finish(&p, nullptr, outs, 1, kBlock);
        for (int32_t i = 0; i < kBlock; ++i) {
          const int64_t t = first + i;
          const float expected = flat(t) + share(t, (n + 1) * static_cast<int64_t>(base_block)) * (loaded(t) - flat(t));
          ASSERT_NEAR(out[i], expected, 2e-6) << "block " << n << ", sample " << i;
        }
      }
    }
  }
}

}  // namespace

}  // namespace subsampler_test
