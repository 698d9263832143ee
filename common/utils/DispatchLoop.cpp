/*
 * Reads a stream one byte at a time and gathers the bytes between the two frame marks into one
 * reused buffer. Each complete, non-empty frame goes to the handler as text, and a non-empty reply
 * goes out between the same marks. Bytes outside a frame are skipped.
 */
#include "common/utils/DispatchLoop.h"

#include <memory>
#include <stdexcept>

#include "common/log/Log.h"

namespace utils {

namespace {

constexpr int kStx = 0x02;
constexpr int kEtx = 0x03;
constexpr int kMaxOversizedInARow = 10;

}  // namespace

void do_dispatch_loop(const DispatchHandler& handler, size_t max_size) {
    do_dispatch_loop(handler, max_size, stdin, stdout);
}

void do_dispatch_loop(const DispatchHandler& handler, size_t max_size, FILE* in, FILE* out) {
    // Zero-filled, max_size payload bytes plus room for the terminator.
    std::unique_ptr<char[]> buffer(new char[max_size + 3]());
    long position = -1;  // -1 outside a frame, else the payload bytes collected so far
    int errors = 0;      // oversized frames since the last frame that reached the handler

    for (;;) {
        int c = getc_unlocked(in);  // the loop is the only reader of its stream
        if (c == EOF) {
            return;
        }
        if (c == kStx) {
            // A start mark inside a frame drops what was collected and begins afresh, so a
            // truncated frame cannot spoil the next one.
            position = 0;
            continue;
        }
        if (position < 0) {
            continue;
        }
        if (c != kEtx) {
            // Checked before storing: with max_size 4, the byte arriving at position 4 is the
            // fifth and drops the frame, while an end mark there is still accepted.
            if (static_cast<size_t>(position) >= max_size) {
                ORVAN_LOG_ERROR("Too large stdin input, discarding");
                if (++errors > kMaxOversizedInARow) {
                    buffer.reset();
                    throw std::runtime_error("Too many errors");
                }
                // The rest of the oversized frame now counts as bytes outside a frame.
                position = -1;
                continue;
            }
            buffer[position++] = static_cast<char>(c);
            continue;
        }
        if (position == 0) {
            position = -1;
            continue;
        }

        const unsigned long length = static_cast<unsigned long>(position);
        buffer[length] = '\0';
        position = -1;
        const char* payload = buffer.get();
        ORVAN_LOG_TRACE("> " << payload);
        try {
            std::string reply = handler(payload, length);
            if (!reply.empty()) {
                ORVAN_LOG_TRACE("< " << reply);
                std::fprintf(out, "%c%s%c", kStx, reply.c_str(), kEtx);
                std::fflush(out);
            } else {
                ORVAN_LOG_WARNING("Empty RPC response for '" << payload << "'");
            }
        } catch (const std::exception& e) {
            ORVAN_LOG_ERROR(e.what());
        }
        // Reached after a logged handler exception too, so such a frame also restarts the count.
        errors = 0;
    }
}

}  // namespace utils
