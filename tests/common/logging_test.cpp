/*
 * Follows logging settings from JSON to the lines a sink writes. selectLogConfig merges the
 * top-level settings with those under a program's key, which may be a list chosen by matching the
 * command line, and loadLogConfig does so for the file in the configuration directory. The
 * resulting LogConfig is given to logging::Logger, which sets the process-wide level and sends
 * records to a standard stream or to a callback. Standard output and error are captured to see
 * which one received a line.
 */
#include "common/Logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"
#include "common/log/Format.h"

namespace {

using logging::LogConfig;
using testsupport::ScopedEnv;
using testsupport::TempDir;

using namespace std::string_literals;

// The s suffix keeps the NUL inside the default command line, matching the form in which
// readCommandLine returns arguments, each ended by a NUL.
LogConfig select(const std::string& json, const std::string& key, const std::string& cmdline = "prog\0"s) {
    return logging::selectLogConfig(properties::createFromString(json), key, cmdline);
}

// Building a logging::Logger can change the process-wide level, so it is put back after each test.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = orvan::log::getLevel(); }
    void TearDown() override { orvan::log::setLevel(saved_); }
    int saved_ = 0;
};

TEST_F(LoggingTest, SelectionOfSettings) {
    struct Case {
        std::string json;
        std::string key;
        std::string cmdline;
        std::string level;
        std::string format;
        bool toStderr;
    };
    const std::string cmd = "/usr/bin/vantrel_qvctl\0--config\0/etc/Special-Mode.json\0"s;
    // Values under the key win over top-level ones, and INFO stands in when neither gives a level.
    // A value of 5 or null under the key counts as no settings. In a list the first entry whose
    // expression is found in the command line, or that has none, is used: "SPECIAL-mode" finds
    // "Special-Mode.json" regardless of case and gives DEBUG, so the WARNING entry after it is not
    // reached. If no entry matches, the defaults remain.
    const Case cases[] = {
        {"{}", "vantrel_qvctl", cmd, "INFO", "", false},
        {R"({"level": "DEBUG", "vantrel_qvctl": {"stderr": true}})", "vantrel_qvctl", cmd, "DEBUG", "", true},
        {R"({"log_format": "%s", "vantrel_qvctl": {"level": "trace"}})", "vantrel_qvctl", cmd, "trace", "%s", false},
        {R"({"level": "ERROR", "other": {"level": "TRACE"}})", "vantrel_qvctl", cmd, "ERROR", "", false},
        {R"({"vantrel_qvctl": 5})", "vantrel_qvctl", cmd, "INFO", "", false},
        {R"({"vantrel_qvctl": {"level": "TRACE"}})", "", cmd, "INFO", "", false},
        {R"({"vantrel_qvctl": [{"regexp": "nomatch", "level": "ERROR"}, {"level": "WARNING"}]})", "vantrel_qvctl", cmd,
         "WARNING", "", false},
        {R"({"vantrel_qvctl": [{"regexp": "SPECIAL-mode", "level": "DEBUG"}, {"level": "WARNING"}]})",
         "vantrel_qvctl", cmd, "DEBUG", "", false},
        {R"({"vantrel_qvctl": [{"regexp": "^/usr/bin/v.*_qvctl", "stderr": true}]})", "vantrel_qvctl", cmd, "INFO",
         "", true},
        {R"({"vantrel_qvctl": [{"regexp": "--config$"}]})", "vantrel_qvctl", cmd, "INFO", "", false},
        {R"({"vantrel_qvctl": [{"regexp": "(mode|xyz)\\.json", "level": "OFF"}]})", "vantrel_qvctl", cmd, "OFF", "",
         false},
        {R"({"vantrel_qvctl": [{"regexp": "zzz", "level": "OFF"}]})", "vantrel_qvctl", cmd, "INFO", "", false},
        {R"({"vantrel_qvctl": null})", "vantrel_qvctl", cmd, "INFO", "", false},
    };
    for (const auto& c : cases) {
        LogConfig got = select(c.json, c.key, c.cmdline);
        EXPECT_EQ(got.level, c.level) << c.json;
        EXPECT_EQ(got.log_format, c.format) << c.json;
        EXPECT_EQ(got.stderr, c.toStderr) << c.json;
        // The selection leaves the name empty; the tests below that need one set it themselves.
        EXPECT_EQ(got.name, "");
    }
    // Without a tree the level is empty instead of INFO, and an empty level makes a sink leave the
    // process level alone.
    LogConfig none = logging::selectLogConfig(nullptr, "x");
    EXPECT_EQ(none.level, "");
    EXPECT_FALSE(none.stderr);
}

TEST_F(LoggingTest, WrongTypesAndBadExpressionsLeaveAsExceptions) {
    EXPECT_THROW(select(R"({"level": 5})", "k"), nlohmann::json::type_error);
    EXPECT_THROW(select(R"({"k": {"stderr": "yes"}})", "k"), nlohmann::json::type_error);
    // A number as a list element throws, although a number directly under the key is ignored in
    // the table above.
    EXPECT_THROW(select(R"({"k": [5]})", "k"), nlohmann::json::type_error);
    EXPECT_THROW(select(R"({"k": [{"regexp": 1}]})", "k"), nlohmann::json::type_error);
    // The expression is compiled while settings are selected, so a malformed one fails there and
    // not at the first record.
    EXPECT_THROW(select(R"({"k": [{"regexp": "(unclosed"}]})", "k"), std::regex_error);
    EXPECT_THROW(select(R"([1])", "k"), nlohmann::json::type_error);
}

TEST_F(LoggingTest, OwnCommandLineIsReadWhole) {
    const std::string cmdline = logging::readCommandLine();
    ASSERT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.back(), '\0');
    // Depends on the name of the test binary; renaming the target breaks this line and the
    // expression below.
    EXPECT_NE(cmdline.find("common_logging_test"), std::string::npos);
    // With no third argument the selection matches against the process's own command line.
    LogConfig got = logging::selectLogConfig(
        properties::createFromString(R"({"k": [{"regexp": "COMMON_LOGGING", "level": "ERROR"}]})"), "k");
    EXPECT_EQ(got.level, "ERROR");
}

