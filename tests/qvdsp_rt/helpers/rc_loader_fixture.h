// One fixture for the three room-correction loaders (FIIR, DRFIR, MRFIR): a two-lane
// crossfade whose lanes hold room-correction containers of one kind, a room-correction
// group over it as the main graph starts it (muted: a lane without a filter cannot play),
// and that kind's loader bound to both lanes. A kind says how its processors and loader
// are made; the fixture loads, commits and plays the same way for all of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/nxdsp/helpers/build_twice.h"
#include "nxdsp/xfade.h"
#include "qvdsp_rt/drfir_rc.h"
#include "qvdsp_rt/fiir_rc.h"
#include "qvdsp_rt/mrfir_rc.h"
#include "qvdsp_rt/topology.h"

namespace qvdsp_test {

constexpr int32_t kRcRate = 48000;
constexpr int32_t kRcChannels = 2;

struct FiirKind {
  static constexpr qvdsp_live_topology kTopology = QVDSP_LIVE_TOPOLOGY_FIIR;
  static constexpr const char* kName = "Fiir";
  using Loader = qvdsp_fiir_loader;
  using Processor = qvdsp_fiir_rc_processor;
  static constexpr int32_t kBlock = 64;
  static constexpr int32_t kFade = 128;
  static constexpr int kCommitBlocks = 8;        // blocks played after a commit: the crossfade and more
  static constexpr bool kImpulseOnEveryChannel = true;
  static constexpr bool kResetAfterCommit = false;

  static qvdsp_config config() {
    qvdsp_config c = *qvdsp_default_config();
    c.live_topology = QVDSP_LIVE_TOPOLOGY_FIIR;
    return c;
  }
  static nxdsp_processor* create_processor(nxdsp_allocator* a, const qvdsp_config* c) {
    Processor* p = nullptr;
    qvdsp_fiir_rc_processor_create(a, &p, c, kRcChannels, kRcRate, kBlock);
    return p ? &p->base : nullptr;
  }
  static void create_loader(nxdsp_allocator* a, const qvdsp_config& c, Loader** l) {
    const qvdsp_fiir_limits limits = {c.topology_details.fiir.max_num_fir_taps,
                                      c.topology_details.fiir.max_num_iir_sections};
    qvdsp_fiir_loader_create(a, l, &limits);
  }
  static void bind(Loader* l, qvdsp_loader_host* h, qvdsp_rc_container* lane0, qvdsp_rc_container* lane1) {
    qvdsp_fiir_loader_bind(l, h, lane0, lane1);
  }
  static int32_t open(Loader* l, const qvdsp_filter_metadata* m, qvdsp_filter_loader** out) {
    return qvdsp_fiir_loader_open(l, m, nullptr, out);
  }
};

struct DrfirKind {
  static constexpr qvdsp_live_topology kTopology = QVDSP_LIVE_TOPOLOGY_DRFIR;
  static constexpr const char* kName = "Drfir";
  using Loader = qvdsp_drfir_loader;
  using Processor = qvdsp_drfir_rc_processor;
  static constexpr int32_t kBlock = 256;
  static constexpr int32_t kFade = 256;
  static constexpr int kCommitBlocks = 6;
  static constexpr bool kImpulseOnEveryChannel = false;
  static constexpr bool kResetAfterCommit = true;

  static qvdsp_config config() {
    qvdsp_config c = *qvdsp_default_config();
    c.live_topology = QVDSP_LIVE_TOPOLOGY_DRFIR;
    return c;
  }
  static nxdsp_processor* create_processor(nxdsp_allocator* a, const qvdsp_config* c) {
    Processor* p = nullptr;
    qvdsp_drfir_rc_processor_create(a, &p, c, kRcChannels, kRcChannels, kRcRate, kBlock);
    return p ? &p->base : nullptr;
  }
  static void create_loader(nxdsp_allocator* a, const qvdsp_config& c, Loader** l) {
    const qvdsp_drfir_limits limits = {c.topology_details.drfir.max_num_fir_taps_low,
                                       c.topology_details.drfir.max_num_fir_taps_high};
    qvdsp_drfir_loader_create(a, l, &limits);
  }
  static void bind(Loader* l, qvdsp_loader_host* h, qvdsp_rc_container* lane0, qvdsp_rc_container* lane1) {
    qvdsp_drfir_loader_bind(l, h, lane0, lane1);
  }
  static int32_t open(Loader* l, const qvdsp_filter_metadata* m, qvdsp_filter_loader** out) {
    return qvdsp_drfir_loader_open(l, m, nullptr, out);
  }
};

struct MrfirKind {
  static constexpr qvdsp_live_topology kTopology = QVDSP_LIVE_TOPOLOGY_MRFIR;
  static constexpr const char* kName = "Mrfir";
  using Loader = qvdsp_mrfir_loader;
  using Processor = qvdsp_mrfir_rc_processor;
  static constexpr int32_t kBlock = 256;
  static constexpr int32_t kFade = 256;
  static constexpr int kCommitBlocks = 6;
  static constexpr bool kImpulseOnEveryChannel = false;
  static constexpr bool kResetAfterCommit = true;

