// FIIR processor: FIR part plus parallel sections, against a reference.
#include "nxdsp/fiir.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "helpers/build_twice.h"
#include "helpers/conv_reference.h"

namespace fiir_test {

namespace {

using nxdsp_test::TwoPass;

struct Rig {
  TwoPass memory;
  nxdsp_fiir_config config{};
  nxdsp_fiir* f = nullptr;
  void build(nxdsp_fiir_config cfg) {
    config = cfg;
    ASSERT_TRUE(memory.build([&](nxdsp_allocator* a) { nxdsp_fiir_processor_create(a, &f, &config); }));
    ASSERT_EQ(nxdsp_fiir_processor_init(f, &config), 0);
  }
  // Processes the whole input signal of each channel block by block.
  std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& x) {
    const int32_t b = config.block_size, channels = static_cast<int32_t>(x.size());
    std::vector<std::vector<float>> y(channels, std::vector<float>(x[0].size()));
    for (size_t at = 0; at < x[0].size(); at += b) {
      std::vector<const float*> in;
      std::vector<float*> out;
      for (int32_t c = 0; c < channels; ++c) {
        in.push_back(x[c].data() + at);
        out.push_back(y[c].data() + at);
      }
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_processor_process(&f->base, &s, in.data(), channels, out.data(), channels, b, 0);
      EXPECT_EQ(s.code, 0u);
    }
    return y;
  }
};

// Response of taps h followed, from sample |h| on, by the parallel sections' responses.
std::vector<double> fiir_response(const std::vector<float>& h, const std::vector<float>& sections, int32_t length) {
  std::vector<double> r(length, 0.0);
  for (size_t j = 0; j < h.size(); ++j) r[j] += h[j];
  for (size_t k = 0; k + 3 < sections.size(); k += 4) {
    const double a1 = sections[k], a2 = sections[k + 1], b0 = sections[k + 2], b1 = sections[k + 3];
    double y1 = 0, y2 = 0, x1 = 0;
    for (int32_t n = 0; n + static_cast<int32_t>(h.size()) < length; ++n) {
      const double x = n == 0 ? 1.0 : 0.0;
      const double y = b0 * x + b1 * x1 - a1 * y1 - a2 * y2;
      r[n + h.size()] += y;
      y2 = y1;
      y1 = y;
      x1 = x;
    }
  }
  return r;
}

TEST(Fiir, UnitTapAndOneSectionAddTheInputDelayedByOne) {
  Rig rig;
  rig.build({32, 40, 4, 1, 16});
  ASSERT_FALSE(HasFatalFailure());
  const float taps[1] = {1.0f};
  const float section[4] = {0.0f, 0.0f, 1.0f, 0.0f};
  ASSERT_EQ(nxdsp_fiir_set_channel(rig.f, 0, taps, 1, section, 1), 0);
  ASSERT_EQ(nxdsp_fiir_commit(rig.f), 0);
  std::mt19937 rng(21);
  std::vector<float> x;
  for (int t = 0; t < 4; ++t) {
    const auto b = nxdsp_test::random_block(rng, 16);
    x.insert(x.end(), b.begin(), b.end());
  }
  const auto y = rig.run({x});
  for (size_t n = 0; n < x.size(); ++n) EXPECT_NEAR(y[0][n], x[n] + (n ? x[n - 1] : 0.0f), 1e-5) << n;
}

TEST(Fiir, ResponseIsTheFirPartFollowedByTheSections) {
  Rig rig;
  rig.build({32, 40, 4, 2, 16});
  ASSERT_FALSE(HasFatalFailure());
  std::mt19937 rng(22);
  const std::vector<float> h0 = nxdsp_test::random_taps(rng, 40), h1 = nxdsp_test::random_taps(rng, 7);
  const std::vector<float> s0 = {-0.9f, 0.2f, 0.3f, -0.1f, 0.5f, 0.3f, -0.2f, 0.05f};
  const std::vector<float> s1 = {-1.6f, 0.7f, 0.1f, 0.0f};
  // Channels set out of order.
  ASSERT_EQ(nxdsp_fiir_set_channel(rig.f, 1, h1.data(), 7, s1.data(), 1), 0);
  ASSERT_EQ(nxdsp_fiir_set_channel(rig.f, 0, h0.data(), 40, s0.data(), 2), 0);
  ASSERT_EQ(nxdsp_fiir_commit(rig.f), 0);
  const int32_t length = 16 * 12;
  std::vector<float> impulse(length, 0.0f);
  impulse[0] = 1.0f;
  const auto y = rig.run({impulse, impulse});
  const auto r0 = fiir_response(h0, s0, length), r1 = fiir_response(h1, s1, length);
  for (int32_t n = 0; n < length; ++n) {
    ASSERT_NEAR(y[0][n], r0[n], 2e-5) << n;
    ASSERT_NEAR(y[1][n], r1[n], 2e-5) << n;
  }
}

TEST(Fiir, Refusals) {
  Rig rig;
  rig.build({32, 40, 2, 2, 16});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<float> taps(41, 0.1f);
  const float sections[12] = {};
  const int32_t bad = NXDSP_INVALID_ARGUMENT;
  EXPECT_EQ(nxdsp_fiir_set_channel(rig.f, 0, taps.data(), 41, sections, 1), bad);
  EXPECT_EQ(nxdsp_fiir_set_channel(rig.f, 2, taps.data(), 4, sections, 1), bad);
  EXPECT_EQ(nxdsp_fiir_set_channel(rig.f, -1, taps.data(), 4, sections, 1), bad);
  EXPECT_EQ(nxdsp_fiir_set_channel(rig.f, 0, taps.data(), 4, sections, 3), bad);
  EXPECT_EQ(nxdsp_fiir_set_channel(rig.f, 0, nullptr, 4, sections, 1), bad);
  EXPECT_EQ(nxdsp_fiir_set_channel(rig.f, 0, taps.data(), 4, nullptr, 1), bad);
  ASSERT_EQ(nxdsp_fiir_set_channel(rig.f, 0, taps.data(), 4, sections, 1), 0);
  ASSERT_EQ(nxdsp_fiir_commit(rig.f), 0);
  std::vector<float> x(16), y(16);
  const float* in[1] = {x.data()};
  float* out[2] = {y.data(), y.data()};
  nxdsp_status s;
  nxdsp_status_init(&s);
  nxdsp_processor_process(&rig.f->base, &s, in, 1, out, 2, 16, 0);
  EXPECT_EQ(s.code, NXDSP_INVALID_ARGUMENT);
  nxdsp_test::last_error();
  EXPECT_EQ(nxdsp_processor_latency(&rig.f->base), 0);
  EXPECT_EQ(nxdsp_processor_type(&rig.f->base), NXDSP_TYPE_FIIR);
}


// Two lanes switched back and forth by take-over: while both play each gives its own
// filter's steady output, a reset of either halfway leaves the other intact, and a reload
// of the same filter taken over again changes nothing. The sections are the same in both;
// with a shorter second filter the delay before them differs (7 taps: less than a block),
// so the incoming lane's sections start at rest and are checked from the settling time
// the take-over gives.
void switch_back_and_forth(int32_t second_taps) {
  constexpr int32_t kBlock = 16, kChannels = 2, kBlocks = 40;
  Rig lanes[2];
  for (Rig& r : lanes) {
    r.build({32, 40, 4, kChannels, kBlock});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  std::mt19937 rng(23);
  std::vector<float> h[2] = {nxdsp_test::random_taps(rng, 40), nxdsp_test::random_taps(rng, second_taps)};
  h[0][33] += 0.7f;  // late energy
  h[1][second_taps / 2] -= 0.5f;
  const std::vector<float> sections = {-0.9f, 0.2f, 0.3f, -0.1f, 0.5f, 0.3f, -0.2f, 0.05f};
  const int32_t length = kBlock * kBlocks;
  const std::vector<double> response[2] = {fiir_response(h[0], sections, length), fiir_response(h[1], sections, length)};
  std::vector<std::vector<float>> x(kChannels);
  auto load = [&](int32_t l) {
    nxdsp_processor_reset(&lanes[l].f->base);
    for (int32_t c = 0; c < kChannels; ++c) {
      ASSERT_EQ(nxdsp_fiir_set_channel(lanes[l].f, c, h[l].data(), static_cast<int32_t>(h[l].size()), sections.data(),
                                       static_cast<int32_t>(sections.size()) / 4),
                0);
    }
    ASSERT_EQ(nxdsp_fiir_commit(lanes[l].f), 0);
  };
  int32_t start[2] = {0, 0};     // sample at which each lane's history starts
  int32_t exact_from[2] = {0, 0};  // sample from which each lane plays its own steady output
  int32_t block = 0;
  auto take_over = [&](int32_t to, int32_t from) {
    int32_t settle = -1;
    ASSERT_EQ(nxdsp_fiir_take_history(lanes[to].f, lanes[from].f, &settle), 0);
    EXPECT_EQ(settle > 0, h[to].size() != h[from].size()) << settle;
    EXPECT_LT(settle, 3 * kBlock);
    start[to] = start[from];
    exact_from[to] = block * kBlock + settle;
  };
  auto reset = [&](int32_t l) {
    ASSERT_EQ(nxdsp_processor_reset(&lanes[l].f->base), 0);
    start[l] = block * kBlock;
    exact_from[l] = 0;
  };
  // Plays the next block through the given lanes in order, each checked against its filter's
  // response to the input since its history started.
  auto play = [&](std::initializer_list<int32_t> order, const char* where) {
    const int32_t at = block++ * kBlock;
    std::vector<const float*> in;
    for (auto& v : x) {
      const auto b = nxdsp_test::random_block(rng, kBlock);
      v.insert(v.end(), b.begin(), b.end());
    }
    for (auto& v : x) in.push_back(v.data() + at);
    for (int32_t l : order) {
      std::vector<std::vector<float>> y(kChannels, std::vector<float>(kBlock));
      std::vector<float*> out;
      for (auto& v : y) out.push_back(v.data());
      nxdsp_status s;
      nxdsp_status_init(&s);
      nxdsp_processor_process(&lanes[l].f->base, &s, in.data(), kChannels, out.data(), kChannels, kBlock, 0);
      ASSERT_EQ(s.code, 0u) << where;
      if (at < exact_from[l]) continue;
      for (int32_t c = 0; c < kChannels; ++c) {
        for (int32_t n = 0; n < kBlock; ++n) {
          double want = 0.0;
          for (int32_t j = 0; j <= at + n - start[l]; ++j) want += response[l][j] * x[c][at + n - j];
          ASSERT_NEAR(y[c][n], want, 5e-5) << where << " lane " << l << " block " << at / kBlock << " sample " << n;
        }
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(load(0));
  for (int t = 0; t < 5; ++t) ASSERT_NO_FATAL_FAILURE(play({0}, "first lane alone"));
  for (int round = 0; round < 2; ++round) {
    const int32_t from = round, to = 1 - round;
    ASSERT_NO_FATAL_FAILURE(load(to));
    ASSERT_NO_FATAL_FAILURE(take_over(to, from));
    for (int t = 0; t < 6; ++t) {
      // Halfway through the crossfade the outgoing lane is reset in the first round, the
      // incoming one in the second.
      if (t == 3) {
        ASSERT_NO_FATAL_FAILURE(reset(round == 0 ? from : to));
      }
      ASSERT_NO_FATAL_FAILURE(play({from, to}, "crossfade"));
    }
    for (int t = 0; t < 4; ++t) ASSERT_NO_FATAL_FAILURE(play({to}, "alone"));
  }
  // A reload of the same filter, taken over again, continues where the playing lane is.
  ASSERT_NO_FATAL_FAILURE(load(1));
  ASSERT_NO_FATAL_FAILURE(take_over(1, 0));
  for (int t = 0; t < 3; ++t) ASSERT_NO_FATAL_FAILURE(play({1, 0}, "last crossfade"));
  ASSERT_LE(block, kBlocks);
}

TEST(Fiir, TakeOverSharesTheStateAndEitherMayLeave) {
  for (const int32_t second_taps : {40, 23, 7}) {
    SCOPED_TRACE(testing::Message() << "second filter of " << second_taps << " taps");
    switch_back_and_forth(second_taps);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

}  // namespace fiir_test
