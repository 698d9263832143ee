#include "vantrel_qvctl/SlotUpdateJob.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "orpc/Server.h"

namespace qvctl {

namespace {

// The standard library's error for a future without a shared state, with what that
// means to a client: nothing was begun, or the job was collected already.
class NoJob : public std::future_error {
public:
    NoJob()
        : std::future_error(std::future_errc::no_state),
          text_(std::string(std::future_error::what()) + ": no slot update in progress") {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

NoJob noJob() { return NoJob(); }

}  // namespace

SlotUpdateJob::~SlotUpdateJob() { cancelAndWait(); }

void SlotUpdateJob::begin(const std::function<void(const Start& start)>& prepare) {
    std::lock_guard<std::mutex> jobLock(job_mutex_);
    if (job_.valid()) throw orpc::ServerException(-99, "Slot update in progress");
    progress_ = 0.0f;
    cancel_ = false;
    auto preparation = std::async(std::launch::async, [this, &prepare] {
        prepare([this](Work work) {
            job_ = std::async(std::launch::async, std::move(work)).share();
            ++generation_;
        });
    });
    preparation.get();
}

progress_msg SlotUpdateJob::progress() const {
    const float p = progress_.load();
    int32_t done = 0;
    {
        std::lock_guard<std::mutex> jobLock(job_mutex_);
        if (!job_.valid()) throw noJob();
        done = job_.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
    }
    return progress_msg{p, done};
}

void SlotUpdateJob::end() {
    cancel_ = true;
    std::shared_future<void> job;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> jobLock(job_mutex_);
        if (!job_.valid()) throw noJob();
        job = job_;
        generation = generation_;
    }
    // Waited for outside the guard, so progress requests are answered meanwhile.
    if (job.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(1)) != std::future_status::ready)
        throw std::runtime_error("Slot update not completed");
    {
        std::lock_guard<std::mutex> jobLock(job_mutex_);
        if (generation_ == generation) job_ = std::shared_future<void>();
    }
    job.get();
}

bool SlotUpdateJob::report(float fraction) {
    progress_ = fraction;
    std::lock_guard<std::mutex> progressLock(progress_mutex_);
    return !cancel_.load();
}

void SlotUpdateJob::cancelAndWait() {
    // A running job stops at its senders' next progress report.
    cancel_ = true;
    std::shared_future<void> job;
    {
        std::lock_guard<std::mutex> lock(job_mutex_);
        job = job_;
    }
    if (job.valid()) job.wait();
}

}  // namespace qvctl
