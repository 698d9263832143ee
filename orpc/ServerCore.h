// orpc server core: serves the orpc protocol on one nng REP socket, dispatching each
// request by its method tag to a registered handler on one of eight handler threads.
//
// What you may rely on:
// - Up to eight requests are in their handlers at once (each on a handler thread of the
//   server, never on one of nng's); handlers of one server must tolerate concurrent calls.
// - Every request is taken from its connection as it arrives and waits for a handler
//   thread in the order of arrival, so a connection is read on while its request waits
//   and a client that leaves meanwhile is seen to go: its connection is freed at once and
//   its request is dropped unserved. On an ipc:// endpoint a request is also dropped
//   unserved when its client has closed its connection by the time a handler thread
//   takes it up, however far the transport is behind in freeing the connection (the
//   socket's hang-up is asked as the request is taken up). A connection has at most one
//   request waiting: one that sends another before the first is served (a client that
//   timed out and calls again on its connection) has the later one served in the
//   earlier one's turn, and the earlier one gets no reply. Later is by arrival on the
//   connection, also for requests sent back to back: one that is taken up after a later
//   one of its connection (nng hands them on in either order) is dropped unserved.
// - The handler table is guarded by its own lock, held only to register, remove,
//   change a user pointer or look up; no handler ever runs under it. Handlers may be
//   registered, replaced or removed while serving; a request sees the table as it was
//   when it was looked up.
// - A handler receives the emptied request message and must append the complete
//   reply (orpc_msg_append_status, then orpc_msg_append_typed for a result); the core
//   sends whatever the message holds when the handler returns. A handler with an
//   argument receives a private copy of exactly the argument bytes that arrived.
// - orpc_server_close first stops taking requests, then waits (at most 1 s) until each
//   request already taken has been answered and its reply written to its connection, then
//   waits for a handler still running to return, drops the requests still waiting, and
//   frees everything. It must not be called from a handler.
// - A second registration of a method, or two names whose tags collide, aborts the
//   process (FATAL "hash collision!!").
// - A server holds at most ORPC_MAX_CONNECTIONS (64) connections at once, whatever its
//   clients do: a connection beyond them is closed as it arrives, before any request is
//   read from it (its client dials again, as after a refused dial, until its time-out;
//   a connection closed under a call fails it as for a server that is gone); a
//   connection whose client left is freed as the transport sees it go. On an
//   ipc:// endpoint every connection its listener accepted counts until its descriptor is
//   closed, negotiating or not, so the server's descriptors stay within the bound (plus
//   its listening socket, and those of listeners the watch below replaced until their
//   connections are freed) however fast clients come and leave.
// - An ipc:// server watches its listener: when no request arrived for 200 ms it makes
//   an SP handshake with its own endpoint and waits up to 2 s for the connection to
//   reach the socket. Three such probes in a row that get no connection through, with
//   no connection at all reaching the socket meanwhile, judge the listener broken: it
//   logs a WARNING and listens again (orpc_server_listen_again). A full backlog, a slow
//   handshake, or a probe the connection bound closes, says nothing about the listener
//   and is no failure. The new listener takes the socket file over before the former
//   one closes, so a client dialling meanwhile never finds the file missing; the former
//   listener's connections are closed (their clients' requests go again on a new
//   connection, or time out); the contexts keep serving. A close does not wait for a
//   handshake in progress: the watch leaves it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nng/nng.h>

#include "orpc/Protocol.h"

struct orpc_server_t;

using orpc_handler_cb = void (*)(void* user, nng_msg* message);
using orpc_handler_with_arg_cb = void (*)(void* user, const void* argument, size_t length,
                                          nng_msg* message);

// The longest server URL, in characters.
constexpr size_t ORPC_MAX_URL = 64;
// The connections one server holds at once; one more is closed as it arrives.
constexpr uint64_t ORPC_MAX_CONNECTIONS = 64;

// 0; -1 (out or url null); 1 (url longer than 64 characters); an nng error code (socket
// or lock could not be made); 1000 (a work context could not be made).
int orpc_server_create(orpc_server_t** out, const char* url);
// 0 listening and serving; 1 already started or listen failed.
int orpc_server_start_server(orpc_server_t* server);
// Replaces the listener of a started ipc:// server, as its watch does with one it judges
// broken: a new listener binds its socket file aside and renames it over the path, then
// the former one closes, leaving the file to the new one; the former one's connections
// are closed. 0; 1 (not an ipc:// server, not started, or the new listener could not
// listen: the former one then stays).
int orpc_server_listen_again(orpc_server_t* server);
// Null allowed.
void orpc_server_close(orpc_server_t* server);

// Mode given to an ipc:// socket file when it is bound, before anyone can connect
// (for example 0660). Negative (the default): the file keeps the mode the process's
// file-creation mask gives it. Takes effect at the next start.
void orpc_server_set_socket_mode(orpc_server_t* server, int mode);

// Asked before every bind of the server's listener (the start and each new listener of
// its watch): 0 lets the bind go ahead; anything else refuses it, with the reason written
// to the buffer (NUL-terminated). A start refused fails as a failed listen does; a
// listener the watch would replace is closed instead, with an ERROR naming the reason,
// and the watch ends: the server no longer listens there.
using orpc_bind_check_t = int (*)(void* user, const char* url, char* reason, size_t size);
void orpc_server_set_bind_check(orpc_server_t* server, orpc_bind_check_t check, void* user);

void orpc_server_set_handler(orpc_server_t* server, const char* method, orpc_handler_cb callback,
                             void* user);
void orpc_server_set_handler_with_arg(orpc_server_t* server, const char* method,
                                      const char* type, orpc_handler_with_arg_cb callback,
                                      void* user);
// 0 when the method is registered (its user pointer replaced), -1 when not.
int orpc_server_set_user_data(orpc_server_t* server, const char* method, void* user);
// 0, also when the method was not registered.
int orpc_server_remove_handler(orpc_server_t* server, const char* method);

// Appends the reply header. With a null format the text is empty; otherwise the text
// is formatted printf-style and cut to 1023 bytes. Returns 0 or an nng error code.
int orpc_msg_append_status(nng_msg* message, int32_t status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends the tag of the type name (0 when null), then the bytes.
int orpc_msg_append_typed(nng_msg* message, const char* type, const void* bytes, size_t length);

// Library set-up and shut-down of the messaging library for programs that drive the
// core directly.
void orpc_server_init();
void orpc_server_fini();
