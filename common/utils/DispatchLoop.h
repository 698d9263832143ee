// The byte-level half of the engine's request channel: cuts standard input into
// frames (0x02 payload 0x03), hands each complete frame to a handler and writes the
// handler's reply back as one frame on standard output.
//
// What you may rely on:
// - One request at a time: no byte is read until the handler has returned and its
//   reply is written and flushed, so replies leave in the order of the requests.
// - The payload handed to the handler is NUL-terminated just behind its last byte.
// - One receive buffer of max_size + 3 bytes for the whole run; nothing is allocated
//   per frame by the loop itself.
// - A frame larger than max_size is dropped with an ERROR line; eleven such frames with
//   no handled frame between them end the loop with std::runtime_error "Too many errors".
// - A handler exception is logged at ERROR and that request gets no reply.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace utils {

using DispatchHandler = std::function<std::string(const char* payload, unsigned long length)>;

// Runs on standard input and standard output until end of input.
void do_dispatch_loop(const DispatchHandler& handler, size_t max_size);

// The same loop over any pair of streams (tests drive it through pipes or memory files).
void do_dispatch_loop(const DispatchHandler& handler, size_t max_size, FILE* in, FILE* out);

}  // namespace utils
