/*
 * Turns a name pattern into one audio device by polling the device list until an entry qualifies
 * or the tries run out. The short overload supplies the live list and the standard pause; the long
 * one holds the whole loop. The pattern is compiled before the loop, so a bad one throws without
 * any waiting.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/AudioDeviceSearch.h"

#include <regex>
#include <stdexcept>
#include <thread>

#include "common/log/Log.h"
#include "oaudio/oaudio.h"

namespace plugin {

namespace {

constexpr int kTries = 10;
constexpr std::chrono::milliseconds kPause{500};

}  // namespace

oaudio::AudioDevice getAudioDevice(const std::string& pattern, bool needInputs) {
    return getAudioDevice(pattern, needInputs, [] { return oaudio::getDevices(); }, kPause);
}

oaudio::AudioDevice getAudioDevice(const std::string& pattern, bool needInputs,
                                   const std::function<std::vector<oaudio::AudioDevice>()>& devices,
                                   std::chrono::milliseconds pause) {
    const std::regex expression(pattern, std::regex::extended | std::regex::icase);
    // A whole-word match is needed here, so "default" and ".*" both select by the isDefault mark,
    // while "def" is searched for in the names.
    const bool wantDefault = std::regex_match("default", expression);
    if (wantDefault) {
        ORVAN_LOG_INFO("Searching for 'default' device");
    }
    bool nameMatch = false;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // Cleared on each try, so the final error describes the last list seen, not an earlier
        // one.
        nameMatch = false;
        for (const auto& device : devices()) {
            bool qualifies = false;
            if (wantDefault) {
                qualifies = device.isDefault;
            } else if (std::regex_search(device.name, expression)) {
                qualifies = device.numOutputs > 0 && (!needInputs || device.numInputs > 0);
                // Records a device whose name fits but whose channels do not: with needInputs, 0
                // inputs and 2 outputs set it.
                nameMatch = nameMatch || !qualifies;
            }
            if (qualifies) {
                ORVAN_LOG_DEBUG("Device '" << device.name << "' found");
                return device;
            }
        }
        if (nameMatch) {
            ORVAN_LOG_DEBUG("Device '" << pattern << "' found but lacks either inputs or outputs, retrying in "
                                       << pause.count() << " ms...");
        } else {
            ORVAN_LOG_DEBUG("Device '" << pattern << "' not found, retrying in " << pause.count() << " ms...");
        }
        // sleep_for resumes its sleep when a signal interrupts it.
        std::this_thread::sleep_for(pause);
    }
    if (nameMatch) {
        throw std::runtime_error("Device '" + pattern + "' found, but doesn't have required inputs+outputs");
    }
    throw std::runtime_error("Device '" + pattern + "' not found");
}

}  // namespace plugin
