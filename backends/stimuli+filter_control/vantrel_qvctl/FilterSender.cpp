/*
 * Drives a runtime filter loader through open, write and commit for one blob. The constructor
 * wraps send() in a future, so the work runs on a thread of its own or inside wait(), which hands
 * on what send() threw. Each pass of the write loop first reports the fraction sent to the
 * CompositeProgress shared with the other senders; a false answer ends the send. Loader requests
 * take the shared mutex one at a time, and a General failure is sorted by whether the library left
 * a cause for it on this thread.
 */
#include "vantrel_qvctl/FilterSender.h"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/log/Log.h"
#include "vantrel_qvctl/LogBridges.h"
#include "vantrel_qvctl/QvdspStatus.h"

namespace qvctl {

namespace {

// One loader request with the library's ERROR lines of this thread taken before it, so
// what is taken after it is that request's own.
template <typename Call>
int loaderRequest(std::mutex& loaderMutex, Call call) {
    // The guard ends with the return, so the status is judged, and any sleep done, with the mutex
    // free.
    std::lock_guard<std::mutex> lock(loaderMutex);
    takeLastQvctlError();
    return call();
}

// Throws the failure of a request that answered status: a PeerFailure when the library
// made the General failure itself, else text as it is.
[[noreturn]] void throwFailure(int status, const std::string& text) {
    // Must run on the thread that made the request and before its next loaderRequest, which would
    // take the cause away. An empty cause falls through to the plain runtime_error.
    if (status == QVDSP_GENERAL_FAILURE) {
        const std::string cause = takeLastQvctlError();
        if (!cause.empty()) throw PeerFailure(text + ": the engine or the DSP host behind it failed: " + cause);
    }
    throw std::runtime_error(text);
}

}  // namespace

CompositeProgress::CompositeProgress(std::function<bool(float)> callback) : callback_(std::move(callback)) {}

// The slot for index is made on its first report, so the divisor is at least 1 and grows as
// senders join. One sender at 0.5 gives 0.5; when a second reports 0 the mean drops to 0.25.
bool CompositeProgress::update(int index, float value) {
    float mean = 0.0f;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        parts_[index] = value;
        float sum = 0.0f;
        for (const auto& part : parts_) sum += part.second;
        mean = sum / static_cast<float>(parts_.size());
    }
    return callback_ ? callback_(mean) : true;
}

LoaderCalls LoaderCalls::library() {
    return {qvctl_filter_loader_write, qvctl_filter_loader_commit, qvctl_filter_loader_cancel};
}

// result_ is assigned last, after the other members are ready, because a started thread may enter
// send() before this constructor returns. loaderMutex is held by reference and must outlive the
// sender.
FilterSender::FilterSender(int index, std::shared_ptr<CompositeProgress> progress, qvctl_handle handle,
                           qvdsp_filter_metadata metadata, const std::string& name, std::vector<uint8_t>&& data,
                           LoaderOpener opener, bool startNow, std::mutex& loaderMutex, LoaderCalls calls)
    : index_(index),
      progress_(std::move(progress)),
      handle_(handle),
      metadata_(metadata),
      name_(name),
      data_(std::move(data)),
      loader_mutex_(loaderMutex),
      calls_(std::move(calls)) {
    // Thrown before std::async, so no thread is left behind. In send() a total of 0 can therefore
    // come only from a cache hit.
    if (data_.empty()) throw std::runtime_error("data is empty (" + name_ + ")");
    result_ = std::async(startNow ? std::launch::async : std::launch::deferred,
                         [this, opener = std::move(opener)] { send(opener); });
}

// wait() is used rather than get(), so a failed send does not throw out of the destructor. After
// wait() has been called the future is no longer valid and there is nothing left to wait for.
FilterSender::~FilterSender() {
    // A started send uses this object until it ends; a deferred one never runs.
    if (result_.valid() && result_.wait_for(std::chrono::seconds(0)) != std::future_status::deferred) result_.wait();
}

// To be called once per sender, since get() leaves the future without a result.
void FilterSender::wait() { result_.get(); }

