// orpc client core: one request and one reply over one nng REQ socket.
//
// What you may rely on:
// - Every function returns a client result code (orpc_client_error, Protocol.h); on
//   failure nothing is written to an out pointer and everything made is released.
// - No request goes to an ipc:// server of a user the caller does not trust (root, its
//   own user and one it names): the kernel's credentials of the listening peer decide.
// - orpc_client_open dials synchronously: a server that is not running fails there,
//   at once, with CLIENT_CONNECTION_ERROR, and so does a dial that cannot complete
//   within the time-out (a server that accepted but does not run). A connection the
//   server refused or closed before the negotiation (a server at its bound) is tried
//   again within the time-out, after at most 100 ms.
// - A time-out covers the whole call: the dial, the send and the receive together
//   take no longer (give or take a millisecond).
// - orpc_client_close never waits on a reply that may still be arriving: a socket whose
//   request went unanswered stays connected and serves a later handle for the same URL
//   (ClientCore.cpp says why).
// - A handle is used by one thread at a time; callers build one per call.
// - A received status block is one zero-filled allocation of n + 12 bytes, so its
//   text is always NUL-terminated; free it with orpc_status_free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orpc/Protocol.h"

struct orpc_client_t;

struct orpc_status_t {
    int32_t status;
    uint32_t length;
    char text[4];  // length bytes and a NUL; the allocation extends past the array
};

// Accepts (returns 0) or refuses (a client code) the result bytes of a reply.
using orpc_sink_t = int (*)(void* context, const void* bytes, size_t length);

struct orpc_buffer_sink_ctx {
    void* destination;
    size_t size;
};

// Copies exactly size bytes of a result at least size long (a longer one is cut);
// CLIENT_RECV_LENGTH_ERROR for a shorter one. A null destination accepts anything.
int orpc_buffer_sink(void* context, const void* bytes, size_t length);
// Appends the bytes to the std::string the context points at.
int orpc_string_sink(void* context, const void* bytes, size_t length);

// timeout_ms <= 0: no limit (the dial, the send and the receive wait as long as they take).
// The server must run as root or as this process's user (as orpc_client_open_trusting
// without a trusted user).
int orpc_client_open(orpc_client_t** out, const char* url, int timeout_ms);
// As orpc_client_open, and the user of an ipc:// server (its credentials as the kernel
// took them when it listened) must be root, this process's user or trusted_uid (-1: no
// one else). A connection to another user's server is closed before anything is sent on
// it and the open fails with CLIENT_CONNECTION_ERROR; *refused_uid (when given) is then
// that user (-2 when the credentials could not be read), otherwise -1. Connections the
// socket makes again later (a server that restarted) are checked the same way.
int orpc_client_open_trusting(orpc_client_t** out, const char* url, int timeout_ms, long trusted_uid,
                              long long* refused_uid);
void orpc_client_close(orpc_client_t* client);
// The argument goes out only when type, data and a non-zero length are all given.
int orpc_client_send(orpc_client_t* client, const char* method, const char* type,
                     const void* data, size_t length);
// A null type accepts any result type tag. A reply without result leaves the sink
// uncalled.
int orpc_client_receive(orpc_client_t* client, orpc_status_t** out, const char* type,
                        orpc_sink_t sink, void* context);
int orpc_client_receive_into(orpc_client_t* client, orpc_status_t** out, const char* type,
                             void* destination, size_t size);
void orpc_status_free(orpc_status_t* status);

void orpc_client_init();
void orpc_client_fini();
// Registers orpc_fini with the process's exit handlers, once per process.
void orpc_register_fini();
void orpc_fini();
