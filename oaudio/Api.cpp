/*
 * Forwards the public calls of oaudio to the device layer in dminternal and keeps no state of its
 * own. Listing, api choice and the devices-changed callback go to free functions there, while
 * loopback creation goes through the manager. An AudioDevice is a plain record, so the operations
 * defined here find the live device by its id on each call; a session starts from its own address
 * instead. No lookup result is kept, so two calls in a row may meet the device in different
 * states.
 */
#include "oaudio/oaudio.h"

#include <algorithm>

#include "oaudio/DeviceManager.h"
#include "oaudio/Session.h"

namespace oaudio {

namespace {

// Takes a fresh list and drops the devices for which keep returns false. remove_if moves the kept
// ones forward in their original order and erase cuts off the rest, so the result follows the
// order of getDevices() and may be empty.
template <typename Keep>
std::vector<AudioDevice> filtered(Keep keep) {
    auto devices = dminternal::getDevices();
    devices.erase(std::remove_if(devices.begin(), devices.end(), [&](const AudioDevice& d) { return !keep(d); }),
                  devices.end());
    return devices;
}

}  // namespace

std::vector<AudioDevice> getDevices() { return dminternal::getDevices(); }

// Counts of 0 and -1 (not yet known) both pass the test. A device with 2 inputs and 0 outputs is
// listed, but so is one with -1/-1, which getOutputOnlyDevices() returns too, so the two lists can
// overlap.
std::vector<AudioDevice> getInputOnlyDevices() {
    return filtered([](const AudioDevice& d) { return d.numOutputs <= 0; });
}

std::vector<AudioDevice> getOutputOnlyDevices() {
    return filtered([](const AudioDevice& d) { return d.numInputs <= 0; });
}

// Both counts must be known and above zero: a device with 2 inputs and -1 outputs is left out here
// and appears among the input-only ones.
std::vector<AudioDevice> getDuplexDevices() {
    return filtered([](const AudioDevice& d) { return d.numInputs > 0 && d.numOutputs > 0; });
}

std::unique_ptr<CallbackToken> registerDevicesChangedCallback(std::function<void()> callback) {
    return dminternal::registerDevicesChangedCallback(std::move(callback));
}

void setAudioApi(AudioApi api) { dminternal::setAudioApi(api); }
void useAllAudioApis() { dminternal::useAllAudioApis(); }
void enableLoopback(bool enable) { dminternal::enableLoopback(enable); }
void deinit() { dminternal::deinit(); }

AudioDevice createLoopbackDevice(int numInputs, int numOutputs) {
    return dminternal::lockManager()->createLoopbackDevice(numInputs, numOutputs);
}

// In this group the object returned by lockDevice() is a temporary that lives until the full
// expression ends, which covers the whole device call. Keep lookup and call in one expression; a
// raw pointer taken from the temporary could outlive what it holds.
std::vector<float> AudioDevice::getSupportedSampleRates() const { return dminternal::lockDevice(id)->getSupportedSampleRates(); }
float AudioDevice::getDefaultSampleRate() const { return dminternal::lockDevice(id)->getDefaultSampleRate(); }
std::vector<int> AudioDevice::getSupportedBufferSizes() const { return dminternal::lockDevice(id)->getSupportedBufferSizes(); }
int AudioDevice::getDefaultBufferSize() const { return dminternal::lockDevice(id)->getDefaultBufferSize(); }
std::vector<std::string> AudioDevice::getInputChannelNames() const { return dminternal::lockDevice(id)->getInputChannelNames(); }
std::vector<std::string> AudioDevice::getOutputChannelNames() const {
    return dminternal::lockDevice(id)->getOutputChannelNames();
}
bool AudioDevice::isInUse() const { return dminternal::lockDevice(id)->isInUse(); }
std::map<std::string, std::string> AudioDevice::getKeyValueMap() const { return dminternal::lockDevice(id)->getKeyValueMap(); }
bool AudioDevice::hasInputGain() const { return dminternal::lockDevice(id)->hasInputGain(); }
float AudioDevice::getInputGain() const { return dminternal::lockDevice(id)->getInputGain(); }
// Can be const because the record stays untouched; the gain changes on the live device, which
// other records with the same id reach as well.
void AudioDevice::setInputGain(float gain) const { dminternal::lockDevice(id)->setInputGain(gain); }
bool AudioDevice::isInputMuted() const { return dminternal::lockDevice(id)->isInputMuted(); }
void AudioDevice::setInputMuted(bool muted) const { dminternal::lockDevice(id)->setInputMuted(muted); }
std::unique_ptr<CallbackToken> AudioDevice::addInputGainChangeCallback(std::function<void(float, bool, bool)> callback) const {
    return dminternal::lockDevice(id)->addInputGainChangeCallback(std::move(callback));
}
bool AudioDevice::hasOutputVolume() const { return dminternal::lockDevice(id)->hasOutputVolume(); }
float AudioDevice::getOutputVolume() const { return dminternal::lockDevice(id)->getOutputVolume(); }
void AudioDevice::setOutputVolume(float volume) const { dminternal::lockDevice(id)->setOutputVolume(volume); }
bool AudioDevice::isOutputMuted() const { return dminternal::lockDevice(id)->isOutputMuted(); }
void AudioDevice::setOutputMuted(bool muted) const { dminternal::lockDevice(id)->setOutputMuted(muted); }
std::unique_ptr<CallbackToken> AudioDevice::addOutputVolumeChangeCallback(
    std::function<void(float, bool, bool)> callback) const {
    return dminternal::lockDevice(id)->addOutputVolumeChangeCallback(std::move(callback));
}

std::unique_ptr<AudioSession> AudioDevice::openSession(float sampleRate, int bufferSize, const ActiveChannels& inputs,
                                                       const ActiveChannels& outputs) const {
    // The masks are copied into temporaries that last until the call returns, so the callee works
    // on these and not on the caller's objects.
    return dminternal::lockDevice(id)->openSession(sampleRate, bufferSize, ActiveChannels(inputs), ActiveChannels(outputs));
}
std::unique_ptr<AudioSession> AudioDevice::openSession(float sampleRate, int bufferSize) const {
    return dminternal::lockDevice(id)->openSession(sampleRate, bufferSize);
}
// The missing values are chosen on the device side within the same call. Reading them here first
// would let another caller open the device in between with different settings.
std::unique_ptr<AudioSession> AudioDevice::openSession(float sampleRate) const {
    return dminternal::lockDevice(id)->openSession(sampleRate);
}
std::unique_ptr<AudioSession> AudioDevice::openSession() const { return dminternal::lockDevice(id)->openSession(); }

float AudioSession::getSampleRate() { return dminternal::lockSessionDevice(this)->getSampleRate(); }
int AudioSession::getBufferSize() { return dminternal::lockSessionDevice(this)->getBufferSize(); }
ActiveChannels AudioSession::getActiveInputs() { return dminternal::lockSessionDevice(this)->getActiveInputs(); }
ActiveChannels AudioSession::getActiveOutputs() { return dminternal::lockSessionDevice(this)->getActiveOutputs(); }
AudioDevice AudioSession::getDevice() { return dminternal::lockSessionDevice(this)->getInfo(); }

// The registration goes to the device, so callbacks added through two sessions of one device run
// in the same processing cycle and write to the same output buffers.
std::unique_ptr<CallbackToken> AudioSession::addCallback(
    std::function<void(const AudioBufferView<const float>&, AudioBufferView<float>&)> callback) {
    return dminternal::lockSessionDevice(this)->addCallback(std::move(callback));
}

std::unique_ptr<CallbackToken> AudioSession::addReadOnlyCallback(
    std::function<void(const AudioBufferView<const float>&)> callback) {
    return dminternal::lockSessionDevice(this)->addReadOnlyCallback(std::move(callback));
}

}  // namespace oaudio
