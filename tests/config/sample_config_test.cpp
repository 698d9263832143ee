// The sample configuration of config/ as the programs read it. As it stands, every
// program gets past its configuration (the daemon's help, the engine's and the capture
// daemon's device lists, which all read their files first). With only its paths,
// endpoints and the engine's command line moved into a scratch directory, the control
// daemon serves with its engine and the capture daemon serves without its device.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/ChildProgram.h"
#include "tests/support/Emulator.h"
#include "tests/support/EndpointLock.h"
#include "tests/support/PrivateOrvan.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const fs::path kSamples = VANTREL_SAMPLE_CONFIG_DIR;
const std::string kCliUrl = "ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc";

const bool kPrivateOrvan = testsupport::enterPrivateOrvan();
const auto* const kEndpointLock = ::testing::AddGlobalTestEnvironment(new testsupport::EndpointLock);

class Child : public testsupport::ChildProgram {
public:
    Child(const std::string& binary, const std::string& args) : ChildProgram(binary, args) {}
    // Bounded wait until standard error holds the text; false when the child ended first.
    bool waitForErr(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60)) {
        for (const auto end = Clock::now() + bound; Clock::now() < end;) {
            if (err().find(text) != std::string::npos) return true;
            if (!running()) return err().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

json readJson(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// Sets a value that the sample must already hold at the slash-separated path.
void replace(json& tree, const std::string& file, const std::string& path, const json& value) {
    const json::json_pointer pointer("/" + path);
    ASSERT_TRUE(tree.contains(pointer)) << file << " has no '" << path << "'";
    tree[pointer] = value;
}

class SampleConfig : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"vantrel_log.json", "vantrel.json", "vantrel_qvctl.json", "qvctl_impl_com.json",
                                 "vantrel_plugin.json", "vantrel_capture.json"}) {
            ASSERT_TRUE(fs::is_regular_file(kSamples / name)) << name;
        }
        fs::create_directories("/tmp/orvan/vantrel");
    }

    // The samples with paths, endpoints and the engine's command line moved below the
    // scratch directory, written to its config/.
    fs::path movedCopy() {
        const fs::path config = scratch_.path() / "config";
        fs::create_directories(config);
        for (const auto& entry : fs::directory_iterator(kSamples)) {
            if (entry.path().extension() != ".json") continue;
            json tree = readJson(entry.path());
            const std::string name = entry.path().filename().string();
            if (name == "vantrel.json") {
                replace(tree, name, "topology/filterStorePath", (scratch_.path() / "store").string());
                replace(tree, name, "topology/filterStateFilePath", (scratch_.path() / "store/state.json").string());
                for (const char* backend : {"filter_control", "stimuli", "notification"}) {
                    replace(tree, name, std::string("backends/") + backend, url(backend));
                }
            } else if (name == "vantrel_plugin.json") {
                replace(tree, name, "ladspa/url", url("dsp_host"));
            } else if (name == "qvctl_impl_com.json") {
                // The daemon starts its engine through the shell: through the emulator too.
                replace(tree, name, "cmd", "exec " + testsupport::emulatorPrefix() + "'" + VANTREL_PLUGIN_BIN + "'");
            }
            std::ofstream(config / name) << tree.dump(2);
        }
        return config;
    }

    std::string url(const std::string& name) const { return "ipc://" + (scratch_.path() / (name + ".ipc")).string(); }

    testsupport::TempDir scratch_;
};

TEST_F(SampleConfig, EveryProgramGetsPastItsConfigurationAsItStands) {
    testsupport::ScopedEnv config("VANTREL_CONFIG_DIR", kSamples.string());
    struct Case {
        const char* binary;
        const char* args;
        const char* printed;  // on standard output
    };
    const std::vector<Case> cases = {
        {VANTREL_QVCTL_BIN, "--help", "Controlling a running instance"},
        {VANTREL_PLUGIN_BIN, "-L", ""},
        {VANTREL_CAPTURE_BIN, "-L", ""},
    };
    for (const Case& c : cases) {
        Child child(c.binary, c.args);
        EXPECT_EQ(child.wait(), 0) << c.binary << " " << c.args << ": " << child.err();
        EXPECT_EQ(child.err().find("FATAL"), std::string::npos) << c.binary << ": " << child.err();
        EXPECT_NE(child.out().find(c.printed), std::string::npos) << c.binary << ": " << child.out();
    }
}

TEST_F(SampleConfig, TheControlDaemonServesWithItsEngine) {
    testsupport::ScopedEnv config("VANTREL_CONFIG_DIR", movedCopy().string());
    Child daemon(VANTREL_QVCTL_BIN, "");
    ASSERT_TRUE(daemon.waitForErr("server started for url '" + kCliUrl + "'")) << daemon.err();
    const std::string log = daemon.err();
    // Its two services on the moved endpoints, the engine on the DSP-host back end (no
    // host runs, so the runtime is off-line), the store where the copy moved it.
    for (const std::string& line : {"server started for url '" + url("filter_control") + "'",
                                    "server started for url '" + url("stimuli") + "'",
                                    std::string("Initializing for LADSPA plugin..."),
                                    std::string("QVDSP runtime is off-line"),
                                    "Filter store path: " + (scratch_.path() / "store").string()}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_regular_file(scratch_.path() / "store/state.json"));

    Child shutdown(VANTREL_QVCTL_BIN, "cli --shutdown");
    EXPECT_EQ(shutdown.wait(), 0) << shutdown.err();
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST_F(SampleConfig, TheCaptureDaemonServesWithoutItsDevice) {
    testsupport::ScopedEnv config("VANTREL_CONFIG_DIR", movedCopy().string());
    const std::string capture = url("capture");
    Child daemon(VANTREL_CAPTURE_BIN, "--url '" + capture + "'");
    ASSERT_TRUE(daemon.waitForErr("server started for url '" + capture + "'")) << daemon.err();
    // The sample names a USB microphone this machine need not have: the daemon says so
    // and serves on.
    EXPECT_TRUE(daemon.waitForErr("Device '" + readJson(kSamples / "vantrel_capture.json")["deviceName"].get<std::string>() +
                                  "' not found") ||
                daemon.err().find("Setting device to use") != std::string::npos)
        << daemon.err();
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.stop(), 0) << daemon.err();
    EXPECT_EQ(daemon.err().find("FATAL"), std::string::npos) << daemon.err();
}

}  // namespace
