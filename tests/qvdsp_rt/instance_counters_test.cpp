// The counters the audio path advances without bound (the dual-rate pairing's call count,
// the shared rings' block count and stamps, the time-domain convolvers' sample clocks) are
// read only as differences and equalities, so that their wrap changes nothing: an instance
// whose counters all start a few calls before their wrap plays, through room-correction
// switches across the wrap, the bits of one started at zero. A device playing for years
// without a reset brings them there (a 32-bit call count in 16.6 days at 3000 calls a
// second); the test puts them there at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nxdsp/fdl.h"
#include "nxdsp/fiir.h"
#include "nxdsp/fir_convolver.h"
#include "nxdsp/fir_delay_bank.h"
#include "tests/qvdsp_rt/helpers/enable_rig.h"

namespace {

using qvdsp_test::RealInstance;
using qvdsp_test::enable_rig::Row;
using qvdsp_test::enable_rig::Signal;

// Moves every counter so that it wraps `calls` calls from now: a count of calls by calls,
// a clock of samples by as many calls of the samples it is given each.
struct CounterStart {
  uint64_t calls;
  int touched = 0;

  uint64_t before(uint64_t per_call) const { return uint64_t{0} - calls * per_call; }

  void fdl(nxdsp_fdl* f) {
    if (!f) return;
    f->share_blocks += before(1);
    for (int32_t i = 0; i < f->created.num_inputs; ++i) f->inputs[i].share_stamp += before(1);
    ++touched;
  }
  void fir(nxdsp_fir_convolver* c) {
    if (!c) return;
    c->clock += before(static_cast<uint64_t>(c->block_size));
    c->spread_clock += before(static_cast<uint64_t>(c->block_size));
    ++touched;
  }
  void dual(nxdsp_dual_rate* d) {
    if (!d) return;
    d->runs += before(1);
    ++touched;
  }
  void bank(nxdsp_fir_delay_bank* b) {
    if (!b) return;
    for (int32_t e = 0; e < b->count; ++e)
      if (b->elements[e]) fdl(b->elements[e]->partitioned);
  }
  void room_correction(const qvdsp_config& config, qvdsp_rc_container* lane) {
    if (!lane) return;
    switch (config.live_topology) {
      case QVDSP_LIVE_TOPOLOGY_FIIR:
        fdl(reinterpret_cast<qvdsp_fiir_rc_processor*>(lane->inner)->inner->fdl);
        break;
      case QVDSP_LIVE_TOPOLOGY_DRFIR: {
        auto* p = reinterpret_cast<qvdsp_drfir_rc_processor*>(lane->inner);
        fdl(p->high);
        dual(p->dual);
        if (p->low_in_time_domain)
          fir(reinterpret_cast<nxdsp_fir_convolver*>(p->low));
        else
          fdl(reinterpret_cast<nxdsp_fdl*>(p->low));
        break;
      }
      default: {
        auto* p = reinterpret_cast<qvdsp_mrfir_rc_processor*>(lane->inner);
        for (int32_t l = 0; l < p->num_layers; ++l) {
          if (p->time_domain[l])
            fir(reinterpret_cast<nxdsp_fir_convolver*>(p->convolvers[l]));
          else
            fdl(reinterpret_cast<nxdsp_fdl*>(p->convolvers[l]));
        }
        break;
      }
    }
  }
  void instance(qvdsp* q) {
    qvdsp_subsamp_processor* ss = q->subsampler;
    dual(ss->dual_rate);
    bank(ss->fir_bank);
    bank(ss->flat_bank);
    for (qvdsp_rc_container* lane : q->graph->rc) room_correction(q->config, lane);
  }
};

class Played {
 public:
  Played(const qvdsp_config& config, int32_t rate, uint64_t wrap_in_calls)
      : rate_(rate), block_(256 * (rate / qvdsp_test::enable_rig::kBaseRate)) {
    EXPECT_EQ(r_.build(config, {0, 1}, {0, 1}, rate_, block_), QVDSP_SUCCESS);
    if (wrap_in_calls > 0) {
      CounterStart start{wrap_in_calls};
      start.instance(r_.get());
      // Both lanes' room-correction convolvers at least, and the sub-sampler's core when it
      // decimates.
      EXPECT_GE(start.touched, 2);
    }
  }
  qvdsp* get() { return r_.get(); }
  void play(int32_t blocks) {
    for (int32_t b = 0; b < blocks; ++b) {
      std::vector<std::vector<float>> x(2, std::vector<float>(static_cast<size_t>(block_)));
      for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < block_; ++i)
          x[c][static_cast<size_t>(i)] = qvdsp_test::enable_rig::input_at(Signal::kNoise, rate_, played_ + i, c);
      const auto o = r_.block(x);
      for (int32_t c = 0; c < 2; ++c) out[c].insert(out[c].end(), o[c].begin(), o[c].end());
      played_ += block_;
    }
  }
  std::vector<float> out[2];

