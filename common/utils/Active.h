// An active object: one worker thread that runs queued tasks one at a time, in the
// order they were queued.
//
// What you may rely on:
// - send() and wait() may be called from any thread; tasks never run concurrently.
// - A task that throws is logged at ERROR and the worker goes on with the next one.
// - Destruction runs every task sent before it began, then joins the worker; tasks
//   sent after that are destroyed unrun.
// - Neither wait() nor the destructor may be called from one of the object's own tasks.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace utils {

class Active {
public:
    using Task = std::function<void()>;

    Active();
    ~Active();
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;

    void send(Task task);
    // Returns once every task queued before the call has run.
    void wait();

private:
    void worker();

    bool done_ = false;  // written and read by the worker thread only
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<Task> queue_;
    std::thread worker_;
};

}  // namespace utils
