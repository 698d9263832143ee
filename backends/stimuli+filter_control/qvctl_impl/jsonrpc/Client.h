// JSON-RPC 2.0 client of the control library: frames requests (0x02 text 0x03) onto a
// Transport, splits the reply stream into frames and hands each reply to the caller
// waiting for its id.
//
// What you may rely on:
// - Any number of threads may call send() at once; each blocks on its own condition
//   variable until its reply or its deadline, and a call never blocks past its time-out,
//   not even while another caller's write to the engine is stuck.
// - Frames of different callers never interleave on the wire (see Transport.h for a
//   frame whose write is abandoned).
// - Every way out of send() removes its pending entry; late replies are logged as stale
//   and dropped.
// - Lock order on the reader thread: transport callback mutex, pending mutex, the
//   waiting call's own mutex. A caller never holds two of these at once.
// - The destructor stops the transport (and with it the reader thread) before the
//   pending table and the receive buffer go.
// - Once the transport reports the engine's end, every waiting call and every later
//   one fails at once with the time-out error; nothing is sent any more.
// - Once goingDown() ran (the process is stopping), every waiting call and every later
//   one fails at once with "JsonRPC: going down, <method> not answered"; nothing is sent
//   any more, and the engine is ended as before when the client goes.
// - With a request limit, a request whose text is longer is never sent: send() throws
//   std::invalid_argument naming the method and the sizes.
// - Frames that are no JSON-RPC reply are logged at WARNING at most once a second;
//   the next report says how many were left out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Transport.h"

namespace jsonrpc {

class Client {
public:
    virtual ~Client() = default;
    // Sends one request and returns the whole reply object. A negative timeout_ms asks
    // the time-out table. Throws std::runtime_error "JsonRPC: Timeout calling method <m>".
    virtual nlohmann::json send(const std::string& method, nlohmann::json& params, int timeout_ms) = 0;
    // The process is stopping: no call waits on the engine from now on.
    virtual void goingDown() {}
};

using TimeoutTable = std::map<std::string, int>;

// Told once, on the transport's thread, when the engine process ended by itself (not
// when the client's own end stops it), after every waiting call was failed; how says how
// it ended (Transport.h).
using EndListener = std::function<void(const std::string& how)>;

// max_request: the longest request text sent, in bytes; 0: no limit.
std::shared_ptr<Client> createClient(std::unique_ptr<Transport> transport, const TimeoutTable& timeouts,
                                     size_t max_request = 0, EndListener onEnd = {});

constexpr int kDefaultTimeoutMs = 2000;
// The longest request text the engine takes in one frame, in bytes.
constexpr size_t kEngineFrameLimit = 65536;

class ClientImpl final : public Client {
public:
    ClientImpl(std::unique_ptr<Transport> transport, TimeoutTable timeouts, size_t max_request = 0,
               EndListener onEnd = {});
    ~ClientImpl() override;

    nlohmann::json send(const std::string& method, nlohmann::json& params, int timeout_ms) override;

    // Installs rx() as the transport's receive callback and engineEnded() as its end
    // callback.
    void attachReceiver();

    // The engine process has ended (how: as the transport tells it): fails every
    // waiting call and all later ones with a text that says so.
    void engineEnded(const std::string& how);

    void goingDown() override;

    // The receive callback: one chunk of the engine's standard output.
    void rx(const char* data, size_t len);

    // The time-out a call of `method` with `timeout_ms` waits, in milliseconds.
    int chooseTimeout(const std::string& method, int timeout_ms) const;

    size_t pendingCount() const;

private:
    using Completion = std::function<void(nlohmann::json&&)>;

    void handleFrame();
    // Fails every waiting call (under pending_mutex_).
    void failPendingLocked();

    std::atomic<int32_t> next_id_{0};
    std::unique_ptr<Transport> transport_;
    const TimeoutTable timeouts_;
    const size_t max_request_;
    const EndListener on_end_;

    // The write gate keeps one frame's bytes together. A caller waits for it only until
    // its own deadline, so a stuck write never holds another caller past its time-out.
    bool acquireWriteGate(Transport::Deadline deadline);
    void releaseWriteGate();

    std::mutex write_mutex_;
    std::condition_variable write_gate_cv_;
    bool writing_ = false;  // guarded by write_mutex_
    bool gate_closed_ = false;  // guarded by write_mutex_: going down, no frame leaves

    mutable std::mutex pending_mutex_;
    std::map<int, Completion> pending_calls_;
    bool engine_ended_ = false;  // guarded by pending_mutex_
    std::string engine_end_;     // guarded by pending_mutex_
    bool going_down_ = false;    // guarded by pending_mutex_

    // Touched only by the reader thread.
    std::string rx_buffer_;
    bool in_frame_ = false;
    std::chrono::steady_clock::time_point last_garbage_report_{};
    bool garbage_reported_ = false;
    uint64_t garbage_unreported_ = 0;
};

}  // namespace jsonrpc