  static qvdsp_config config(int32_t resampler_type = QVDSP_RESAMPLER_IIR) {
    qvdsp_config c = *qvdsp_default_config();
    c.live_topology = QVDSP_LIVE_TOPOLOGY_MRFIR;
    c.topology_details.mrfir.resampler_type = static_cast<qvdsp_resampler_type>(resampler_type);
    if (resampler_type == QVDSP_RESAMPLER_FIR) c.topology_details.mrfir.resampler.max_num_fir_taps = 16;
    return c;
  }
  static nxdsp_processor* create_processor(nxdsp_allocator* a, const qvdsp_config* c) {
    Processor* p = nullptr;
    qvdsp_mrfir_rc_processor_create(a, &p, c, kRcChannels, kRcChannels, kRcRate, kBlock);
    return p ? &p->base : nullptr;
  }
  static void create_loader(nxdsp_allocator* a, const qvdsp_config& c, Loader** l) {
    qvdsp_mrfir_limits limits{};
    EXPECT_EQ(qvdsp_mrfir_limits_of(&c, &limits), NXDSP_OK);
    qvdsp_mrfir_loader_create(a, l, &limits);
  }
  static void bind(Loader* l, qvdsp_loader_host* h, qvdsp_rc_container* lane0, qvdsp_rc_container* lane1) {
    qvdsp_mrfir_loader_bind(l, h, lane0, lane1);
  }
  static int32_t open(Loader* l, const qvdsp_filter_metadata* m, qvdsp_filter_loader** out) {
    return qvdsp_mrfir_loader_open(l, m, nullptr, out);
  }
};

// The lanes' containers as the crossfade's factories build them (lane -1, the bypass, is
// built but not kept).
template <class Kind>
struct RcLanes {
  const qvdsp_config* config;
  qvdsp_rc_container* made[2] = {nullptr, nullptr};

  static void factory(nxdsp_allocator* a, nxdsp_processor** slot, void* context, int32_t lane) {
    auto* lanes = static_cast<RcLanes*>(context);
    nxdsp_processor* inner = Kind::create_processor(a, lanes->config);
    qvdsp_rc_container* c = nullptr;
    qvdsp_rc_container_create(a, &c, inner);
    if (lane >= 0) lanes->made[lane] = c;
    *slot = c ? &c->base : nullptr;
  }
};

template <class Kind>
class RcLoaderTest : public testing::Test {
 protected:
  static constexpr int32_t kBlock = Kind::kBlock;
  static constexpr int32_t kChannels = kRcChannels;

  void SetUp() override { build(Kind::config()); }

  void build(const qvdsp_config& config) {
    config_ = config;
    lanes_.config = &config_;
    nxdsp_xfade_params p{};
    p.fade_length = Kind::kFade;
    p.num_in = p.num_out = kChannels;
    p.block_size = kBlock;
    p.lane0_factory = RcLanes<Kind>::factory;
    p.lane0_context = &lanes_;
    p.lane1_factory = RcLanes<Kind>::factory;
    p.lane1_context = &lanes_;
    pass_ = std::make_unique<nxdsp_test::TwoPass>();
    ASSERT_TRUE(pass_->build([&](nxdsp_allocator* a) {
      nxdsp_xfade_create(a, &xfade_, &p);
      Kind::create_loader(a, config_, &loader_);
    }));
    ASSERT_EQ(nxdsp_xfade_init(xfade_, &p), NXDSP_OK);
    // As the main graph starts it: muted, since a lane without a filter cannot play.
    ASSERT_EQ(nxdsp_xfade_set_muted(xfade_, 1), NXDSP_OK);
    qvdsp_group_init(&group_, xfade_, QVDSP_GROUP_STATE_START, false);
    host_.num_lanes = 2;
    host_.groups[QVDSP_GROUP_ROOM_CORRECTION] = &group_;
    Kind::bind(loader_, &host_, lanes_.made[0], lanes_.made[1]);
    run(-1, 1);
  }

  // Opens a load and writes `blob` in pieces of `chunk` bytes while the loader asks for
  // more; the last status.
  qvdsp_status load(const std::vector<uint8_t>& blob, size_t chunk) {
    EXPECT_EQ(open(), QVDSP_SUCCESS);
    return write(blob, chunk);
  }

  int32_t open() {
    qvdsp_filter_metadata m{};
    return Kind::open(loader_, &m, &handed_);
  }

