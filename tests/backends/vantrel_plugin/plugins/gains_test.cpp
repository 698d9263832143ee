/*
 * Checks the two gain controls. CmdGainImpl runs shell commands: the tests build its settings with
 * base(), let the set command write its arguments to a file in the test's directory and read that
 * file back. DeviceGainImpl shows a linear output volume as percent and is tested on FakeVolume,
 * which keeps the volume in memory. Both report bad values and failures by exceptions, whose type
 * or text the tests compare.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/Gains.h"

#include <cmath>
#include <limits>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/backends/vantrel_plugin/plugins/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using testplugin::LogCapture;

std::string noVariables(const std::string&) { return ""; }

class CmdGainTest : public ::testing::Test {
protected:
    // A set command that records its arguments in a file.
    std::string recorder() {
        // The script writes its arguments as one line and replaces what the file held, so
        // recorded() shows the latest set command only.
        auto script = dir_.write("setvol", "#!/bin/sh\necho \"$*\" > " + (dir_.path() / "args").string() + "\n");
        ::chmod(script.c_str(), 0755);
        return script.string();
    }
    std::string recorded() { return testsupport::readFile(dir_.path() / "args"); }

    std::shared_ptr<properties::Props> block(const nlohmann::json& j) {
        return properties::createFromString(j.dump());
    }
    // Gives a complete block without range or unit. The set command is the recorder's path
    // followed by ${val}, which is filled in by each setValue(); tests that need another command
    // overwrite it in the returned JSON.
    nlohmann::json base(const std::string& get = "echo 'Volume: 42% [on]'", const std::string& pattern = "([0-9]+)%",
                         float step = 1) {
        return {{"get", {{"cmd", get}, {"regexp", pattern}}},
                {"set", {{"cmd", recorder() + " ${val}"}}},
                {"step", step}};
    }

    testsupport::TempDir dir_;
};

TEST_F(CmdGainTest, SetValueRoundsForAnIntegralStepAndPrintsSixDecimalsOtherwise) {
    struct Case {
        float step;
        float value;
        std::string written;
    };
    // A whole-number step rounds the value, halves away from zero: 0.5 gives 1 and -0.5 gives -1.
    // Step 2 still rounds to the nearest integer and not to a multiple of 2, so 3.2 gives 3. A
    // fractional step keeps six decimals, so -3 is written as -3.000000.
    const Case cases[] = {{1, 42.6f, "43"}, {1, -0.5f, "-1"}, {1, 0.5f, "1"}, {2, 3.2f, "3"},
                          {0.5f, 42.6f, "42.600000"}, {0.25f, -3.0f, "-3.000000"}};
    for (const auto& c : cases) {
        plugin::CmdGainImpl gain(block(base("true", "(x)", c.step)), noVariables);
        gain.setValue(c.value);
        EXPECT_EQ(recorded(), c.written + "\n") << c.step << " " << c.value;
        EXPECT_FLOAT_EQ(gain.getStepSize(), c.step);
    }
}

TEST_F(CmdGainTest, GetValuePicksTheOneGroupOutOfTheOutput) {
    EXPECT_FLOAT_EQ(plugin::CmdGainImpl(block(base()), noVariables).getValue(), 42.0f);
    EXPECT_FLOAT_EQ(plugin::CmdGainImpl(block(base("echo 'at -3.5 dB'", "(-?[0-9.]+) dB")), noVariables).getValue(),
                    -3.5f);
    struct Case {
        std::string command;
        std::string pattern;
        std::string error;
    };
    // The pattern must match and have exactly one group: no match, no group and two groups give
    // the same error, which quotes the output with its newline. An empty group gets past the match
    // and fails in the number conversion. In the last case the output would match, but the exit
    // status decides; 256 is the raw wait status for exit code 1.
    const Case cases[] = {
        {"echo muted", "([0-9]+)%", "Failed to match regexp for result 'muted\n'"},
        {"echo 'Volume: 42%'", "[0-9]+%", "Failed to match regexp for result 'Volume: 42%\n'"},
        {"echo 'Volume: 42%'", "([0-9]+)(%)", "Failed to match regexp for result 'Volume: 42%\n'"},
        {"echo 'Volume: %'", "([0-9]*)%", "stof"},
        {"echo 'Volume: 42%'; exit 1", "([0-9]+)%", "Running cmd 'echo 'Volume: 42%'; exit 1' returned 256"},
    };
    for (const auto& c : cases) {
        plugin::CmdGainImpl gain(block(base(c.command, c.pattern)), noVariables);
        try {
            gain.getValue();
            ADD_FAILURE() << c.command;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.command;
        }
    }
}

TEST_F(CmdGainTest, VariablesAreFilledAtConstructionAndValKept) {
    LogCapture log(orvan::log::DEBUG);
    auto j = base("amixer -c ${card} get", "([0-9]+)%");
    j["set"]["cmd"] = "amixer -c ${card} set ${val}";
    std::vector<std::string> asked;
    plugin::CmdGainImpl gain(block(j), [&asked](const std::string& name) {
        asked.push_back(name);
        return name == "card" ? std::string("1") : std::string();
    });
    EXPECT_TRUE(log.sink.has("DEBUG get = 'amixer -c 1 get', set = 'amixer -c 1 set ${val}'"));
    // The lookup is asked once for each placeholder, the get command first: card, then card and
    // val for the set command. An empty answer leaves the placeholder in place, which is how
    // ${val} is still there for setValue().
    EXPECT_EQ(asked, (std::vector<std::string>{"card", "card", "val"}));
}

TEST_F(CmdGainTest, RangeAndUnitsAreReadWhenAsked) {
    auto j = base();
    plugin::CmdGainImpl gain(block(j), noVariables);
    EXPECT_EQ(gain.getUnits(), "%");
    try {
        gain.getRange();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // A block without min and max can be constructed; the error comes only when the range is
        // asked for. Just the start of the message is compared.
        EXPECT_EQ(std::string(e.what()).rfind("Setting 'min' not found in", 0), 0u) << e.what();
    }
    j["min"] = -20;
    j["max"] = 6;
    j["unit"] = "dB";
    plugin::CmdGainImpl full(block(j), noVariables);
    EXPECT_EQ(full.getRange(), (std::pair<float, float>{-20, 6}));
    EXPECT_EQ(full.getUnits(), "dB");
}

TEST_F(CmdGainTest, MissingKeysAndBadPatternFailConstruction) {
    for (const char* key : {"get/cmd", "get/regexp", "set/cmd", "step"}) {
        auto j = base();
        const std::string path = key;
        const auto slash = path.find('/');
        // A slash separates the outer object from the key inside it: "get/cmd" removes cmd from
        // get, while "step" is removed from the top level.
        if (slash == std::string::npos) {
            j.erase(path);
        } else {
            j[path.substr(0, slash)].erase(path.substr(slash + 1));
        }
        try {
            plugin::CmdGainImpl gain(block(j), noVariables);
            ADD_FAILURE() << key;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string("Setting '") + key + "' not found in", 0), 0u)
                << e.what();
        }
    }
    // The group is never closed, so the pattern fails to compile in the constructor, before a
    // command is run.
    EXPECT_THROW(plugin::CmdGainImpl(block(base("true", "([0-9]+")), noVariables), std::regex_error);
}

TEST_F(CmdGainTest, FailingSetCommandIsLoggedAndThrown) {
    LogCapture log(orvan::log::ERROR);
    auto j = base();
    j["set"]["cmd"] = "exit 2 ${val}";
    plugin::CmdGainImpl gain(block(j), noVariables);
    try {
        gain.setValue(5);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The message carries the raw wait status, not the exit code: 2 * 256 = 512. The same text
        // is logged as an error and thrown.
        EXPECT_EQ(std::string(e.what()), "Running cmd 'exit 2 5' returned 512");
    }
    EXPECT_TRUE(log.sink.has("ERROR Running cmd 'exit 2 5' returned 512"));
}

TEST_F(CmdGainTest, TalkativeSetCommandSucceeds) {
    auto j = base();
    // 1 MiB is more than a Linux pipe holds by default, so a command whose output went to a pipe
    // nobody reads would never get to the echo that writes the file.
    j["set"]["cmd"] = "head -c 1048576 /dev/zero; echo ${val} > " + (dir_.path() / "args").string();
    plugin::CmdGainImpl(block(j), noVariables).setValue(7);
    EXPECT_EQ(recorded(), "7\n");
}

TEST_F(CmdGainTest, NonFiniteValuesNeverReachTheCommand) {
    plugin::CmdGainImpl gain(block(base("true", "(x)", 0.5f)), noVariables);
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
        EXPECT_THROW(gain.setValue(v), std::invalid_argument) << v;
    }
    // The recorder creates this file when it runs, so its absence shows that the values were
    // rejected before the set command was started.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "args"));
}

TEST_F(CmdGainTest, CommandsCannotTakeTheEngineInput) {
    // The engine's standard input carries the request frames: a get command that reads
    // its input must leave the next frame whole.
    const std::string frames = "Content-Length: 2\r\n\r\n{}";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The frame is small enough for the pipe's buffer, so the write does not wait for a reader.
    // With the write end closed afterwards, the read loop below ends at end of file instead of
    // blocking.
    ASSERT_EQ(::write(fds[1], frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
    ::close(fds[1]);
    // Descriptor 0 belongs to the whole test process, so the original is kept here and put back
    // before the results are compared.
    const int saved = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    float value = 0;
    {
        // Both commands read their input to the end. If they inherited descriptor 0, cat would
        // drain the pipe and the frame would be missing from what is read back below.
        auto j = base("cat > /dev/null; echo 'Volume: 9%'");
        j["set"]["cmd"] = "cat > /dev/null; true ${val}";
        plugin::CmdGainImpl gain(block(j), noVariables);
        value = gain.getValue();
        gain.setValue(1);
    }
    std::string rest;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<size_t>(n));
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_FLOAT_EQ(value, 9.0f);
    EXPECT_EQ(rest, frames);
}

// The interface declares get() and set() const, so the fake keeps its state in mutable members.
// The counter tells a rejected value from one that happens to store the same volume again.
class FakeVolume : public plugin::OutputVolume {
public:
    float get() const override { return volume; }
    void set(float v) const override {
        volume = v;
        ++sets;
    }
    mutable float volume = 0.25f;
    mutable int sets = 0;
};

TEST(DeviceGain, PercentViewOfTheLinearVolume) {
    auto volume = std::make_shared<FakeVolume>();
    plugin::DeviceGainImpl gain(volume);
    EXPECT_FLOAT_EQ(gain.getValue(), 25.0f);
    EXPECT_EQ(gain.getRange(), (std::pair<float, float>{0, 100}));
    EXPECT_EQ(gain.getUnits(), "%");
    EXPECT_FLOAT_EQ(gain.getStepSize(), 1.0f);
    // Percent is divided by 100 and limited to 0 to 1: 50 gives 0.5, 150 gives 1 and -3 gives 0.
    // The infinities are limited in the same way.
    const std::pair<float, float> cases[] = {{150, 1},
                                             {-3, 0},
                                             {50, 0.5f},
                                             {100, 1},
                                             {0, 0},
                                             {std::numeric_limits<float>::infinity(), 1},
                                             {-std::numeric_limits<float>::infinity(), 0}};
    for (const auto& [value, linear] : cases) {
        gain.setValue(value);
        EXPECT_FLOAT_EQ(volume->volume, linear) << value;
    }
    // NaN has no nearer end of the range, so it is refused; the unchanged counter shows that set()
    // was not called.
    const int sets = volume->sets;
    EXPECT_THROW(gain.setValue(std::numeric_limits<float>::quiet_NaN()), std::invalid_argument);
    EXPECT_EQ(volume->sets, sets);
}

TEST(DeviceGain, LiveDeviceErrorsPassThrough) {
    // A default-constructed device is accepted by the constructor; the failure surfaces when the
    // volume is read.
    const oaudio::AudioDevice none;
    plugin::DeviceGainImpl gain(none);
    EXPECT_THROW(gain.getValue(), std::exception);
}

}  // namespace
