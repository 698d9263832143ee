// The processing cycle must not touch the heap. This executable is linked with the
// allocation wrappers, so the shared counter sees operator new and malloc alike.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "oaudio/devices/Alsa.h"
#include "oaudio/devices/Loopback.h"
#include "tests/oaudio/TestDevice.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CountedAllocations.h"

namespace {

using oaudio::AudioBufferView;
using testsupport::AllocationCounter;

// The allocation count of the device's own thread at the start of each of its first
// `cycles` callbacks. The counter is armed on that thread at its first callback and
// disarmed there once the counts are full, so nothing the test thread does counts.
class CallbackThreadCounts {
public:
    explicit CallbackThreadCounts(size_t cycles) : cycles_(cycles) { counts_.reserve(cycles); }
    // Called at the start of every callback; allocates nothing (the counts are reserved).
    void note() {
        if (full_) return;
        if (!counter_) counter_.emplace(AllocationCounter::Scope::kThisThread);
        counts_.push_back(counter_->count());
        if (counts_.size() == cycles_) {
            counter_.reset();
            full_ = true;
        }
    }
    bool full() const { return full_; }
    const std::vector<size_t>& counts() const { return counts_; }

private:
    size_t cycles_;
    std::vector<size_t> counts_;
    std::optional<AllocationCounter> counter_;
    std::atomic<bool> full_{false};
};

TEST(NoAllocation, ProcessingCycleOfTheDeviceBase) {
    auto device = std::make_shared<oaudiotest::TestDevice>(2, 2);
    auto session = device->openSession(48000, 64);
    float sum = 0.0f;
    auto readOnly = device->addReadOnlyCallback([&](const AudioBufferView<const float>& in) {
        for (const auto& ch : in.channels) sum += ch[0];
    });
    auto readWrite = device->addCallback([](const AudioBufferView<const float>& in, AudioBufferView<float>& out) {
        for (size_t c = 0; c < out.channels.size(); ++c) {
            std::copy(in.channels[c].begin(), in.channels[c].end(), out.channels[c].begin());
        }
        out.silent = false;
    });
    {
        AllocationCounter counter(AllocationCounter::Scope::kThisThread);
        for (int i = 0; i < 100; ++i) device->runCycle();
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_GT(sum, 0.0f);
    readWrite.reset();
    AllocationCounter counter(AllocationCounter::Scope::kThisThread);
    for (int i = 0; i < 10; ++i) device->runCycle();  // the silence path
    EXPECT_EQ(counter.count(), 0u);
}

// The pacing thread's own count, read at the start of every callback: from the second
// cycle on, nothing between two callbacks may allocate.
void checkLoopbackCycles(bool nonRealtime, bool perChannel, int bufferSize) {
    auto device = std::make_shared<dminternal::Loopback>(1, 3, 2);
    device->setNonRealtimeMode(nonRealtime);
    device->setPerChannelLoopback(perChannel);
    device->setInputGain(0.5f);
    constexpr size_t kCycles = 12;
    CallbackThreadCounts counts(kCycles);
    auto readWrite = device->addCallback([&](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
        counts.note();
        for (auto& ch : out.channels) std::fill(ch.begin(), ch.end(), 0.1f);
        out.silent = false;
    });
    auto session = device->openSession(48000, bufferSize);
    for (int i = 0; i < 5000 && !counts.full(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    session.reset();
    ASSERT_TRUE(counts.full());
    for (size_t i = 2; i < kCycles; ++i) EXPECT_EQ(counts.counts()[i], counts.counts()[i - 1]) << "cycle " << i;
}

TEST(NoAllocation, LoopbackCycle) {
    checkLoopbackCycles(false, false, 64);   // real time, spin waits
    checkLoopbackCycles(false, true, 512);   // real time, coarse sleeps
    checkLoopbackCycles(true, false, 128);   // back to back
}

// ALSA_CONFIG_PATH names the plug-in devices of the ALSA tests (see CMakeLists.txt).
TEST(NoAllocation, AlsaAudioCycle) {
    dminternal::AlsaSoundcard card;
    card.pcmName = "tplug48";
    card.hasCapture = card.hasPlayback = true;
    card.info = oaudio::AudioDevice(card.pcmName, oaudio::ALSA, -1, -1, false);
    auto device = std::make_shared<dminternal::AlsaDevice>(card);
    device->init();
    constexpr size_t kCycles = 40;
    CallbackThreadCounts counts(kCycles);
    auto readWrite = device->addCallback([&](const AudioBufferView<const float>& in, AudioBufferView<float>& out) {
        counts.note();
        for (size_t c = 0; c < out.channels.size(); ++c) {
            std::copy(in.channels[c].begin(), in.channels[c].end(), out.channels[c].begin());
        }
        out.silent = false;
    });
    device->open(48000, 64, oaudio::ActiveChannels{{true, true}}, oaudio::ActiveChannels{{true, true}});
    for (int i = 0; i < 5000 && !counts.full(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    device->close();
    ASSERT_TRUE(counts.full());
    for (size_t i = 2; i < kCycles; ++i) EXPECT_EQ(counts.counts()[i], counts.counts()[i - 1]) << "cycle " << i;
}

// An executable without the wrappers would count nothing and pass everything above.
TEST(NoAllocation, CounterSeesAllocations) {
    AllocationCounter counter(AllocationCounter::Scope::kThisThread);
    auto p = std::make_unique<std::vector<int>>(10);
    EXPECT_GE(counter.count(), 2u);
}

}  // namespace
