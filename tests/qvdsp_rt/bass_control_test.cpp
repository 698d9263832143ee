/*
 * Drives the five-section bass control processor and its bypass directly, without a loader or
 * crossfade. The fixture creates both; load_path then writes one cell into each section's bank and
 * commits, and impulse plays blocks through the result and gathers the output. The gains and the
 * delay can therefore be read off a single output sample. Further tests probe the limits of the
 * banks, show that configuring again drops a loaded filter, and check which set-ups are refused at
 * creation. Cells must be written to all five sections before the commit, which otherwise fails.
 */
#include "qvdsp_rt/bass_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../nxdsp/helpers/build_twice.h"
#include "qvdsp_rt/topology.h"

namespace bass_control_test {

namespace {

// Two main inputs of one group and an LFE input; left, right and a sub-woofer out. The
// sections then carry 3->4 (5 cells), 4->4 (4), 4->5 (8), 5->5 (5) and 5->3 (5) channels.
const int32_t kInputs[] = {0, 0, QVDSP_LFE_GROUP};
const int32_t kOutputs[] = {0, 1, QVDSP_SUBWOOFER_OUTPUT};
// Also the block size the processor is created for; configuring it later for twice as much is
// refused.
constexpr int32_t kBlock = 64;

// The default configuration has no bass control and is refused at creation, so the topology has to
// be switched on here.
qvdsp_config bc_config() {
  qvdsp_config c = *qvdsp_default_config();
  c.bass_control_topology = QVDSP_BASS_CONTROL_IIR;
  return c;
}

const qvdsp_io_config kIo = {3, kInputs, 3, kOutputs};

// Fills one biquad as g / (1 - pole z^-1). Slot 0 takes the denominator's z^-1 coefficient, hence
// the minus sign, and slot 2 the direct gain: g = 2 and pole = 0.5 give {-0.5, 0, 2, 0, 0}. A pole
// of 0 leaves a plain gain.
float gain_biquad(float g, float pole, float out[5]) {
  out[0] = -pole;
  out[1] = 0.0f;
  out[2] = g;
  out[3] = 0.0f;
  out[4] = 0.0f;
  return g;
}

class BassControl : public testing::Test {
 protected:
  void SetUp() override {
    config_ = bc_config();
    ASSERT_TRUE(pass_.build([this](nxdsp_allocator* a) {
      qvdsp_bc_processor_create(a, &bc_, &config_, &kIo, kBlock);
      qvdsp_bc_bypass_create(a, &bypass_, 3);
    }));
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `bc_->base`
    // and `bypass_->base` without a check of their own.
    ASSERT_NE(bc_, nullptr);
    ASSERT_NE(bypass_, nullptr);
  }

  // An impulse on input `channel` at sample 0, then silence; `blocks` blocks of output.
  std::vector<std::vector<float>> impulse(nxdsp_processor* p, int32_t channel, int blocks) {
    std::vector<std::vector<float>> result(3);
    for (int b = 0; b < blocks; ++b) {
      std::vector<float> in[3], out[3];
      for (int c = 0; c < 3; ++c) {
        in[c].assign(kBlock, 0.0f);
        // A value the filter would not produce, so samples that the processor fails to write stand
        // out from silence.
        out[c].assign(kBlock, -7.0f);
      }
      // Only the first block carries the impulse. Later blocks show what the processor keeps
      // between calls: a delay of 150 comes out in the third block, at sample 150 - 2 * 64 = 22.
      if (b == 0) in[channel][0] = 1.0f;
      const float* ins[3] = {in[0].data(), in[1].data(), in[2].data()};
      float* outs[3] = {out[0].data(), out[1].data(), out[2].data()};
      nxdsp_status status;
      nxdsp_status_init(&status);
      nxdsp_processor_process(p, &status, ins, 3, outs, 3, kBlock, 0);
      EXPECT_EQ(status.code, 0u);
      for (int c = 0; c < 3; ++c) result[c].insert(result[c].end(), out[c].begin(), out[c].end());
    }
    return result;
  }