void FilterSender::send(const LoaderOpener& opener) {
    if (handle_ == nullptr) {
        ORVAN_LOG_WARNING("No qvdsp object, off-line");
        // Throws a bare std::error_code, which a handler for std::exception does not catch.
        throw make_error_code(static_cast<qvdsp_status>(QVDSP_OFF_LINE));
    }
    qvctl_filter_loader loader = nullptr;
    int status;
    status = loaderRequest(loader_mutex_, [&] { return opener(handle_, &loader, &metadata_); });
    const bool cacheHit = status == QVDSP_CACHE_HIT;
    if (cacheHit) {
        ORVAN_LOG_DEBUG(name_ << " cache hit for " << metadata_.filter_id);
        // The runtime replays the filter it holds: nothing of ours goes in.
        data_.clear();
    } else if (status == QVDSP_OFF_LINE) {
        throw make_error_code(static_cast<qvdsp_status>(QVDSP_OFF_LINE));
    } else if (status != 0) {
        throwFailure(status, "Failed to get '" + name_ + "' loader: " + statusToString(status));
    }

    // Taken after the clear above; data_ is not changed from here on, so these pointers hold for
    // the whole loop.
    const uint8_t* const start = data_.data();
    const int total = static_cast<int>(data_.size());
    const uint8_t* position = start;
    int remaining = total;
    int offset = 0;
    int tries = 10;  // for the whole send, shared by every chunk
    for (;;) {
        ORVAN_LOG_TRACE("Sending chunk, offset = " << offset << "/" << total);
        // On a cache hit total is 0, and the fixed 1.0 avoids dividing by it.
        const float part = cacheHit ? 1.0f : static_cast<float>(offset) / static_cast<float>(total);
        if (!progress_->update(index_, part)) {
            ORVAN_LOG_INFO("Interrupted sending " << name_ << " filter!");
            throw std::runtime_error("Interrupted sending " + name_ + " filter");
        }
        int written = 0;
        // Offers all that remains; the library says in written how much of it was taken.
        status = loaderRequest(loader_mutex_, [&] { return calls_.write(loader, position, remaining, &written); });
        switch (status) {
            case 0:
                return;
            case QVDSP_LOAD_MORE:
                // Without this check an answer that takes nothing would repeat the same write
                // forever, as only Load not ready uses up tries. After a cache hit remaining is 0,
                // so a request for more ends in one of these two throws.
                if (written == 0)
                    throw std::runtime_error("send_filter_chunk: " + statusToString(status) + ", no bytes written");
                if (written > remaining)
                    throw std::runtime_error("send_filter_chunk: " + statusToString(status) +
                                             ", too many bytes written (" + std::to_string(written) + ")");
                // With 100 bytes and 40 written, position moves to byte 40, 60 remain, and the
                // next pass reports 0.4.
                position += written;
                remaining -= written;
                offset = static_cast<int>(position - start);
                break;
            case QVDSP_READY_TO_COMMIT: {
                // True when no earlier chunk moved position and this write took the whole blob, or
                // when a cache hit left nothing to write.
                if ((position == start && written == remaining) || total == 0)
                    ORVAN_LOG_DEBUG("Filter cache used for " << name_ << " filter");
                status = loaderRequest(loader_mutex_, [&] { return calls_.commit(loader); });
                if (status != 0)
                    throwFailure(status, "qvdsp_filter_loader_commit(" + name_ + "): " + statusToString(status));
                // The answer is ignored, since a stop asked for after the commit comes too late.
                progress_->update(index_, 1.0f);
                return;
            }
            case QVDSP_LOAD_NOT_READY:
                // position is unchanged, so the same bytes are offered again. The sleep comes
                // before the count, so the tenth such answer also waits its 100 ms before the send
                // gives up.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (--tries == 0) throw std::runtime_error("send_filter_chunk: Wait timeout (" + name_ + ")");
                break;
            default: {
                ORVAN_LOG_ERROR("Got result: " << statusToString(status) << " (" << name_ << ")");
                // Taken before the cancel, so that an error the cancel itself logs cannot pass for
                // the cause of the write's failure.
                const std::string cause = status == QVDSP_GENERAL_FAILURE ? takeLastQvctlError() : std::string();
                {
                    std::lock_guard<std::mutex> lock(loader_mutex_);
                    calls_.cancel(loader);
                }
                const std::string text = "send_filter_chunk: " + statusToString(status) + " (" + name_ + ")";
                if (!cause.empty()) throw PeerFailure(text + ": the engine or the DSP host behind it failed: " + cause);
                throw std::runtime_error(text);
            }
        }
    }
}

}  // namespace qvctl
