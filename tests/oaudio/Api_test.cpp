/*
 * Drives the public oaudio functions end to end against loopback devices, so no sound hardware is
 * needed. The fixture turns loopback on before a test and off after it, because the set of
 * registered devices is shared by the whole process; tests outside the fixture set loopback
 * themselves. An AudioDevice is a value that names a device by id, and calls through it reach the
 * registered device, which holds gain, sessions and callbacks. The change-listener test goes past
 * the public functions to the internal manager to report changes and count its periodic checks.
 */
#include "oaudio/oaudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "oaudio/DeviceManager.h"

// ALSA_CONFIG_PATH points at an empty configuration (see CMakeLists.txt): the ALSA
// device type is registered but finds no device, so only loopback devices show.

namespace {

using oaudio::ActiveChannels;
using oaudio::AudioBufferView;
using oaudio::AudioDevice;
using Clock = std::chrono::steady_clock;

// Turns a throw into its message, so one comparison checks both that f threw and why. The closing
// text makes a missing throw show up as a mismatch; anything not derived from std::exception
// passes through.
template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// The first match wins. With no match the result is a default handle with an empty name, which
// callers here don't check for.
AudioDevice findByName(const std::string& name) {
    for (const auto& d : oaudio::getDevices()) {
        if (d.name == name) return d;
    }
    return AudioDevice();
}

class Api : public ::testing::Test {
protected:
    // The API selection outlives a test, so it is set again here in case a single API is still
    // selected.
    void SetUp() override {
        oaudio::useAllAudioApis();
        oaudio::enableLoopback(true);
    }
    void TearDown() override { oaudio::enableLoopback(false); }
};

TEST(ApiDefault, WithoutLoopbackNothingIsListed) {
    oaudio::enableLoopback(false);
    EXPECT_TRUE(oaudio::getDevices().empty());
    EXPECT_TRUE(oaudio::getDuplexDevices().empty());
    // A handle can be built for a device that isn't registered; only the calls that look its id up
    // fail.
    const AudioDevice ghost("Loopback-1", oaudio::Loopback, 2, 2, false);
    EXPECT_EQ(errorText([&] { ghost.getSupportedSampleRates(); }), "device id not found");
    EXPECT_THROW(ghost.openSession(), std::invalid_argument);
    EXPECT_EQ(errorText([] { oaudio::createLoopbackDevice(1, 1); }), "no loopback device type registered");
}

TEST_F(Api, ListsFindsAndFilters) {
    auto devices = oaudio::getDevices();
    ASSERT_EQ(devices.size(), 7u);
    EXPECT_EQ(devices.front().name, "Loopback-1");
    EXPECT_EQ(oaudio::getDuplexDevices().size(), 7u);
    EXPECT_TRUE(oaudio::getInputOnlyDevices().empty());
    // The arguments are inputs, then outputs: (0, 3) can only play and (2, 0) can only record. The
    // seven preset devices are duplex, so each filtered list holds exactly the new device and the
    // total becomes 7 + 1 + 1 = 9.
    auto outputOnly = oaudio::createLoopbackDevice(0, 3);
    auto inputOnly = oaudio::createLoopbackDevice(2, 0);
    ASSERT_EQ(oaudio::getOutputOnlyDevices().size(), 1u);
    EXPECT_EQ(oaudio::getOutputOnlyDevices()[0], outputOnly);
    ASSERT_EQ(oaudio::getInputOnlyDevices().size(), 1u);
    EXPECT_EQ(oaudio::getInputOnlyDevices()[0], inputOnly);
    EXPECT_EQ(oaudio::getDevices().size(), 9u);

    const AudioDevice d = devices[1];
    EXPECT_EQ(d.getInputChannelNames().size(), 4u);
    EXPECT_EQ(d.getOutputChannelNames()[3], "Speaker 3");
    EXPECT_EQ(d.getDefaultSampleRate(), 48000.0f);
    EXPECT_EQ(d.getDefaultBufferSize(), 512);
    EXPECT_EQ(d.getSupportedSampleRates().size(), 9u);
    ASSERT_FALSE(d.getSupportedBufferSizes().empty());
    EXPECT_EQ(d.getSupportedBufferSizes().front(), 64);
    EXPECT_TRUE(d.getKeyValueMap().empty());
    EXPECT_FALSE(d.isInUse());
}

TEST_F(Api, GainAndVolume) {
    const AudioDevice d = findByName("Loopback-1");
    EXPECT_TRUE(d.hasInputGain());
    // The handle is const: the gain is kept by the device behind it, not in the handle.
    d.setInputGain(0.5f);
    EXPECT_EQ(d.getInputGain(), 0.5f);
    d.setInputMuted(true);
    EXPECT_TRUE(d.isInputMuted());
    EXPECT_FALSE(d.hasOutputVolume());
    EXPECT_EQ(errorText([&] { d.getOutputVolume(); }), "not supported");
    EXPECT_THROW(d.setOutputVolume(1), std::logic_error);
    EXPECT_THROW(d.setOutputMuted(true), std::logic_error);
    auto token = d.addInputGainChangeCallback([](float, bool, bool) {});
    EXPECT_NE(token, nullptr);
}

TEST_F(Api, SessionsAndCallbacksThroughTheApiAlone) {
    const AudioDevice d = findByName("Loopback-2");
    auto session = d.openSession(48000, 64, ActiveChannels{{true, true, false, false}}, ActiveChannels{{true}});
    EXPECT_TRUE(d.isInUse());
    EXPECT_EQ(session->getSampleRate(), 48000.0f);
    EXPECT_EQ(session->getBufferSize(), 64);
    EXPECT_EQ(session->getActiveInputs().mask, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(session->getActiveOutputs().mask, std::vector<bool>{true});
    EXPECT_EQ(session->getDevice(), d);
    // The device already runs at 48000 for the first session, so a second one can't change its
    // rate.
    EXPECT_EQ(errorText([&] { d.openSession(44100, 64); }), "invalid sample rate");

    std::atomic<int> cycles{0};
    std::atomic<float> heard{0.0f};
    auto writer = session->addCallback([](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
        std::fill(out.channels[0].begin(), out.channels[0].end(), 0.5f);
        out.silent = false;
    });
    // Read-only callbacks run before read/write ones, so the first cycle can't hear what the
    // writer is about to write. Input channel 1 picks up output channel 0, the only active output.
    auto reader = session->addReadOnlyCallback([&](const AudioBufferView<const float>& in) {
        heard = in.channels[1][10];
        ++cycles;
    });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Waits for both five cycles and the looped-back value, since either alone could come first.
    // The deadline turns a stalled device into a failed check instead of a hang.
    while ((cycles < 5 || heard != 0.5f) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(heard, 0.5f);
    // A time-out of 0 only polls: it would throw here if the session had ended with an error.
    session->waitTerminated(0);
    reader.reset();
    writer.reset();
    session.reset();
    EXPECT_FALSE(d.isInUse());
}

TEST_F(Api, ForeignSessionHandles) {
    // Derives straight from the public base, so it is not the session type that openSession hands
    // out.
    struct Foreign : oaudio::AudioSession {};
    Foreign foreign;
    EXPECT_EQ(errorText([&] { foreign.getSampleRate(); }), "invalid session object");
    EXPECT_EQ(errorText([&] { foreign.addReadOnlyCallback([](const AudioBufferView<const float>&) {}); }),
              "invalid session object");
    EXPECT_THROW(foreign.waitTerminated(0), std::bad_cast);
}

TEST_F(Api, DeinitDropsDevicesUntilReconfigured) {
    const AudioDevice d = findByName("Loopback-1");
    auto session = d.openSession();
    // Both the session and the handle outlive their device here; each later call looks the id up
    // again and reports that it is gone.
    oaudio::deinit();
    EXPECT_TRUE(oaudio::getDevices().empty());
    EXPECT_EQ(errorText([&] { session->getBufferSize(); }), "device id not found");
    EXPECT_EQ(errorText([&] { d.getDefaultSampleRate(); }), "device id not found");
    session.reset();  // its device is gone: nothing to release
    oaudio::enableLoopback(false);
    oaudio::enableLoopback(true);
    EXPECT_EQ(oaudio::getDevices().size(), 7u);
}

TEST_F(Api, SingleApiSelection) {
    oaudio::setAudioApi(oaudio::ALSA);
    EXPECT_TRUE(oaudio::getDevices().empty());  // the loopback type is not selected
    oaudio::setAudioApi(oaudio::Loopback);
    EXPECT_EQ(oaudio::getDevices().size(), 7u);
    oaudio::enableLoopback(false);
    EXPECT_TRUE(oaudio::getDevices().empty());
    oaudio::enableLoopback(true);
    oaudio::useAllAudioApis();
    EXPECT_EQ(oaudio::getDevices().size(), 7u);
}

// Waits (bounded) for a change check that started after the call: of two completed
// checks, the second began after the first had ended.
bool aWholeCheckPasses() {
    // Adding 2 covers a check already running: with 7 completed the target is 9, as the 8th may
    // have begun before this call but the 9th can't have.
    const uint64_t target = dminternal::lockManager()->completedChecks() + 2;
    for (const auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
        // The manager handle is a temporary that ends with this statement, so it isn't held during
        // the sleep.
        if (dminternal::lockManager()->completedChecks() >= target) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(Api, ListenersHearOncePerPeriodAndOnlyAfterAChange) {
    std::atomic<int> calls{0};
    auto token = oaudio::registerDevicesChangedCallback([&] {
        ++calls;
        oaudio::getDevices();  // queries are allowed inside a listener
    });
    // Proving that nothing was called needs a full check to pass; looking at the counter at once
    // would prove nothing.
    ASSERT_TRUE(aWholeCheckPasses());
    EXPECT_EQ(calls, 0);
    {
        // One handle spans the three reports, and the block drops it before the wait below, which
        // needs the checks to go on.
        auto manager = dminternal::lockManager();
        for (int i = 0; i < 3; ++i) manager->reportChange();
    }
    const auto t0 = Clock::now();
    while (calls == 0 && Clock::now() - t0 < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Heard at the next one-second check; the rest is room for a loaded machine.
    ASSERT_EQ(calls, 1);
    EXPECT_LE(Clock::now() - t0, std::chrono::milliseconds(4000));
    ASSERT_TRUE(aWholeCheckPasses());
    EXPECT_EQ(calls, 1);  // the three reports made one delivery
    token.reset();
    dminternal::lockManager()->reportChange();
    ASSERT_TRUE(aWholeCheckPasses());
    EXPECT_EQ(calls, 1);
}

// The static session is still open when std::exit starts destroying static objects. Exit code 3
// shows that this teardown ends normally, without a crash or a hang.
TEST(ApiExit, ProcessWithAnOpenSessionExits) {
    // This style runs the child by starting the test program afresh instead of continuing from a
    // bare fork, which matters once the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            oaudio::enableLoopback(true);
            static auto session = oaudio::getDevices().at(0).openSession(48000, 64);
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
