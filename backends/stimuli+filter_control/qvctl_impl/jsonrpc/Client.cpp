#include "Client.h"

#include <condition_variable>
#include <stdexcept>
#include <utility>

#include "../Logging.h"
#include "common/JsonBounds.h"

namespace jsonrpc {

namespace {

constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';
constexpr size_t kRxReserve = 8192;
// The engine's largest reply is a few KiB; a frame past this is no reply, and is dropped
// as it comes instead of growing the buffer without end.
constexpr size_t kMaxFrameBytes = size_t(16) << 20;
constexpr auto kGarbageReportInterval = std::chrono::seconds(1);

std::runtime_error timeoutError(const std::string& method) {
    return std::runtime_error("JsonRPC: Timeout calling method " + method);
}

// A call that cannot be answered because the engine process is gone: no time-out.
std::runtime_error engineEndedError(const std::string& method, const std::string& how) {
    return std::runtime_error("JsonRPC: the engine ended before answering " + method + (how.empty() ? "" : ": " + how));
}

// A call cut off because the process is stopping: the engine may well be alive.
std::runtime_error goingDownError(const std::string& method) {
    return std::runtime_error("JsonRPC: going down, " + method + " not answered");
}

struct CallState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    nlohmann::json reply;
};

// "id" as the reply's matching key: integers give their low 32 bits, floats are
// truncated, booleans give 0 or 1; anything else is the JSON library's type error.
int replyId(const nlohmann::json& reply) {
    if (!reply.is_object()) {
        return reply["id"].get<int>();  // throws "cannot use operator[] with a string argument with ..."
    }
    auto it = reply.find("id");
    const nlohmann::json id = it == reply.end() ? nlohmann::json() : *it;
    switch (id.type()) {
        case nlohmann::json::value_t::number_integer:
            return static_cast<int>(static_cast<uint32_t>(id.get<int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<int>(static_cast<uint32_t>(id.get<uint64_t>()));
        case nlohmann::json::value_t::number_float: {
            const double v = id.get<double>();
            if (!(v > -2147483649.0 && v < 2147483648.0)) {
                // Out of range of any id ever sent: match nothing.
                return v < 0 ? INT32_MIN : INT32_MAX;
            }
            return static_cast<int>(v);
        }
        default:
            return id.get<int>();  // booleans convert; the rest throws "type must be number, but is ..."
    }
}

}  // namespace

ClientImpl::ClientImpl(std::unique_ptr<Transport> transport, TimeoutTable timeouts, size_t max_request,
                       EndListener onEnd)
    : transport_(std::move(transport)),
      timeouts_(std::move(timeouts)),
      max_request_(max_request),
      on_end_(std::move(onEnd)) {}

ClientImpl::~ClientImpl() {
    // The transport ends the engine and joins the reader thread, which runs rx() on the
    // members below; it must go first.
    transport_.reset();
}

int ClientImpl::chooseTimeout(const std::string& method, int timeout_ms) const {
    if (timeout_ms >= 0) {
        return timeout_ms;
    }
    auto it = timeouts_.find(method);
    if (it == timeouts_.end()) {
        it = timeouts_.find("*");
    }
    return it == timeouts_.end() ? kDefaultTimeoutMs : it->second;
}

void ClientImpl::attachReceiver() {
    // A plain pointer is enough: the destructor joins the reader thread before any
    // member that rx() touches goes.
    transport_->setReceiveCallback([this](const char* data, size_t len) { rx(data, len); });
    transport_->setEndCallback([this](const std::string& how) { engineEnded(how); });
}

void ClientImpl::engineEnded(const std::string& how) {
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        engine_ended_ = true;
        engine_end_ = how;
        failPendingLocked();
    }
    if (on_end_) on_end_(how);
}

void ClientImpl::goingDown() {
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        going_down_ = true;
        failPendingLocked();
    }
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        gate_closed_ = true;
    }
    write_gate_cv_.notify_all();
    transport_->goingDown();
}

void ClientImpl::failPendingLocked() {
    for (auto& entry : pending_calls_) {
        // A discarded value is no reply: the waiting call fails with the engine's end or
        // the process's stop, whichever came first.
        entry.second(nlohmann::json(nlohmann::json::value_t::discarded));
    }
    pending_calls_.clear();
}

size_t ClientImpl::pendingCount() const {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    return pending_calls_.size();
}

bool ClientImpl::acquireWriteGate(Transport::Deadline deadline) {
    std::unique_lock<std::mutex> lock(write_mutex_);
    if (!write_gate_cv_.wait_until(lock, deadline, [this] { return !writing_ || gate_closed_; }) || gate_closed_) {
        return false;  // another caller's write is stuck, or the process stops; this request never leaves
    }
    writing_ = true;
    return true;
}

void ClientImpl::releaseWriteGate() {
    {
        std::lock_guard<std::mutex> lock(write_mutex_);
        writing_ = false;
    }
    write_gate_cv_.notify_one();
}

