// The audio device layer as programs outside it see it: device lists and their change
// notice, the value types of AudioTypes.h with their live operations, sessions and
// processing callbacks.
//
// What you may rely on:
// - A caller never holds a live device: it holds AudioDevice values, and every
//   operation looks the device up again by id.
// - Every call holds the layer's reader/writer lock shared for its duration; the
//   re-configuration calls (setAudioApi, useAllAudioApis, enableLoopback, deinit) hold
//   it exclusively.
// - Processing callbacks run on the device's audio thread with its callback registry
//   locked: they must not register or unregister anything on the same device, must not
//   call this API (a re-configuration closing the device would wait for them), and
//   should neither block nor allocate.
// - Devices-changed callbacks run on the manager's timer thread, at most once a second.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "oaudio/AudioTypes.h"

namespace oaudio {

// ALSA devices first, then Loopback ones.
std::vector<AudioDevice> getDevices();
std::vector<AudioDevice> getInputOnlyDevices();   // without devices that have outputs
std::vector<AudioDevice> getOutputOnlyDevices();  // without devices that have inputs
std::vector<AudioDevice> getDuplexDevices();      // inputs and outputs
std::unique_ptr<CallbackToken> registerDevicesChangedCallback(std::function<void()> callback);
void setAudioApi(AudioApi api);
void useAllAudioApis();
void enableLoopback(bool enable);
// Closes every open device and drops all device types until a re-configuration.
void deinit();
// std::invalid_argument "no loopback device type registered" without enableLoopback.
AudioDevice createLoopbackDevice(int numInputs, int numOutputs);

}  // namespace oaudio