  qvdsp_status write(const std::vector<uint8_t>& blob, size_t chunk) {
    uint64_t done = 0;
    qvdsp_status st = QVDSP_LOAD_MORE;
    while (st == QVDSP_LOAD_MORE && done < blob.size()) {
      uint64_t consumed = 0;
      const size_t n = std::min(chunk, blob.size() - static_cast<size_t>(done));
      st = qvdsp_filter_loader_write(handed_, blob.data() + done, n, &consumed);
      done += consumed;
    }
    EXPECT_TRUE(st != QVDSP_READY_TO_COMMIT || done == blob.size()) << "complete before the last byte";
    return st;
  }

  // Commits and plays until the crossfade is over.
  void commit() {
    ASSERT_EQ(qvdsp_filter_loader_commit(handed_), QVDSP_SUCCESS);
    qvdsp_group_set_enabled(&group_, true);
    run(-1, Kind::kCommitBlocks);
    ASSERT_EQ(nxdsp_xfade_get_state(xfade_), NXDSP_XFADE_ACTIVE);
    if (Kind::kResetAfterCommit) nxdsp_processor_reset(&active()->base);
  }

  // Plays `blocks` blocks with an impulse at the first sample (on channel `impulse_on`, or
  // on every channel for the kinds that ask for that; -1: none), then silence; the output
  // of every channel.
  std::vector<std::vector<float>> run(int32_t impulse_on, int blocks) {
    std::vector<std::vector<float>> result(kChannels);
    for (int b = 0; b < blocks; ++b) {
      qvdsp_group_update(&group_);
      std::vector<float> in[kChannels], out[kChannels];
      for (int c = 0; c < kChannels; ++c) {
        in[c].assign(kBlock, 0.0f);
        out[c].assign(kBlock, -7.0f);
      }
      if (b == 0 && impulse_on >= 0) {
        for (int c = 0; c < kChannels; ++c)
          if (Kind::kImpulseOnEveryChannel || c == impulse_on) in[c][0] = 1.0f;
      }
      const float* ins[kChannels] = {in[0].data(), in[1].data()};
      float* outs[kChannels] = {out[0].data(), out[1].data()};
      nxdsp_status status;
      nxdsp_status_init(&status);
      nxdsp_processor_process(&xfade_->base, &status, ins, kChannels, outs, kChannels, kBlock, 0);
      EXPECT_EQ(status.code, 0u);
      for (int c = 0; c < kChannels; ++c) result[c].insert(result[c].end(), out[c].begin(), out[c].end());
    }
    return result;
  }

  // What an impulse on one input leaves on one output: the sample its largest value sits
  // at, or one of these.
  static constexpr long kSilent = -1;   // nothing above 1e-6
  static constexpr long kAnywhere = -2; // heard (energy above 1e-6), wherever its peak

  // Plays an impulse on each input in turn (for the kinds whose cells name an input and an
  // output) and checks every output against `expected[input][output]`.
  void expect_routes(const long (&expected)[kRcChannels][kRcChannels], int blocks) {
    for (int32_t in = 0; in < kChannels; ++in) {
      const std::vector<std::vector<float>> out = run(in, blocks);
      for (int32_t o = 0; o < kChannels; ++o) {
        SCOPED_TRACE(testing::Message() << "input " << in << " -> output " << o);
        size_t at = 0;
        double energy = 0.0;
        for (size_t i = 0; i < out[o].size(); ++i) {
          energy += static_cast<double>(out[o][i]) * out[o][i];
          if (std::fabs(out[o][i]) > std::fabs(out[o][at])) at = i;
        }
        const long want = expected[in][o];
        if (want == kSilent) {
          EXPECT_LT(std::fabs(out[o][at]), 1e-6f) << "at " << at;
        } else {
          EXPECT_GT(energy, 1e-6);
          if (want != kAnywhere) {
            EXPECT_EQ(static_cast<long>(at), want);
          }
        }
      }
    }
  }

  // The gain that plays on channel 0: the largest output of an impulse there.
  float playing_gain() {
    const std::vector<std::vector<float>> out = run(0, 8);
    float most = 0.0f;
    for (float v : out[0]) most = std::max(most, std::fabs(v));
    return most;
  }

  qvdsp_rc_container* active() {
    int32_t lane = -1;
    nxdsp_xfade_get_active_lane(xfade_, &lane);
    return lanes_.made[lane];
  }
  typename Kind::Processor* active_processor() {
    return reinterpret_cast<typename Kind::Processor*>(active()->inner);
  }

  qvdsp_config config_{};
  RcLanes<Kind> lanes_{};
  std::unique_ptr<nxdsp_test::TwoPass> pass_;
  nxdsp_xfade* xfade_ = nullptr;
  typename Kind::Loader* loader_ = nullptr;
  qvdsp_group group_;
  qvdsp_loader_host host_{};
  qvdsp_filter_loader* handed_ = nullptr;
};

using RcKinds = testing::Types<FiirKind, DrfirKind, MrfirKind>;

// Names the typed tests by their kind.
struct RcKindName {
  template <class Kind>
  static std::string GetName(int) {
    return Kind::kName;
  }
};

}  // namespace qvdsp_test
