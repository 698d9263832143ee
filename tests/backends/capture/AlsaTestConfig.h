// The ALSA configuration of the capture tests: "vmicin" (capture only, 32 inputs, read
// from an infile whose samples name their frame and channel), "vduplex" (duplex) and
// "vspeaker" (playback only), instantiated in a scratch directory and handed to
// libasound through ALSA_CONFIG_PATH.
//
// libasound reads its configuration once per process, so a test binary makes one
// AlsaTestConfig before its first ALSA call and keeps it for the whole run. Changes
// later (setExtraPcms) replace the file by rename and touch the card-list file, which
// the audio layer's next tick notices.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace capturetest {

class AlsaTestConfig {
public:
    static constexpr int kInfileChannels = 32;

    // Writes the configuration, an infile of `frames` frames and an empty card list,
    // and sets ALSA_CONFIG_PATH and the audio layer's card-list path.
    explicit AlsaTestConfig(size_t frames = 16384);

    // libasound reads the infile as interleaved frames of the channels that were opened,
    // so each float holds its own position in the file plus 1: distinct and exact.
    static float valueAt(size_t position) { return static_cast<float>(position + 1); }
    // The value of frame f, channel c when all 32 inputs are open.
    static float sample(size_t frame, size_t channel) { return valueAt(frame * kInfileChannels + channel); }

    // Replaces the configuration with the base PCMs plus `pcms` (configuration text),
    // so that the next tick of the audio layer adds or removes devices.
    void setExtraPcms(const std::string& pcms);

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path configPath() const { return dir_.path() / "asound.conf"; }
    std::filesystem::path infilePath() const { return dir_.path() / "vmicin.raw"; }

private:
    testsupport::TempDir dir_;
    int generation_ = 0;
};

}  // namespace capturetest
