// qvctl::SlotRetry: sends a slot again, off the request threads, after its activation
// failed because the engine or the DSP host behind it stalled or ended. The slot that
// played before plays on meanwhile; the retry ends when an attempt gets through, when the
// runtime refuses the slot, when a newer request takes its place, when its window has
// passed or when the daemon stops.
//
// What you may rely on:
// - One slot at most is pending; schedule() replaces it and starts a new window.
// - The first attempt comes one period after schedule(), each later one a period after
//   the one before ended; none starts once the window (from schedule()) has passed.
//   Each attempt is one WARNING line naming the slot, the attempt and the failure before
//   it; giving up is one ERROR line.
// - Attempts run on the retry's own thread, which the object owns and joins. The
//   attempt function is called with no lock of this object held; it gets the ticket of
//   the schedule it serves and may ask current(ticket) whether that still stands.
// - stop() (and the destructor) makes stopping() true, wakes the thread and joins it:
//   it returns as soon as a running attempt returns, and no attempt starts after it;
//   nothing is pending after it, and a later schedule() is ignored.
// - Lock order: the retry's mutex is innermost; nothing is taken under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qvctl {

class SlotRetry {
public:
    // Sends slot once; true when nothing is left to retry (the slot went out, the runtime
    // refused it, the ticket no longer stands), false with failure set when the peer
    // failed again.
    using Attempt = std::function<bool(int slot, uint64_t ticket, std::string& failure)>;

    explicit SlotRetry(Attempt attempt, std::chrono::milliseconds period = std::chrono::seconds(2),
                       std::chrono::milliseconds window = std::chrono::seconds(60));
    ~SlotRetry();
    SlotRetry(const SlotRetry&) = delete;
    SlotRetry& operator=(const SlotRetry&) = delete;

    // Makes slot the pending one; failure is the cause of the activation that failed.
    void schedule(int slot, const std::string& failure);
    // Drops the pending slot; true when one was pending.
    bool supersede();
    // Drops the pending slot when it is slot; true when it was.
    bool supersede(int slot);
    // The pending slot, -1 when none.
    int pending() const;
    bool current(uint64_t ticket) const;
    bool stopping() const;
    void stop();

private:
    void run();

    const Attempt attempt_;
    const std::chrono::milliseconds period_;
    const std::chrono::milliseconds window_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    int slot_ = -1;
    // Changes at every schedule and supersede, so an attempt of an earlier schedule is
    // known as such.
    uint64_t ticket_ = 0;
    int attempts_ = 0;
    std::string failure_;
    std::chrono::steady_clock::time_point next_;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

}  // namespace qvctl