nlohmann::json ClientImpl::send(const std::string& method, nlohmann::json& params, int timeout_ms) {
    const int id = next_id_.fetch_add(1);
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", id}};

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(chooseTimeout(method, timeout_ms));
    const std::string text = request.dump();
    if (max_request_ > 0 && text.size() > max_request_) {
        throw std::invalid_argument("JsonRPC: request for method " + method + " of " + std::to_string(text.size()) +
                                    " bytes exceeds the engine's limit of " + std::to_string(max_request_) + " bytes");
    }

    auto call = std::make_shared<CallState>();
    {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        if (going_down_) {
            throw goingDownError(method);
        }
        if (engine_ended_) {
            throw engineEndedError(method, engine_end_);
        }
        pending_calls_[id] = [call](nlohmann::json&& reply) {
            std::lock_guard<std::mutex> call_lock(call->mutex);
            call->reply = std::move(reply);
            call->done = true;
            call->done_cv.notify_one();
        };
    }
    // Runs on every way out once the entry exists, after the call's own mutex is released.
    auto removeEntry = [this, id]() {
        bool erased = false;
        {
            std::lock_guard<std::mutex> lock(pending_mutex_);
            erased = pending_calls_.erase(id) != 0;
        }
        if (erased) {
            ORVAN_LOG_DEBUG("RPC receive map erased entry for " << id << " (timeout)");
        }
    };
    struct EntryGuard {
        decltype(removeEntry)& remove;
        ~EntryGuard() { remove(); }
    } guard{removeEntry};

    QVCTL_LOG_AS(orvan::log::TRACE, "send", "> " << text);

    if (acquireWriteGate(deadline)) {
        struct Release {
            ClientImpl* self;
            ~Release() { self->releaseWriteGate(); }
        } release{this};
        transport_->writeFrame(text, deadline);  // a frame that did not go out ends by the time-out
    }

    nlohmann::json reply;
    {
        std::unique_lock<std::mutex> call_lock(call->mutex);
        if (!call->done_cv.wait_until(call_lock, deadline, [&call] { return call->done; })) {
            throw timeoutError(method);
        }
        reply = std::move(call->reply);
    }
    if (reply.is_discarded()) {
        std::lock_guard<std::mutex> lock(pending_mutex_);
        if (going_down_) {
            throw goingDownError(method);
        }
        throw engineEndedError(method, engine_end_);
    }
    QVCTL_LOG_AS(orvan::log::TRACE, "send", "< " << reply.dump());
    return reply;
}

void ClientImpl::rx(const char* data, size_t len) {
    if (rx_buffer_.capacity() < kRxReserve) {
        rx_buffer_.reserve(kRxReserve);
    }
    for (size_t i = 0; i < len; ++i) {
        const char byte = data[i];
        if (!in_frame_) {
            in_frame_ = byte == kStx;
        } else if (byte == kEtx) {
            in_frame_ = false;
            if (!rx_buffer_.empty()) {
                handleFrame();
                rx_buffer_.clear();
            }
        } else if (rx_buffer_.size() < kMaxFrameBytes) {
            rx_buffer_.push_back(byte);
        } else {
            // Dropped whole: the rest up to its end is no frame either.
            in_frame_ = false;
            rx_buffer_ = "a frame longer than " + std::to_string(kMaxFrameBytes) + " bytes";
            handleFrame();
            rx_buffer_.clear();
        }
    }
}

void ClientImpl::handleFrame() {
    try {
        const std::string nesting = utils::jsonNestingFault(rx_buffer_);
        if (!nesting.empty()) throw std::runtime_error("A frame is refused: " + nesting);
        nlohmann::json reply = nlohmann::json::parse(rx_buffer_);
        const int id = replyId(reply);
        std::lock_guard<std::mutex> lock(pending_mutex_);
        auto it = pending_calls_.find(id);
        if (it == pending_calls_.end()) {
            QVCTL_LOG_AS(orvan::log::DEBUG, "rx", "Response gotten for stale RPC " << id);
            return;
        }
        Completion complete = std::move(it->second);
        pending_calls_.erase(it);
        complete(std::move(reply));
    } catch (const std::exception& e) {
        // An engine that writes garbage without end must not flood the log.
        const auto now = std::chrono::steady_clock::now();
        if (garbage_reported_ && now - last_garbage_report_ < kGarbageReportInterval) {
            ++garbage_unreported_;
            return;
        }
        if (garbage_unreported_ > 0) {
            QVCTL_LOG_AS(orvan::log::WARNING, "rx",
                         garbage_unreported_ << " more frames that are no reply were not logged");
            garbage_unreported_ = 0;
        }
        garbage_reported_ = true;
        last_garbage_report_ = now;
        QVCTL_LOG_AS(orvan::log::WARNING, "rx", e.what());
        QVCTL_LOG_AS(orvan::log::WARNING, "rx", "From string: '" << rx_buffer_ << "'");
    }
}

std::shared_ptr<Client> createClient(std::unique_ptr<Transport> transport, const TimeoutTable& timeouts,
                                     size_t max_request, EndListener onEnd) {
    auto client = std::make_shared<ClientImpl>(std::move(transport), timeouts, max_request, std::move(onEnd));
    client->attachReceiver();
    return client;
}

}  // namespace jsonrpc
