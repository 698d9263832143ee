/*
 * Checks the conversion between milliseconds or decibels and the samples or linear gain that a
 * real delay-gain processor holds. Values go in through the unit functions and are read back both
 * from the processor and through the unit getters, so each direction is tested by itself. The
 * combined setters are pinned to their order, because a refusal midway leaves the earlier steps
 * applied.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/delay_gain_units.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/backends/vantrel_plugin/TestAllocator.h"

namespace {

using namespace qvdsp_engine;

// A delay-gain processor of 3 channels, delays up to 20 ms, at 48000 Hz.
class DelayGainUnitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The maximum is 960 samples, 20 ms x 48 samples per ms. The rate and channel count put
        // into units_ below must match this processor.
        qvdsp_delay_gain_create(allocator_.get(), &processor_, 3, 960, 256);
        ASSERT_TRUE(nxdsp_allocator_ok(allocator_.get()));
        ASSERT_NE(processor_, nullptr);
        units_ = DelayGainUnits{processor_, 48000, 3};
    }

    int32_t samples(int channel) {
        int32_t s = -1;
        EXPECT_EQ(qvdsp_delay_gain_get_delay(processor_, channel, &s), 0);
        return s;
    }
    float linear(int channel) {
        float g = -1.0f;
        EXPECT_EQ(qvdsp_delay_gain_get_gain(processor_, channel, &g), 0);
        return g;
    }

    testsupport_dsp::TestAllocator allocator_;
    qvdsp_delay_gain* processor_ = nullptr;
    DelayGainUnits units_{};
};

TEST_F(DelayGainUnitsTest, MillisecondsAndDecibelsAt48000) {
    struct Case {
        float ms;
        int32_t samples;
        float read_ms;
    };
    // At 48 samples per ms, 0.01 ms is 0.48 and becomes 0, while 0.0299 ms is 1.4352 and becomes 1
    // sample, which reads back as 1/48 ms and not as the value given.
    for (const Case c : {Case{1.5f, 72, 1.5f}, Case{0.01f, 0, 0.0f}, Case{20.0f, 960, 20.0f}, Case{0.0299f, 1, 1.0f / 48}}) {
        ASSERT_EQ(setDelay(units_, 1, c.ms), 0) << c.ms;
        EXPECT_EQ(samples(1), c.samples) << c.ms;
        float ms = -1.0f;
        ASSERT_EQ(getDelay(units_, 1, &ms), 0);
        EXPECT_FLOAT_EQ(ms, c.read_ms) << c.ms;
    }
    EXPECT_EQ(setDelay(units_, 1, 20.1f), QVDSP_INVALID_ARGUMENT) << "above the maximum delay";
    EXPECT_EQ(samples(1), 1) << "the old delay stays";

    ASSERT_EQ(setGain(units_, 2, -6.0f), 0);
    EXPECT_NEAR(linear(2), 0.501187f, 1e-5f);
    float db = 0.0f;
    ASSERT_EQ(getGain(units_, 2, &db), 0);
    EXPECT_NEAR(db, -6.0f, 1e-4f);
    // 10^(20/20) is 10, the limit itself; 20.5 dB would be about 10.6.
    EXPECT_EQ(setGain(units_, 2, 20.0f), 0) << "+20 dB is the linear limit of 10";
    EXPECT_EQ(setGain(units_, 2, 20.5f), QVDSP_INVALID_ARGUMENT);
    EXPECT_NEAR(linear(2), 10.0f, 1e-4f);

    // 10^(-1000/20) is 1e-50, too small for a float, so the stored gain is exactly 0.
    ASSERT_EQ(setGain(units_, 0, -1000.0f), 0);
    EXPECT_EQ(linear(0), 0.0f);
    ASSERT_EQ(getGain(units_, 0, &db), 0);
    EXPECT_TRUE(std::isinf(db) && db < 0) << "a linear 0 reads as -inf";

    float untouched = 99.0f;
    EXPECT_EQ(getDelay(units_, 3, &untouched), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(getGain(units_, 3, &untouched), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(untouched, 99.0f);
}

TEST_F(DelayGainUnitsTest, CombinedSetterStopsAtTheFirstBadEntry) {
    const int channels[] = {0, 1, 3};
    const float delays[] = {1.0f, 2.0f, 3.0f};
    const float gains[] = {-6.0f, 0.0f, -3.0f};
    // Entries are applied one by one: channel 3 is outside 0 to 2, and the two entries before it
    // stay in place.
    EXPECT_EQ(setDelaysAndGains(units_, channels, delays, gains, 3), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(samples(0), 48);
    EXPECT_EQ(samples(1), 96);
    EXPECT_NEAR(linear(0), 0.501187f, 1e-5f);
    EXPECT_NEAR(linear(1), 1.0f, 1e-6f);

    const int four[] = {2, 2, 2, 2};
    const float five[] = {5.0f, 5.0f, 5.0f, 5.0f};
    EXPECT_EQ(setDelaysAndGains(units_, four, five, five, 4), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(samples(2), 0) << "a count above the channels is refused before anything";

    const int two[] = {2, 0};
    const float loud[] = {0.0f, 30.0f};
    // Channel 0 moves from 48 to 96 samples, the 2 ms of delays[1], although its 30 dB is refused.
    EXPECT_EQ(setDelaysAndGains(units_, two, delays, loud, 2), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(samples(2), 48) << "the first entry stays applied";
    EXPECT_EQ(samples(0), 96) << "the delay of the refused entry was set before its gain";
    EXPECT_EQ(setDelaysAndGains(units_, channels, delays, gains, 0), 0);
    EXPECT_EQ(setDelaysAndGains(units_, nullptr, delays, gains, 1), QVDSP_INVALID_ARGUMENT);
}

TEST_F(DelayGainUnitsTest, GainThenDelayAndBothRead) {
    ASSERT_EQ(setGainThenDelay(units_, 1, -6.0f, 1.5f), 0);
    float db = 0.0f;
    float ms = 0.0f;
    ASSERT_EQ(getGainAndDelay(units_, 1, &db, &ms), 0);
    EXPECT_NEAR(db, -6.0f, 1e-4f);
    EXPECT_FLOAT_EQ(ms, 1.5f);
    EXPECT_EQ(setGainThenDelay(units_, 1, 40.0f, 3.0f), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(samples(1), 72) << "a refused gain leaves the delay alone";
    EXPECT_EQ(setGainThenDelay(units_, 1, 0.0f, 1000.0f), QVDSP_INVALID_ARGUMENT);
    EXPECT_NEAR(linear(1), 1.0f, 1e-6f) << "a refused delay keeps the new gain";
    db = ms = 7.0f;
    EXPECT_EQ(getGainAndDelay(units_, 5, &db, &ms), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(db, 7.0f);
    EXPECT_EQ(ms, 7.0f);
}

}  // namespace