 private:
  int32_t rate_, block_;
  int64_t played_ = 0;
  RealInstance r_;
};

// The same calls on every instance: a filter loaded and switched on, the same filter loaded
// again (a crossfade to the other lane, which takes the playing lane's history over), room
// correction switched off and on again (the bypass's fade and the lane's warm-up).
void drive(Played& p, const std::vector<uint8_t>& blob) {
  ASSERT_EQ(qvdsp_test::load_rc(p.get(), blob, 1), QVDSP_SUCCESS);
  ASSERT_EQ(qvdsp_drc_enable(p.get(), true), QVDSP_SUCCESS);
  p.play(20);
  ASSERT_EQ(qvdsp_test::load_rc(p.get(), blob, 2), QVDSP_SUCCESS);
  p.play(40);
  ASSERT_EQ(qvdsp_drc_enable(p.get(), false), QVDSP_SUCCESS);
  p.play(20);
  ASSERT_EQ(qvdsp_drc_enable(p.get(), true), QVDSP_SUCCESS);
  p.play(100);
}

TEST(InstanceCounters, CountersStartedBeforeTheirWrapPlayTheBitsOfCountersStartedAtZero) {
  ASSERT_NO_FATAL_FAILURE(qvdsp_test::use_lib_params(qvdsp_test::lib_params()));
  for (const qvdsp_live_topology t : {QVDSP_LIVE_TOPOLOGY_FIIR, QVDSP_LIVE_TOPOLOGY_DRFIR, QVDSP_LIVE_TOPOLOGY_MRFIR}) {
    for (const int32_t rate : {48000, 96000}) {
      const Row row{t, 2, rate, Signal::kNoise};
      SCOPED_TRACE(testing::Message() << qvdsp_test::enable_rig::topology_name(t) << ", 2 lanes, " << rate << " Hz");
      const qvdsp_config config = qvdsp_test::enable_rig::config_of(row);
      const std::vector<uint8_t> blob = qvdsp_test::enable_rig::blob_of(row, config);
      Played zero(config, rate, 0);
      drive(zero, blob);
      ASSERT_FALSE(HasFatalFailure());
      // The wrap in the first call, during the first switch on, in the crossfade of the
      // reload and just after it, while room correction is off, and in the second switch on.
      for (const uint64_t wrap : {1u, 3u, 21u, 24u, 30u, 65u, 82u, 90u, 120u}) {
        SCOPED_TRACE(testing::Message() << "counters wrap in call " << wrap);
        Played near(config, rate, wrap);
        drive(near, blob);
        ASSERT_FALSE(HasFatalFailure());
        for (int32_t c = 0; c < 2; ++c) {
          ASSERT_EQ(near.out[c].size(), zero.out[c].size());
          for (size_t i = 0; i < zero.out[c].size(); ++i)
            ASSERT_EQ(near.out[c][i], zero.out[c][i]) << "channel " << c << ", sample " << i;
        }
      }
    }
  }
}

}  // namespace
