/*
 * Builds a scratch ALSA setup: an infile of numbered samples, a configuration filled in from a
 * template, and a card list. The constructor writes them before it announces their paths;
 * setExtraPcms() later rewrites the last two.
 */
#include "tests/backends/capture/AlsaTestConfig.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "oaudio/devices/Alsa.h"

namespace fs = std::filesystem;

namespace capturetest {

namespace {

std::string readText(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The search goes on behind the inserted text, so a replacement containing the placeholder cannot
// loop.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Written beside the target and renamed over it, so libasound sees a new inode.
void replaceFile(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + temporary.string());
    }
    // The inner block has closed the stream, so nothing is left in its buffer when the file takes
    // the target's name.
    fs::rename(temporary, path);
}

}  // namespace

AlsaTestConfig::AlsaTestConfig(size_t frames) {
    std::vector<float> samples(frames * kInfileChannels);
    for (size_t f = 0; f < frames; ++f) {
        // Frame 2, channel 3 lands at index 2 * 32 + 3 = 67 and holds 68.
        for (size_t c = 0; c < kInfileChannels; ++c) samples[f * kInfileChannels + c] = sample(f, c);
    }
    {
        std::ofstream out(infilePath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    }
    setExtraPcms("");
    setenv("ALSA_CONFIG_PATH", configPath().c_str(), 1);
    dminternal::setAlsaCardsPath((dir() / "cards").string());
}

void AlsaTestConfig::setExtraPcms(const std::string& pcms) {
    std::string text = readText(VANTREL_CAPTURE_ALSA_TEMPLATE);
    replaceAll(text, "@DATA@", dir().string());
    replaceAll(text, "@EXTRA@", pcms);
    // Goes before the card list, so whoever notices the new list finds the new configuration in
    // place.
    replaceFile(configPath(), text);
    // The card list's content is what the audio layer compares between ticks.
    replaceFile(dir() / "cards", std::to_string(++generation_) + " [Test]: generation\n");
}

}  // namespace capturetest
