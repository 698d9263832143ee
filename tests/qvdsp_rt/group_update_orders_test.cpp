// A group's enable switch against orders of instance switching, stimuli, resets and
// blocks on one thread (seeded, 300 orders of 30 steps): whatever came before, a group
// switched off ends muted once its path plays again. The input EQ is the group here: it
// needs no filter, so only the switch's own bookkeeping decides.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/qvdsp_rt/helpers/load_orders.h"

namespace group_update_orders_test {

namespace {

using qvdsp_test::RealInstance;

TEST(GroupUpdateOrders, AGroupSwitchedOffEndsMuted) {
  qvdsp_test::use_lib_params(qvdsp_test::lib_params());
  qvdsp_test::Setup s = qvdsp_test::setup_of({qvdsp_test::Group::kFiir, 1});
  s.config.input_eq_num_sos = 2;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    RealInstance r;
    ASSERT_EQ(r.build(s.config, s.inputs, s.outputs, s.rate, s.block), QVDSP_SUCCESS);
    qvdsp_test::LocalAudio audio(r);
    std::string order;
    for (int i = 0; i < 30; ++i) {
      const uint32_t op = rng() % 6;
      order += static_cast<char>('0' + op);
      switch (op) {
        case 0: qvdsp_eq_enable(r.get(), rng() % 2 != 0); break;
        case 1: qvdsp_enable(r.get(), rng() % 2 != 0); break;
        case 2: qvdsp_stimuli_start(r.get(), nullptr, nullptr, nullptr, 0); break;
        case 3: qvdsp_stimuli_stop(r.get()); break;
        case 4: qvdsp_reset(r.get()); break;
        default: audio.play(static_cast<int32_t>(rng() % 3)); break;
      }
    }
    qvdsp_eq_enable(r.get(), false);
    qvdsp_enable(r.get(), true);
    qvdsp_stimuli_stop(r.get());
    audio.play(qvdsp_test::kSettleBlocks * 2);
    qvdsp_group* eq = qvdsp_main_graph_group(r.get()->graph, QVDSP_GROUP_INPUT_EQ);
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(nxdsp_xfade_get_state(eq->xfade), NXDSP_XFADE_MUTED) << "seed " << seed << ", steps " << order;
    EXPECT_EQ(audio.first_failure(), 0);
  }
}

}  // namespace

}  // namespace group_update_orders_test
