// The abstract base of every live audio device (ALSA, loopback): identity, device
// facts, the callback registries, session counting with the compatibility checks of a
// second session, and the processing cycle an audio thread runs once per buffer.
//
// What you may rely on:
// - A device always lives in a std::shared_ptr; registrations and sessions refer to it
//   weakly. Registering or opening a session on a device that no shared pointer owns
//   throws std::bad_weak_ptr and changes nothing.
// - `callbackMutex` guards the five callback maps. Registration, unregistration and
//   notifySessionTerminated lock it; `process` and the gain/volume notices only try it,
//   so an audio thread never waits: a cycle that meets a registration in progress
//   outputs silence and runs no callback.
// - Callbacks run with `callbackMutex` held, so a callback must not register or
//   unregister anything on its own device (the mutex is not recursive).
// - `process` allocates nothing, takes no blocking lock and logs nothing.
// - Callbacks of one map run in ascending key order; keys follow insertWithNextKey.
// - `lifetimeMutex` orders openSession, releaseSession and forceClose against each
//   other: a close in progress completes before the next open proceeds, and a second
//   session's checks never see a device half opened. It is held while the device opens
//   or closes (joining its audio thread), so nothing on the audio thread, callbacks
//   included, may open or release a session of its own device. Lock order:
//   lifetimeMutex, then callbackMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oaudio/AudioTypes.h"

namespace dminternal {

// The key rule of every callback map of the layer: 1 for an empty map, else the
// largest key plus 1 (so the key of a removed largest entry is handed out again).
template <typename Map, typename Value>
uint64_t insertWithNextKey(Map& map, Value&& value) {
    const uint64_t key = map.empty() ? 1 : map.rbegin()->first + 1;
    map.emplace(key, std::forward<Value>(value));
    return key;
}

// The ten rates device types probe, ascending: 22050 ... 192000.
std::vector<float> standardSampleRates();
// Powers of two from max(minSize, 16) rounded up to one, and the values half-way
// between them, up to min(maxSize, 8192).
std::vector<int> bufferSizesInRange(int minSize, int maxSize);

class Device : public std::enable_shared_from_this<Device> {
public:
    explicit Device(const oaudio::AudioDevice& info);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    virtual float getDefaultSampleRate() = 0;
    virtual int getDefaultBufferSize() = 0;
    virtual std::vector<float> getSupportedSampleRates() = 0;
    virtual std::vector<int> getSupportedBufferSizes() = 0;
    virtual std::vector<std::string> getInputChannelNames() = 0;
    virtual std::vector<std::string> getOutputChannelNames() = 0;
    virtual void open(float sampleRate, int bufferSize, oaudio::ActiveChannels inputs,
                      oaudio::ActiveChannels outputs) = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;

    // Optional features; the base reports them missing (std::logic_error "not supported").
    virtual bool hasInputGain();
    virtual float getInputGain();
    virtual void setInputGain(float gain);
    virtual bool isInputMuted();
    virtual void setInputMuted(bool muted);
    virtual bool hasOutputVolume();
    virtual float getOutputVolume();
    virtual void setOutputVolume(float volume);
    virtual bool isOutputMuted();
    virtual void setOutputMuted(bool muted);

    // What the device runs with while open.
    virtual float getSampleRate() = 0;
    virtual int getBufferSize() = 0;
    virtual const oaudio::ActiveChannels& getActiveInputs() = 0;
    virtual const oaudio::ActiveChannels& getActiveOutputs() = 0;

    virtual void setNonRealtimeMode(bool enable);
    virtual void setPerChannelLoopback(bool enable);

    uint64_t getId() const { return info.id; }
    bool isInUse() const { return sessionCount.load() != 0; }
    int getSessionCount() const { return sessionCount.load(); }
    const std::map<std::string, std::string>& getKeyValueMap() const { return keyValueMap; }
    const oaudio::AudioDevice& getInfo() const { return info; }

    // The first session opens the device; a further one must fit what is open
    // (std::invalid_argument "invalid sample rate", "invalid buffer size",
    // "invalid input mask", "invalid output mask") and shares it.
    std::unique_ptr<oaudio::AudioSession> openSession(float sampleRate, int bufferSize,
                                                      const oaudio::ActiveChannels& inputs,
                                                      const oaudio::ActiveChannels& outputs);
    std::unique_ptr<oaudio::AudioSession> openSession(float sampleRate, int bufferSize);
    std::unique_ptr<oaudio::AudioSession> openSession(float sampleRate);
    std::unique_ptr<oaudio::AudioSession> openSession();
    // Called by a session's destructor; the last one closes the device.
    void releaseSession();
    // Closes the device if it is open, whatever its sessions (for the owner that drops
    // it); the last session's release later closes it again, which a closed device
    // ignores.
    void forceClose();

    std::unique_ptr<oaudio::CallbackToken> addCallback(oaudio::ProcessCallback callback);
    std::unique_ptr<oaudio::CallbackToken> addReadOnlyCallback(oaudio::ReadOnlyCallback callback);
    std::unique_ptr<oaudio::CallbackToken> addSessionTerminatedCallback(
        std::function<void(std::exception_ptr)> callback);
    std::unique_ptr<oaudio::CallbackToken> addInputGainChangeCallback(
        oaudio::GainChangeCallback callback);
    std::unique_ptr<oaudio::CallbackToken> addOutputVolumeChangeCallback(
        oaudio::GainChangeCallback callback);

    // One processing cycle, on the audio thread. Both views arrive with one range per
    // selected channel. An exception from a callback leaves after the mutex is
    // released; the audio thread then ends and calls notifySessionTerminated.
    void process(oaudio::AudioBufferView<const float>& inputs, oaudio::AudioBufferView<float>& outputs);
    // Also kept for sessions that register after the failure (the audio thread may fail
    // before the session that opened the device has registered); cleared by the next
    // opening of the device.
    void notifySessionTerminated(std::exception_ptr error);
    std::exception_ptr getTerminationError();
    // Dropped when the callback mutex is busy; a throwing callback is skipped.
    void notifyInputGainChanged(float value, bool first, bool second);
    void notifyOutputVolumeChanged(float value, bool first, bool second);

protected:
    oaudio::AudioDevice info;  // id never changes; derived devices may set the counts
    std::map<std::string, std::string> keyValueMap;

private:
    template <typename Map, typename Callback>
    std::unique_ptr<oaudio::CallbackToken> registerIn(Map Device::*map, Callback callback);
    // Both with lifetimeMutex held.
    std::unique_ptr<oaudio::AudioSession> openSessionLocked(float sampleRate, int bufferSize,
                                                            const oaudio::ActiveChannels& inputs,
                                                            const oaudio::ActiveChannels& outputs);
    // Every channel of a closed device, or the selection of the open one.
    std::unique_ptr<oaudio::AudioSession> openSessionWithChannelsInUse(float sampleRate, int bufferSize);

    std::map<uint64_t, oaudio::ProcessCallback> callbacks;
    std::map<uint64_t, oaudio::ReadOnlyCallback> readOnlyCallbacks;
    std::map<uint64_t, std::function<void(std::exception_ptr)>> sessionTerminatedCallbacks;
    std::map<uint64_t, oaudio::GainChangeCallback> inputGainChangeCallbacks;
    std::map<uint64_t, oaudio::GainChangeCallback> outputVolumeChangeCallbacks;
    std::atomic<int> sessionCount{0};  // changes only under lifetimeMutex
    std::mutex lifetimeMutex;
    std::mutex callbackMutex;
    std::exception_ptr terminationError;  // guarded by callbackMutex
};

}  // namespace dminternal
