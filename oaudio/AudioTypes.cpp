/*
 * Converts api values to and from text and builds device records whose id hashes that text
 * together with the name and channel counts, so changing an api name also changes ids.
 */
#include "oaudio/AudioTypes.h"

namespace oaudio {

namespace {
// Indexed by the AudioApi value, so the order must follow the enumeration: entry 4 is Oboe.
const char* const kApiNames[] = {"ALSA",      "ASIO",     "CoreAudio", "OpenSLES", "Oboe",
                                 "WASAPI",    "PortAudio", "Loopback", "Unknown"};
}

std::string audioApiName(AudioApi api) {
    const int value = static_cast<int>(api);
    if (value < 0 || value > static_cast<int>(Unknown)) return "Unknown";
    return kApiNames[value];
}

AudioApi audioApiFromName(const std::string& name) {
    static const AudioApi order[] = {ALSA, ASIO, CoreAudio, OpenSLES, WASAPI, Loopback, PortAudio, Oboe};
    for (AudioApi api : order) {
        if (name == kApiNames[api]) return api;
    }
    return Unknown;
}

// Name "Mic" with ASIO, 2 inputs and 0 outputs gives "MicASIO2/0".
std::string deviceIdentityText(const std::string& name, AudioApi api, int numInputs,
                               int numOutputs) {
    return name + audioApiName(api) + std::to_string(numInputs) + "/" + std::to_string(numOutputs);
}

// The id is computed from the member name because name_ has already been moved from; this needs
// name to be declared before id.
AudioDevice::AudioDevice(std::string name_, AudioApi api_, int numInputs_, int numOutputs_,
                         bool isDefault_)
    : name(std::move(name_)),
      api(api_),
      numInputs(numInputs_),
      numOutputs(numOutputs_),
      isDefault(isDefault_),
      id(std::hash<std::string>{}(deviceIdentityText(name, api_, numInputs_, numOutputs_))) {}

std::pair<ActiveChannels, ActiveChannels> AudioDevice::getAllChannels() const {
    ActiveChannels inputs;
    ActiveChannels outputs;
    // Without the test, a count of -1 would become a huge size_t.
    inputs.mask.assign(numInputs > 0 ? static_cast<size_t>(numInputs) : 0, true);
    outputs.mask.assign(numOutputs > 0 ? static_cast<size_t>(numOutputs) : 0, true);
    return {inputs, outputs};
}

}  // namespace oaudio
