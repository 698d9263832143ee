// The engine's device search: the first audio device whose name a pattern finds,
// waiting up to about 5 s for it to appear.
//
// What you may rely on: the pattern is POSIX extended, case ignored, searched anywhere
// in the name; a pattern that matches the whole word "default" asks for the device
// marked default. The list is taken afresh on each of the 10 tries.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "oaudio/AudioTypes.h"

namespace plugin {

// Throws std::runtime_error "Device '<pattern>' not found" or "Device '<pattern>'
// found, but doesn't have required inputs+outputs" after the tenth try; a bad pattern
// throws the regular-expression library's error at once.
oaudio::AudioDevice getAudioDevice(const std::string& pattern, bool needInputs);

// The same search over another device list with another pause between tries.
oaudio::AudioDevice getAudioDevice(const std::string& pattern, bool needInputs,
                                   const std::function<std::vector<oaudio::AudioDevice>()>& devices,
                                   std::chrono::milliseconds pause);

}  // namespace plugin
