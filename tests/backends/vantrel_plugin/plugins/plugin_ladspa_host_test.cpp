// The DSP-host back end against the stand-in host program on a private endpoint.
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/plugin_ladspa.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/backends/vantrel_plugin/plugins/DspHostProcess.h"
#include "tests/backends/vantrel_plugin/plugins/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using testplugin::DspHostProcess;
using testplugin::LogCapture;

std::string call(plugin::plugin_ladspa& backend, const std::string& text) {
    return backend.dispatchMessage(text.data(), text.size());
}

// The params text is inserted as it stands, so it has to be valid JSON already: "null" becomes a
// null value and not a string.
std::string request(int id, const std::string& method, const std::string& params) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + params +
           "}";
}

class LadspaStandInHost : public ::testing::Test {
protected:
    std::unique_ptr<plugin::plugin_ladspa> backend() {
        return std::make_unique<plugin::plugin_ladspa>(properties::createFromString("{\"url\":\"" + url + "\"}"), "",
                                                       oaudio::AudioDevice());
    }
    std::string host(const std::string& extra) const { return "--url " + url + " " + extra; }

    // Has to be declared before url, whose initialiser uses its path; members are initialised in
    // order of declaration.
    testsupport::TempDir dir;
    std::string url = "ipc://" + (dir.path() / "host.ipc").string();
};

TEST_F(LadspaStandInHost, TheHostAnswersAndLogsEachRequest) {
    const std::string log = (dir.path() / "requests.log").string();
    DspHostProcess process(VANTREL_DSP_HOST_SIM_BIN, host("--request-log " + log));
    // The wait in the constructor is bounded and may end without the host being ready. Stopping
    // here keeps a failed start from looking like an off-line answer.
    ASSERT_TRUE(process.listening());
    auto b = backend();
    EXPECT_EQ(call(*b, request(4, "qvctl_version", "null")),
              "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0,\"version\":\"v7.6.16\"}}");
    // The host has to end before its log is read, so that nothing is still being written to it.
    process.stop();
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "qvctl_version\n");
}

TEST_F(LadspaStandInHost, FaultModesGiveAWarningAndNoReply) {
    for (const char* mode : {"--fail-status -99", "--wrong-type"}) {
        SCOPED_TRACE(mode);
        // Destroyed at the end of each round, which ends this host before the next one takes over
        // the same endpoint.
        DspHostProcess process(VANTREL_DSP_HOST_SIM_BIN, host(mode));
        ASSERT_TRUE(process.listening());
        auto b = backend();
        // Begins after the back end is built, so that messages from its construction are not
        // counted.
        LogCapture capture(orvan::log::DEBUG);
        EXPECT_EQ(call(*b, request(1, "qvctl_version", "null")), "");
        EXPECT_EQ(capture.sink.count("WARNING "), 1u);
        EXPECT_EQ(capture.sink.count("ERROR "), 0u);
    }
}

TEST_F(LadspaStandInHost, ASlowHostStillAllocatesButOtherRequestsTimeOut) {
    // 3000 ms lies between the two limits: longer than the back end waits for an ordinary request,
    // shorter than it waits for qvctl_alloc. One host can thus show both outcomes.
    DspHostProcess process(VANTREL_DSP_HOST_SIM_BIN, host("--delay-ms 3000"));
    ASSERT_TRUE(process.listening());
    auto b = backend();
    const std::string alloc = request(1, "qvctl_alloc",
                                      "{\"_instance\":0,\"input_groups\":[0,0],\"max_block_size\":256,"
                                      "\"output_channels\":[0,1],\"samplerate\":48000,\"stimuli_samplerate\":48000}");
    EXPECT_EQ(call(*b, alloc), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0}}");
    // Begins after the allocation, so the one warning expected below belongs to the version
    // request.
    LogCapture capture(orvan::log::DEBUG);
    EXPECT_EQ(call(*b, request(2, "qvctl_version", "null")), "");
    EXPECT_EQ(capture.sink.count("WARNING "), 1u);
}

}  // namespace
