// audio::Fifo: a single-producer single-consumer ring of preallocated audio blocks
// between the capture's real-time callback (the writer) and the data requests (one
// reader at a time).
//
// What you may rely on:
// - Storage is allocated once, at construction: capacity x channels x frames floats,
//   capacity being the smallest power of two not below the depth.
// - The counters only increase and wrap modulo 2^32; write - read is the number of
//   queued blocks. A full fence before each increment publishes a block's samples
//   before its count.
// - Non-blocking mode takes no lock anywhere. Blocking mode takes the mutex only around
//   the writer's increment and wake-up, and in a reader that waits for a block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace audio {

class Fifo {
public:
    Fifo(uint32_t channels, uint32_t frames, uint32_t depth, bool blocking);

    // One pointer per channel, frames floats each. False when full.
    bool write(const float* const* channels);
    // One pointer per channel (a null pointer skips that channel). When empty: false at
    // once for a non-blocking queue or a negative time-out, else after waiting up to
    // timeoutMs for a block.
    bool read(float* const* channels, int timeoutMs);

    bool isEmpty() const;
    bool isFull() const;
    uint32_t numSamples() const;  // frames x queued blocks
    void clear();                 // drops every queued block (reader side)

    uint32_t frames() const { return frames_; }
    uint32_t channels() const { return channels_; }
    uint32_t capacity() const { return mask_ + 1; }

    // For tests of the counters' wrap: both counters take the value; only while no
    // other thread uses the queue.
    void presetCounters(uint32_t value);

private:
    static uint32_t capacityFor(uint32_t depth);

    uint32_t frames_;
    uint32_t channels_;
    bool blocking_;
    std::vector<float> storage_;
    std::atomic<uint32_t> write_{0};
    std::atomic<uint32_t> read_{0};
    uint32_t mask_;
    std::mutex mutex_;
    std::condition_variable written_;
};

}  // namespace audio
