/*
 * One worker thread and the request threads share the pending slot, its ticket and its times under
 * one mutex. Scheduling, superseding and stopping each change the ticket and wake the worker,
 * which compares tickets after every timed wait and every unlocked attempt to learn whether its
 * work still stands.
 */
#include "vantrel_qvctl/SlotRetry.h"

#include <utility>

#include "common/log/Log.h"

namespace qvctl {

using Clock = std::chrono::steady_clock;

// The thread starts in the initialiser list; thread_ is declared last, so the mutex and state that
// run() uses are already built.
SlotRetry::SlotRetry(Attempt attempt, std::chrono::milliseconds period, std::chrono::milliseconds window)
    : attempt_(std::move(attempt)), period_(period), window_(window), thread_([this] { run(); }) {}

SlotRetry::~SlotRetry() { stop(); }

void SlotRetry::schedule(int slot, const std::string& failure) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        slot_ = slot;
        ++ticket_;
        attempts_ = 0;
        failure_ = failure;
        const auto now = Clock::now();
        next_ = now + period_;
        deadline_ = now + window_;
    }
    wake_.notify_all();
}

bool SlotRetry::supersede() {
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped = slot_ >= 0;
        slot_ = -1;
        ++ticket_;
    }
    wake_.notify_all();
    return dropped;
}

bool SlotRetry::supersede(int slot) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The slot_ < 0 test keeps an argument of -1 from matching the idle state.
        if (slot_ < 0 || slot_ != slot) return false;
        slot_ = -1;
        ++ticket_;
    }
    wake_.notify_all();
    return true;
}

int SlotRetry::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot_;
}

bool SlotRetry::current(uint64_t ticket) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !stop_ && slot_ >= 0 && ticket_ == ticket;
}

bool SlotRetry::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

void SlotRetry::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        slot_ = -1;
        ++ticket_;
    }
    wake_.notify_all();
    // After an earlier stop() the thread is no longer joinable, so the destructor's call skips the
    // join.
    if (thread_.joinable()) thread_.join();
}

void SlotRetry::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (slot_ < 0) {
            wake_.wait(lock);
            continue;
        }
        const uint64_t ticket = ticket_;
        if (wake_.wait_until(lock, next_, [&] { return stop_ || ticket_ != ticket; })) continue;
        const int slot = slot_;
        // With the defaults, attempt n starts no earlier than 2n s, so the 30th wake-up reaches
        // the 60 s deadline and at most 29 attempts run.
        if (Clock::now() >= deadline_) {
            ORVAN_LOG_ERROR("Slot " << slot << " not sent again within "
                                    << std::chrono::duration<double>(window_).count() << " s, "
                                    << attempts_ << " attempts: " << failure_);
            slot_ = -1;
            continue;
        }
        ++attempts_;
        ORVAN_LOG_WARNING("Sending slot " << slot << " again, attempt " << attempts_ << ", after: " << failure_);
        lock.unlock();
        std::string failure;
        // Stays true if the attempt throws, so an exception ends the retry.
        bool done = true;
        try {
            done = attempt_(slot, ticket, failure);
        } catch (const std::exception& e) {
            ORVAN_LOG_ERROR("Sending slot " << slot << " again failed: " << e.what());
        }
        lock.lock();
        // A changed ticket means the fields now belong to a newer request; writing them here would
        // drop or delay its slot.
        if (ticket_ != ticket) continue;
        if (done) {
            slot_ = -1;
            continue;
        }
        failure_ = failure;
        next_ = Clock::now() + period_;
    }
}

}  // namespace qvctl
