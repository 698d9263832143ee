/*
 * Carries recorded audio from the audio thread to data requests. The recording callback writes the
 * input blocks it accepts into the block queue; getCaptureData takes one block out into a planar
 * scratch buffer, applies the gain, sums or interleaves the channels and appends the result to the
 * reply. The two sides meet in that queue and in the atomic stop and overflow flags. The callback
 * holds raw pointers to members, so it is registered last in construction, and its token is given
 * up before the queue and flags are destroyed.
 */
#include "backends/capture/AudioCallbackHandler.h"

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/log/Log.h"
#include "orpc/Protocol.h"
#include "orpc/ServerCore.h"

namespace capture {

namespace {

int32_t activeCount(const oaudio::ActiveChannels& channels) {
    int32_t n = 0;
    for (bool on : channels.mask) n += on ? 1 : 0;
    return n;
}

}  // namespace

std::mutex& sessionLifetimeMutex() {
    static std::mutex mutex;
    return mutex;
}

oaudio::ReadOnlyCallback makeRecordingCallback(audio::Fifo* fifo, std::atomic<bool>* stop, bool waitForFifo,
                                               std::atomic<bool>* overflow, std::atomic<bool>* yield) {
    std::vector<const float*> pointers(fifo->channels(), nullptr);
    return [fifo, stop, waitForFifo, overflow, yield,
            pointers](const oaudio::AudioBufferView<const float>& inputs) mutable {
        // Monotonic: a step of the system clock must neither drop blocks early nor
        // stall the audio thread.
        const auto t0 = std::chrono::steady_clock::now();
        while (fifo->isFull() || stop->load()) {
            // Tested ahead of the other exits, so a stopped capture drops its block without
            // marking an overflow.
            if (stop->load()) {
                sched_yield();
                return;
            }
            if (yield != nullptr && yield->load()) {
                return;
            }
            if (!waitForFifo || std::chrono::steady_clock::now() - t0 > std::chrono::nanoseconds(999999999)) {
                overflow->store(true);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const size_t n = std::min(pointers.size(), inputs.channels.size());
        for (size_t c = 0; c < n; ++c) pointers[c] = inputs.channels[c].data();
        // The result can be ignored: the loop has just seen a free slot, this callback is the
        // writer, and a reader can only free more.
        fifo->write(pointers.data());
    };
}

int32_t AudioCallbackHandler::waitTimeFor(int32_t frames, float rate) {
    // 512 frames at 48000 last 10.67 ms, which gives 10.
    return static_cast<int32_t>(static_cast<float>(frames) * 1000.0f / rate);
}

uint32_t AudioCallbackHandler::depthFor(int32_t frames, float rate, bool waitForFifo) {
    if (waitForFifo) return 1;
    // About one second of blocks: 48000 / 512 = 93.75 gives 93, which the queue rounds up to 128
    // slots.
    const auto depth = static_cast<int64_t>(rate / static_cast<float>(frames));
    return depth < 1 ? 1u : static_cast<uint32_t>(depth);
}

// The initialisers read members set before them (frames_, channels_, sum_), so the declaration
// order in the class matters. The decibel gain becomes a plain factor: 20 dB gives 10, 0 dB gives
// 1.
AudioCallbackHandler::AudioCallbackHandler(std::unique_ptr<oaudio::AudioSession> session, const Settings& settings,
                                           bool yieldFirst)
    : session_(std::move(session)),
      frames_(session_->getBufferSize()),
      channels_(activeCount(session_->getActiveInputs())),
      wait_ms_(waitTimeFor(frames_, session_->getSampleRate())),
      sum_(settings.sum_channels),
      gain_(std::pow(10.0f, settings.capture_gain_db / 20.0f)),
      fifo_(uint32_t(channels_), uint32_t(frames_), depthFor(frames_, session_->getSampleRate(), settings.wait_for_fifo),
            settings.wait_for_fifo),
      reply_(1 + size_t(frames_) * (sum_ ? 1 : size_t(channels_)), 0.0f),
      scratch_(size_t(channels_) * size_t(frames_), 0.0f),
      scratch_channels_(size_t(channels_), nullptr) {
    // Channel c starts at c x frames: with 480 frames, channel 1 starts at index 480. The pointers
    // stay valid because scratch_ is not resized afterwards.
    for (int32_t c = 0; c < channels_; ++c) scratch_channels_[size_t(c)] = scratch_.data() + size_t(c) * size_t(frames_);
    // Set before the registration, so that even the first callback sees it.
    yield_.store(yieldFirst);
    token_ = session_->addReadOnlyCallback(makeRecordingCallback(&fifo_, &stop_, settings.wait_for_fifo, &overflow_, &yield_));
}

AudioCallbackHandler::~AudioCallbackHandler() {
    // Comes first so that a callback waiting for queue space returns at its next 10 ms step
    // instead of waiting out its second.
    stop_.store(true);
    token_.reset();
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        if (!fifo_.isEmpty()) {
            ORVAN_LOG_DEBUG("FIFO num samples left = " << fifo_.numSamples());
        }
    }
    scratch_channels_.clear();
    std::lock_guard<std::mutex> lock(sessionLifetimeMutex());
    // Reset by hand while the lock is held; the member's own destruction would come after the lock
    // is released.
    session_.reset();
}

void AudioCallbackHandler::getCaptureData(nng_msg* reply) {
    std::lock_guard<std::mutex> lock(data_mutex_);
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (stop_.load()) {
            orpc_msg_append_status(reply, STATUS_CANCELLED, "%s", "cancelled");
            return;
        }
        // The flag is not cleared again, so after one overflow every later request on this capture
        // ends here; a new capture starts with a clear flag.
        if (overflow_.load()) {
            orpc_msg_append_status(reply, STATUS_DATA_LOSS, "%s", "fifo overflow");
            return;
        }
        if (fifo_.read(scratch_channels_.data(), wait_ms_)) {
            const int32_t frames = frames_;
            // The first float slot carries the bytes of the integer frame count, not a converted
            // float. Two channels of 480 frames make 1 + 960 slots, or 3844 bytes.
            std::memcpy(reply_.data(), &frames, sizeof(frames));
            float* out = reply_.data() + 1;
            const size_t nf = size_t(frames_);
            const size_t nc = size_t(channels_);
            if (sum_) {
                for (size_t f = 0; f < nf; ++f) {
                    float sum = 0.0f;
                    for (size_t c = 0; c < nc; ++c) sum += scratch_[c * nf + f];
                    out[f] = gain_ * sum;
                }
            } else {
                for (size_t f = 0; f < nf; ++f) {
                    // Planar to interleaved: with 480 frames and 2 channels, frame 3 of channel 1
                    // moves from index 483 to index 7.
                    for (size_t c = 0; c < nc; ++c) out[f * nc + c] = scratch_[c * nf + f] * gain_;
                }
            }
            orpc_msg_append_status(reply, STATUS_ACK, nullptr);
            orpc_msg_append_typed(reply, "capture_data_msg", reply_.data(), reply_.size() * sizeof(float));
            return;
        }
        if (wait_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms_));
    }
    orpc_msg_append_status(reply, STATUS_NACK, "%s", "Retries exceeded");
}

}  // namespace capture
