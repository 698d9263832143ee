/*
 * Exercises RpcHandler::dispatch, first over a fake back end whose journal records the calls it
 * gets, then over the framework and DSP host back ends. A request may be answered by the handler
 * itself, may act on the back end and then be passed on, or may simply be forwarded as it came;
 * the journal tells these paths apart. Master gain follows what the back end can do, while its
 * range is answered locally. Replies are compared as whole strings, so field order and number
 * format count.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/RpcHandler.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sim/x7m_node/EventFifo.h"
#include "sim/x7m_node/FakeRequestNode.h"
#include "tests/backends/vantrel_plugin/engine/FakeBackend.h"
#include "tests/backends/vantrel_plugin/plugins/LogCapture.h"
#include "tests/support/Failure.h"
#include "tests/support/TempDir.h"

namespace {

using testengine::FakeFactory;
using testplugin::LogCapture;
using testsupport::failure;

std::shared_ptr<properties::Props> props(const std::string& json) { return properties::createFromString(json); }

// params goes in as raw JSON, so a caller can pass an object or null. Nothing is escaped, and the
// exact text matters because tests look for it again in the journal.
std::string request(int id, const std::string& method, const std::string& params) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + params +
           "}";
}

std::string result(int id, const std::string& body) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + body + "}";
}

std::string send(RpcHandler& handler, const std::string& text) { return handler.dispatch(text.data(), text.size()); }

// The trusted owner sits beside the back end's section, not inside it, so it has to be handed over
// separately.
const char* kLadspa = "{\"ladspa\":{},\"ipc_trusted_owner\":\"audio\"}";

TEST(RpcHandlerConfig, ExactlyOneBackEndSection) {
    FakeFactory factory;
    EXPECT_EQ(failure([&] { RpcHandler h(props("{}"), factory.options()); }), "No plugin definition found in config");
    EXPECT_EQ(failure([&] { RpcHandler h(props("{\"x7m\":{},\"ladspa\":{}}"), factory.options()); }),
              "Multiple plugin definitions found in config");
}

TEST(RpcHandlerConfig, TheBackEndGetsItsSectionKindAndTheTrustedOwner) {
    FakeFactory factory;
    {
        // The capture must exist before the handler, which logs this line while it is being
        // constructed.
        LogCapture log(orvan::log::INFO);
        RpcHandler handler(props(kLadspa), factory.options());
        EXPECT_TRUE(log.sink.has("INFO Initializing for LADSPA plugin..."));
    }
    EXPECT_EQ(factory.kind, "ladspa");
    EXPECT_EQ(factory.trustedOwner, "audio");
    EXPECT_EQ(factory.deviceName, "");
    EXPECT_EQ(factory.device, oaudio::AudioDevice());
    // The handler died with the inner scope, but the journal can still be read through the
    // factory. The ASSERT keeps back() from being called on an empty vector.
    ASSERT_FALSE(factory.journal->all().empty());
    EXPECT_EQ(factory.journal->all().back(), "destroyed");

    // A second factory keeps what the x7m section passes apart from the values recorded for
    // ladspa.
    FakeFactory x7m;
    RpcHandler handler(props("{\"x7m\":{}}"), x7m.options());
    EXPECT_EQ(x7m.kind, "x7m");
    EXPECT_EQ(x7m.trustedOwner, "");
}

// Holds the fake factory for handlers built on demand. A test that needs other back end settings
// changes factory.settings before it calls make, because make takes factory.options() at that
// moment. The factory is a fixture member and so outlives a handler held in the test body.
class Handler : public ::testing::Test {
protected:
    FakeFactory factory;
    std::unique_ptr<RpcHandler> make(const std::string& json = kLadspa) {
        return std::make_unique<RpcHandler>(props(json), factory.options());
    }
};

TEST_F(Handler, MasterGainIsLocalWithAGainCapableBackEnd) {
    auto handler = make();
    // -6.020600 is 20*log10(0.5) with six decimals, so the gain is reported in dB.
    EXPECT_EQ(send(*handler, request(1, "qvctl_master_gain_get", "{}")), result(1, "{\"status\":0,\"gain\":-6.020600}"));
    EXPECT_EQ(send(*handler, request(2, "qvctl_master_gain_set", "{\"gain\":-3}")), result(2, "{\"status\":0}"));
    // No "dispatch" entry: the request text itself did not reach the back end, just the get and
    // set calls made from it.
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"get", "set -3.000000"}));
}

TEST_F(Handler, MasterGainIsForwardedWithoutOne) {
    factory.settings.gain = false;
    auto handler = make();
    const std::string get = request(1, "qvctl_master_gain_get", "{}");
    const std::string set = request(2, "qvctl_master_gain_set", "{\"gain\":-3}");
    EXPECT_EQ(send(*handler, get), factory.settings.reply);
    EXPECT_EQ(send(*handler, set), factory.settings.reply);
    // The whole request is forwarded, and the back end's reply comes back unchanged, even though
    // the handler knows both methods.
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"dispatch " + get, "dispatch " + set}));
}

TEST_F(Handler, TheRangeIsAlwaysLocal) {
    // Gain support is off here too, yet the journal below shows a range call and no dispatch.
    factory.settings.gain = false;
    auto handler = make();
    EXPECT_EQ(send(*handler, request(4, "qvctl_master_gain_range_get", "{}")),
              result(4, "{\"status\":0,\"max\":0.000000,\"min\":-12.000000,\"step_size\":0.500000,\"units\":\"dB\"}"));
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"range"}));
}

TEST_F(Handler, GainSetRefusesAnythingButAFiniteNumber) {
    auto handler = make();
    // 1e999 is too large for a double and would become infinity, so it is refused like a wrong
    // type. The quoted "-3" is refused as well, although the parameter scanner by itself accepts
    // numbers in quotes.
    for (const char* params : {"{}", "{\"gain\":null}", "{\"gain\":\"-3\"}", "{\"gain\":1e999}", "{\"gain\":-1e999}",
                               "{\"gain\":true}", "{\"gain\":[1]}", "{\"gain\":{}}", "{\"gain\":\"nan\"}"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(send(*handler, request(3, "qvctl_master_gain_set", params)), result(3, "{\"status\":28675}"));
    }
    // None of the refused values got as far as the back end.
    EXPECT_TRUE(factory.journal->all().empty());
    // Exponent notation is a plain JSON number: -0.5e1 is -5.
    EXPECT_EQ(send(*handler, request(4, "qvctl_master_gain_set", "{\"gain\":-0.5e1}")), result(4, "{\"status\":0}"));
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"set -5.000000"}));
}

TEST_F(Handler, GainFailuresBecomeStatuses) {
    struct Case {
        const char* failure;
        const char* status;
        const char* line;
    };
    // A back end that does not implement the call gives 28677, another failure gives 28673. Get,
    // set and range all translate failures the same way, so one expected reply serves the three
    // requests.
    for (const Case& c : {Case{"notimpl", "28677", "ERROR getMasterGain"}, Case{"other", "28673", "ERROR broken getMasterGain"}}) {
        SCOPED_TRACE(c.failure);
        // A factory per case keeps one failure setting from leaking into the next.
        FakeFactory f;
        f.settings.gainFailure = c.failure;
        RpcHandler handler(props(kLadspa), f.options());
        LogCapture log(orvan::log::DEBUG);
        const std::string expected = result(1, std::string("{\"status\":") + c.status + "}");
        EXPECT_EQ(send(handler, request(1, "qvctl_master_gain_get", "{}")), expected);
        EXPECT_EQ(send(handler, request(1, "qvctl_master_gain_set", "{\"gain\":1}")), expected);
        EXPECT_EQ(send(handler, request(1, "qvctl_master_gain_range_get", "{}")), expected);
        EXPECT_TRUE(log.sink.has(c.line));
    }
}

TEST_F(Handler, AGainReadBackThatIsNotFiniteIsAFailure) {
    // JSON has no spelling for infinity or NaN, so printing such a gain would produce a reply no
    // parser accepts; the handler answers with the general failure status instead.
    for (float value : {-INFINITY, NAN}) {
        FakeFactory f;
        f.settings.value = value;
        RpcHandler handler(props(kLadspa), f.options());
        EXPECT_EQ(send(handler, request(1, "qvctl_master_gain_get", "{}")), result(1, "{\"status\":28673}"));
    }
}

TEST_F(Handler, InitNotesTheChannelCountAndIsForwardedAsIs) {
    auto handler = make();
    LogCapture log(orvan::log::DEBUG);
    // The count is the length of output_channels: five entries make channelCount() 5, in place of
    // the 8 a new handler starts with.
    const std::string init = request(5, "qvctl_init", "{\"_instance\":0,\"output_channels\":[0,1,2,3,4],\"samplerate\":48000}");
    EXPECT_EQ(send(*handler, init), factory.settings.reply);
    EXPECT_EQ(handler->channelCount(), 5);
    EXPECT_TRUE(log.sink.has("DEBUG Intercept qvctl_init, channels=5"));
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"dispatch " + init}));
}

TEST_F(Handler, InitWithoutOutputChannelsGetsNoReply) {
    auto handler = make();
    const std::string init = request(5, "qvctl_init", "{\"samplerate\":48000}");
    // dispatch fails here instead of returning a reply, and the message quotes the entire request.
    EXPECT_EQ(failure([&] { send(*handler, init); }), "Failed to parse jsonrpc args: '" + init + "'");
    // The failure comes before any change: the count keeps its initial 8 and the back end receives
    // nothing.
    EXPECT_EQ(handler->channelCount(), 8);
    EXPECT_TRUE(factory.journal->all().empty());
}

TEST_F(Handler, MeasurementModeSwitchesThenForwards) {
    // The hooks are shell commands; true does nothing and succeeds, so the switch can go ahead.
    auto handler = make("{\"ladspa\":{},\"measurement\":{\"onStart\":\"true\",\"onStop\":\"true\"}}");
    LogCapture log(orvan::log::DEBUG);
    const std::string on = request(6, "qvctl_measurement_mode_set", "{\"in_measurement\":true}");
    EXPECT_EQ(send(*handler, on), factory.settings.reply);
    EXPECT_TRUE(handler->inMeasurementMode());
    // The order is part of the contract: the back end changes mode first and sees the request
    // afterwards.
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"mode 1", "dispatch " + on}));
    EXPECT_TRUE(log.sink.has("DEBUG Intercept qvctl_measurement_mode_set"));
}

TEST_F(Handler, MeasurementModeWithoutItsKeyIsRefused) {
    auto handler = make();
    LogCapture log(orvan::log::DEBUG);
    // This is the same status as for an unusable gain. The mode stays off and, unlike a valid
    // request, this one is not passed on.
    EXPECT_EQ(send(*handler, request(6, "qvctl_measurement_mode_set", "{}")), result(6, "{\"status\":28675}"));
    EXPECT_TRUE(log.sink.has("ERROR Waddafuck?"));
    EXPECT_TRUE(factory.journal->all().empty());
    EXPECT_FALSE(handler->inMeasurementMode());
}

TEST_F(Handler, EnvelopesAndOtherMethods) {
    auto handler = make();
    // No params at all: the local table answers, the back end never sees it.
    EXPECT_EQ(send(*handler, "{\"id\":9,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\"}"),
              "{\"id\":-1,\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32600,\"message\":\"No params object\"}}");
    EXPECT_TRUE(factory.journal->all().empty());
    // An explicit null counts as params, so this request passes the envelope check that the one
    // without the key fails.
    const std::string nullParams = "{\"id\":9,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":null}";
    // The odd spacing would be lost if the handler rebuilt the JSON, so it proves that the
    // original bytes are forwarded.
    const std::string spaced = "{ \"id\" : 10 , \"jsonrpc\":\"2.0\",\"method\":\"qvctl_enable\",\"params\":{\"x\":1} }";
    EXPECT_EQ(send(*handler, nullParams), factory.settings.reply);
    EXPECT_EQ(send(*handler, spaced), factory.settings.reply);
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"dispatch " + nullParams, "dispatch " + spaced}));
}

TEST_F(Handler, ASixtyFourChannelDelayGainSetIsForwarded) {
    auto handler = make();
    std::string channels, delays, gains;
    for (int i = 0; i < 64; ++i) {
        const std::string sep = i == 0 ? "" : ",";
        channels += sep + std::to_string(i);
        delays += sep + "1.125";
        gains += sep + "-3.25";
    }
    // With its envelope this request comes to 209 JSON tokens, 192 of them array entries, so the
    // handler's token limit has to be well above the 128 used in the JSON-RPC tests.
    const std::string text = request(11, "qvctl_output_delay_gain_set",
                                     "{\"_instance\":0,\"channels\":[" + channels + "],\"delays_ms\":[" + delays +
                                         "],\"gains_db\":[" + gains + "]}");
    EXPECT_EQ(send(*handler, text), factory.settings.reply);
    EXPECT_EQ(factory.journal->count("dispatch "), 1u);
}

TEST_F(Handler, DestroyingWhileInMeasurementModeSwitchesOffFirst) {
    testsupport::TempDir dir;
    const std::string record = (dir.path() / "stop").string();
    // The stop hook leaves a file behind, which can still be checked once the handler is gone.
    auto handler = make("{\"ladspa\":{},\"measurement\":{\"onStart\":\"true\",\"onStop\":\"echo stopped > " + record +
                        "\"}}");
    handler->setMeasurementMode(true);
    handler.reset();
    // The file is read straight after reset(), so the destructor has to wait for the hook to
    // finish.
    EXPECT_EQ(testsupport::readFile(record), "stopped\n");
    // Mode 0 must reach the back end before it is destroyed; the other order would leave nothing
    // to switch off.
    EXPECT_EQ(factory.journal->all(), (std::vector<std::string>{"mode 1", "mode 0", "destroyed"}));
}

// ---- the real back ends behind the handler

// A handler on the framework back end, over a fake request node that serves as the
// process-wide seam while it lives.
struct FrameworkHandler {
    explicit FrameworkHandler(const x7m::sim::FakeRequestNode::Settings& s = {}) : settings(s) {}

    RpcHandler::Options options() const {
        RpcHandler::Options o;
        o.x7m.eventNode = fifo.path();
        return o;
    }
    std::string config() const {
        return "{\"x7m\":{\"pppDevice\":\"" + settings.path + "\",\"restUrlVolume\":\"" + settings.volumeUrl + "\"}}";
    }

    // Members are built in this order and destroyed in reverse. Each relies on earlier ones: the
    // node on settings, the seam on the node, and the handler on all of them, so moving a line can
    // break construction or teardown.
    x7m::sim::FakeRequestNode::Settings settings;
    std::shared_ptr<x7m::sim::FakeRequestNode> node = std::make_shared<x7m::sim::FakeRequestNode>(settings);
    x7m::ScopedNodeIo seam{node};
    x7m::sim::EventFifo fifo;
    // config() and options() run during construction and read settings and fifo, which therefore
    // must already exist.
    RpcHandler handler{props(config()), options()};
};

TEST(RpcHandlerBackEnds, FrameworkRangeIsLocal) {
    FrameworkHandler framework;
    RpcHandler& handler = framework.handler;
    // This range, -50 to 0 in steps of 1, belongs to the framework; the DSP host test below gets
    // -12 to 0 in steps of 0.5.
    EXPECT_EQ(send(handler, request(1, "qvctl_master_gain_range_get", "{}")),
              result(1, "{\"status\":0,\"max\":0.000000,\"min\":-50.000000,\"step_size\":1.000000,\"units\":\"dB\"}"));
    const std::string version = request(2, "qvctl_version", "null");
    EXPECT_EQ(send(handler, version), "error");  // the node's answer to a dispatch it cannot serve
    // The framework's volume element has a master gain: answered here, in dB.
    EXPECT_EQ(send(handler, request(3, "qvctl_master_gain_get", "{}")), result(3, "{\"status\":0,\"gain\":0.000000}"));
    EXPECT_EQ(send(handler, request(4, "qvctl_master_gain_set", "{\"gain\":-6}")), result(4, "{\"status\":0}"));
    // Closes the fifo while the handler is still alive; left to the destructors, the handler would
    // go first.
    framework.fifo.close();
}

TEST(RpcHandlerBackEnds, AMutedFrameworkVolumeIsAFailureNotMinusInfinity) {
    x7m::sim::FakeRequestNode::Settings settings;
    // The node holds a linear gain, and 20*log10(0) is minus infinity, which must come out as a
    // failure status.
    settings.gain = "0.000000";
    FrameworkHandler framework(settings);
    EXPECT_EQ(send(framework.handler, request(1, "qvctl_master_gain_get", "{}")), result(1, "{\"status\":28673}"));
    framework.fifo.close();
}

TEST(RpcHandlerBackEnds, DspHostWithoutGainAndNoHost) {
    testsupport::TempDir dir;
    // Nothing creates this socket, so there is no host to reach. Constructing the handler must
    // succeed all the same.
    const std::string url = "ipc://" + (dir.path() / "none.ipc").string();
    RpcHandler handler(props("{\"ladspa\":{\"url\":\"" + url + "\"}}"));
    EXPECT_EQ(send(handler, request(1, "qvctl_master_gain_range_get", "{}")),
              result(1, "{\"status\":0,\"max\":0.000000,\"min\":-12.000000,\"step_size\":0.500000,\"units\":\"dB\"}"));
    // Without a gain control the master gain goes to the (absent) host: off-line.
    EXPECT_EQ(send(handler, request(2, "qvctl_master_gain_get", "{}")), result(2, "{\"status\":28678}"));
    // A forwarded method reports the same off-line status as the forwarded gain request, under its
    // own id.
    EXPECT_EQ(send(handler, request(3, "qvctl_version", "null")), result(3, "{\"status\":28678}"));
}

}  // namespace
