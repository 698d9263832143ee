/*
 * Turns names into wire tags and codes into names for messages, and holds the process-wide logger.
 * A log line is filtered by the threshold, formatted into a stack buffer and passed to the
 * installed callback; until one is installed, lines are dropped.
 */
#include "orpc/Protocol.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

uint32_t orpc_tag(const char* name) {
    if (name == nullptr) {
        return 0;
    }
    // Wraps modulo 2^32, so both ends get the same tag. For "a": 5381 * 33 + 97 = 177670.
    uint32_t tag = 5381;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        tag = tag * 33u + *p;
    }
    return tag;
}

const char* orpc_status_name(int32_t status) {
    switch (status) {
        case STATUS_ACK: return "STATUS_ACK";
        case STATUS_DONE: return "STATUS_DONE";
        case STATUS_CANCELLED: return "STATUS_CANCELLED";
        case STATUS_TRY_AGAIN: return "STATUS_TRY_AGAIN";
        case STATUS_FAILED: return "STATUS_FAILED";
        case STATUS_NACK: return "STATUS_NACK";
        case STATUS_UNIMPLEMENTED: return "STATUS_UNIMPLEMENTED";
        case STATUS_CONNECTION_REFUSED: return "STATUS_CONNECTION_REFUSED";
        case STATUS_ARGUMENT_TYPE_ERROR: return "STATUS_ARGUMENT_TYPE_ERROR";
        case STATUS_INVALID_ARGUMENT: return "STATUS_INVALID_ARGUMENT";
        case STATUS_INVALID_STATE: return "STATUS_INVALID_STATE";
        case STATUS_DATA_LOSS: return "STATUS_DATA_LOSS";
        case STATUS_MEMORY_ERROR: return "STATUS_MEMORY_ERROR";
        case STATUS_RPC_TIMEOUT: return "STATUS_RPC_TIMEOUT";
        case STATUS_UNDEFINED: return "STATUS_UNDEFINED";
        default: return "Unknown";
    }
}

const char* orpc_client_error_name(int code) {
    // Position is the code, so the order must follow orpc_client_error.
    static const char* const names[13] = {
        "CLIENT_SUCCESS",
        "CLIENT_FAILED",
        "CLIENT_INVALID_ARGUMENT",
        "CLIENT_MEMORY_ERROR",
        "CLIENT_SOCKET_OPEN_FAILED",
        "CLIENT_SOCKET_SETOPT_FAILED",
        "CLIENT_CONNECTION_ERROR",
        "CLIENT_TIMEOUT",
        "CLIENT_SEND_ERROR",
        "CLIENT_RECV_ERROR",
        "CLIENT_RECV_TYPE_ERROR",
        "CLIENT_RECV_LENGTH_ERROR",
        "CLIENT_RECV_TYPE_NO_HASH_ERROR",
    };
    if (code < 0 || code >= 13) {
        return "Unknown";
    }
    return names[code];
}

namespace {

// Set at start-up, read by every thread that logs; atomics keep those reads defined
// when a second server constructor writes the same values again.
std::atomic<int> log_threshold{4};
std::atomic<orpc_log_callback_t> log_callback{nullptr};
std::atomic<void*> log_user{nullptr};

}  // namespace

void orpc_log(int level, const char* function, const char* format, ...) {
    orpc_log_callback_t callback = log_callback.load(std::memory_order_acquire);
    // Compared unsigned, so a negative level counts as very high: -1 becomes 4294967295 and passes
    // a threshold of 4.
    if (static_cast<unsigned>(level) >= static_cast<unsigned>(log_threshold.load()) &&
        callback != nullptr) {
        char text[1024];
        va_list args;
        va_start(args, format);
        // n serves only to detect failure. A 1500-character line gives n = 1500 and still goes
        // out, cut to its first 1022 characters.
        int n = std::vsnprintf(text, 1023, format, args);
        va_end(args);
        if (n < 0) {
            // After a formatting error the buffer's content is not dependable, so the callback
            // gets an empty text.
            text[0] = '\0';
        }
        callback(log_user.load(), level, function, text);
    }
    // Outside the filter above, so a fatal call aborts even when its line was below the threshold
    // or no callback is set.
    if (level == 5) {
        std::abort();
    }
}

void orpc_set_log_callback(orpc_log_callback_t callback, void* user) {
    // Stored before the callback: the release store below pairs with the acquire load in orpc_log,
    // so a thread that sees the new callback also sees this pointer.
    log_user.store(user);
    log_callback.store(callback != nullptr ? callback : &orpc_log_stderr,
                       std::memory_order_release);
}

void orpc_set_log_level(int level) { log_threshold.store(level); }

void orpc_log_stderr(void* /*user*/, int /*level*/, const char* function, const char* text) {
    // Null strings print as empty, since passing null to %s is undefined.
    std::fprintf(stderr, "[%s] %s", function != nullptr ? function : "", text != nullptr ? text : "");
}
