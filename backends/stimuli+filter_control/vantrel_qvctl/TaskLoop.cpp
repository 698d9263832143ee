#include "vantrel_qvctl/TaskLoop.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/log/Log.h"
#include "orpc/Protocol.h"
#include "orpc/Server.h"
#include "vantrel_qvctl/QvdspStatus.h"

namespace qvctl {

namespace {

constexpr std::chrono::milliseconds kPollInterval{100};

std::string addressOf(const void* p) {
    char text[2 + 2 * sizeof(uintptr_t) + 1];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return text;
}

}  // namespace

server_state_t::server_state_t(Factory factory, std::chrono::milliseconds waitBound, ReloadCheck reloadCheck)
    : factory_(std::move(factory)), wait_bound_(waitBound), reload_check_(std::move(reloadCheck)) {}

server_state_t::~server_state_t() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.clear();
    }
    handler_.reset();
}

void server_state_t::createHandler() {
    handler_ = factory_();
    if (!handler_) throw std::runtime_error("RpcHandler factory gave no handler");
    const uint64_t generation = ++generation_;
    handler_->watchPeers([this, generation](std::function<void()> task) {
        // Never waited for: the watch hands the task on and goes back to watching.
        (void)enqueue([this, generation, task = std::move(task)] {
            if (handler_ && generation_ == generation) task();
        });
    });
}

std::future<void> server_state_t::enqueue(std::function<void()> task) {
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> done = promise->get_future();
    auto wrapper = [task = std::move(task), promise] {
        // The requester learns why; the loop still ends the daemon. The loop's own
        // exception stays on the loop thread: the promise holds a copy of its text, which
        // the requester reads only while it still holds the shared state (see waitFor),
        // so whichever thread lets go of the state last, nothing is freed under a reader.
        try {
            task();
        } catch (const std::exception& e) {
            promise->set_exception(std::make_exception_ptr(std::runtime_error(e.what())));
            throw;
        } catch (...) {
            promise->set_exception(std::make_exception_ptr(std::runtime_error("Unknown exception")));
            throw;
        }
        promise->set_value();
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once the loop has ended nothing would run the task: its requester is answered
        // at once, with the broken promise of the wrapper dropped here, as are the tasks
        // the loop's end dropped.
        if (closed_) return done;
        tasks_.push_back(std::move(wrapper));
    }
    cv_.notify_one();
    return done;
}

void server_state_t::waitFor(std::future<void> done, const char* what) {
    if (done.wait_for(wait_bound_) != std::future_status::ready) {
        const std::string text = std::string("Failed to wait for ") + what;
        ORVAN_LOG_ERROR(text);
        throw std::runtime_error(text);
    }
    // future::get() lets go of the shared state before its exception reaches a handler;
    // a shared future keeps it while the text is copied. The copy is the requester's own:
    // the reply is built after the state is gone, when the loop thread may free it.
    const std::shared_future<void> held = done.share();
    try {
        held.get();
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

void server_state_t::update_data(const vantrel_qvctl_cli::do_update_data& update) {
    const vantrel_qvctl_cli::do_update_data copy = update;
    // Written by the task before its promise is fulfilled, read after the wait saw it.
    auto refused = std::make_shared<std::string>();
    waitFor(enqueue([this, copy, refused] { updateTask(copy, refused.get()); }), "update data");
    if (!refused->empty()) throw orpc::ServerException(STATUS_INVALID_ARGUMENT, *refused);
}

void server_state_t::wait_for_reload() {
    ORVAN_LOG_INFO("Received reload message");
    auto refused = std::make_shared<std::string>();
    waitFor(enqueue([this, refused] { reloadTask(refused.get()); }), "reload");
    if (!refused->empty()) throw orpc::ServerException(STATUS_INVALID_ARGUMENT, *refused);
}

void server_state_t::wait_for_shutdown() {
    ORVAN_LOG_INFO("Received shutdown message");
    // Answered once queued: waiting for the task would wait on whatever peer the task
    // ahead of it, or the handler's end, waits on; the shutdown itself cannot fail in a
    // way the requester could act on.
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_ && !shutdown_asked_) {
            shutdown_asked_ = true;
            queued = true;
            tasks_.push_front([this] { shutdownTask(); });
        }
    }
    if (!queued) return;
    if (shutdown_hook_) shutdown_hook_();
    cv_.notify_one();
}

