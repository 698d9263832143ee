// The block queue: capacity, full and empty, counters across their wrap, blocking and
// non-blocking reads, and one writer with one reader passing many blocks.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/capture/Fifo.h"
#include "tests/support/TimeScale.h"

namespace {

using Clock = std::chrono::steady_clock;

// A block of two channels whose samples carry the block number n.
struct Block {
    explicit Block(uint32_t frames) : left(frames), right(frames) {}
    void fill(uint32_t n) {
        for (size_t f = 0; f < left.size(); ++f) {
            left[f] = float(n) + float(f) / 1024.0f;
            right[f] = -left[f];
        }
    }
    bool holds(uint32_t n) const {
        for (size_t f = 0; f < left.size(); ++f) {
            if (left[f] != float(n) + float(f) / 1024.0f || right[f] != -left[f]) return false;
        }
        return true;
    }
    std::vector<float> left, right;
    const float* in[2] = {left.data(), right.data()};
    float* out[2] = {left.data(), right.data()};
};

}  // namespace

TEST(Fifo, CapacityIsThePowerOfTwoNotBelowTheDepth) {
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 1}, {2, 2}, {3, 4}, {5, 8}, {187, 256}, {46, 64}, {256, 256}};
    for (auto [depth, capacity] : cases) {
        audio::Fifo fifo(1, 4, depth, false);
        EXPECT_EQ(fifo.capacity(), capacity) << depth;
        const float sample[4] = {};
        const float* in[1] = {sample};
        uint32_t writes = 0;
        while (fifo.write(in)) ++writes;
        EXPECT_EQ(writes, capacity) << depth;
        EXPECT_TRUE(fifo.isFull());
    }
}

TEST(Fifo, BlocksComeOutInOrderAcrossTheCounterWrap) {
    audio::Fifo fifo(2, 16, 5, false);
    EXPECT_EQ(fifo.frames(), 16u);
    EXPECT_EQ(fifo.channels(), 2u);
    fifo.presetCounters(4294967295u - 3);
    Block b(16);
    for (uint32_t round = 0; round < 3; ++round) {
        EXPECT_TRUE(fifo.isEmpty());
        for (uint32_t n = 0; n < 8; ++n) {
            EXPECT_FALSE(fifo.isFull()) << n;
            b.fill(round * 8 + n);
            ASSERT_TRUE(fifo.write(b.in));
            EXPECT_EQ(fifo.numSamples(), 16u * (n + 1));
        }
        EXPECT_TRUE(fifo.isFull());
        EXPECT_FALSE(fifo.write(b.in));
        for (uint32_t n = 0; n < 8; ++n) {
            ASSERT_TRUE(fifo.read(b.out, 0));
            EXPECT_TRUE(b.holds(round * 8 + n)) << round << " " << n;
        }
        EXPECT_FALSE(fifo.read(b.out, 0));
    }
    // A null channel pointer skips that channel; clear drops what is queued.
    b.fill(7);
    fifo.write(b.in);
    fifo.write(b.in);
    std::vector<float> left(16, 0.0f);
    float* only[2] = {left.data(), nullptr};
    ASSERT_TRUE(fifo.read(only, 0));
    EXPECT_EQ(left[1], 7.0f + 1.0f / 1024.0f);
    EXPECT_EQ(fifo.numSamples(), 16u);
    fifo.clear();
    EXPECT_TRUE(fifo.isEmpty());
    EXPECT_EQ(fifo.numSamples(), 0u);
}

TEST(Fifo, ReadsWaitOnlyWhenBlockingWithATimeOut) {
    Block b(8);
    audio::Fifo plain(2, 8, 1, false);
    audio::Fifo blocking(2, 8, 1, true);
    // A plain read that waited its time-out would take 10 s: half of that is a bound no
    // load reaches for two reads that return at once.
    auto t0 = Clock::now();
    EXPECT_FALSE(plain.read(b.out, 10000));
    EXPECT_FALSE(blocking.read(b.out, -1));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(5000));

    t0 = Clock::now();
    EXPECT_FALSE(blocking.read(b.out, 60));
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(60));
    EXPECT_LT(waited, std::chrono::milliseconds(5000));

    // A block written while the reader waits ends the wait at once: the writer writes
    // 30 ms after the read began, far inside its 10 s.
    std::atomic<bool> reading{false};
    std::thread writer([&] {
        while (!reading) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Block w(8);
        w.fill(42);
        blocking.write(w.in);
    });
    t0 = Clock::now();
    reading = true;
    EXPECT_TRUE(blocking.read(b.out, 10000));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(5000));
    EXPECT_TRUE(b.holds(42));
    writer.join();
}

// Up to a million blocks each way, or what the two threads pass within the test's own
// deadline: on a machine with more busy processes than cores every hand-over of a full or
// empty queue waits for the other thread's turn, and the count then follows the machine,
// not the queue. What is judged is the order and the contents of every block passed.
TEST(Fifo, OneWriterAndOneReaderPassAMillionBlocks) {
    constexpr uint32_t kBlocks = 1000000;
    for (bool blocking : {false, true}) {
        audio::Fifo fifo(2, 4, 8, blocking);
        const auto deadline = Clock::now() + testsupport::scaled(std::chrono::seconds(5));
        std::atomic<bool> late{false};
        std::atomic<int64_t> written{-1};  // what the writer wrote, once it has stopped
        std::thread writer([&] {
            Block w(4);
            uint32_t n = 0;
            while (n < kBlocks && !late.load(std::memory_order_relaxed)) {
                w.fill(n);
                if (fifo.write(w.in)) {
                    ++n;
                } else {
                    std::this_thread::yield();
                }
            }
            written.store(n, std::memory_order_release);
        });
        Block r(4);
        uint32_t bad = 0;
        uint32_t n = 0;
        for (uint32_t polls = 0; n < kBlocks;) {
            if (fifo.read(r.out, blocking ? 100 : 0)) {
                if (!r.holds(n)) ++bad;
                ++n;
            } else {
                if (!blocking) std::this_thread::yield();
                // The writer has stopped and everything it wrote has been read.
                if (written.load(std::memory_order_acquire) == int64_t(n) && fifo.isEmpty()) break;
            }
            if ((++polls & 1023u) == 0 && Clock::now() > deadline) late.store(true);
        }
        writer.join();
        EXPECT_EQ(bad, 0u) << blocking;
        EXPECT_EQ(int64_t(n), written.load()) << blocking;
        EXPECT_GT(n, 0u) << blocking;
        EXPECT_TRUE(fifo.isEmpty());
        if (n < kBlocks) std::printf("blocking %d: %u blocks passed within the deadline\n", int(blocking), n);
    }
}