  // One cell in every section: input 0 -> out 0 (2 / (1 - 0.5 z^-1)), -> 1 (x3), -> 2
  // (x0.5), -> 4 (x-1), -> output 2 delayed by `delay` (x1.5).
  void load_path(int32_t delay) {
    float q[5];
    gain_biquad(2.0f, 0.5f, q);
    ASSERT_EQ(qvdsp_iir_bank_set_cell(qvdsp_bc_iir_bank(bc_, 0), 0, 0, 0, q, 1), NXDSP_OK);
    gain_biquad(3.0f, 0.0f, q);
    ASSERT_EQ(qvdsp_iir_bank_set_cell(qvdsp_bc_iir_bank(bc_, 1), 0, 0, 1, q, 1), NXDSP_OK);
    // Cell 7 is the last of the eight in section 2, and cell 4 below is the last of the five in
    // section 3. Reaching the output thus needs the whole bank to be run, not just its first cell.
    ASSERT_EQ(qvdsp_dg_bank_set_cell(qvdsp_bc_dg_bank(bc_, 2), 7, 1, 2, 0, 0.5f), NXDSP_OK);
    // Two biquads back to back, five floats each; the second has gain 1 and leaves the signal as
    // it is.
    float two[10];
    gain_biquad(-1.0f, 0.0f, two);
    gain_biquad(1.0f, 0.0f, two + 5);
    ASSERT_EQ(qvdsp_iir_bank_set_cell(qvdsp_bc_iir_bank(bc_, 3), 4, 2, 4, two, 2), NXDSP_OK);
    ASSERT_EQ(qvdsp_dg_bank_set_cell(qvdsp_bc_dg_bank(bc_, 4), 0, 4, 2, delay, 1.5f), NXDSP_OK);
    // The whole path has gain 2 * 3 * 0.5 * -1 * 1.5 = -4.5, the figure the tests look for.
    ASSERT_EQ(qvdsp_bc_processor_commit(bc_), NXDSP_OK);
  }