void server_state_t::onShutdownAsked(std::function<void()> hook) { shutdown_hook_ = std::move(hook); }

bool server_state_t::isShutdown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutdown_;
}

size_t server_state_t::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

void server_state_t::run(const std::function<bool()>& stopped) {
    try {
        while (!stopped() && !isShutdown()) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait_until(lock, std::chrono::steady_clock::now() + kPollInterval, [this] { return !tasks_.empty(); });
                if (tasks_.empty()) continue;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            try {
                task();
            } catch (const std::exception& e) {
                // A task that a stop or a shutdown cut off (its engine calls fail once the
                // process is going down) ends the daemon as the stop does, not as a failure.
                bool asked = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    asked = shutdown_asked_;
                }
                if (!stopped() && !asked) throw;
                ORVAN_LOG_WARNING("Task ended by the stop: " << e.what());
            }
        }
    } catch (...) {
        releaseRequests();
        throw;
    }
    releaseRequests();
}

void server_state_t::releaseRequests() {
    // Never run: their requesters are released with a broken promise at once. Their
    // replies are the endpoint's to send: its close answers every request it holds.
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    tasks_.clear();
}

void server_state_t::updateTask(const vantrel_qvctl_cli::do_update_data& r, std::string* refused) {
    if (!handler_) {
        ORVAN_LOG_WARNING("Received do_update_data message but RpcHandler has not been created yet!");
        return;
    }
    const int32_t rate = handler_->getSampleRate();
    const int32_t block = handler_->getBlockSize();
    if (r.reinit != 0 || r.force_update != 0 || (r.sample_rate != 0 && r.sample_rate != rate) ||
        (r.block_size != 0 && r.block_size != block)) {
        const int32_t newRate = r.sample_rate != 0 ? r.sample_rate : rate;
        const int32_t newBlock = r.block_size != 0 ? r.block_size : block;
        const int32_t status = qvdsp_check_stream(&handler_->config(), newRate, newBlock);
        if (status != QVDSP_SUCCESS) {
            *refused = "sample_rate = " + std::to_string(newRate) + ", block_size = " + std::to_string(newBlock) +
                       " refused by the runtime (" + statusToString(status) + ")";
            ORVAN_LOG_WARNING(*refused);
            return;
        }
        ORVAN_LOG_INFO("(Re)initializing sub-system with samplerate=" << r.sample_rate << ", block_size=" << r.block_size);
        handler_->update(newRate, newBlock, r.reinit != 0, false);
    } else {
        ORVAN_LOG_DEBUG("No update needed.");
    }
}

void server_state_t::closeHandler() {
    ORVAN_LOG_DEBUG("Closing previous RpcHandler (previous server = " << addressOf(handler_.get()) << ")");
    handler_.reset();
}

void server_state_t::reloadTask(std::string* refused) {
    if (reload_check_) {
        try {
            reload_check_();
        } catch (const std::exception& e) {
            *refused = std::string("Reload refused, the daemon serves on with the configuration it has: ") + e.what();
            ORVAN_LOG_ERROR(*refused);
            return;
        }
    }
    closeHandler();
    ORVAN_LOG_DEBUG("Creating new RpcHandler");
    createHandler();
    ORVAN_LOG_INFO("Server (re)started with samplerate=" << handler_->getSampleRate()
                                                         << ", block_size=" << handler_->getBlockSize());
}

void server_state_t::shutdownTask() {
    closeHandler();
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
}

}  // namespace qvctl
