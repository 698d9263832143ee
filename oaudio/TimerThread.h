// A thread that calls one function at a fixed interval until the object is destroyed.
//
// What you may rely on:
// - With a first delay of 0 the constructor returns only after the first call has run
//   on the timer thread; with any other first delay it returns at once.
// - Calls are at least `intervalMs` apart, measured on the monotonic clock from the
//   start of the previous call, so wall-clock changes neither bunch nor stall them.
// - A function that throws is logged and the timer goes on; a throwing first call
//   still releases the constructor.
// - The destructor stops and joins the thread; it waits for a call in progress but not
//   for the rest of an interval.
// - completedCalls() counts the calls that have returned (thrown ones included), so a
//   caller can wait for a call that started after some moment: two more than it read then.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace dminternal {

class TimerThread {
public:
    TimerThread(std::function<void()> function, int intervalMs, int firstDelayMs);
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    uint64_t completedCalls() const { return completed.load(std::memory_order_acquire); }

private:
    void run(std::function<void()> function, int intervalMs, int firstDelayMs);

    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable firstCall;  // also wakes the thread for a stop
    bool firstCallDone = false;         // guarded by mutex
    std::atomic<uint64_t> completed{0};
};

}  // namespace dminternal
