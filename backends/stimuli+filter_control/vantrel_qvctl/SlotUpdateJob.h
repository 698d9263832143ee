// qvctl::SlotUpdateJob: the one background job of a slot update, with its progress and
// its cancel flag, shared by the begin, progress and end requests that arrive on the
// service's threads.
//
// What you may rely on:
// - At most one job exists: begin() refuses another with -99 "Slot update in progress"
//   until end() has collected the one before.
// - begin() holds the job guard from its test to the job's creation and meanwhile runs
//   the caller's preparation on a thread of its own. The preparation starts the job
//   with the function it is handed; an error it throws is begin()'s, and no job exists
//   then. The job never takes the job guard, so a preparation may hold a lock that the
//   job then waits for.
// - report() is what the job's progress callbacks call: it stores the fraction and
//   answers false once end() or cancelAndWait() asked the job to stop.
// - progress() and end() throw std::future_error (no_state, its text followed by ": no
//   slot update in progress") when no job exists. end()
//   waits up to 1 s for the job outside the job guard, so progress requests are answered
//   meanwhile; it throws "Slot update not completed" when the job still runs (which then
//   stays to be collected), else the job's own error, if any.
// - cancelAndWait() (and the destructor) asks a running job to stop and waits for it.
// - Lock order: the job guard, then whatever the preparation takes. The progress mutex
//   is taken alone, by report().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>

#include "orpc/Messages.h"

namespace qvctl {

class SlotUpdateJob {
public:
    using Work = std::function<void()>;
    using Start = std::function<void(Work)>;

    SlotUpdateJob() = default;
    ~SlotUpdateJob();
    SlotUpdateJob(const SlotUpdateJob&) = delete;
    SlotUpdateJob& operator=(const SlotUpdateJob&) = delete;

    void begin(const std::function<void(const Start& start)>& prepare);
    progress_msg progress() const;
    void end();
    bool report(float fraction);
    void cancelAndWait();

private:
    // Serialises the test, replacement and collection of job_ across request threads.
    mutable std::mutex job_mutex_;
    std::shared_future<void> job_;
    uint64_t generation_ = 0;
    std::atomic<float> progress_{0.0f};
    std::atomic<bool> cancel_{false};
    std::mutex progress_mutex_;
};

}  // namespace qvctl
