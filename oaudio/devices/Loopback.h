// Software audio devices with no hardware behind them: a pacing thread runs one
// processing cycle per buffer period and hands what the callbacks wrote to the outputs
// in one cycle back to the inputs in the next (the mix of all outputs into every input,
// or output i into input i), optionally attenuated or muted. They let the whole
// session and callback path run without a sound card.
//
// What you may rely on:
// - Channel buffers, the mix buffer and the views' range vectors are allocated once per
//   open; a cycle allocates nothing, takes no blocking lock and logs nothing.
// - Pacing uses the monotonic clock. A cycle that falls more than one second behind
//   restarts the schedule instead of running a burst of catch-up cycles.
// - The settings (gain, mute, per-channel, non-real-time) may change at any time and
//   take effect from the next cycle.
// - An exception in a cycle ends the pacing thread and reaches every session-terminated
//   callback; the device reports open until it is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "oaudio/Device.h"
#include "oaudio/DeviceType.h"

namespace dminternal {

class Loopback final : public Device {
public:
    // "Loopback-<index>", api Loopback. std::invalid_argument
    // "number of inputs/outputs must be non-negative" for a negative count.
    Loopback(int index, int numInputs, int numOutputs);
    ~Loopback() override;

    float getDefaultSampleRate() override { return 48000.0f; }
    int getDefaultBufferSize() override { return 512; }
    std::vector<float> getSupportedSampleRates() override;
    std::vector<int> getSupportedBufferSizes() override;
    std::vector<std::string> getInputChannelNames() override;
    std::vector<std::string> getOutputChannelNames() override;
    // A rate or buffer size of 0 or less is refused with std::invalid_argument. Does
    // nothing when already open.
    void open(float sampleRate, int bufferSize, oaudio::ActiveChannels inputs,
              oaudio::ActiveChannels outputs) override;
    void close() override;
    bool isOpen() override { return opened.load(std::memory_order_acquire); }

    bool hasInputGain() override { return true; }
    float getInputGain() override { return inputGain.load(); }
    void setInputGain(float gain) override { inputGain.store(gain); }
    bool isInputMuted() override { return inputMuted.load(); }
    void setInputMuted(bool muted) override { inputMuted.store(muted); }

    float getSampleRate() override { return sampleRate; }
    int getBufferSize() override { return bufferSize; }
    const oaudio::ActiveChannels& getActiveInputs() override { return activeInputs; }
    const oaudio::ActiveChannels& getActiveOutputs() override { return activeOutputs; }

    void setNonRealtimeMode(bool enable) override { nonRealtimeMode.store(enable); }
    void setPerChannelLoopback(bool enable) override { perChannelLoopback.store(enable); }

    int64_t getPeriodNs() const { return periodNs; }

private:
    void run();
    void cycle();

    int bufferSize = 0;
    float sampleRate = 0.0f;
    int64_t periodNs = 0;
    std::vector<std::vector<float>> inputBuffers;
    std::vector<std::vector<float>> outputBuffers;
    std::vector<float> mixBuffer;
    oaudio::AudioBufferView<const float> inputView;
    oaudio::AudioBufferView<float> outputView;
    oaudio::ActiveChannels activeInputs;
    oaudio::ActiveChannels activeOutputs;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::atomic<bool> opened{false};
    std::atomic<bool> nonRealtimeMode{false};
    std::atomic<float> inputGain{1.0f};
    std::atomic<bool> inputMuted{false};
    std::atomic<bool> perChannelLoopback{false};
};

class LoopbackDeviceType final : public DeviceType {
public:
    LoopbackDeviceType() = default;

    // Adds "Loopback-<next index>"; an index is used up even when construction fails.
    oaudio::AudioDevice createDevice(int numInputs, int numOutputs);

    std::vector<oaudio::AudioDevice> devices() override;
    std::shared_ptr<Device> getDevice(uint64_t id) override;

private:
    std::vector<std::shared_ptr<Loopback>> loopbacks;  // creation order; guarded by mutex
    std::atomic<int> nextIndex{0};
    std::mutex mutex;
};

// A type holding the seven built-in devices Loopback-1 ... Loopback-7 with 2, 4, 6, 8,
// 12, 16 and 32 channels each way. The notification function is not used: the type's
// list changes only through createDevice, which its caller knows about.
std::unique_ptr<DeviceType> createLoopbackDeviceType(std::function<void()> notify);

}  // namespace dminternal
