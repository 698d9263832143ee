// Seeded random sequences of control calls beside a free-running audio thread, for every
// room-correction topology with one and two lanes, bass control, the sub-sampler at 96000
// and the reframer (helpers/random_calls.h). Every block succeeds and is finite, and each
// sequence ends playing its last valid filters.
//
// The run is a fixed number of rounds, one sequence of every case each, so that what it
// covers does not shrink on a slower or busier machine (it only takes longer). A round's
// seed is the printed base seed plus the round's number. QVDSP_RANDOM_SEED=<seed> replays
// that one round; QVDSP_RANDOM_SECONDS runs rounds for that long instead
// (scripts/control_audio_soak.sh runs it for 30 minutes).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/qvdsp_rt/helpers/random_calls.h"

namespace control_audio_random_mt_test {

namespace {

using qvdsp_test::RandomCalls;
using qvdsp_test::RandomCase;

constexpr int32_t kSteps = 40;

// Rounds of the ordinary run: each takes about 40 s on a loaded 16-core machine, under
// AddressSanitizer and, with its fewer rounds (a sequence runs about six times slower
// there), under ThreadSanitizer.
#ifdef __SANITIZE_THREAD__
constexpr uint64_t kRounds = 12;
#else
constexpr uint64_t kRounds = 75;
#endif

// The soak's time bound, or 0: a fixed number of rounds.
double soak_seconds() {
  const char* text = std::getenv("QVDSP_RANDOM_SECONDS");
  const double s = text ? std::atof(text) : 0.0;
  return s > 0.0 ? s : 0.0;
}

class ControlAudioRandom : public testing::Test {
 protected:
  void SetUp() override { qvdsp_test::use_lib_params(qvdsp_test::lib_params()); }
};

TEST_F(ControlAudioRandom, EveryBlockSucceedsAndTheLastValidFiltersPlay) {
  const std::vector<RandomCase> cases = qvdsp_test::random_cases();
  if (const char* replay = std::getenv("QVDSP_RANDOM_SEED")) {
    const uint64_t seed = std::strtoull(replay, nullptr, 0);
    for (const RandomCase& c : cases) {
      const std::string failure = RandomCalls(c, seed).run(kSteps);
      EXPECT_EQ(failure, "") << c.name << " seed " << seed;
    }
    return;
  }
  const uint64_t base = std::random_device{}() * 0x9e3779b97f4a7c15ull + static_cast<uint64_t>(
                            std::chrono::steady_clock::now().time_since_epoch().count());
  std::printf("control_audio_random: base seed %llu (QVDSP_RANDOM_SEED=<seed> replays one sequence)\n",
              static_cast<unsigned long long>(base));
  const double soak = soak_seconds();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(soak);
  long sequences = 0, failures = 0;
  for (uint64_t n = 0; failures < 5; ++n) {
    const RandomCase& c = cases[n % cases.size()];
    if (n % cases.size() == 0 && n > 0 &&
        (soak > 0.0 ? std::chrono::steady_clock::now() > end : n / cases.size() >= kRounds))
      break;
    const uint64_t seed = base + n / cases.size();
    const std::string failure = RandomCalls(c, seed).run(kSteps);
    ++sequences;
    if (!failure.empty()) {
      ++failures;
      ADD_FAILURE() << c.name << ": " << failure << " (QVDSP_RANDOM_SEED=" << seed << ")";
    }
  }
  std::printf("control_audio_random: %ld sequences, %ld failed\n", sequences, failures);
}

}  // namespace

}  // namespace control_audio_random_mt_test
