// Byte channel between the control library's JSON-RPC client and the engine process.
//
// What you may rely on:
// - The receive callback is called on the transport's own reader thread, one chunk at a
//   time and in order; it is never replaced while it runs.
// - Writes never raise SIGPIPE in the host: a write to an engine that has ended fails
//   quietly.
// - writeFrame() never blocks past its deadline. Frames never interleave, and a frame
//   whose write is abandoned is never resumed: it is closed with 0x03 before the next
//   frame, so the peer drops it and starts again at the next 0x02.
// - Destroying the StdTransport ends the engine within a bound and joins the reader
//   thread before the callback is released.
// - The end callback runs once, on a thread of the transport, as soon as the engine
//   process has ended and was reaped, or, for an engine that ended before the callback
//   was set, inside setEndCallback; never once the transport's destruction began. Its
//   text says how the engine ended: its exit status and the last line it wrote to its
//   standard error (the "FATAL: ..." line of an engine that could not start).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace jsonrpc {

class Transport {
public:
    using ReceiveCallback = std::function<void(const char*, size_t)>;
    using Deadline = std::chrono::steady_clock::time_point;
    using EndCallback = std::function<void(const std::string& how)>;

    virtual ~Transport() = default;
    virtual void setReceiveCallback(ReceiveCallback callback) = 0;
    // A transport without a process of its own never calls it.
    virtual void setEndCallback(EndCallback callback) { (void)callback; }
    // The process is going down: ending the peer later waits less for it to leave by itself
    // (about 0.2 s before the signals instead of 1 s).
    virtual void goingDown() {}
    // Sends bytes to the peer; the outcome is not reported.
    virtual void write(const char* data, size_t len) = 0;
    // Sends 0x02, text, 0x03. True when the whole frame went out before the deadline.
    virtual bool writeFrame(const std::string& text, Deadline deadline) {
        (void)deadline;
        write("\x02", 1);
        write(text.data(), text.size());
        write("\x03", 1);
        return true;
    }
};

// Starts `cmd` through "/bin/sh -c" as a child in its own process group, with piped
// standard streams. Throws std::runtime_error "Failed to start: '<cmd>'" when no child
// could be created.
std::unique_ptr<Transport> createStdTransport(const std::string& cmd);

}  // namespace jsonrpc
