/*
 * Hands tasks to one worker thread through a queue guarded by a mutex. The worker takes a task
 * under the lock but runs it unlocked, so a running task may call send() itself. Stopping is one
 * more queued task that sets done_, so everything queued ahead of it still runs.
 */
#include "common/utils/Active.h"

#include <exception>

#include "common/log/Log.h"

namespace utils {

Active::Active() : worker_([this] { worker(); }) {}

Active::~Active() {
    send([this] { done_ = true; });
    worker_.join();
}

void Active::send(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
    }
    condition_.notify_one();
}

void Active::wait() {
    std::mutex marker_mutex;
    std::condition_variable marker_condition;
    bool reached = false;
    send([&] {
        std::lock_guard<std::mutex> lock(marker_mutex);
        reached = true;
        // Notified with the mutex held, so wait() cannot return and destroy these locals while the
        // worker still uses them.
        marker_condition.notify_one();
    });
    std::unique_lock<std::mutex> lock(marker_mutex);
    marker_condition.wait(lock, [&] { return reached; });
}

void Active::worker() {
    while (!done_) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (queue_.empty()) {
                // Wakes can be spurious, so the queue is checked again.
                condition_.wait(lock);
                continue;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            // An empty task throws std::bad_function_call, reported like any other.
            task();
        } catch (const std::exception& e) {
            ORVAN_LOG_ERROR("Active worker exception: " << e.what());
        } catch (...) {
            ORVAN_LOG_ERROR("Active unknown exception");
        }
    }
}

}  // namespace utils
