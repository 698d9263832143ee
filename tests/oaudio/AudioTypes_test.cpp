/*
 * Checks the plain value types without registering or opening a device: API names, device identity
 * and channel masks. A device's id is computed once, at construction, from its name, API and
 * channel counts, and equality follows that id rather than the current fields.
 */
#include "oaudio/AudioTypes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using oaudio::AudioApi;
using oaudio::AudioDevice;

TEST(AudioTypes, ApiNamesAndLookup) {
    // The order must follow the enum's numbers, because the index is cast to AudioApi in both
    // directions below.
    const char* names[] = {"ALSA", "ASIO", "CoreAudio", "OpenSLES", "Oboe", "WASAPI", "PortAudio", "Loopback", "Unknown"};
    for (int i = 0; i <= 8; ++i) {
        EXPECT_EQ(oaudio::audioApiName(AudioApi(i)), names[i]);
        EXPECT_EQ(oaudio::audioApiFromName(names[i]), AudioApi(i));
    }
    // Numbers outside the enum fall back to the last name instead of indexing past the table.
    EXPECT_EQ(oaudio::audioApiName(AudioApi(42)), "Unknown");
    EXPECT_EQ(oaudio::audioApiName(AudioApi(-1)), "Unknown");
    EXPECT_EQ(oaudio::audioApiFromName("alsa"), oaudio::Unknown);
    EXPECT_EQ(oaudio::audioApiFromName(""), oaudio::Unknown);
}

TEST(AudioTypes, IdentityIsTheHashOfNameApiAndInitialCounts) {
    AudioDevice d("hw:0", oaudio::ALSA, -1, -1, true);
    // The hashed text is name, API name, inputs, a slash and outputs, with no separator after the
    // name.
    EXPECT_EQ(d.id, std::hash<std::string>{}("hw:0ALSA-1/-1"));
    EXPECT_EQ(d.description, "");
    EXPECT_EQ(d.getApiName(), "ALSA");

    // Learning the channel counts later keeps the id.
    const size_t before = d.id;
    d.numInputs = 2;
    d.numOutputs = 8;
    EXPECT_EQ(d.id, before);
    // The counts of d are now 2 and 8, yet it equals the handle built with -1/-1 and differs from
    // the one built with 2/8. The default flag differs too and plays no part.
    EXPECT_EQ(d, AudioDevice("hw:0", oaudio::ALSA, -1, -1, false));
    EXPECT_NE(d, AudioDevice("hw:0", oaudio::ALSA, 2, 8, false));

    AudioDevice other("hw:0", oaudio::ALSA, -1, -1, false);
    other.description = "something else";
    EXPECT_TRUE(d == other);
    EXPECT_FALSE(d != other);
    EXPECT_NE(AudioDevice("hw:0", oaudio::Loopback, -1, -1, false), other);
    EXPECT_EQ(AudioDevice("Loopback-3", oaudio::Loopback, 6, 6, false).id,
              std::hash<std::string>{}("Loopback-3Loopback6/6"));
}

TEST(AudioTypes, DefaultDeviceNamesNothing) {
    AudioDevice d;
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.description, "");
    EXPECT_EQ(d.api, oaudio::Unknown);
    EXPECT_EQ(d.numInputs, 0);
    EXPECT_EQ(d.numOutputs, 0);
    EXPECT_FALSE(d.isDefault);
    // The id is plain zero here, not a hash of the empty fields.
    EXPECT_EQ(d.id, 0u);
}

TEST(AudioTypes, AllChannelsAndSelectionDefaults) {
    auto all = AudioDevice("x", oaudio::Loopback, 3, 2, false).getAllChannels();
    EXPECT_EQ(all.first.mask, std::vector<bool>(3, true));
    EXPECT_EQ(all.second.mask, std::vector<bool>(2, true));
    // A count of -1 gives an empty mask; used directly as a vector size it would turn into a huge
    // number.
    auto unknown = AudioDevice("hw:1", oaudio::ALSA, -1, -1, false).getAllChannels();
    EXPECT_TRUE(unknown.first.mask.empty());
    EXPECT_TRUE(unknown.second.mask.empty());

    oaudio::ActiveChannels none;
    EXPECT_TRUE(none.mask.empty());
    EXPECT_EQ(none.extra, -1);
    oaudio::ActiveChannels given{{true, false}, 4};
    EXPECT_EQ(given.extra, 4);
}

}  // namespace
