// The processing cycle must not touch the heap: this binary replaces the global
// allocation functions with ones that count, per thread, how often they were called.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "oaudio/devices/Alsa.h"
#include "oaudio/devices/Loopback.h"
#include "tests/oaudio/TestDevice.h"

namespace {
thread_local long allocations = 0;
}

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Every allocation above comes from malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using oaudio::AudioBufferView;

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
    const long before = allocations;
    for (int i = 0; i < 100; ++i) device->runCycle();
    EXPECT_EQ(allocations - before, 0);
    EXPECT_GT(sum, 0.0f);
    readWrite.reset();
    const long before2 = allocations;
    for (int i = 0; i < 10; ++i) device->runCycle();  // the silence path
    EXPECT_EQ(allocations - before2, 0);
}

// The pacing thread's own counter, read at the start of every callback: from the
// second cycle on, nothing between two callbacks may allocate.
void checkLoopbackCycles(bool nonRealtime, bool perChannel, int bufferSize) {
    auto device = std::make_shared<dminternal::Loopback>(1, 3, 2);
    device->setNonRealtimeMode(nonRealtime);
    device->setPerChannelLoopback(perChannel);
    device->setInputGain(0.5f);
    constexpr int kCycles = 12;
    std::vector<long> counts;
    counts.reserve(kCycles);
    std::atomic<bool> full{false};
    auto readWrite = device->addCallback([&](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
        const long now = allocations;
        if (counts.size() < kCycles) counts.push_back(now);  // reserved: no allocation
        if (counts.size() == kCycles) full = true;
        for (auto& ch : out.channels) std::fill(ch.begin(), ch.end(), 0.1f);
        out.silent = false;
    });
    auto session = device->openSession(48000, bufferSize);
    for (int i = 0; i < 5000 && !full; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    session.reset();
    ASSERT_TRUE(full);
    for (int i = 2; i < kCycles; ++i) EXPECT_EQ(counts[i] - counts[i - 1], 0) << "cycle " << i;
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
    constexpr int kCycles = 40;
    std::vector<long> counts;
    counts.reserve(kCycles);
    std::atomic<bool> full{false};
    auto readWrite = device->addCallback([&](const AudioBufferView<const float>& in, AudioBufferView<float>& out) {
        if (counts.size() < kCycles) counts.push_back(allocations);
        if (counts.size() == kCycles) full = true;
        for (size_t c = 0; c < out.channels.size(); ++c) {
            std::copy(in.channels[c].begin(), in.channels[c].end(), out.channels[c].begin());
        }
        out.silent = false;
    });
    device->open(48000, 64, oaudio::ActiveChannels{{true, true}}, oaudio::ActiveChannels{{true, true}});
    for (int i = 0; i < 5000 && !full; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    device->close();
    ASSERT_TRUE(full);
    for (int i = 2; i < kCycles; ++i) EXPECT_EQ(counts[i] - counts[i - 1], 0) << "cycle " << i;
}

TEST(NoAllocation, CounterSeesAllocations) {
    const long before = allocations;
    auto p = std::make_unique<std::vector<int>>(10);
    EXPECT_GE(allocations - before, 2);
}

}  // namespace
