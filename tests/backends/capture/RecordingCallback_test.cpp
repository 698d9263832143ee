// The recording callback on the audio thread: it allocates nothing per block, drops
// blocks on a full queue or a stop, and with "wait_for_fifo" waits for room for up to
// one second. This executable is linked with the allocation wrappers; the counts below
// are those of the calling thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/capture/AudioCallbackHandler.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/CountedAllocations.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::AllocationCounter;

// Two channels of 256 frames, channel c holding c + 1 + frame / 1000.
struct Input {
    Input() : left(256), right(256) {
        for (size_t f = 0; f < 256; ++f) {
            left[f] = 1.0f + float(f) / 1000.0f;
            right[f] = 2.0f + float(f) / 1000.0f;
        }
        view.silent = false;
        view.channels.push_back({left.data(), left.data() + left.size()});
        view.channels.push_back({right.data(), right.data() + right.size()});
    }
    std::vector<float> left, right;
    oaudio::AudioBufferView<const float> view;
};

}  // namespace

TEST(RecordingCallback, AllocatesNothingAndDropsOnAFullQueue) {
    Input in;
    audio::Fifo fifo(2, 256, 4, false);
    std::atomic<bool> stop{false};
    std::atomic<bool> overflow{false};
    auto callback = capture::makeRecordingCallback(&fifo, &stop, false, &overflow);
    {
        AllocationCounter counter(AllocationCounter::Scope::kThisThread);
        for (int i = 0; i < 4; ++i) callback(in.view);
        EXPECT_FALSE(overflow);
        EXPECT_TRUE(fifo.isFull());
        callback(in.view);  // no room: dropped at once
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_TRUE(overflow);

    std::vector<float> left(256), right(256);
    float* out[2] = {left.data(), right.data()};
    ASSERT_TRUE(fifo.read(out, 0));
    EXPECT_EQ(left, in.left);
    EXPECT_EQ(right, in.right);

    // A set stop flag drops every block.
    fifo.clear();
    stop = true;
    callback(in.view);
    EXPECT_TRUE(fifo.isEmpty());
}

TEST(RecordingCallback, WaitsForTheReaderUpToOneSecond) {
    Input in;
    audio::Fifo fifo(2, 256, 1, true);
    std::atomic<bool> stop{false};
    std::atomic<bool> overflow{false};
    auto callback = capture::makeRecordingCallback(&fifo, &stop, true, &overflow);
    callback(in.view);
    ASSERT_TRUE(fifo.isFull());

    // A reader that makes room after 100 ms: the block waits and goes in.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<float> left(256), right(256);
        float* out[2] = {left.data(), right.data()};
        fifo.read(out, 0);
    });
    auto t0 = Clock::now();
    {
        AllocationCounter counter(AllocationCounter::Scope::kThisThread);
        callback(in.view);
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
    reader.join();
    EXPECT_FALSE(overflow);
    EXPECT_TRUE(fifo.isFull());

    // Nobody reads: after one second the block is dropped and the overflow set.
    t0 = Clock::now();
    callback(in.view);
    const auto waited = Clock::now() - t0;
    EXPECT_TRUE(overflow);
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

TEST(RecordingCallback, AYieldingCaptureNeverWaitsAndMarksNoOverflow) {
    Input in;
    audio::Fifo fifo(2, 256, 1, true);
    std::atomic<bool> stop{false};
    std::atomic<bool> overflow{false};
    std::atomic<bool> yield{true};
    auto callback = capture::makeRecordingCallback(&fifo, &stop, true, &overflow, &yield);
    callback(in.view);
    ASSERT_TRUE(fifo.isFull());
    const auto t0 = Clock::now();
    callback(in.view);  // full queue: dropped at once, no overflow for the reader to see
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_FALSE(overflow);
    EXPECT_TRUE(fifo.isFull());
}

// An executable without the wrappers would count nothing and pass the checks above.
TEST(RecordingCallback, CounterSeesAllocations) {
    AllocationCounter counter(AllocationCounter::Scope::kThisThread);
    auto p = std::make_unique<std::vector<int>>(10);
    EXPECT_GE(counter.count(), 2u);
}
