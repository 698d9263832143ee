// One running capture: the audio session it owns, the recording callback that copies
// every input block into a block queue on the audio thread, and the serving of data
// requests from that queue.
//
// What you may rely on:
// - Always held by shared references; the clean-up runs on whichever thread drops the
//   last one: stop flag, callback registration, a DEBUG line when blocks remain, then
//   the buffers and the session.
// - Every buffer is allocated at construction; the recording callback allocates
//   nothing and, without "wait_for_fifo", takes no lock.
// - Data requests on one capture are served one after the other (the data-request
//   mutex), so the queue has one reader at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <nng/nng.h>

#include "backends/capture/Fifo.h"
#include "backends/capture/Settings.h"
#include "oaudio/AudioTypes.h"

namespace capture {

// The read-only audio callback that feeds `fifo`. While the queue is full it drops the
// block at once (setting *overflow), or with `waitForFifo` sleeps in 10 ms steps and
// drops it (setting *overflow) after one second on the monotonic clock. A set *stop
// drops every block. A set *yield (may be null) makes a full queue drop the block at
// once without marking an overflow: the callback runs under the device's callback lock,
// and a capture about to be replaced must not hold that lock against the registration
// of its successor. The channel-pointer table is allocated here, for `channels`.
oaudio::ReadOnlyCallback makeRecordingCallback(audio::Fifo* fifo, std::atomic<bool>* stop, bool waitForFifo,
                                               std::atomic<bool>* overflow, std::atomic<bool>* yield = nullptr);

// Held around every opening and every release of a capture's session: the audio layer
// does not order the opening of a device's first session against the closing of its
// last, and a capture may be released on an nng thread while a start opens the next.
std::mutex& sessionLifetimeMutex();

class AudioCallbackHandler : public std::enable_shared_from_this<AudioCallbackHandler> {
public:
    // Sizes come from the session; the recording callback is registered on it. With
    // yieldFirst the callback starts out never waiting for a reader (a replacement clears
    // it once the capture it replaces has let go of the device).
    AudioCallbackHandler(std::unique_ptr<oaudio::AudioSession> session, const Settings& settings,
                         bool yieldFirst = false);
    virtual ~AudioCallbackHandler();
    AudioCallbackHandler(const AudioCallbackHandler&) = delete;
    AudioCallbackHandler& operator=(const AudioCallbackHandler&) = delete;

    // Writes one reply: status 0 and a "capture_data_msg", or 2 "cancelled", -93 "fifo
    // overflow", -99 "Retries exceeded" after ten tries without a block.
    void getCaptureData(nng_msg* reply);

    void stop() { stop_.store(true); }
    // While set, the recording callback never waits for a reader (see makeRecordingCallback).
    void yieldToReplacement(bool yield) { yield_.store(yield); }

    int32_t framesPerBlock() const { return frames_; }
    int32_t channels() const { return channels_; }
    int32_t waitTimeMs() const { return wait_ms_; }
    const audio::Fifo& fifo() const { return fifo_; }

    // Frames x 1000 / rate, cut toward zero.
    static int32_t waitTimeFor(int32_t frames, float rate);
    // Rate / frames cut toward zero, at least 1; 1 with "wait_for_fifo".
    static uint32_t depthFor(int32_t frames, float rate, bool waitForFifo);

private:
    std::unique_ptr<oaudio::AudioSession> session_;
    std::unique_ptr<oaudio::CallbackToken> token_;
    int32_t frames_;
    int32_t channels_;
    int32_t wait_ms_;
    bool sum_;
    float gain_;
    audio::Fifo fifo_;
    std::atomic<bool> overflow_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> yield_{false};
    std::vector<float> reply_;
    std::vector<float> scratch_;
    std::vector<float*> scratch_channels_;
    std::mutex data_mutex_;
};

}  // namespace capture
