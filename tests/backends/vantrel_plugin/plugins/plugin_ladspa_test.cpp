/*
 * Drives plugin_ladspa through dispatchMessage() and checks the reply text, the requests that
 * reached the host and the log lines. The back end meets one of three counterparts: a LadspaHost
 * with a scripted reply, a function injected with setExchange() that counts attempts or records
 * time-outs, or an endpoint that nobody serves, which leads to off-line answers. The last tests
 * cover the master gain, with and without a gain block. Each test has its own directory, so
 * endpoints of different tests do not meet.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/plugin_ladspa.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/AudioDeviceSearch.h"
#include "oaudio/oaudio.h"
#include "orpc/Client.h"
#include "tests/backends/vantrel_plugin/plugins/LadspaHost.h"
#include "tests/backends/vantrel_plugin/plugins/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using testplugin::LadspaHost;
using testplugin::LogCapture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kVersion = "{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":null}";
// The off-line answer to kVersion: it repeats the request's id, 7, and has a status but no
// version.
const std::string kOffline7 = "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"status\":28678}}";

std::shared_ptr<properties::Props> section(const std::string& json) { return properties::createFromString(json); }

// The extra text is pasted in right after the url, so it has to begin with a comma, as gainBlock()
// does.
std::string ladspaSection(const std::string& url, const std::string& extra = "") {
    return "{\"url\":\"" + url + "\"" + extra + "}";
}

std::string call(plugin::plugin_ladspa& backend, const std::string& text) {
    return backend.dispatchMessage(text.data(), text.size());
}

class LadspaBackend : public ::testing::Test {
protected:
    // Declared before url because the initialiser of url uses its path.
    testsupport::TempDir dir;
    std::string url = "ipc://" + (dir.path() / "host.ipc").string();
};

TEST_F(LadspaBackend, HostUpGetsTheRequestByteForByteAndGivesItsReply) {
    LadspaHost host(url);
    LadspaHost::Script script;
    script.reply = "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0,\"version\":\"v7.6.16\"}}";
    host.setScript(script);
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
    // Odd spacing and a method the engine does not know must travel unchanged.
    const std::string request = "{ \"id\":7,\"jsonrpc\":\"2.0\",  \"method\":\"qvctl_whatever\",\"params\":{\"a\":[1,2]}}";
    EXPECT_EQ(call(backend, request), script.reply);
    // A single recorded request also shows that nothing else, such as a probe, was dispatched to
    // the host.
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ(host.requests()[0], request);
}

TEST_F(LadspaBackend, DefaultsToTheHostsStandardEndpoint) {
    plugin::plugin_ladspa backend(section("{}"), "", oaudio::AudioDevice());
    EXPECT_EQ(backend.url(), "ipc:///tmp/orvan/vantrel/vantrel_plugin.ipc");
}

TEST_F(LadspaBackend, RefusedOrBrokenRepliesAreWarnedAndNotAnsweredOrRetried) {
    struct Case {
        const char* name;
        LadspaHost::Script script;
    };
    LadspaHost::Script failing;
    failing.status = -99;
    LadspaHost::Script wrongType;
    wrongType.wrongType = true;
    for (const Case& c : {Case{"fail-status", failing}, Case{"wrong-type", wrongType}}) {
        SCOPED_TRACE(c.name);
        // Host and back end live for one round. The back end, declared later, is destroyed first,
        // and the endpoint is given up before the next host is started on it.
        LadspaHost host(url);
        host.setScript(c.script);
        plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
        LogCapture log(orvan::log::DEBUG);
        EXPECT_EQ(call(backend, kVersion), "");
        // Both faults come from a host that did answer, so the request is not sent again and no
        // off-line answer takes the place of the reply.
        EXPECT_EQ(host.requests().size(), 1u);
        EXPECT_EQ(log.sink.count("WARNING "), 1u);
        EXPECT_EQ(log.sink.count("ERROR "), 0u);
    }
}

TEST_F(LadspaBackend, SilentHostGivesAnEmptyReplyAndTheNextRequestTriesAgain) {
    LadspaHost host(url);
    LadspaHost::Script slow;
    // Longer than the 2000 ms an ordinary request is given, so the back end gives up while the
    // handler is still asleep. The check for 1900 ms below leaves some room for timer accuracy.
    slow.delayMs = 2500;
    host.setScript(slow);
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
    LogCapture log(orvan::log::DEBUG);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(backend, kVersion), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    EXPECT_EQ(log.sink.count("WARNING "), 1u);

    // The handler took its copy of the slow script when the first request came in, so the default
    // script applies from the next request on. Two recorded requests at the end mean that the one
    // that timed out was not repeated.
    host.setScript(LadspaHost::Script());
    EXPECT_EQ(call(backend, kVersion), LadspaHost::Script().reply);
    EXPECT_EQ(host.requests().size(), 2u);
}

TEST_F(LadspaBackend, AllocationWaitsLongerThanOtherRequests) {
    LadspaHost host(url);
    LadspaHost::Script slow;
    // Between the 2000 ms limit of ordinary requests and the 10000 ms of qvctl_alloc, so the same
    // delay lets the allocation through and makes the version request fail.
    slow.delayMs = 3000;
    slow.reply = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0}}";
    host.setScript(slow);
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
    const std::string alloc = "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_alloc\",\"params\":{}}";
    EXPECT_EQ(call(backend, alloc), slow.reply);
    EXPECT_EQ(call(backend, kVersion), "");
}

TEST_F(LadspaBackend, OtherFailuresAreRetriedFourTimesThenThrown) {
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
    int attempts = 0;
    // Takes the place of the exchange with the host, so no server is needed and each call is one
    // attempt.
    backend.setExchange([&attempts](const std::string&, int, const char*, size_t) -> std::string {
        ++attempts;
        throw std::runtime_error("injected");
    });
    LogCapture log(orvan::log::DEBUG);
    const auto start = std::chrono::steady_clock::now();
    // The inner catch compares the text and throws again, so that the outer check still sees the
    // exception and its type.
    EXPECT_THROW(
        {
            try {
                call(backend, kVersion);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "injected");
                throw;
            }
        },
        std::runtime_error);
    // The pauses between the four attempts add up to at least 550 ms. The first three failures are
    // logged as warnings; the fourth is logged as an error and reaches the caller.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(log.sink.count("WARNING injected"), 3u);
    EXPECT_EQ(log.sink.count("ERROR injected"), 1u);
}

TEST_F(LadspaBackend, ASuccessAfterAFailedAttemptIsTheReply) {
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
    int attempts = 0;
    backend.setExchange([&attempts](const std::string&, int, const char*, size_t) -> std::string {
        if (++attempts == 1) {
            throw std::runtime_error("once");
        }
        return "reply";
    });
    EXPECT_EQ(call(backend, kVersion), "reply");
    // The first success ends the retries, and the caller does not notice the earlier failure.
    EXPECT_EQ(attempts, 2);
}

TEST_F(LadspaBackend, TimeOutsByMethod) {
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
    std::vector<int> timeouts;
    backend.setExchange([&timeouts](const std::string&, int timeoutMs, const char*, size_t) -> std::string {
        timeouts.push_back(timeoutMs);
        return "r";
    });
    // The space after the colon must not hide the method name. The name has to match as a whole:
    // qvctl_alloc_x below only begins like the allocation and gets 2000 ms, not 10000.
    call(backend, "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\": \"qvctl_alloc\",\"params\":{}}");
    call(backend, "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_alloc_x\",\"params\":{}}");
    call(backend, kVersion);
    EXPECT_EQ(timeouts, (std::vector<int>{10000, 2000, 2000}));
}

// ---- off-line answers (nobody serves the endpoint)

TEST_F(LadspaBackend, HostNotRunningAnswersOffLineForTheRequestsId) {
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
    LogCapture log(orvan::log::DEBUG);
    EXPECT_EQ(call(backend, kVersion), kOffline7);
    EXPECT_TRUE(log.sink.has("DEBUG No plugin found, returning off-line for 'qvctl_version'"));
    // The id is taken from the request, here with a space before it, so the answer carries 12 and
    // not a fixed number.
    EXPECT_EQ(call(backend, "{\"id\": 12,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_enable\",\"params\":{}}"),
              "{\"id\":12,\"jsonrpc\":\"2.0\",\"result\":{\"status\":28678}}");
}

TEST_F(LadspaBackend, HostNotRunningConfigurationQueriesComeFromTheOffLineDispatcher) {
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
    LogCapture log(orvan::log::DEBUG);
    const std::string reply =
        call(backend, "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_get_number_of_sections\",\"params\":{}}");
    // Status 0 shows that the query was really answered without a host. The comparison stops
    // before the number of sections, so the test does not depend on its value.
    EXPECT_EQ(reply.rfind("{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0,\"num_sections\":", 0), 0u) << reply;
    EXPECT_TRUE(log.sink.has("DEBUG Off-line dispatcher handled 'qvctl_get_number_of_sections'"));
}

TEST_F(LadspaBackend, HostNotRunningAndNoIdIsMalformed) {
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
    const std::string noId = "{\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":{}}";
    try {
        // An off-line answer has to repeat the request's id. Without one no answer can be formed,
        // and the caller gets an exception instead of a reply.
        call(backend, noId);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON RPC malformed");
    }
}

// ---- peer check

TEST_F(LadspaBackend, AnEndpointInADirectoryOthersMayWriteIsNeverDialled) {
    const fs::path open = dir.path() / "open";
    // The mode is set separately below because the umask applies to the directory created here and
    // could remove the write permission for others.
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const std::string openUrl = "ipc://" + (open / "host.ipc").string();
    // An ordinary file is enough to make the path exist, since the injected exchange would count
    // an attempt to reach it.
    std::ofstream(open / "host.ipc") << "";
    plugin::plugin_ladspa backend(section(ladspaSection(openUrl)), "", oaudio::AudioDevice());
    int dialled = 0;
    backend.setExchange([&dialled](const std::string&, int, const char*, size_t) -> std::string {
        ++dialled;
        return "r";
    });
    LogCapture log(orvan::log::DEBUG);
    // The caller gets the same answer as for a host that is not running; the zero count and the
    // error line tell the two cases apart.
    EXPECT_EQ(call(backend, kVersion), kOffline7);
    EXPECT_EQ(dialled, 0);
    ASSERT_EQ(log.sink.count("ERROR "), 1u);
    // The error has to name the directory and its octal mode, so that a user can see what to
    // change.
    for (const auto& line : log.sink.lines()) {
        if (line.rfind("ERROR ", 0) == 0) {
            EXPECT_NE(line.find(open.string()), std::string::npos) << line;
            EXPECT_NE(line.find("0777"), std::string::npos) << line;
        }
    }
}

TEST_F(LadspaBackend, ASocketOfAnotherUserIsRefusedUnlessThatUserIsTrusted) {
    // Giving a file to another user takes root rights, so the test is skipped for other users.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the socket away";
    }
    LadspaHost host(url);
    LadspaHost::Script script;
    script.reply = "hosted";
    host.setScript(script);
    const std::string socket = url.substr(6);
    ASSERT_EQ(::chown(socket.c_str(), 65534, 65534), 0);
    {
        plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
        LogCapture log(orvan::log::DEBUG);
        EXPECT_EQ(call(backend, kVersion), kOffline7);
        // The owner is checked before anything is sent, so the host has not seen the request.
        EXPECT_EQ(host.requests().size(), 0u);
        EXPECT_EQ(log.sink.count("ERROR "), 1u);
    }
    // The last argument names a further accepted owner, here a numeric user id given as text. With
    // it the same socket is used, and the one request recorded at the end is this one.
    plugin::plugin_ladspa trusting(section(ladspaSection(url)), "", oaudio::AudioDevice(), "65534");
    EXPECT_EQ(trusting.trustedOwner(), "65534");
    EXPECT_EQ(call(trusting, kVersion), "hosted");
    EXPECT_EQ(host.requests().size(), 1u);
}

// ---- gains

TEST_F(LadspaBackend, WithoutAGainControlTheRangeIsFixedAndGainCallsAreNotImplemented) {
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "", oaudio::AudioDevice());
    EXPECT_FALSE(backend.hasMasterGain());
    // The range can be read without a gain control. Only setting and reading the gain throw, with
    // the method's name as the message.
    const auto range = backend.getMasterGainRange();
    EXPECT_EQ(range.min, -12.0f);
    EXPECT_EQ(range.max, 0.0f);
    EXPECT_EQ(range.step, 0.5f);
    EXPECT_EQ(range.units, "dB");
    try {
        backend.setMasterGain(-3.0f);
        ADD_FAILURE();
    } catch (const plugin::NotImplemented& e) {
        EXPECT_STREQ(e.what(), "setMasterGain");
    }
    try {
        backend.getMasterGain();
        ADD_FAILURE();
    } catch (const plugin::NotImplemented& e) {
        EXPECT_STREQ(e.what(), "getMasterGain");
    }
}

// Adds loopback devices to the fixture, so that device names can be looked up without sound
// hardware.
class LadspaGain : public LadspaBackend {
protected:
    void SetUp() override { oaudio::enableLoopback(true); }
    void TearDown() override { oaudio::enableLoopback(false); }

    // A gain block whose commands keep the value in a file of the test's directory.
    std::string gainBlock(const std::string& extra) const {
        const std::string file = (dir.path() / "volume").string();
        // The set command writes ${val} to the file and the get command prints it, so a value
        // makes a round trip through the shell. The device name follows a "#", where the shell
        // ignores it, but it still appears in the logged command for the tests to check. The extra
        // text goes inside the gain object.
        return ",\"gain\":{\"get\":{\"cmd\":\"cat " + file + "\",\"regexp\":\"([-0-9.]+)\"},"
               "\"set\":{\"cmd\":\"echo ${val} > " + file + " # ${deviceName}\"},"
               "\"step\":0.5,\"min\":-20,\"max\":0,\"unit\":\"dB\"" + extra + "}";
    }
};

TEST_F(LadspaGain, ADeviceWithoutOutputVolumeGivesNoGainControl) {
    const auto device = plugin::getAudioDevice("loopback-1", false);
    // There is no gain block here, so a gain control could only come from the device's own output
    // volume, which a loopback device lacks.
    plugin::plugin_ladspa backend(section(ladspaSection(url)), "loopback-1", device);
    EXPECT_FALSE(backend.hasMasterGain());
}

TEST_F(LadspaGain, AGainBlockRunsItsCommandsWithTheDevicesName) {
    LogCapture log(orvan::log::DEBUG);
    // The second argument is the device name that fills ${deviceName}; ${val} stays open in the
    // logged command until a gain is set.
    plugin::plugin_ladspa backend(section(ladspaSection(url, gainBlock(""))), "engine-dev", oaudio::AudioDevice());
    ASSERT_TRUE(backend.hasMasterGain());
    EXPECT_TRUE(log.sink.has("DEBUG get = 'cat " + (dir.path() / "volume").string() + "', set = 'echo ${val} > " +
                             (dir.path() / "volume").string() + " # engine-dev'"));
    // The step of 0.5 is fractional, so the value is written with six decimals, as -6.500000, and
    // read back as -6.5.
    backend.setMasterGain(-6.5f);
    EXPECT_FLOAT_EQ(backend.getMasterGain(), -6.5f);
    const auto range = backend.getMasterGainRange();
    EXPECT_EQ(range.min, -20.0f);
    EXPECT_EQ(range.max, 0.0f);
    EXPECT_EQ(range.step, 0.5f);
    EXPECT_EQ(range.units, "dB");
    EXPECT_TRUE(log.sink.has("DEBUG gain = -6.5"));
}

TEST_F(LadspaGain, AGainDeviceNameReplacesTheEnginesDevice) {
    LogCapture log(orvan::log::DEBUG);
    // The name in the block replaces "engine-dev" both in the device search and in the command.
    // The search ignores case and finds Loopback-2, while the command keeps the spelling of the
    // block.
    plugin::plugin_ladspa backend(section(ladspaSection(url, gainBlock(",\"deviceName\":\"loopback-2\""))), "engine-dev",
                                  oaudio::AudioDevice());
    EXPECT_TRUE(log.sink.has("DEBUG Found device 'Loopback-2'"));
    EXPECT_TRUE(log.sink.has("DEBUG get = 'cat " + (dir.path() / "volume").string() + "', set = 'echo ${val} > " +
                             (dir.path() / "volume").string() + " # loopback-2'"));
}

TEST_F(LadspaGain, AnUnknownVariableFailsConstruction) {
    // Unlike val, level is not a name the back end knows, so the constructor throws instead of
    // leaving the placeholder in the command.
    const std::string block = ",\"gain\":{\"get\":{\"cmd\":\"echo ${level}\",\"regexp\":\"(.*)\"},"
                              "\"set\":{\"cmd\":\"true ${val}\"},\"step\":1}";
    try {
        plugin::plugin_ladspa backend(section(ladspaSection(url, block)), "", oaudio::AudioDevice());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Key 'level' not found in device key/value map");
    }
}

}  // namespace
