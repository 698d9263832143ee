/*
 * Hands fixed-size audio blocks from one writer to one reader through two free-running counters.
 * write copies a block into the slot chosen by the write counter and then advances it; read copies
 * the oldest block out and then advances the read counter. Each side stores only its own counter
 * in normal use, and the difference of the two tells empty from full.
 */
#include "backends/capture/Fifo.h"

#include <chrono>
#include <cstring>

namespace audio {

// A power of two lets a mask pick the slot, even across the counters' wrap. Depth 100 gives 128; 0
// and 1 give 1.
uint32_t Fifo::capacityFor(uint32_t depth) {
    uint32_t capacity = 1;
    while (capacity < depth) capacity <<= 1;
    return capacity;
}

Fifo::Fifo(uint32_t channels, uint32_t frames, uint32_t depth, bool blocking)
    : frames_(frames),
      channels_(channels),
      blocking_(blocking),
      storage_(size_t(capacityFor(depth)) * channels * frames, 0.0f),
      mask_(capacityFor(depth) - 1) {}

bool Fifo::write(const float* const* channels) {
    const uint32_t w = write_.load(std::memory_order_relaxed);
    // Unsigned subtraction survives the wrap: w = 1 and r = 4294967294 give 3 queued blocks.
    if (uint32_t(w - read_.load(std::memory_order_acquire)) > mask_) return false;
    float* slot = storage_.data() + size_t(w & mask_) * channels_ * frames_;
    for (uint32_t c = 0; c < channels_; ++c) {
        std::memcpy(slot + size_t(c) * frames_, channels[c], sizeof(float) * frames_);
    }
    // The release store of the write counter publishes the block; the reader's acquire
    // load of it (isEmpty) sees the whole block.
    if (blocking_) {
        // Without the mutex, the increment and wake-up could fall between a reader's empty test
        // and its sleep, and the reader would miss them.
        std::lock_guard<std::mutex> lock(mutex_);
        write_.store(w + 1, std::memory_order_release);
        written_.notify_one();
    } else {
        write_.store(w + 1, std::memory_order_release);
    }
    return true;
}

bool Fifo::read(float* const* channels, int timeoutMs) {
    if (isEmpty()) {
        if (!blocking_ || timeoutMs < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!written_.wait_until(lock, deadline, [this] { return !isEmpty(); })) return false;
    }
    const uint32_t r = read_.load(std::memory_order_relaxed);
    const float* slot = storage_.data() + size_t(r & mask_) * channels_ * frames_;
    for (uint32_t c = 0; c < channels_; ++c) {
        if (channels[c] != nullptr) std::memcpy(channels[c], slot + size_t(c) * frames_, sizeof(float) * frames_);
    }
    // Advanced only after the copy, since this store lets the writer reuse the slot.
    read_.store(r + 1, std::memory_order_release);
    return true;
}

bool Fifo::isEmpty() const { return write_.load(std::memory_order_acquire) == read_.load(std::memory_order_acquire); }

bool Fifo::isFull() const {
    return uint32_t(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire)) > mask_;
}

uint32_t Fifo::numSamples() const {
    return frames_ * uint32_t(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
}

void Fifo::clear() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

void Fifo::presetCounters(uint32_t value) {
    write_.store(value);
    read_.store(value);
}

}  // namespace audio