TEST_F(LoggingTest, LoadFromConfigurationDirectory) {
    TempDir dir;
    ScopedEnv env("VANTREL_CONFIG_DIR", dir.path().string());
    // A missing file is an error here, not a reason to fall back to defaults.
    EXPECT_THROW(logging::loadLogConfig("vantrel_plugin"), std::filesystem::filesystem_error);
    dir.write("vantrel_log.json", R"({"level": "WARNING", "vantrel_plugin": {"log_format": "%L %s"}})");
    LogConfig got = logging::loadLogConfig("vantrel_plugin");
    EXPECT_EQ(got.level, "WARNING");
    EXPECT_EQ(got.log_format, "%L %s");
}

// Swaps a standard stream's buffer for the lifetime of the object.
class Capture {
public:
    // rdbuf(new) installs the new buffer and returns the old one. Members are initialised in
    // declaration order, so buffer_ must stay declared before old_, whose initialiser uses it.
    explicit Capture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
    // Runs before buffer_ is destroyed, so the stream is not left pointing at a dead buffer.
    ~Capture() { stream_.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* old_;
};

TEST_F(LoggingTest, SinkRoutesLinesByLevelAndStderrFlag) {
    ScopedEnv color("ORVAN_LOG_COLOR", std::nullopt);
    LogConfig config;
    config.name = "qvctl";
    config.level = "info";
    config.log_format = "%n|%L|%s";
    {
        Capture out(std::cout);
        Capture err(std::cerr);
        // Declared after the captures, so the sink is gone before the real stream buffers return.
        logging::Logger sink(config);
        EXPECT_EQ(orvan::log::getLevel(), orvan::log::INFO);
        ORVAN_LOG_INFO("fine");
        ORVAN_LOG_WARNING("careful");
        ORVAN_LOG_ERROR("broken 100%");
        ORVAN_LOG_DEBUG("hidden");
        // INFO and WARNING go to standard output and ERROR to standard error; DEBUG lies below the
        // configured level and appears in neither.
        EXPECT_EQ(out.text(), "qvctl|INFO|fine\nqvctl|WARNING|careful\n");
        EXPECT_EQ(err.text(), "qvctl|ERROR|broken 100%\n");
    }
    // A member can bear this name because glibc defines the macro stderr as itself.
    config.stderr = true;
    config.level.clear();
    config.log_format.clear();
    // Differs from the INFO that the first sink set, so the check below can tell whether an empty
    // level was applied.
    orvan::log::setLevel(orvan::log::TRACE);
    {
        Capture out(std::cout);
        Capture err(std::cerr);
        logging::Logger sink(config);
        EXPECT_EQ(orvan::log::getLevel(), orvan::log::TRACE) << "an empty level leaves the process level";
        EXPECT_EQ(sink.getPattern(), orvan::log::kDefaultPattern);
        // Takes effect on the sink already registered: the next record is written in this form,
        // and to standard error although it is only INFO.
        sink.setPattern("<%s>");
        ORVAN_LOG_INFO("info");
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(err.text(), "<info>\n");
    }
}

TEST_F(LoggingTest, CallbackReceivesNamedRecordAndPattern) {
    LogConfig config;
    config.name = "qvctl_impl";
    config.level = "DEBUG";
    std::vector<std::pair<orvan::log::LogEvent, std::string>> got;
    // The captures show that a sink with a callback writes nothing to the standard streams itself.
    Capture out(std::cout);
    Capture err(std::cerr);
    {
        logging::Logger sink(config, [&got](const orvan::log::LogEvent& e, const std::string& p) {
            got.emplace_back(e, p);
        });
        ORVAN_LOG_ERROR("to callback");
    }
    // The sink is gone, so the callback must not run again; the size check below relies on that.
    ORVAN_LOG_ERROR("after");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first.name, "qvctl_impl");
    EXPECT_EQ(got[0].first.message, "to callback");
    // The default pattern spelled out: an empty log_format reaches the callback already replaced,
    // and a change to the default has to be repeated here.
    EXPECT_EQ(got[0].second, "%T.%Q| %7L| %12i| %8n| %36l| %28f| %s");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

TEST_F(LoggingTest, UnknownLevelIsRefusedAndSinkStaysOut) {
    orvan::log::setLevel(orvan::log::FATAL);
    // Two spellings, because names ignore case: neither is an abbreviation the level table knows.
    for (const char* bad : {"WARN", "warn"}) {
        LogConfig config;
        config.level = bad;
        int calls = 0;
        try {
            logging::Logger sink(config, [&calls](const orvan::log::LogEvent&, const std::string&) { ++calls; });
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("no such log level : ") + bad);
        }
        // FATAL passes the level set above, so a refused sink that stayed registered would raise
        // calls.
        orvan::log::log(orvan::log::FATAL, "%s", "x");
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(orvan::log::getLevel(), orvan::log::FATAL);
    }
    LogConfig lower;
    lower.level = "warning";
    logging::Logger sink(lower, [](const orvan::log::LogEvent&, const std::string&) {});
    EXPECT_EQ(orvan::log::getLevel(), orvan::log::WARNING);
}

}  // namespace
