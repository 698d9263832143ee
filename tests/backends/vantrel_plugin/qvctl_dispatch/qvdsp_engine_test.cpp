/*
 * Checks the engine's delay, gain, input EQ and version functions by setting a value and reading
 * it back, both through the engine call and in the delay-gain processor behind it. The fixture
 * allocates a runtime by a dispatcher request and hands out the raw pointer, so a test can mix
 * direct calls with JSON requests on instance 0. Direct calls show units, limits and what a
 * refused call leaves behind, while JSON requests show how the same outcomes become reply texts.
 * The processor must exist before its stored values are read, which is why those tests check it
 * right after building.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvdsp_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "qvdsp_rt/delay_gain.h"
#include "tests/backends/vantrel_plugin/qvctl_dispatch/DispatchFixture.h"

namespace {

// Runtimes at 48000 Hz with 3 inputs and 3 outputs, built through the dispatcher as a host
// builds them.
class EngineFunctions : public dispatch_test::DispatchTest {
protected:
    // A second build in one test makes instance 0 mean the new runtime. Use pointers from the
    // earlier build before that call, as the tests here do.
    qvdsp* build(const std::string& config) {
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. The test therefore goes on after a failed allocation, and the caller
        // has to check what it got.
        EXPECT_EQ(call("qvctl_alloc", allocParams({0, 0, 0}, {0, 1, 2}, config)), "{\"status\":0}") << config;
        return qvctl_dispatch_get_runtime(dispatcher_, 0);
    }

    qvdsp_delay_gain* outputProcessor(qvdsp* q) {
        qvdsp_delay_gain* dg = qvdsp_find_output_delay_gain(q);
        return dg;
    }
};

// A macro and not a helper function: ASSERT_NE returns only from the function it stands in, so it
// has to expand in the test body to end the test before a null processor is used.
#define REQUIRE_PROCESSOR(dg) ASSERT_NE((dg), nullptr) << "the configuration asks for the delay-gain processor"

// Reads whole samples straight from the processor, past the engine's conversion to milliseconds.
// The start value of -1 keeps a failed read from looking like a delay of 0.
int32_t storedDelay(qvdsp_delay_gain* dg, int channel) {
    int32_t samples = -1;
    EXPECT_EQ(qvdsp_delay_gain_get_delay(dg, channel, &samples), 0);
    return samples;
}

// Gives the linear factor, not decibels; -1 can't come from a decibel value, so it marks a read
// that wrote nothing.
float storedGain(qvdsp_delay_gain* dg, int channel) {
    float gain = -1.0f;
    EXPECT_EQ(qvdsp_delay_gain_get_gain(dg, channel, &gain), 0);
    return gain;
}

TEST_F(EngineFunctions, DelaysInMillisecondsAndGainsInDecibels) {
    qvdsp* q = build("");
    qvdsp_delay_gain* dg = outputProcessor(q);
    REQUIRE_PROCESSOR(dg);
    struct Case {
        float ms;
        int32_t samples;
        float read_ms;
    };
    // At 48 samples per millisecond, 1.5 ms is 72 samples and 10 ms is 480. 0.01 ms is 0.48 of a
    // sample and is stored as 0, so it reads back as 0 ms: the getter reports the stored samples,
    // not the requested time.
    for (const Case c : {Case{1.5f, 72, 1.5f}, Case{0.01f, 0, 0.0f}, Case{0.0f, 0, 0.0f}, Case{10.0f, 480, 10.0f}}) {
        ASSERT_EQ(qvdsp_delay_set(q, 1, c.ms), 0) << c.ms;
        EXPECT_EQ(storedDelay(dg, 1), c.samples) << c.ms;
        float ms = -1.0f;
        ASSERT_EQ(qvdsp_delay_get(q, 1, &ms), 0);
        EXPECT_FLOAT_EQ(ms, c.read_ms);
    }
    // -6 dB is 10^(-6/20), or about 0.501187 linear.
    ASSERT_EQ(qvdsp_gain_set(q, 2, -6.0f), 0);
    EXPECT_NEAR(storedGain(dg, 2), 0.501187f, 1e-5f);
    float db = 0.0f;
    ASSERT_EQ(qvdsp_gain_get(q, 2, &db), 0);
    EXPECT_NEAR(db, -6.0f, 1e-4f);
    // 20.5 dB is about 10.59 linear, just over the limit. The next check shows that the refused
    // call kept the earlier gain.
    EXPECT_EQ(qvdsp_gain_set(q, 2, 20.5f), QVDSP_INVALID_ARGUMENT) << "above the processor's linear 10";
    EXPECT_NEAR(storedGain(dg, 2), 0.501187f, 1e-5f);
    EXPECT_EQ(qvdsp_delay_set(q, 3, 1.0f), QVDSP_INVALID_ARGUMENT) << "no such channel";
    // A refused getter must not write its output, so the 99 has to survive.
    float untouched = 99.0f;
    EXPECT_EQ(qvdsp_delay_get(q, 3, &untouched), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(untouched, 99.0f);

    bool on = true;
    ASSERT_EQ(qvdsp_delay_enable(q, true), 0);
    ASSERT_EQ(qvdsp_gain_enable(q, false), 0);
    ASSERT_EQ(qvdsp_delay_is_enabled(q, &on), 0);
    EXPECT_TRUE(on);
    // The variable still holds true from the delay's answer, so false can only come from the
    // gain's own flag: the two are switched separately.
    ASSERT_EQ(qvdsp_gain_is_enabled(q, &on), 0);
    EXPECT_FALSE(on);
}

TEST_F(EngineFunctions, WithoutTheOutputProcessorEveryFunctionIsNotImplemented) {
    // This configuration turns the output processor off and doesn't ask for the input one, so the
    // input functions below answer the same way.
    qvdsp* q = build("{\"delay_gain_enabled\":false}");
    ASSERT_NE(q, nullptr);
    float value = 0.0f;
    bool on = false;
    const int channels[] = {0};
    const float zeros[] = {0.0f};
    EXPECT_EQ(qvdsp_delay_set(q, 0, 1.0f), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_delay_get(q, 0, &value), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_delay_enable(q, true), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_delay_is_enabled(q, &on), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_gain_set(q, 0, 1.0f), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_gain_get(q, 0, &value), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_gain_enable(q, true), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_gain_is_enabled(q, &on), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_output_delay_gain_set(q, channels, zeros, zeros, 1), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_input_delay_gain_set(q, 0, 0.0f, 0.0f), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_input_delay_gain_enable(q, true), QVDSP_NOT_IMPLEMENTED);

    // Arguments are checked before the processor is looked for: a null pointer is reported as an
    // invalid argument even on this runtime, which has no processor.
    EXPECT_EQ(qvdsp_delay_set(nullptr, 0, 1.0f), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvdsp_gain_get(q, 0, nullptr), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvdsp_output_delay_gain_set(q, nullptr, zeros, zeros, 1), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvdsp_input_delay_gain_get(q, 0, &value, nullptr), QVDSP_INVALID_ARGUMENT);
}

TEST_F(EngineFunctions, CombinedSetterStopsAtTheFirstBadEntry) {
    qvdsp* q = build("");
    qvdsp_delay_gain* dg = outputProcessor(q);
    REQUIRE_PROCESSOR(dg);
    const int channels[] = {0, 1, 3};
    const float delays[] = {1.0f, 2.0f, 3.0f};
    const float gains[] = {-6.0f, 0.0f, -3.0f};
    // Entries are applied in order and not rolled back. Channels 0 and 1 get 1 ms and 2 ms, or 48
    // and 96 samples, before channel 3, which is past the three outputs, ends the call.
    EXPECT_EQ(qvdsp_output_delay_gain_set(q, channels, delays, gains, 3), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(storedDelay(dg, 0), 48);
    EXPECT_EQ(storedDelay(dg, 1), 96);
    EXPECT_NEAR(storedGain(dg, 0), 0.501187f, 1e-5f);

    // Each entry would be valid alone, and 5 ms would store 240 samples. The 0 read afterwards
    // shows that the count of 4 was refused before the first entry was applied.
    const int four[] = {2, 2, 2, 2};
    const float four_delays[] = {5.0f, 5.0f, 5.0f, 5.0f};
    EXPECT_EQ(qvdsp_output_delay_gain_set(q, four, four_delays, four_delays, 4), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(storedDelay(dg, 2), 0) << "a count above the outputs is refused before anything";

    // 30 dB is about 31.6 linear, over the limit of 10, so the second entry is refused. The same
    // channels with gains in range then pass, and a count of 0 is accepted too.
    const float loud[] = {0.0f, 30.0f};
    EXPECT_EQ(qvdsp_output_delay_gain_set(q, channels, delays, loud, 2), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvdsp_output_delay_gain_set(q, channels, delays, gains, 2), 0);
    EXPECT_EQ(qvdsp_output_delay_gain_set(q, channels, delays, gains, 0), 0);
}

TEST_F(EngineFunctions, InputDelayAndGain) {
    qvdsp* q = build("{\"input_delay_gain_enabled\":true}");
    qvdsp_delay_gain* dg = qvdsp_find_input_delay_gain(q);
    REQUIRE_PROCESSOR(dg);
    // The input functions take gain before delay, the reverse of the combined output setter.
    // Swapped arguments would still compile, since both are floats.
    ASSERT_EQ(qvdsp_input_delay_gain_set(q, 1, -6.0f, 1.5f), 0);
    float db = 0.0f;
    float ms = 0.0f;
    ASSERT_EQ(qvdsp_input_delay_gain_get(q, 1, &db, &ms), 0);
    EXPECT_NEAR(db, -6.0f, 1e-4f);
    EXPECT_FLOAT_EQ(ms, 1.5f);
    // Gain first: a refused gain leaves the delay alone; a refused delay keeps the new gain.
    EXPECT_EQ(qvdsp_input_delay_gain_set(q, 1, 40.0f, 3.0f), QVDSP_INVALID_ARGUMENT);
    // 72 samples is the earlier 1.5 ms; the refused call's 3 ms would have stored 144.
    EXPECT_EQ(storedDelay(dg, 1), 72);
    // 0 dB is accepted and stored as 1.0, then 1000 ms, which is 48000 samples, is refused, so the
    // call fails with half of its work done.
    EXPECT_EQ(qvdsp_input_delay_gain_set(q, 1, 0.0f, 1000.0f), QVDSP_INVALID_ARGUMENT);
    EXPECT_NEAR(storedGain(dg, 1), 1.0f, 1e-6f);
    EXPECT_EQ(storedDelay(dg, 1), 72);

    bool on = false;
    ASSERT_EQ(qvdsp_input_delay_gain_enable(q, true), 0);
    ASSERT_EQ(qvdsp_input_delay_gain_is_enabled(q, &on), 0);
    EXPECT_TRUE(on);
    bool gain_on = false;
    ASSERT_EQ(qvdsp_delay_gain_gain_enabled(dg, &gain_on), 0);
    EXPECT_TRUE(gain_on) << "both flags follow";
    // Switches off the gain flag alone, directly on the processor, so that the two flags differ
    // and the next read shows which one the engine reports.
    ASSERT_EQ(qvdsp_delay_gain_enable_gain(dg, false), 0);
    ASSERT_EQ(qvdsp_input_delay_gain_is_enabled(q, &on), 0);
    EXPECT_TRUE(on) << "the delay flag answers";

    qvdsp* without = build("");
    EXPECT_EQ(qvdsp_input_delay_gain_get(without, 0, &db, &ms), QVDSP_NOT_IMPLEMENTED);
    EXPECT_EQ(qvdsp_input_delay_gain_is_enabled(without, &on), QVDSP_NOT_IMPLEMENTED);
}

TEST_F(EngineFunctions, InputEqCoefficients) {
    const qvdsp_biquad_coeffs c{-1.9f, 0.9f, 1.0f, -1.9f, 0.9f};
    qvdsp* without = build("");
    EXPECT_EQ(qvdsp_eq_set_coefficients(without, 0, 0, false, &c), QVDSP_NOT_IMPLEMENTED);
    qvdsp* q = build("{\"input_eq_num_sos\":2}");
    EXPECT_EQ(qvdsp_eq_set_coefficients(q, 0, 1, true, &c), 0);
    // A section index out of range gives a general failure, unlike a null pointer, which gives an
    // invalid argument. With two sections, the valid indices are 0 and 1.
    EXPECT_EQ(qvdsp_eq_set_coefficients(q, 0, 2, true, &c), QVDSP_GENERAL_FAILURE) << "no third section";
    EXPECT_EQ(qvdsp_eq_set_coefficients(q, 0, 0, false, nullptr), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvdsp_eq_set_coefficients(nullptr, 0, 0, false, &c), QVDSP_INVALID_ARGUMENT);

    qvdsp_config config = *qvdsp_default_config();
    config.input_eq_num_sos = 4;
    unsigned count = 0;
    // The count comes from the configuration passed in, so no runtime is needed.
    EXPECT_EQ(qvdsp_eq_get_num_sos(nullptr, &config, &count), 0);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(qvdsp_eq_get_num_sos(q, &config, nullptr), QVDSP_INVALID_ARGUMENT);
    // Instance 0 was built with two sections, yet the answer is 0: without a config, the request
    // doesn't fall back to the instance's own configuration.
    EXPECT_EQ(call("qvctl_eq_get_num_sos", "{\"_instance\":0}"), "{\"status\":0,\"num_sos\":0}")
        << "no config is the default configuration";
    EXPECT_EQ(call("qvctl_eq_get_num_sos", "{\"_instance\":0,\"config\":{\"input_eq_num_sos\":2}}"),
              "{\"status\":0,\"num_sos\":2}");
    EXPECT_EQ(call("qvctl_eq_set_coefficients",
                   "{\"_instance\":0,\"channel\":0,\"coeffs\":{\"a1\":-1.9,\"a2\":0.9,\"b0\":1,\"b1\":-1.9,\"b2\":0.9},"
                   "\"smooth\":true,\"sos_idx\":1}"),
              "{\"status\":0}");
    // Leaves out b0, b1 and b2: missing coefficients are refused, not taken as zero.
    EXPECT_EQ(call("qvctl_eq_set_coefficients",
                   "{\"_instance\":0,\"channel\":0,\"coeffs\":{\"a1\":-1.9,\"a2\":0.9},\"smooth\":true,\"sos_idx\":1}"),
              "{\"status\":28675}");
}

TEST(EngineVersion, TextIsCutAndAlwaysTerminated) {
    char buffer[32];
    // The fill makes each byte the call writes visible, including the padding after the text.
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(qvdsp_version(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "v7.6.16");
    // The text takes seven characters and its terminator, so zeros at the very end show that the
    // rest of the buffer is cleared too.
    EXPECT_EQ(buffer[30], '\0');
    EXPECT_EQ(buffer[31], '\0');
    std::memset(buffer, 'x', sizeof buffer);
    // A size of 4 leaves room for three characters and the terminator; the byte after them must
    // keep its fill.
    ASSERT_EQ(qvdsp_version(buffer, 4), 0);
    EXPECT_STREQ(buffer, "v7.");
    EXPECT_EQ(buffer[4], 'x');
    ASSERT_EQ(qvdsp_version(buffer, 1), 0);
    EXPECT_STREQ(buffer, "");
    // With size 0 there is no room even for the terminator, so the call is refused.
    EXPECT_EQ(qvdsp_version(buffer, 0), QVDSP_INVALID_ARGUMENT);
    EXPECT_EQ(qvdsp_version(nullptr, 32), QVDSP_INVALID_ARGUMENT);
}

// Through the dispatcher: values that have no JSON form are never printed.
TEST_F(EngineFunctions, ANonFiniteGainIsAFailureReply) {
    qvdsp* q = build("");
    REQUIRE_PROCESSOR(outputProcessor(q));
    // -1000 dB is 10^-50 linear, too small for a float, so the gain is stored as 0 and converts
    // back to minus infinity. The direct getter still succeeds with that value; only the
    // dispatcher turns it into a failure.
    ASSERT_EQ(call("qvctl_gain_set", "{\"_instance\":0,\"channel\":0,\"db_gain\":-1000}"), "{\"status\":0}");
    float db = 0.0f;
    ASSERT_EQ(qvdsp_gain_get(q, 0, &db), 0);
    EXPECT_TRUE(std::isinf(db));
    EXPECT_EQ(call("qvctl_gain_get", "{\"_instance\":0,\"channel\":0}"), "{\"status\":28673}");
    ASSERT_EQ(call("qvctl_gain_set", "{\"_instance\":0,\"channel\":0,\"db_gain\":-6}"), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_gain_get", "{\"_instance\":0,\"channel\":0}"), "{\"status\":0,\"db_gain\":-6.000000}");
    EXPECT_EQ(call("qvctl_gain_set", "{\"_instance\":0,\"channel\":0,\"db_gain\":20.5}"), "{\"status\":28675}");
    EXPECT_EQ(call("qvctl_gain_get", "{\"_instance\":0,\"channel\":7}"), "{\"status\":28675}");
    EXPECT_EQ(call("qvctl_delay_set", "{\"_instance\":0,\"channel\":1,\"delay_ms\":1.5}"), "{\"status\":0}");
    EXPECT_EQ(call("qvctl_delay_get", "{\"_instance\":0,\"channel\":1}"), "{\"status\":0,\"delay_ms\":1.500000}");
    EXPECT_EQ(call("qvctl_output_delay_gain_set",
                   "{\"_instance\":0,\"channels\":[0,1],\"delays_ms\":[1.235,0.063],\"gains_db\":[-3.14,0.13]}"),
              "{\"status\":0}");
    // Setting delays doesn't switch them on: the flag is still false after two successful setters.
    EXPECT_EQ(call("qvctl_delay_is_enabled", "{\"_instance\":0}"), "{\"status\":0,\"is_enabled\":false}");
}

// The per-channel setters: a request short of its channel or its own value key, or for an
// instance that is not there, is refused, and a full one reaches the setter of its key.
TEST_F(EngineFunctions, PerChannelSettersTakeTheirOwnKeyAndRefuseWhatIsMissing) {
    qvdsp* q = build("");
    REQUIRE_PROCESSOR(outputProcessor(q));
    struct Row {
        const char* method;
        const char* params;
        std::string reply;
    };
    // All rows run on one runtime. Accepted rows write channel 2 only, and refused rows that name
    // a channel use channel 0, so the values read after the loop come from the accepted requests.
    const Row rows[] = {
        {"qvctl_delay_set", "{\"_instance\":0,\"channel\":0}", "{\"status\":28675}"},
        {"qvctl_delay_set", "{\"_instance\":0,\"delay_ms\":1}", "{\"status\":28675}"},
        {"qvctl_delay_set", "{\"_instance\":0,\"channel\":0,\"db_gain\":-2}", "{\"status\":28675}"},
        {"qvctl_delay_set", "{\"_instance\":5,\"channel\":0,\"delay_ms\":1}", "{\"status\":28675}"},
        {"qvctl_gain_set", "{\"_instance\":0,\"channel\":0}", "{\"status\":28675}"},
        {"qvctl_gain_set", "{\"_instance\":0,\"db_gain\":-2}", "{\"status\":28675}"},
        {"qvctl_gain_set", "{\"_instance\":0,\"channel\":0,\"delay_ms\":1}", "{\"status\":28675}"},
        {"qvctl_gain_set", "{\"_instance\":5,\"channel\":0,\"db_gain\":-2}", "{\"status\":28675}"},
        {"qvctl_delay_set", "{\"_instance\":0,\"channel\":2,\"delay_ms\":0.5}", "{\"status\":0}"},
        {"qvctl_gain_set", "{\"_instance\":0,\"channel\":2,\"db_gain\":-2.5}", "{\"status\":0}"},
        {"qvctl_stimuli_set_channel_atten", "{\"_instance\":0,\"channel\":0}", "{\"status\":28675}"},
        {"qvctl_stimuli_set_channel_atten", "{\"_instance\":0,\"atten_db\":3}", "{\"status\":28675}"},
        {"qvctl_stimuli_set_channel_atten", "{\"_instance\":0,\"channel\":0,\"db_gain\":3}", "{\"status\":28675}"},
        {"qvctl_stimuli_set_channel_atten", "{\"_instance\":5,\"channel\":0,\"atten_db\":3}",
         "{\"status\":28675}"},
        // The key order of the params is free.
        {"qvctl_stimuli_set_channel_atten", "{\"_instance\":0,\"atten_db\":4.5,\"channel\":2}", "{\"status\":0}"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(call(row.method, row.params), row.reply) << row.method << " " << row.params;
    }
    float value = 0.0f;
    ASSERT_EQ(qvdsp_delay_get(q, 2, &value), 0);
    EXPECT_FLOAT_EQ(value, 0.5f);
    // The gain went through its linear form, about 0.75, and back, hence a float comparison with
    // tolerance rather than an exact one.
    ASSERT_EQ(qvdsp_gain_get(q, 2, &value), 0);
    EXPECT_FLOAT_EQ(value, -2.5f);
    ASSERT_EQ(qvdsp_stimuli_get_channel_atten(q, 2, &value), 0);
    EXPECT_FLOAT_EQ(value, 4.5f);
}

}  // namespace
