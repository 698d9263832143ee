// The handler factory before any engine is started: where the filter-signing key comes
// from, and the settings it requires.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Properties.h"
#include "tests/backends/qvctl_impl/EngineFixture.h"
#include "tests/support/TempDir.h"
#include "vantrel_qvctl/HandlerFactory.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Checks two entry points of the factory without a running daemon. The key tests build a small
// system configuration in memory, pass it to readFilterSigningKey and compare the returned key,
// the captured log or the exception text. The settings test writes real files to the temporary
// configuration directory and expects createRpcHandler to throw. The fixture's directory,
// environment variable and log sink are made afresh for each test.
class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override { orvan::log::setLevel(orvan::log::DEBUG); }

    // A null signing value leaves the 'signing' entry out, while an empty object puts in an empty
    // one; the two cases differ in whether the default-key line is logged.
    std::string signingKey(const json& signing) {
        json system = {{"topology", {{"filterStorePath", "/nowhere"}}}};
        if (!signing.is_null()) system["topology"]["signing"] = signing;
        auto props = properties::createFromString(system.dump());
        return qvctl::readFilterSigningKey(*props);
    }

    testsupport::TempDir config_;
    // Members are built in declaration order, so config_ must stay above env_, which takes its
    // path.
    testsupport::ScopedEnv env_{"VANTREL_CONFIG_DIR", config_.path().string()};
    qvctltest::CaptureSink log_;
};

TEST_F(FactoryTest, SigningKeyFromTheConfigurationTextOrFile) {
    // A second directory, so the absolute file cannot be found by looking under config_.
    testsupport::TempDir elsewhere;
    config_.write("keys.pem", "relative key");
    const std::string absolute = elsewhere.write("abs.pem", "absolute key").string();
    struct Case {
        const char* name;
        json signing;
        std::string key;
        const char* line;  // DEBUG line, or null for none
    };
    const Case cases[] = {
        {"key_data wins over key", {{"key_data", "PEM text"}, {"key", "keys.pem"}}, "PEM text",
         "Using filter signing key from config file"},
        {"relative key under the configuration directory", {{"key", "keys.pem"}}, "relative key",
         "Using filter signing key from 'keys.pem'"},
        {"absolute key as it is", {{"key", absolute}}, "absolute key", nullptr},
        {"neither", json::object(), "", "Using default filter signing key"},
        {"no signing tree", json(), "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a line logged by an earlier case could satisfy the check of a later one.
        log_.clear();
        EXPECT_EQ(signingKey(c.signing), c.key);
        // A null line means no check here, not a check for silence.
        if (c.line != nullptr) {
            EXPECT_TRUE(log_.hasMessage(c.line));
        }
    }
    // Holds only while the case without a signing tree stays last in the table.
    EXPECT_TRUE(log_.records().empty());  // the last case writes nothing
}

TEST_F(FactoryTest, AKeyFileThatCannotBeOpenedNamesItsResolvedPath) {
    try {
        signingKey({{"key", "missing.pem"}});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The properties were parsed from a string, so no configuration file is named after the
        // key.
        EXPECT_EQ(std::string(e.what()), "Failed to open RSA public key file: " + (config_.path() / "missing.pem").string() +
                                             " (key 'topology/signing/key': No such file or directory)");
    }
}

TEST_F(FactoryTest, SampleRateAndBlockSizeAreRequired) {
    const json system = {
        {"deviceInfo", {{"manufacturer", "Acme"}, {"model_name", "X1"}, {"speaker_alignment_info", json::object()},
                        {"uuid", {{"seed_value", "abc"}}}, {"num_filter_slots", 2}}},
        {"speakerInfo", {{{"name", "L"}, {"type", "FULLRANGE_SPEAKER"}, {"group_id", 0}}}},
        {"topology",
         {{"fiirInfo", {{{"variant", 0}, {"samplerate", 48000}}}},
          {"filterStorePath", (config_.path() / "store").string()},
          {"filterStateFilePath", (config_.path() / "state.json").string()}}},
        {"backends", {{"filter_control", "ipc://" + (config_.path() / "fc.ipc").string()},
                      {"stimuli", "ipc://" + (config_.path() / "st.ipc").string()}}}};
    config_.write("vantrel.json", system.dump());
    auto systemProps = properties::createFromPath((config_.path() / "vantrel.json").string());
    for (const char* missing : {"samplerate", "block_size"}) {
        SCOPED_TRACE(missing);
        json daemon = {{"samplerate", 48000}, {"block_size", 256}};
        // With 'samplerate' erased the file holds only block_size 256, so just one setting is
        // missing per round.
        daemon.erase(missing);
        // Loaded from an empty object, daemonProps lacks both settings; an answer taken from it
        // could not name a different one in each round.
        config_.write("vantrel_qvctl.json", "{}");
        auto daemonProps = properties::createFromPath((config_.path() / "vantrel_qvctl.json").string());
        // The factory reads the file again: what it says now is what counts.
        config_.write("vantrel_qvctl.json", daemon.dump());
        try {
            qvctl::createRpcHandler(systemProps, daemonProps, config_.path().string());
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::string("Setting '") + missing + "' not found in "));
        }
    }
}

}  // namespace
