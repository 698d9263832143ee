/*
 * Checks plugin::getAudioDevice() in two ways: through the oaudio library with its loopback
 * devices switched on, and with a lambda as the device list and a 1 ms pause, so that ten tries
 * cost little time. The tests compare the device chosen, the number of listings, the log lines and
 * the exception.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/AudioDeviceSearch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "oaudio/oaudio.h"
#include "tests/backends/vantrel_plugin/plugins/LogCapture.h"

namespace {

using testplugin::LogCapture;
using namespace std::chrono_literals;

oaudio::AudioDevice device(const std::string& name, int inputs, int outputs, bool isDefault = false) {
    return oaudio::AudioDevice(name, oaudio::Loopback, inputs, outputs, isDefault);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class DeviceSearch : public ::testing::Test {
protected:
    void SetUp() override { oaudio::enableLoopback(true); }
    void TearDown() override { oaudio::enableLoopback(false); }
};

TEST_F(DeviceSearch, FindsALoopbackDeviceByNameIgnoringCase) {
    LogCapture log(orvan::log::DEBUG);
    const auto created = oaudio::createLoopbackDevice(2, 2);
    // The lower-cased name shows that case is ignored. The "$" is read as a regular expression and
    // ties the match to the end of the name, so a longer name with the same beginning is not
    // taken.
    const auto found = plugin::getAudioDevice(lower(created.name) + "$", false);
    EXPECT_EQ(found, created);
    EXPECT_EQ(found.name, created.name);
    EXPECT_TRUE(log.sink.has("DEBUG Device '" + created.name + "' found"));
}

TEST_F(DeviceSearch, GivesUpAfterTenTriesHalfASecondApart) {
    LogCapture log(orvan::log::DEBUG);
    const auto start = std::chrono::steady_clock::now();
    try {
        plugin::getAudioDevice("no-such-card", false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Device 'no-such-card' not found");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Ten pauses of 500 ms make the 5000 ms floor: the tenth failed try is followed by a pause
    // too, as the ten log lines below confirm.
    EXPECT_GE(elapsed, 5000ms);
    EXPECT_LT(elapsed, 8000ms);
    EXPECT_EQ(log.sink.count("DEBUG Device 'no-such-card' not found, retrying in 500 ms..."), 10u);
}

TEST(DeviceSearchList, QualifyingDevicesAndNameMatches) {
    LogCapture log(orvan::log::DEBUG);
    int lists = 0;
    const std::vector<oaudio::AudioDevice> devices = {device("Mic-A", 2, 0), device("Speaker-A", 0, 2),
                                                      device("Duplex-B", 2, 2), device("System", 2, 2, true)};
    auto list = [&] {
        ++lists;
        return devices;
    };
    // Mic-A matches "-a" as well but has no outputs, so the search goes on to Speaker-A. When
    // inputs are required too, neither of them qualifies and "dup" brings in Duplex-B.
    EXPECT_EQ(plugin::getAudioDevice("-a", false, list, 1ms).name, "Speaker-A");
    EXPECT_EQ(plugin::getAudioDevice("-a|dup", true, list, 1ms).name, "Duplex-B");
    EXPECT_EQ(lists, 2);

    log.sink.clear();
    // The pattern covers the whole word "default", so the device is chosen by its default flag and
    // not by its name, System.
    EXPECT_EQ(plugin::getAudioDevice("DEF.*", false, list, 1ms).name, "System");
    EXPECT_TRUE(log.sink.has("INFO Searching for 'default' device"));
    // "def" alone is no match of the whole word.
    EXPECT_THROW(plugin::getAudioDevice("def", false, list, 1ms), std::runtime_error);

    lists = 0;
    log.sink.clear();
    try {
        plugin::getAudioDevice("mic", false, list, 1ms);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Device 'mic' found, but doesn't have required inputs+outputs");
    }
    // A device that matches by name but lacks channels is retried like an absent one; only the
    // messages differ.
    EXPECT_EQ(lists, 10);
    EXPECT_EQ(log.sink.count("DEBUG Device 'mic' found but lacks either inputs or outputs, retrying in 1 ms..."), 10u);

    EXPECT_THROW(plugin::getAudioDevice("(", false, list, 1ms), std::regex_error);
}

TEST(DeviceSearchList, ADeviceThatAppearsLaterIsFound) {
    int lists = 0;
    auto list = [&] {
        // Three empty listings, then the device on the fourth.
        return ++lists < 4 ? std::vector<oaudio::AudioDevice>{} : std::vector<oaudio::AudioDevice>{device("Late", 0, 1)};
    };
    EXPECT_EQ(plugin::getAudioDevice("late", false, list, 1ms).name, "Late");
    EXPECT_EQ(lists, 4);
}

TEST(DeviceSearchList, ADefaultDeviceMayHaveNoChannels) {
    auto list = [] { return std::vector<oaudio::AudioDevice>{device("Other", 2, 2), device("Null", 0, 0, true)}; };
    // Null wins by its flag although inputs are required and it has none; Other, with 2 and 2, is
    // passed over.
    EXPECT_EQ(plugin::getAudioDevice("default", true, list, 1ms).name, "Null");
}

}  // namespace
