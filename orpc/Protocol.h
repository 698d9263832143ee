// orpc wire protocol: the tag of a name, the status codes carried in every reply,
// the result codes of the client core, and the process-wide orpc logger.
//
// What you may rely on:
// - orpc_tag is the only identity that crosses the wire (names are never sent); it is
//   computed on every use, never cached, and bytes are taken unsigned.
// - Framing words (tags, status, text length) are big-endian 32-bit words; record bytes
//   are the sender's in-memory image. See Messages.h for the records.
// - The logger state (threshold, callback) is set at start-up and read without a
//   lock. orpc_log at level 5 (FATAL) always aborts the process after the line.
//
// Request:  method tag | [type tag | argument bytes]
// Reply:    status | text length n | n text bytes | [type tag | result bytes]
#pragma once

#include <cstddef>
#include <cstdint>

// Tag of a name: djb2 in unsigned 32-bit arithmetic. A null name tags to 0, the empty
// name to 5381.
uint32_t orpc_tag(const char* name);

enum orpc_status_code : int32_t {
    STATUS_ACK = 0,
    STATUS_DONE = 1,
    STATUS_CANCELLED = 2,
    STATUS_TRY_AGAIN = 3,
    STATUS_FAILED = -100,
    STATUS_NACK = -99,
    STATUS_UNIMPLEMENTED = -98,
    STATUS_CONNECTION_REFUSED = -97,
    STATUS_ARGUMENT_TYPE_ERROR = -96,
    STATUS_INVALID_ARGUMENT = -95,
    STATUS_INVALID_STATE = -94,
    STATUS_DATA_LOSS = -93,
    STATUS_MEMORY_ERROR = -92,
    STATUS_RPC_TIMEOUT = -91,
    STATUS_UNDEFINED = -1000,
};

// "STATUS_ACK", ...; "Unknown" for any value outside the table.
const char* orpc_status_name(int32_t status);

// The longest request a server takes, in bytes (tags included); a longer one is dropped
// by the transport, which closes that peer's connection, and a client refuses to send
// one. Every request of the protocol is far shorter (the longest is a stimulus start
// with an entry per device output).
constexpr size_t ORPC_MAX_REQUEST_SIZE = size_t(1) << 20;

enum orpc_client_error : int {
    CLIENT_SUCCESS = 0,
    CLIENT_FAILED = 1,
    CLIENT_INVALID_ARGUMENT = 2,
    CLIENT_MEMORY_ERROR = 3,
    CLIENT_SOCKET_OPEN_FAILED = 4,
    CLIENT_SOCKET_SETOPT_FAILED = 5,
    CLIENT_CONNECTION_ERROR = 6,
    CLIENT_TIMEOUT = 7,
    CLIENT_SEND_ERROR = 8,
    CLIENT_RECV_ERROR = 9,
    CLIENT_RECV_TYPE_ERROR = 10,
    CLIENT_RECV_LENGTH_ERROR = 11,
    CLIENT_RECV_TYPE_NO_HASH_ERROR = 12,
};

// Entry k of the 13-entry name table; "Unknown" outside it.
const char* orpc_client_error_name(int code);

// Logger levels: 0 TRACE, 1 DEBUG, 2 INFO, 3 WARNING, 4 ERROR, 5 FATAL.
using orpc_log_callback_t = void (*)(void* user, int level, const char* function, const char* text);

// Writes one line through the installed callback when level >= threshold (the text is
// formatted into at most 1022 characters). Level 5 aborts afterwards, always.
void orpc_log(int level, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// A null callback installs orpc_log_stderr.
void orpc_set_log_callback(orpc_log_callback_t callback, void* user);
void orpc_set_log_level(int level);
// Writes "[function] text" to standard error, no line end added.
void orpc_log_stderr(void* user, int level, const char* function, const char* text);
