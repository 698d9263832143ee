/*
 * Checks what RpcHandler does when measurement mode is switched on or off: it tells the back end,
 * runs the configured start or stop script, and plays noise on the audio device in between. A fake
 * back end notes its calls in a journal, and the scripts write their environment, arguments and
 * order into a temporary directory, so a test compares the two records with what it asked for. The
 * switch is made either by setMeasurementMode directly or by a request through dispatch. The noise
 * tests listen on loopback devices, where an audio callback hands the peak of each block to the
 * waiting test under a mutex.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/Noise.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/RpcHandler.h"
#include "oaudio/oaudio.h"
#include "tests/backends/vantrel_plugin/engine/FakeBackend.h"
#include "tests/backends/vantrel_plugin/plugins/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using testengine::FakeFactory;
using testplugin::LogCapture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// params is inserted as it stands and must already be JSON. The text has no frame bytes, since
// dispatch takes the bare request and its length.
std::string request(int id, const std::string& method, const std::string& params) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + params +
           "}";
}

// A set, because the order in which env prints its variables does not matter; count() then matches
// whole lines only.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

// Scripts that record their environment and arguments into files named after the
// phase ("on", "off"), with the recording directory handed in through the script's env.
class Measurement : public ::testing::Test {
protected:
    Measurement() {
        // The first argument names the phase and is shifted away, so "on 8 48000" leaves "2:8
        // 48000" in on.args. Only the order file is appended to; the others show the latest run.
        // env is called by its full path, as the script is given no PATH.
        dir.write("record.sh",
                  "/usr/bin/env > \"$RECORD/$1.env\"\n"
                  "phase=$1; shift\n"
                  "echo \"$#:$*\" > \"$RECORD/$phase.args\"\n"
                  "echo \"$phase\" >> \"$RECORD/order\"\n");
    }

    std::string script(const std::string& phase) const {
        return "{\"cmd\":\"/bin/sh " + (dir.path() / "record.sh").string() + " " + phase + "\",\"env\":{\"RECORD\":\"" +
               dir.path().string() + "\"}}";
    }
    // extra lands right behind the ladspa entry and so has to begin with a comma, as in
    // ,"deviceName":"x".
    std::string config(const std::string& extra = "") const {
        return "{\"ladspa\":{}" + extra + ",\"measurement\":{\"onStart\":" + script("on") +
               ",\"onStop\":" + script("off") + "}}";
    }
    // The factory's options make the handler create the fake back end, whose calls then appear in
    // factory.journal.
    std::unique_ptr<RpcHandler> make(const std::string& json) {
        return std::make_unique<RpcHandler>(properties::createFromString(json), factory.options());
    }
    // A file that does not exist reads as empty, so an empty "order" means that no script has run.
    std::string recorded(const std::string& name) const {
        return fs::exists(dir.path() / name) ? testsupport::readFile(dir.path() / name) : std::string();
    }

    testsupport::TempDir dir;
    FakeFactory factory;
};

// Before any qvctl_init the script is told 8 channels; the request with five output channels
// changes that to 5 for the next switch. The variable set in this process stands for the engine's
// own environment, which must not reach the script.
TEST_F(Measurement, ScriptsSeeOnlyTheirVariablesAndTheArguments) {
    testsupport::ScopedEnv secret("VANTREL_ENGINE_ONLY", std::string("1"));
    auto handler = make(config());
    const std::string init = request(1, "qvctl_init", "{\"output_channels\":[0,1,2,3,4]}");
    handler->setMeasurementMode(true);
    const auto on = lines(recorded("on.env"));
    EXPECT_EQ(recorded("on.args"), "2:8 48000\n");
    EXPECT_TRUE(on.count("VANTREL_MEASUREMENT_MODE=ON"));
    EXPECT_TRUE(on.count("VANTREL_CHANNELS=8"));
    EXPECT_TRUE(on.count("VANTREL_SAMPLE_RATE=48000"));
    EXPECT_TRUE(on.count("RECORD=" + dir.path().string()));
    for (const auto& line : on) {
        EXPECT_NE(line.rfind("VANTREL_ENGINE_ONLY=", 0), 0u) << line;
        EXPECT_NE(line.rfind("PATH=", 0), 0u) << line;
    }

    handler->dispatch(init.data(), init.size());
    handler->setMeasurementMode(true);
    EXPECT_EQ(recorded("on.args"), "2:5 48000\n");
    EXPECT_TRUE(lines(recorded("on.env")).count("VANTREL_CHANNELS=5"));

    // The stop script gets no arguments, hence "0:", but it still finds the channel count in its
    // variables.
    handler->setMeasurementMode(false);
    const auto off = lines(recorded("off.env"));
    EXPECT_EQ(recorded("off.args"), "0:\n");
    EXPECT_TRUE(off.count("VANTREL_MEASUREMENT_MODE=OFF"));
    EXPECT_TRUE(off.count("VANTREL_CHANNELS=5"));
    // The second switch-on is passed to the back end again although the mode is already on, and
    // the init request is forwarded unchanged.
    EXPECT_EQ(factory.journal->all(),
              (std::vector<std::string>{"mode 1", "dispatch " + init, "mode 1", "mode 0"}));
}

TEST_F(Measurement, OnTellsTheBackEndFirstAndOffLast) {
    auto handler = make(config());
    handler->setMeasurementMode(true);
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"mode 1"}));
    EXPECT_EQ(recorded("order"), "on\n");
    handler->setMeasurementMode(false);
    EXPECT_EQ(recorded("order"), "on\noff\n");
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"mode 1", "mode 0"}));
}

TEST_F(Measurement, AFailingScriptLogsItsOutputAndTheRequestIsStillForwarded) {
    auto handler = make("{\"ladspa\":{},\"measurement\":{\"onStart\":\"echo to-out; echo to-err >&2; exit 3\"}}");
    // Set up after the handler is made, so lines logged while it is being built are not captured.
    LogCapture log(orvan::log::DEBUG);
    const std::string on = request(2, "qvctl_measurement_mode_set", "{\"in_measurement\":true}");
    EXPECT_EQ(handler->dispatch(on.data(), on.size()), factory.settings.reply);
    const auto all = log.sink.lines();
    const auto out = std::find(all.begin(), all.end(), "ERROR to-out\n");
    const auto err = std::find(all.begin(), all.end(), "ERROR to-err\n");
    ASSERT_NE(out, all.end());
    ASSERT_NE(err, all.end());
    // Comparing the iterators compares positions in the log: what the script wrote to standard
    // output comes before what it wrote to standard error.
    EXPECT_LT(out, err);
    // Status 3 from the script does not hold up the request. The handler tells the back end of the
    // mode first and then passes the request on, and the caller gets the back end's reply.
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"mode 1", "dispatch " + on}));
}

TEST_F(Measurement, SwitchingOffAlwaysTellsTheBackEnd) {
    struct Case {
        const char* name;
        std::string measurement;
    };
    // Four ways in which the stop script can be of no use. Each case has its own factory, so its
    // journal starts empty and has to show both switches.
    for (const Case& c : {Case{"missing", "{\"onStart\":\"true\"}"}, Case{"failing", "{\"onStart\":\"true\",\"onStop\":\"exit 1\"}"},
                          Case{"wrong type", "{\"onStart\":\"true\",\"onStop\":5}"},
                          Case{"empty", "{\"onStart\":\"true\",\"onStop\":\"\"}"}}) {
        SCOPED_TRACE(c.name);
        FakeFactory f;
        RpcHandler handler(properties::createFromString("{\"ladspa\":{},\"measurement\":" + c.measurement + "}"),
                           f.options());
        LogCapture log(orvan::log::DEBUG);
        handler.setMeasurementMode(true);
        handler.setMeasurementMode(false);
        EXPECT_EQ(f.journal->all(), (std::vector<std::string>{"mode 1", "mode 0"}));
        EXPECT_FALSE(handler.inMeasurementMode());
    }
}

TEST_F(Measurement, AMissingStopScriptIsAnError) {
    auto handler = make("{\"ladspa\":{},\"measurement\":{\"onStart\":\"true\"}}");
    LogCapture log(orvan::log::DEBUG);
    // The handler was not switched on before; switching off looks for the stop script all the same
    // and logs one error.
    handler->setMeasurementMode(false);
    EXPECT_EQ(log.sink.count("ERROR Setting 'measurement/onStop' not found in "), 1u);
}

TEST_F(Measurement, AMissingStartScriptEndsTheSwitchAfterTheBackEnd) {
    auto handler = make("{\"ladspa\":{}}");
    LogCapture log(orvan::log::DEBUG);
    handler->setMeasurementMode(true);
    // The mode counts as on even though there is no start script to run; the missing setting is
    // only logged.
    EXPECT_TRUE(handler->inMeasurementMode());
    EXPECT_EQ(log.sink.count("ERROR Setting 'measurement/onStart' not found in "), 1u);
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"mode 1"}));
}

// ---- noise on a loopback device

// Records the largest magnitude the inputs of a session see, block by block.
class InputProbe {
public:
    // The callback runs on the audio side and uses this object through its captured pointer, so
    // the probe must stay where it is for as long as the token lives.
    explicit InputProbe(oaudio::AudioSession& session) {
        token_ = session.addReadOnlyCallback([this](const oaudio::AudioBufferView<const float>& inputs) {
            float peak = 0.0f;
            for (const auto& channel : inputs.channels) {
                for (float s : channel) peak = std::max(peak, std::fabs(s));
            }
            // The peak is worked out before the lock is taken, so the audio side holds it just
            // long enough to add one number.
            std::lock_guard<std::mutex> lock(mutex_);
            peaks_.push_back(peak);
            changed_.notify_all();
        });
    }
    // The callback has to be gone before the mutex and the list it uses are destroyed.
    ~InputProbe() { token_.reset(); }

    // The peaks of the next `blocks` blocks (bounded wait).
    std::vector<float> next(size_t blocks) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Blocks recorded before the call do not count. If 10 are there, 5 are wanted and 17 have
        // come by the time of waking, the result is numbers 10 to 14. After a timeout it is
        // shorter, so a caller that relies on the number has to check the size.
        const size_t first = peaks_.size();
        changed_.wait_for(lock, 10s, [&] { return peaks_.size() >= first + blocks; });
        // Exactly those blocks: a late audio thread catches up several at once.
        const size_t last = std::min(peaks_.size(), first + blocks);
        return std::vector<float>(peaks_.begin() + static_cast<long>(first), peaks_.begin() + static_cast<long>(last));
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> peaks_;
    std::unique_ptr<oaudio::CallbackToken> token_;
};

class MeasurementNoise : public Measurement {
protected:
    // Loopback devices are switched on before the test body looks for them, and off again only
    // after the body's sessions and handlers have been destroyed.
    void SetUp() override { oaudio::enableLoopback(true); }
    void TearDown() override { oaudio::enableLoopback(false); }
};

TEST_F(MeasurementNoise, PlaysQuietNoiseOnEveryOutputWhileOn) {
    const oaudio::AudioDevice device = [] {
        for (const auto& d : oaudio::getDevices())
            if (d.name == "Loopback-1") return d;
        return oaudio::AudioDevice();
    }();
    // The lookup gives a default device when Loopback-1 is not there; stopping here keeps the test
    // from opening that.
    ASSERT_NE(device, oaudio::AudioDevice());
    const auto all = device.getAllChannels();
    // A session of the test's own on all channels, at the 48000 Hz the engine uses, because one
    // device does not take two rates at once.
    auto probeSession = device.openSession(48000.0f, device.getDefaultBufferSize(), all.first, all.second);
    InputProbe probe(*probeSession);

    LogCapture log(orvan::log::DEBUG);
    // The name is a pattern that ignores case: loopback-1$ finds Loopback-1, and the $ keeps it
    // from matching a longer name such as Loopback-10.
    auto handler = make(config(",\"deviceName\":\"loopback-1$\""));
    EXPECT_EQ(handler->device(), device);
    EXPECT_EQ(factory.device, device);
    EXPECT_EQ(factory.deviceName, "loopback-1$");
    EXPECT_TRUE(log.sink.has("DEBUG Found device 'Loopback-1'"));

    handler->setMeasurementMode(true);
    // The outputs of one block come back at the inputs of the next.
    probe.next(3);
    const auto on = probe.next(5);
    ASSERT_EQ(on.size(), 5u);
    for (float peak : on) {
        // Each value is the largest over all input channels of a block, so the upper bound holds
        // for every channel.
        EXPECT_GT(peak, 0.0f);
        EXPECT_LE(peak, 2 * kMeasurementNoiseAmplitude);
    }

    // A second switch-on replaces the noise; one switch-off still silences it all.
    handler->setMeasurementMode(true);
    probe.next(3);
    for (float peak : probe.next(3)) {
        EXPECT_GT(peak, 0.0f);
        EXPECT_LE(peak, 2 * kMeasurementNoiseAmplitude);
    }
    handler->setMeasurementMode(false);
    probe.next(3);
    for (float peak : probe.next(5)) {
        // Exactly zero is expected: noise left over from the first switch-on would show up here.
        EXPECT_EQ(peak, 0.0f);
    }
    EXPECT_EQ(recorded("order"), "on\non\noff\n");
}

TEST_F(MeasurementNoise, ASessionThatCannotOpenRunsNoScript) {
    // Uses the second loopback device, so the pattern again ends in $ to name just that one.
    auto handler = make(config(",\"deviceName\":\"loopback-2$\""));
    const auto device = handler->device();
    const auto all = device.getAllChannels();
    // The device is open at another rate, so the engine's 48000 Hz session is refused.
    auto other = device.openSession(44100.0f, device.getDefaultBufferSize(), all.first, all.second);
    LogCapture log(orvan::log::DEBUG);
    handler->setMeasurementMode(true);
    EXPECT_EQ(log.sink.count("ERROR "), 1u);
    // The session is opened after the back end has been told and before the script would run. The
    // refusal therefore leaves "mode 1" in the journal, one error in the log and no order file.
    EXPECT_EQ(recorded("order"), "");
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"mode 1"}));
}

}  // namespace
