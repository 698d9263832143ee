// A device whose audio thread is the test itself: open/close are recorded, failures
// can be injected, and runCycle() drives one processing cycle over owned buffers.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "oaudio/Device.h"

namespace oaudiotest {

// Stands in for hardware behind the Device interface: open() stores the requested format and
// allocate() builds the buffers and views from it, which runCycle() hands to the inherited
// process() on the caller's thread. close() leaves the buffers alone, so a cycle can still be run
// afterwards on the last opened format.
class TestDevice : public dminternal::Device {
public:
    TestDevice(int inputs, int outputs)
        : Device(oaudio::AudioDevice("test", oaudio::Unknown, inputs, outputs, false)) {}

    float getDefaultSampleRate() override { return 44100.0f; }
    int getDefaultBufferSize() override { return 256; }
    std::vector<float> getSupportedSampleRates() override { return {44100.0f, 48000.0f}; }
    std::vector<int> getSupportedBufferSizes() override { return {256, 512}; }
    std::vector<std::string> getInputChannelNames() override {
        return std::vector<std::string>(size_t(info.numInputs), "in");
    }
    std::vector<std::string> getOutputChannelNames() override {
        return std::vector<std::string>(size_t(info.numOutputs), "out");
    }
    void open(float rate, int size, oaudio::ActiveChannels in, oaudio::ActiveChannels out) override {
        // Counted before the injected failure, so failed attempts are included; a failed open
        // leaves the previous format, buffers and opened flag as they were.
        ++opens;
        if (failOpen) throw std::runtime_error("open failed");
        sampleRate = rate;
        bufferSize = size;
        inputs = std::move(in);
        outputs = std::move(out);
        opened = true;
        // Must come last: the buffer sizes and channel counts are taken from the fields set above.
        allocate();
    }
    void close() override {
        ++closes;
        // Cleared before the throw, so isOpen() is false even after a close that failed.
        opened = false;
        if (failClose) throw std::runtime_error("close failed");
    }
    bool isOpen() override { return opened; }
    float getSampleRate() override { return sampleRate; }
    int getBufferSize() override { return bufferSize; }
    const oaudio::ActiveChannels& getActiveInputs() override { return inputs; }
    const oaudio::ActiveChannels& getActiveOutputs() override { return outputs; }

    // Fills every input channel with `inputValue` and every output with `stale`, then
    // runs one cycle as an audio thread would.
    void runCycle(float inputValue = 0.25f, float stale = 7.0f) {
        for (auto& b : inBuffers) std::fill(b.begin(), b.end(), inputValue);
        for (auto& b : outBuffers) std::fill(b.begin(), b.end(), stale);
        // Set again for each cycle, so that a flag left from the previous one does not carry over.
        inView.silent = true;
        outView.silent = true;
        process(inView, outView);
    }

    void allocate() {
        auto count = [](const oaudio::ActiveChannels& c) {
            size_t n = 0;
            // Only active channels get a buffer: a mask of true, false, true with a bufferSize of
            // 256 gives two buffers of 256 samples.
            for (bool b : c.mask) n += b ? 1 : 0;
            return n;
        };
        inBuffers.assign(count(inputs), std::vector<float>(size_t(bufferSize)));
        outBuffers.assign(count(outputs), std::vector<float>(size_t(bufferSize)));
        // The views hold raw pointers into the buffers just replaced, so they must be rebuilt
        // whenever those are reallocated.
        inView.channels.clear();
        outView.channels.clear();
        for (auto& b : inBuffers) inView.channels.push_back({b.data(), b.data() + b.size()});
        for (auto& b : outBuffers) outView.channels.push_back({b.data(), b.data() + b.size()});
    }

    // Atomic, so a test can read the counts while another thread opens or closes; the plain fields
    // below lack that protection.
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    bool failOpen = false;
    bool failClose = false;
    bool opened = false;
    float sampleRate = 0.0f;
    int bufferSize = 0;
    oaudio::ActiveChannels inputs;
    oaudio::ActiveChannels outputs;
    std::vector<std::vector<float>> inBuffers;
    std::vector<std::vector<float>> outBuffers;
    oaudio::AudioBufferView<const float> inView;
    oaudio::AudioBufferView<float> outView;
};

}  // namespace oaudiotest
