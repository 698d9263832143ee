/*
 * Runs the given function in a loop on its own thread. One mutex and one condition variable serve
 * both the constructor's wait for the first call and the thread's sleep between calls. The mutex
 * is free while the function runs, so a stop can be requested during a call; the loop sees it on
 * its next pass.
 */
#include "oaudio/TimerThread.h"

#include <chrono>
#include <exception>

#include "common/log/Log.h"

namespace dminternal {

namespace {

void callLogged(const std::function<void()>& function) {
    try {
        function();
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR("timer function failed: " << e.what());
    } catch (...) {
        ORVAN_LOG_ERROR("timer function failed with an unknown exception");
    }
}

}  // namespace

TimerThread::TimerThread(std::function<void()> function, int intervalMs, int firstDelayMs) {
    std::unique_lock<std::mutex> lock(mutex);
    thread = std::thread(&TimerThread::run, this, std::move(function), intervalMs, firstDelayMs);
    if (firstDelayMs == 0) {
        firstCall.wait(lock, [this] { return firstCallDone; });
    }
}

TimerThread::~TimerThread() {
    if (thread.joinable()) {
        {
            // Set under the mutex so that the change cannot fall between the thread's check and
            // its wait, where the wake-up would be lost.
            std::lock_guard<std::mutex> lock(mutex);
            stop.store(true, std::memory_order_release);
        }
        firstCall.notify_all();
        thread.join();
    }
}

void TimerThread::run(std::function<void()> function, int intervalMs, int firstDelayMs) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(intervalMs > 0 ? intervalMs : 0);
    auto next = Clock::now() + (firstDelayMs >= 0 ? std::chrono::milliseconds(firstDelayMs) : interval);
    bool signalPending = firstDelayMs == 0;

    std::unique_lock<std::mutex> lock(mutex);
    while (!stop.load(std::memory_order_acquire)) {
        const auto now = Clock::now();
        if (now >= next) {
            // Late calls do not pile up: with an interval of 1000 ms, a call of 2500 ms is
            // followed by a single call at once, and the next is due 1000 ms after that one began.
            next = now + interval;
            lock.unlock();
            callLogged(function);
            completed.fetch_add(1, std::memory_order_release);
            lock.lock();
            if (signalPending) {
                firstCallDone = true;
                signalPending = false;
                firstCall.notify_all();
            }
            continue;
        }
        firstCall.wait_until(lock, next, [this] { return stop.load(std::memory_order_acquire); });
    }
}

}  // namespace dminternal
