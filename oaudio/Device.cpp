/*
 * Shares one open audio device among several sessions and passes its processing cycles and
 * notifications to registered callbacks. The first session opens the device, later ones are only
 * checked against what is open, and the release that brings sessionCount to 0 closes it;
 * lifetimeMutex keeps these steps from interleaving. callbackMutex separately guards the callback
 * maps and the termination error. Callbacks run with callbackMutex held, so they must not
 * register, unregister or read the termination error on the same device.
 */
#include "oaudio/Device.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "oaudio/Session.h"

namespace dminternal {

namespace {

int countSelected(const oaudio::ActiveChannels& channels) {
    return static_cast<int>(std::count(channels.mask.begin(), channels.mask.end(), true));
}

// Gives the smallest power of two not below value, at least 1; the cap at 2^30 keeps the shift
// from overflowing an int.
int nextPowerOfTwo(int value) {
    int p = 1;
    while (p < value && p < (1 << 30)) p <<= 1;
    return p;
}

void zeroFill(oaudio::AudioBufferView<float>& view) {
    for (const auto& range : view.channels) {
        if (range.first != nullptr && range.second > range.first) {
            std::fill(range.first, range.second, 0.0f);
        }
    }
}

// Being noreturn lets the value-returning methods below end with this call and no return
// statement.
[[noreturn]] void notSupported() { throw std::logic_error("not supported"); }

}  // namespace

std::vector<float> standardSampleRates() {
    return {22050.f, 32000.f, 44100.f, 48000.f, 64000.f, 88200.f, 96000.f, 128000.f, 176400.f, 192000.f};
}

// Lists powers of two and the midpoints between them. From 16 the step is nextPowerOfTwo(5) = 8,
// giving 24; from 24 it is 8 again, giving 32; from 32 it is 16, giving 48. The start is rounded
// up, so a range of 100 to 500 yields 128, 192, 256, 384, and 100 to 120 yields nothing.
std::vector<int> bufferSizesInRange(int minSize, int maxSize) {
    std::vector<int> sizes;
    const int limit = std::min(maxSize, 8192);
    for (int d = nextPowerOfTwo(std::max(minSize, 16)); d <= limit; d += nextPowerOfTwo(d / 3)) {
        sizes.push_back(d);
    }
    return sizes;
}

Device::Device(const oaudio::AudioDevice& info_) : info(info_) {}

Device::~Device() = default;

bool Device::hasInputGain() { return false; }
float Device::getInputGain() { notSupported(); }
void Device::setInputGain(float) { notSupported(); }
bool Device::isInputMuted() { notSupported(); }
void Device::setInputMuted(bool) { notSupported(); }
bool Device::hasOutputVolume() { return false; }
float Device::getOutputVolume() { notSupported(); }
void Device::setOutputVolume(float) { notSupported(); }
bool Device::isOutputMuted() { notSupported(); }
void Device::setOutputMuted(bool) { notSupported(); }

void Device::setNonRealtimeMode(bool) {
    throw std::logic_error("non-realtime mode is not supported for this type of device");
}

void Device::setPerChannelLoopback(bool) {}

std::unique_ptr<oaudio::AudioSession> Device::openSession(float sampleRate, int bufferSize,
                                                          const oaudio::ActiveChannels& inputs,
                                                          const oaudio::ActiveChannels& outputs) {
    // Held across the count check and open(), so two callers cannot both see a count of 0 and both
    // open the device.
    std::lock_guard<std::mutex> lifetime(lifetimeMutex);
    return openSessionLocked(sampleRate, bufferSize, inputs, outputs);
}

// The caller must hold lifetimeMutex, which is not recursive; that is why the public forms lock
// and then come here instead of calling one another.
std::unique_ptr<oaudio::AudioSession> Device::openSessionLocked(float sampleRate, int bufferSize,
                                                                const oaudio::ActiveChannels& inputs,
                                                                const oaudio::ActiveChannels& outputs) {
    // Checked before anything opens, so a device nobody owns is never left open.
    std::shared_ptr<Device> self = shared_from_this();
    if (sessionCount.load() != 0) {
        // Rates match when their integer parts do (48000.7 fits 48000); compared without
        // a cast so that a NaN or huge rate is simply a mismatch.
        if (!(std::trunc(double(sampleRate)) == std::trunc(double(getSampleRate())))) {
            throw std::invalid_argument("invalid sample rate");
        }
        if (bufferSize != getBufferSize()) throw std::invalid_argument("invalid buffer size");
        // Compares how many channels are selected: with 2 inputs open, a request for 1 or 2 passes
        // and one for 3 throws.
        if (countSelected(inputs) > countSelected(getActiveInputs())) {
            throw std::invalid_argument("invalid input mask");
        }
        if (countSelected(outputs) > countSelected(getActiveOutputs())) {
            throw std::invalid_argument("invalid output mask");
        }
    } else {
        {
            // Cleared before open(), so a new first session does not see the previous run's
            // failure and an error reported from open() onwards is not wiped. The lock order is
            // lifetimeMutex, then callbackMutex.
            std::lock_guard<std::mutex> lock(callbackMutex);
            terminationError = nullptr;
        }
        open(sampleRate, bufferSize, inputs, outputs);
    }
    // Counted only after open() has succeeded; if it throws, the count stays 0 and the next
    // request tries to open again.
    ++sessionCount;
    try {
        return std::make_unique<AudioSession>(self);
    } catch (...) {
        // Undoes the count by hand, since releaseSession() would lock lifetimeMutex a second time.
        // fetch_sub returns the old value, so 1 means this was the only session.
        if (sessionCount.fetch_sub(1) == 1) close();
        throw;
    }
}

// The short forms pick their defaults under the lifetime lock, so what they read of an
// open device is what the checks then compare against.
std::unique_ptr<oaudio::AudioSession> Device::openSession(float sampleRate, int bufferSize) {
    std::lock_guard<std::mutex> lifetime(lifetimeMutex);
    return openSessionWithChannelsInUse(sampleRate, bufferSize);
}

std::unique_ptr<oaudio::AudioSession> Device::openSession(float sampleRate) {
    std::lock_guard<std::mutex> lifetime(lifetimeMutex);
    const int bufferSize = sessionCount.load() != 0 ? getBufferSize() : getDefaultBufferSize();
    return openSessionWithChannelsInUse(sampleRate, bufferSize);
}

std::unique_ptr<oaudio::AudioSession> Device::openSession() {
    std::lock_guard<std::mutex> lifetime(lifetimeMutex);
    const bool inUse = sessionCount.load() != 0;
    const float sampleRate = inUse ? getSampleRate() : getDefaultSampleRate();
    const int bufferSize = inUse ? getBufferSize() : getDefaultBufferSize();
    return openSessionWithChannelsInUse(sampleRate, bufferSize);
}

// Needs lifetimeMutex held. Passing the active masks back always meets the channel checks; on an
// unused device every named channel is selected, so 2 input names and no output names give a mask
// of two and an empty one.
std::unique_ptr<oaudio::AudioSession> Device::openSessionWithChannelsInUse(float sampleRate, int bufferSize) {
    if (sessionCount.load() != 0) {
        return openSessionLocked(sampleRate, bufferSize, getActiveInputs(), getActiveOutputs());
    }
    oaudio::ActiveChannels inputs;
    oaudio::ActiveChannels outputs;
    inputs.mask.assign(getInputChannelNames().size(), true);
    outputs.mask.assign(getOutputChannelNames().size(), true);
    return openSessionLocked(sampleRate, bufferSize, inputs, outputs);
}

void Device::releaseSession() {
    std::lock_guard<std::mutex> lifetime(lifetimeMutex);
    if (sessionCount.fetch_sub(1) == 1) close();
}

// Closes whatever the number of sessions and does not adjust sessionCount here, so a later release
// that takes the count from 1 to 0 calls close() again.
void Device::forceClose() {
    std::lock_guard<std::mutex> lifetime(lifetimeMutex);
    if (isOpen()) close();
}

// Serves all the callback maps through a pointer to member. The token's action holds only a weak
// pointer, so a token does not keep the device alive and does nothing once the device is gone. The
// device must be owned by a shared_ptr, which is checked before anything is inserted.
template <typename Map, typename Callback>
std::unique_ptr<oaudio::CallbackToken> Device::registerIn(Map Device::*map, Callback callback) {
    std::weak_ptr<Device> self = weak_from_this();
    if (self.expired()) throw std::bad_weak_ptr();
    std::lock_guard<std::mutex> lock(callbackMutex);
    const uint64_t key = insertWithNextKey(this->*map, std::move(callback));
    // If the token cannot be created, nobody could unregister the entry, so it is erased again
    // while the lock is still held.
    try {
        return std::make_unique<CallbackToken>([self, key, map] {
            if (auto device = self.lock()) {
                // Waits for a cycle in progress, so the callback is no longer running once it is
                // erased. The guard is released before device, which may be the last owner of the
                // mutex.
                std::lock_guard<std::mutex> unregisterLock(device->callbackMutex);
                (device.get()->*map).erase(key);
            }
        });
    } catch (...) {
        (this->*map).erase(key);
        throw;
    }
}

std::unique_ptr<oaudio::CallbackToken> Device::addCallback(oaudio::ProcessCallback callback) {
    return registerIn(&Device::callbacks, std::move(callback));
}

std::unique_ptr<oaudio::CallbackToken> Device::addReadOnlyCallback(oaudio::ReadOnlyCallback callback) {
    return registerIn(&Device::readOnlyCallbacks, std::move(callback));
}

std::unique_ptr<oaudio::CallbackToken> Device::addSessionTerminatedCallback(
    std::function<void(std::exception_ptr)> callback) {
    return registerIn(&Device::sessionTerminatedCallbacks, std::move(callback));
}

std::unique_ptr<oaudio::CallbackToken> Device::addInputGainChangeCallback(
    oaudio::GainChangeCallback callback) {
    return registerIn(&Device::inputGainChangeCallbacks, std::move(callback));
}

std::unique_ptr<oaudio::CallbackToken> Device::addOutputVolumeChangeCallback(
    oaudio::GainChangeCallback callback) {
    return registerIn(&Device::outputVolumeChangeCallbacks, std::move(callback));
}

// Runs one cycle without ever waiting for callbackMutex. If another thread holds it, all callbacks
// are skipped and the outputs are zeroed, with silent left true from the first line.
void Device::process(oaudio::AudioBufferView<const float>& inputs,
                     oaudio::AudioBufferView<float>& outputs) {
    outputs.silent = true;
    std::unique_lock<std::mutex> lock(callbackMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        zeroFill(outputs);
        return;
    }
    inputs.silent = inputs.channels.empty();
    outputs.silent = callbacks.empty();
    // Read-only callbacks come first. The read/write ones then share a single outputs view, so
    // each sees what earlier ones wrote. An exception leaves process() at once and releases the
    // lock.
    for (auto& entry : readOnlyCallbacks) entry.second(inputs);
    for (auto& entry : callbacks) entry.second(inputs, outputs);
    if (outputs.silent) zeroFill(outputs);
}

// Waits for the mutex, unlike the gain and volume notifications, so the error is always recorded.
// It is stored before the callbacks run and therefore stays available even if one of them throws.
void Device::notifySessionTerminated(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    terminationError = error;
    for (auto& entry : sessionTerminatedCallbacks) entry.second(error);
}

std::exception_ptr Device::getTerminationError() {
    std::lock_guard<std::mutex> lock(callbackMutex);
    return terminationError;
}

// When the mutex is busy the notification is dropped, not queued, so the calling thread never
// blocks here.
void Device::notifyInputGainChanged(float value, bool first, bool second) {
    std::unique_lock<std::mutex> lock(callbackMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (auto& entry : inputGainChangeCallbacks) {
        try {
            entry.second(value, first, second);
        } catch (...) {
            // A listener's failure is its own; the others are still told.
        }
    }
}

void Device::notifyOutputVolumeChanged(float value, bool first, bool second) {
    std::unique_lock<std::mutex> lock(callbackMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (auto& entry : outputVolumeChangeCallbacks) {
        try {
            entry.second(value, first, second);
        } catch (...) {
            // A listener's failure is its own; the others are still told.
        }
    }
}

}  // namespace dminternal