  qvdsp_config config_{};
  nxdsp_test::TwoPass pass_;
  qvdsp_bc_processor* bc_ = nullptr;
  qvdsp_bc_bypass* bypass_ = nullptr;
};

TEST_F(BassControl, AnImpulseFollowsTheFiveSectionsWithTheLongestDelayExact) {
  EXPECT_EQ(nxdsp_processor_type(&bc_->base), NXDSP_TYPE_BASS_CONTROL_2);
  EXPECT_EQ(nxdsp_processor_latency(&bc_->base), 0);
  load_path(QVDSP_BC_MAX_DELAY_SECTION_4);
  // Four blocks are 256 samples: the 150 of delay and 106 of the decay.
  auto out = impulse(&bc_->base, 0, 4);
  for (size_t n = 0; n < out[2].size(); ++n) {
    // Silence up to sample 149, then -4.5 at 150, -2.25 at 151 and -1.125 at 152, each half of the
    // one before because of the pole at 0.5.
    const double expected = n < 150 ? 0.0 : -4.5 * std::pow(0.5, static_cast<double>(n - 150));
    EXPECT_NEAR(out[2][n], expected, 1e-6) << n;
    EXPECT_NEAR(out[0][n], 0.0f, 1e-9) << n;
    EXPECT_NEAR(out[1][n], 0.0f, 1e-9) << n;
  }
  EXPECT_FLOAT_EQ(out[2][150], -4.5f);
  // Nothing is routed from the other inputs.
  out = impulse(&bc_->base, 1, 1);
  for (float x : out[2]) EXPECT_NEAR(x, 0.0f, 1e-5);
}

TEST_F(BassControl, CellsBeyondTheBanksAreRefused) {
  // Five pass-through biquads, so that the call with one biquad too many still has real data
  // behind its pointer.
  const float five[25] = {0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0};
  qvdsp_iir_bank* s0 = qvdsp_bc_iir_bank(bc_, 0);
  ASSERT_NE(s0, nullptr);
  EXPECT_EQ(s0->num_cells, 5);
  EXPECT_EQ(qvdsp_iir_bank_set_cell(s0, 0, 0, 0, five, QVDSP_BC_BIQUADS_PER_CELL + 1), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_iir_bank_set_cell(s0, 0, 0, 0, five, 0), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_iir_bank_set_cell(s0, 5, 0, 0, five, 1), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_iir_bank_set_cell(s0, -1, 0, 0, five, 1), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_iir_bank_set_cell(s0, 0, 0, 0, nullptr, 1), NXDSP_INVALID_ARGUMENT);
  // The upper limits together: the last cell, 4, with four biquads.
  EXPECT_EQ(qvdsp_iir_bank_set_cell(s0, 4, 0, 0, five, 4), NXDSP_OK);

  EXPECT_EQ(qvdsp_bc_dg_bank(bc_, 2)->num_cells, 8);
  // Section 2 takes gain only: a delay of 1 is refused, while load_path sets a delay of 0 there
  // without trouble.
  EXPECT_EQ(qvdsp_dg_bank_set_cell(qvdsp_bc_dg_bank(bc_, 2), 0, 0, 0, 1, 1.0f), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_dg_bank_set_cell(qvdsp_bc_dg_bank(bc_, 2), 8, 0, 0, 0, 1.0f), NXDSP_INVALID_ARGUMENT);
  // One sample beyond the limit; the same bank accepts 150 below.
  EXPECT_EQ(qvdsp_dg_bank_set_cell(qvdsp_bc_dg_bank(bc_, 4), 0, 0, 0, 151, 1.0f), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_dg_bank_set_cell(qvdsp_bc_dg_bank(bc_, 4), 0, 0, 0, -1, 1.0f), NXDSP_INVALID_ARGUMENT);
  EXPECT_EQ(qvdsp_dg_bank_set_cell(qvdsp_bc_dg_bank(bc_, 4), 4, 0, 0, 150, 1.0f), NXDSP_OK);

  // A delay section has no biquad bank, and the reverse.
  EXPECT_EQ(qvdsp_bc_iir_bank(bc_, 2), nullptr);
  EXPECT_EQ(qvdsp_bc_iir_bank(bc_, 4), nullptr);
  EXPECT_EQ(qvdsp_bc_dg_bank(bc_, 3), nullptr);
  EXPECT_EQ(qvdsp_bc_iir_bank(bc_, 5), nullptr);
  // Sections 1 to 4 were never edited: the first of them refuses the commit.
  EXPECT_EQ(qvdsp_bc_processor_commit(bc_), static_cast<int32_t>(NXDSP_ERROR));
}

TEST_F(BassControl, ASetUpClearsTheLoadedFilter) {
  load_path(3);
  auto out = impulse(&bc_->base, 0, 1);
  EXPECT_FLOAT_EQ(out[2][3], -4.5f);
  ASSERT_EQ(qvdsp_bc_processor_configure(bc_, &config_, &kIo, kBlock), NXDSP_OK);
  // The cleared processor still runs and writes exact zeros over the -7 preset, rather than
  // refusing to process.
  out = impulse(&bc_->base, 0, 2);
  for (const auto& channel : out)
    for (float x : channel) EXPECT_EQ(x, 0.0f);
  qvdsp_config none = *qvdsp_default_config();
  EXPECT_EQ(qvdsp_bc_processor_configure(bc_, &none, &kIo, kBlock), static_cast<int32_t>(NXDSP_NOT_AVAILABLE));
  EXPECT_EQ(qvdsp_bc_processor_configure(bc_, &config_, &kIo, 2 * kBlock), NXDSP_INVALID_ARGUMENT);
}

TEST_F(BassControl, BypassCopiesEachInputToItsOutput) {
  EXPECT_EQ(nxdsp_processor_type(&bypass_->base), NXDSP_TYPE_BASS_CONTROL);
  // Created for three channels but configured for two, so the third output has no input routed to
  // it.
  ASSERT_EQ(qvdsp_bc_bypass_configure(bypass_, 2), NXDSP_OK);
  std::vector<float> in[3], out[3];
  for (int c = 0; c < 3; ++c) {
    in[c].assign(kBlock, static_cast<float>(c + 1));
    out[c].assign(kBlock, 0.5f);
  }
  const float* ins[3] = {in[0].data(), in[1].data(), in[2].data()};
  float* outs[3] = {out[0].data(), out[1].data(), out[2].data()};
  nxdsp_status status;
  nxdsp_status_init(&status);
  // The last argument selects adding to the output instead of overwriting it: 1 + 0.5 gives 1.5
  // and 2 + 0.5 gives 2.5. The second call passes 0 and leaves the bare inputs.
  nxdsp_processor_process(&bypass_->base, &status, ins, 3, outs, 3, kBlock, 1);
  ASSERT_EQ(status.code, 0u);
  EXPECT_EQ(out[0][10], 1.5f);
  EXPECT_EQ(out[1][10], 2.5f);
  EXPECT_EQ(out[2][10], 0.5f);  // no route
  nxdsp_processor_process(&bypass_->base, &status, ins, 3, outs, 3, kBlock, 0);
  EXPECT_EQ(out[0][10], 1.0f);
  EXPECT_EQ(out[1][10], 2.0f);
  // Four channels exceed the three the bypass was created for.
  EXPECT_EQ(qvdsp_bc_bypass_configure(bypass_, 4), NXDSP_INVALID_ARGUMENT);
}

TEST(BassControlCreate, RefusesConfigurationsWithoutBassControl) {
  nxdsp_test::last_error();
  const qvdsp_config none = *qvdsp_default_config();
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) {
              qvdsp_bc_processor* bc = nullptr;
              qvdsp_bc_processor_create(a, &bc, &none, &kIo, kBlock);
            }),
            0);
  EXPECT_NE(nxdsp_test::last_error().find("BC not supported"), std::string::npos);
  // Bass control with outputs that leave section 3 nothing to widen cannot be described.
  const qvdsp_config c = bc_config();
  const int32_t two_inputs[] = {0, 1};
  const int32_t two_outputs[] = {0, 1};
  const qvdsp_io_config io = {2, two_inputs, 2, two_outputs};
  // Bass control is switched on here, so this refusal comes from the section sizes and carries a
  // different message from the one above.
  EXPECT_NE(nxdsp_test::TwoPass::sizing_error([&](nxdsp_allocator* a) {
              qvdsp_bc_processor* bc = nullptr;
              qvdsp_bc_processor_create(a, &bc, &c, &io, kBlock);
            }),
            0);
  EXPECT_NE(nxdsp_test::last_error().find("BC Invalid argument section"), std::string::npos);
}

}  // namespace

}  // namespace bass_control_test
