/*
 * Simulates audio devices in software: a thread per open device feeds what the sessions played
 * back to them as recorded input. open() sizes the buffers and starts the thread, which paces
 * itself against a steady clock and runs one cycle per buffer period until close() stops and joins
 * it. A cycle first moves the previous cycle's output into the inputs and then calls process(), so
 * played audio returns one buffer later. The device type keeps its devices in a list guarded by a
 * mutex.
 */
#include "oaudio/devices/Loopback.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/log/Log.h"
#include "oaudio/threadutil.h"

namespace dminternal {

namespace {

// The steady clock never jumps when the wall clock is set, so the deadlines in run() stay valid.
int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts set bits, not channels: a mask of on, off, on gives 2, so buffers are packed and buffer 1
// belongs to channel 2.
size_t countSelected(const oaudio::ActiveChannels& channels) {
    return static_cast<size_t>(std::count(channels.mask.begin(), channels.mask.end(), true));
}

std::vector<std::string> channelNames(const char* prefix, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

}  // namespace

Loopback::Loopback(int index, int numInputs, int numOutputs)
    : Device(oaudio::AudioDevice("Loopback-" + std::to_string(index), oaudio::Loopback, numInputs,
                                 numOutputs, false)) {
    // Zero is accepted in either direction; only negative counts throw.
    if (numInputs < 0 || numOutputs < 0) {
        throw std::invalid_argument("number of inputs/outputs must be non-negative");
    }
}

Loopback::~Loopback() { close(); }

// Yields nine rates in ascending order: the three bases times 1, 2 and 4, so 32000 up to 192000.
std::vector<float> Loopback::getSupportedSampleRates() {
    std::vector<float> rates;
    for (int p = 0; p <= 2; ++p) {
        for (float base : {32000.0f, 44100.0f, 48000.0f}) rates.push_back(base * float(1 << p));
    }
    return rates;
}

std::vector<int> Loopback::getSupportedBufferSizes() { return bufferSizesInRange(64, 8192); }

std::vector<std::string> Loopback::getInputChannelNames() { return channelNames("Input ", info.numInputs); }

std::vector<std::string> Loopback::getOutputChannelNames() {
    return channelNames("Speaker ", info.numOutputs);
}

void Loopback::open(float sampleRate_, int bufferSize_, oaudio::ActiveChannels inputs,
                    oaudio::ActiveChannels outputs) {
    if (opened.load(std::memory_order_acquire)) return;
    // The negated comparison also rejects NaN, for which every comparison is false; isfinite then
    // rejects infinity.
    if (!(sampleRate_ > 0.0f) || !std::isfinite(sampleRate_)) throw std::invalid_argument("invalid sample rate");
    if (bufferSize_ <= 0) throw std::invalid_argument("invalid buffer size");

    bufferSize = bufferSize_;
    sampleRate = sampleRate_;
    // Length of one buffer in nanoseconds: 480 frames at 48000 Hz give 10,000,000, which is 10 ms.
    periodNs = static_cast<int64_t>(double(bufferSize) * 1e9 / double(sampleRate));
    inputBuffers.assign(countSelected(inputs), std::vector<float>(size_t(bufferSize), 0.0f));
    outputBuffers.assign(countSelected(outputs), std::vector<float>(size_t(bufferSize), 0.0f));
    mixBuffer.assign(size_t(bufferSize), 0.0f);
    inputView.channels.assign(inputBuffers.size(), {});
    outputView.channels.assign(outputBuffers.size(), {});
    // The selections are moved only here because countSelected() needed them above.
    activeInputs = std::move(inputs);
    activeOutputs = std::move(outputs);

    stop.store(false, std::memory_order_release);
    // The thread uses the buffers, views and period without a lock, so all of them must be set
    // before it starts.
    thread = std::thread(&Loopback::run, this);
    opened.store(true, std::memory_order_release);
}

void Loopback::close() {
    if (!opened.load(std::memory_order_acquire)) return;
    opened.store(false, std::memory_order_release);
    stop.store(true, std::memory_order_release);
    // Waits for the cycle or sleep in progress, since run() looks at the stop flag only between
    // cycles. It also joins a thread that already ended through an exception, as opened stays true
    // in that case.
    if (thread.joinable()) thread.join();
}

void Loopback::run() {
    try {
        int64_t next = nowNs();
        while (!stop.load(std::memory_order_acquire)) {
            next += periodNs;
            const int64_t now = nowNs();
            // After a stall of over a second past the deadline, the schedule restarts from now.
            // Smaller delays are caught up by cycles that run without sleeping.
            if (now > next + 1000000000) next = now + periodNs;
            cycle();
            // In this mode cycles follow each other without waiting for the period; yielding lets
            // other threads run in between.
            if (nonRealtimeMode.load()) {
                sched_yield();
            } else {
                const int64_t wait = next - nowNs();
                if (wait > 0) preciseSleep(wait);
            }
        }
    } catch (...) {
        // The callback may throw too, and an exception leaving a thread function would terminate
        // the process, so it is caught and logged.
        try {
            notifySessionTerminated(std::current_exception());
        } catch (const std::exception& e) {
            ORVAN_LOG_ERROR(info.name << ": session-terminated callback failed: " << e.what());
        } catch (...) {
            ORVAN_LOG_ERROR(info.name << ": session-terminated callback failed");
        }
    }
}

void Loopback::cycle() {
    const size_t frames = size_t(bufferSize);
    if (perChannelLoopback.load()) {
        // Pairs buffers by position among the selected channels; with 4 inputs and 2 outputs only
        // the first two inputs are written.
        const size_t n = std::min(inputBuffers.size(), outputBuffers.size());
        for (size_t i = 0; i < n; ++i) {
            std::copy_n(outputBuffers[i].data(), frames, inputBuffers[i].data());
        }
    } else {
        float* __restrict mix = mixBuffer.data();
        std::fill_n(mix, frames, 0.0f);
        for (auto& output : outputBuffers) {
            const float* __restrict out = output.data();
            // Plain sum without clipping: samples of 0.25 and 0.5 put 0.75 on every input, and
            // louder outputs can exceed 1.
            for (size_t k = 0; k < frames; ++k) mix[k] += out[k];
            std::fill(output.begin(), output.end(), 0.0f);
        }
        for (auto& input : inputBuffers) std::copy_n(mix, frames, input.data());
    }

    // Muting takes precedence over gain, and a gain of 1 or more leaves the samples unchanged.
    const float gain = inputGain.load();
    if (inputMuted.load()) {
        for (auto& input : inputBuffers) std::fill(input.begin(), input.end(), 0.0f);
    } else if (gain < 1.0f) {
        for (auto& input : inputBuffers) {
            for (float& sample : input) sample *= gain;
        }
    }

    // The range vectors were sized at open; a callback may have altered the output
    // view, so the ranges are set again (in place) every cycle.
    inputView.silent = true;
    inputView.channels.resize(inputBuffers.size());
    for (size_t i = 0; i < inputBuffers.size(); ++i) {
        inputView.channels[i] = {inputBuffers[i].data(), inputBuffers[i].data() + frames};
    }
    outputView.silent = true;
    outputView.channels.resize(outputBuffers.size());
    for (size_t i = 0; i < outputBuffers.size(); ++i) {
        outputView.channels[i] = {outputBuffers[i].data(), outputBuffers[i].data() + frames};
    }
    process(inputView, outputView);
}

oaudio::AudioDevice LoopbackDeviceType::createDevice(int numInputs, int numOutputs) {
    // The number is taken before construction, so one that throws still uses it up.
    const int index = nextIndex.fetch_add(1) + 1;
    std::lock_guard<std::mutex> lock(mutex);
    auto device = std::make_shared<Loopback>(index, numInputs, numOutputs);
    loopbacks.push_back(device);
    return device->getInfo();
}

std::vector<oaudio::AudioDevice> LoopbackDeviceType::devices() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<oaudio::AudioDevice> result;
    result.reserve(loopbacks.size());
    for (const auto& device : loopbacks) result.push_back(device->getInfo());
    return result;
}

// The shared pointer keeps the device alive for the caller after the lock is released; an unknown
// id gives null.
std::shared_ptr<Device> LoopbackDeviceType::getDevice(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& device : loopbacks) {
        if (device->getId() == id) return device;
    }
    return nullptr;
}

// The notify callback is ignored. Seven devices are created up front, each with as many inputs as
// outputs.
std::unique_ptr<DeviceType> createLoopbackDeviceType(std::function<void()>) {
    auto type = std::make_unique<LoopbackDeviceType>();
    for (int n : {2, 4, 6, 8, 12, 16, 32}) type->createDevice(n, n);
    return type;
}

}  // namespace dminternal
