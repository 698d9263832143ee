/*
 * Checks the noise callback against a reference std::mt19937 started from the same seed, and pins
 * the amplitude, the mapping from 32-bit draws to fractions and the absence of allocations.
 * Buffers owns the samples and gives the callback bare pointer ranges into them. Draws go one per
 * sample, through a whole channel before the next, and run on from block to block.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/Noise.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/backends/vantrel_plugin/AllocationCounter.h"

namespace {

struct Buffers {
    // 99.0f lies far outside the noise range, so a sample the callback leaves unwritten fails the
    // comparison.
    Buffers(size_t channels, size_t frames) : samples(channels, std::vector<float>(frames, 99.0f)) {
        for (auto& s : samples) {
            out.channels.push_back({s.data(), s.data() + s.size()});
        }
        out.silent = false;
    }
    std::vector<std::vector<float>> samples;
    oaudio::AudioBufferView<const float> in;
    oaudio::AudioBufferView<float> out;
};

TEST(Noise, TheAmplitudeIsTheEnginesFloat) {
    uint32_t bits = 0;
    std::memcpy(&bits, &kMeasurementNoiseAmplitude, sizeof bits);
    EXPECT_EQ(bits, 0x3983B1FAu);
}

TEST(Noise, FractionsOfADraw) {
    EXPECT_EQ(noiseFraction(0), 0.0f);
    EXPECT_EQ(noiseFraction(0x80000000u), 0.5f);
    EXPECT_EQ(noiseFraction(0xFFFFFFFFu), 0.99999994f);
    EXPECT_EQ(noiseFraction(0xFFFFFF80u), 0.99999994f);  // rounds to 2^32 as a float
    // Floats just below 2^32 are 256 apart; 0xFFFFFF7F is under the midpoint 0xFFFFFF80 and rounds
    // down to 0xFFFFFF00.
    EXPECT_LT(noiseFraction(0xFFFFFF7Fu), 1.0f);
}

TEST(Noise, EverySampleOfEveryChannelGetsItsOwnDraw) {
    const float a = kMeasurementNoiseAmplitude;
    auto callback = makeNoiseCallback(a, 1234u);
    Buffers b(3, 64);
    std::mt19937 reference(1234u);
    for (int block = 0; block < 2; ++block) {
        callback(b.in, b.out);
        for (size_t c = 0; c < b.samples.size(); ++c) {
            for (size_t i = 0; i < b.samples[c].size(); ++i) {
                // fma rounds once, which the exact comparison needs; fraction 0 gives -a and 0.5
                // gives 0.
                const float expected = std::fma(noiseFraction(static_cast<uint32_t>(reference())), 2 * a, -a);
                ASSERT_EQ(b.samples[c][i], expected) << "block " << block << " channel " << c << " sample " << i;
                ASSERT_GE(b.samples[c][i], -a);
                ASSERT_LT(b.samples[c][i], a);
            }
        }
    }
}

TEST(Noise, TwoCallbacksWithoutASeedDiffer) {
    auto first = makeNoiseCallback(kMeasurementNoiseAmplitude);
    auto second = makeNoiseCallback(kMeasurementNoiseAmplitude);
    Buffers a(1, 32), b(1, 32);
    first(a.in, a.out);
    second(b.in, b.out);
    EXPECT_NE(a.samples, b.samples);
}

TEST(Noise, TheCallbackAllocatesNothing) {
    auto callback = makeNoiseCallback(kMeasurementNoiseAmplitude, 7u);
    Buffers b(32, 512);
    size_t allocations = 0;
    {
        // Counting starts after setup, whose vectors do allocate.
        testsupport_dsp::AllocationCounter counter;
        for (int i = 0; i < 10; ++i) {
            callback(b.in, b.out);
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
