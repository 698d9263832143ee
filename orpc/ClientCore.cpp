#include "orpc/ClientCore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>
#include <nng/transport/ipc/ipc.h>
#include <nng/transport/ws/websocket.h>

// Why a socket is not always closed with its handle:
// In nng 1.5.2 as released, a pipe closed by its own side while a message is arriving
// (its header read, its body not yet asked for) never finishes the protocol's receive on
// that pipe, and the one reaper thread of the process then waits for it for ever:
// every later nng_close and nng_fini of the process waits behind it. The build links
// nng with that mended (third_party/nng); the parking below still keeps a client off
// that path, and costs nothing for a client whose calls are answered. A REP peer sends
// nothing but replies, so a socket whose every request was answered is closed at once.
// A socket whose request went unanswered (its receive timed out or failed) may still
// get that reply at any moment; it is parked instead, still connected, and the next
// handle for the same URL takes it over (the late reply carries the old request ID and
// is dropped by the REQ protocol). A parked socket is closed once it has no pipe: a
// pipe the dialer makes again carries nothing, because the timed-out request was
// withdrawn, so no reply can come on it. At most as many sockets are parked per URL
// as calls to that URL were once waiting together.
namespace {

struct ClientSocket {
    nng_socket socket;
    std::string url;
    // Who besides root and this process's user may serve it; -1: nobody else.
    long trusted_uid = -1;
    std::atomic<int> pipes{0};
    // Signalled when a pipe is added (the background dial's end) or refused.
    std::mutex pipe_mutex;
    std::condition_variable pipe_added;
    // Under pipe_mutex: the user of the last server refused (kNoRefusal: none), and the
    // refused pipes, whose removal comes without an addition counted.
    long long refused_uid = -1;
    std::set<uint32_t> refused_pipes;
    // A request went out on this socket whose reply was never read.
    bool unanswered = false;
};

std::mutex park_mutex;
// Allocated once and never destroyed: the exit handler reads it after static objects
// may have gone.
std::vector<ClientSocket*>& parked() {
    static auto* list = new std::vector<ClientSocket*>();
    return *list;
}

constexpr long long kNoRefusal = -1;
// The peer's user could not be read from an ipc connection.
constexpr long long kUnknownPeer = -2;

bool trusted_peer(uint64_t uid, long trusted_uid) {
    return uid == 0 || uid == static_cast<uint64_t>(::geteuid()) ||
           (trusted_uid >= 0 && uid == static_cast<uint64_t>(trusted_uid));
}

// Runs as a connection is added, before the socket may send on it: whoever got to bind
// the socket's path first would otherwise be handed every request and could answer it.
// Only ipc connections carry the peer's credentials (the kernel's, taken when the
// server listened); other transports are not checked.
void check_peer(nng_pipe pipe, nng_pipe_ev, void* arg) {
    auto* cs = static_cast<ClientSocket*>(arg);
    if (cs->url.compare(0, 6, "ipc://") != 0) {
        return;
    }
    uint64_t uid = 0;
    long long refused = kNoRefusal;
    if (nng_pipe_get_uint64(pipe, NNG_OPT_IPC_PEER_UID, &uid) != 0) {
        refused = kUnknownPeer;
    } else if (!trusted_peer(uid, cs->trusted_uid)) {
        refused = static_cast<long long>(uid);
    }
    if (refused == kNoRefusal) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(cs->pipe_mutex);
        cs->refused_uid = refused;
        cs->refused_pipes.insert(nng_pipe_id(pipe));
    }
    nng_pipe_close(pipe);
    cs->pipe_added.notify_all();
}

void count_pipe(nng_pipe pipe, nng_pipe_ev ev, void* arg) {
    auto* cs = static_cast<ClientSocket*>(arg);
    if (ev == NNG_PIPE_EV_ADD_POST) {
        {
            std::lock_guard<std::mutex> lock(cs->pipe_mutex);
            cs->pipes.fetch_add(1);
        }
        cs->pipe_added.notify_all();
    } else if (ev == NNG_PIPE_EV_REM_POST) {
        {
            std::lock_guard<std::mutex> lock(cs->pipe_mutex);
            if (cs->refused_pipes.erase(nng_pipe_id(pipe)) != 0) {
                return;
            }
        }
        cs->pipes.fetch_sub(1);
    }
}

void close_socket(ClientSocket* cs) {
    nng_close(cs->socket);
    delete cs;
}

// Takes a parked socket of url that still has its pipe; closes parked sockets whose
// pipe is gone. Returns null when none is left for url.
ClientSocket* take_parked(const char* url, long trusted_uid) {
    std::vector<ClientSocket*> dead;
    ClientSocket* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(park_mutex);
        auto& list = parked();
        for (auto it = list.begin(); it != list.end();) {
            ClientSocket* cs = *it;
            if (cs->pipes.load() <= 0) {
                dead.push_back(cs);
                it = list.erase(it);
            } else if (found == nullptr && cs->url == url && cs->trusted_uid == trusted_uid) {
                found = cs;
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (ClientSocket* cs : dead) {
        close_socket(cs);
    }
    return found;
}

void park(ClientSocket* cs) {
    std::lock_guard<std::mutex> lock(park_mutex);
    parked().push_back(cs);
}

using Clock = std::chrono::steady_clock;

// The wait of a bounded dial between a refused or closed connection and its next
// attempt: at first below kRedialMinMs, then doubling up to below kRedialMaxMs.
constexpr nng_duration kRedialMinMs = 10;
constexpr nng_duration kRedialMaxMs = 100;

int set_timeouts(nng_socket socket, int timeout_ms) {
    const nng_duration ms = timeout_ms > 0 ? timeout_ms : NNG_DURATION_INFINITE;
    if (nng_setopt_ms(socket, NNG_OPT_RECVTIMEO, ms) != 0 || nng_setopt_ms(socket, NNG_OPT_SENDTIMEO, ms) != 0) {
        return CLIENT_SOCKET_SETOPT_FAILED;
    }
    return CLIENT_SUCCESS;
}

// Milliseconds left until a call's deadline, at least 1: 0 would mean "no limit".
nng_duration remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<nng_duration>(left) : 1;
}

// nng's synchronous dial waits for the connection and the SP negotiation without a bound
// of its own: a server that accepted but does not run (stopped, or too busy to
// negotiate) holds it for its 10 s negotiation limit, and a socket closed under it may
// leave it waiting for good. A bounded call therefore starts the dialer in the
// background and waits for its pipe up to the call's deadline. A missing ipc socket file
// (no server) fails at once, as the synchronous dial does; a refused connection, and one
// the server closed before the negotiation (a server at its bound of connections), is
// retried by the dialer until the deadline, after a wait that starts at kRedialMinMs and
// doubles up to kRedialMaxMs (nng draws each wait at random below it). nng's own first
// wait is up to a second: against a server at its bound, where a place frees as soon as
// a departed client's connection is freed, two refused attempts then spent a 2 s call's
// whole time-out while places came free meanwhile. 0, NNG_ETIMEDOUT when no pipe came
// in time, or NNG_EPERM when a server of an untrusted user answered.
int dial_until(ClientSocket* cs, const char* url, Clock::time_point deadline) {
    if (std::strncmp(url, "ipc://", 6) == 0) {
        struct stat st;
        if (::stat(url + 6, &st) != 0 && errno == ENOENT) {
            return NNG_ECONNREFUSED;
        }
    }
    nng_dialer dialer;
    int rv = nng_dialer_create(&dialer, cs->socket, url);
    if (rv == 0) {
        rv = nng_dialer_set_ms(dialer, NNG_OPT_RECONNMINT, kRedialMinMs);
    }
    if (rv == 0) {
        rv = nng_dialer_set_ms(dialer, NNG_OPT_RECONNMAXT, kRedialMaxMs);
    }
    if (rv == 0) {
        rv = nng_dialer_start(dialer, NNG_FLAG_NONBLOCK);
    }
    if (rv != 0) {
        return rv;
    }
    std::unique_lock<std::mutex> lock(cs->pipe_mutex);
    if (!cs->pipe_added.wait_until(lock, deadline,
                                   [cs] { return cs->pipes.load() > 0 || cs->refused_uid != kNoRefusal; })) {
        return NNG_ETIMEDOUT;
    }
    return cs->refused_uid != kNoRefusal ? NNG_EPERM : 0;
}

// Closes the parked sockets whose pipe is gone; true when none is left.
bool close_parked() {
    std::vector<ClientSocket*> dead;
    bool all = true;
    {
        std::lock_guard<std::mutex> lock(park_mutex);
        auto& list = parked();
        for (auto it = list.begin(); it != list.end();) {
            if ((*it)->pipes.load() <= 0) {
                dead.push_back(*it);
                it = list.erase(it);
            } else {
                all = false;
                ++it;
            }
        }
    }
    for (ClientSocket* cs : dead) {
        close_socket(cs);
    }
    return all;
}

}  // namespace

struct orpc_client_t {
    ClientSocket* cs;
    // The request this handle sent has not been answered yet.
    bool awaiting_reply;
    // The time-out covers the whole call: the dial, the send and the receive. A handle
    // used for a further call gets the time-out afresh for it.
    bool bounded;
    Clock::time_point deadline;
    int timeout_ms;
    bool sent;
};

int orpc_buffer_sink(void* context, const void* bytes, size_t length) {
    auto* ctx = static_cast<orpc_buffer_sink_ctx*>(context);
    if (ctx == nullptr || ctx->destination == nullptr) {
        return CLIENT_SUCCESS;
    }
    if (length < ctx->size) {
        return CLIENT_RECV_LENGTH_ERROR;
    }
    std::memcpy(ctx->destination, bytes, ctx->size);
    return CLIENT_SUCCESS;
}

int orpc_string_sink(void* context, const void* bytes, size_t length) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), length);
    return CLIENT_SUCCESS;
}

int orpc_client_open(orpc_client_t** out, const char* url, int timeout_ms) {
    return orpc_client_open_trusting(out, url, timeout_ms, -1, nullptr);
}

int orpc_client_open_trusting(orpc_client_t** out, const char* url, int timeout_ms, long trusted_uid,
                              long long* refused_uid) {
    if (refused_uid != nullptr) {
        *refused_uid = kNoRefusal;
    }
    if (out == nullptr) {
        return CLIENT_INVALID_ARGUMENT;
    }
    const bool bounded = timeout_ms > 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bounded ? timeout_ms : 0);
    auto* client = new (std::nothrow) orpc_client_t{nullptr, false, bounded, deadline, timeout_ms, false};
    if (client == nullptr) {
        return CLIENT_MEMORY_ERROR;
    }
    if (url != nullptr) {
        if (ClientSocket* cs = take_parked(url, trusted_uid)) {
            // The send is bounded too: a request to a server that went away after the
            // dial would otherwise wait for a new peer without end.
            if (set_timeouts(cs->socket, timeout_ms) != CLIENT_SUCCESS) {
                park(cs);
                delete client;
                return CLIENT_SOCKET_SETOPT_FAILED;
            }
            client->cs = cs;
            *out = client;
            return CLIENT_SUCCESS;
        }
    }
    auto* cs = new (std::nothrow) ClientSocket();
    if (cs == nullptr) {
        delete client;
        return CLIENT_MEMORY_ERROR;
    }
    cs->trusted_uid = trusted_uid;
    if (url != nullptr) {
        cs->url = url;
    }
    if (nng_req0_open(&cs->socket) != 0) {
        delete cs;
        delete client;
        return CLIENT_SOCKET_OPEN_FAILED;
    }
    // Nothing below has a pipe yet, so each failure closes the socket at once.
    if (set_timeouts(cs->socket, timeout_ms) != CLIENT_SUCCESS ||
        nng_pipe_notify(cs->socket, NNG_PIPE_EV_ADD_PRE, check_peer, cs) != 0 ||
        nng_pipe_notify(cs->socket, NNG_PIPE_EV_ADD_POST, count_pipe, cs) != 0 ||
        nng_pipe_notify(cs->socket, NNG_PIPE_EV_REM_POST, count_pipe, cs) != 0) {
        close_socket(cs);
        delete client;
        return CLIENT_SOCKET_SETOPT_FAILED;
    }
    // A dial that cannot complete within the time-out fails as a refused one does. A
    // synchronous dial returns once its first connection was added or refused.
    int rv = url == nullptr ? NNG_EINVAL
                            : (bounded ? dial_until(cs, url, deadline) : nng_dial(cs->socket, url, nullptr, 0));
    long long refused = kNoRefusal;
    {
        std::lock_guard<std::mutex> lock(cs->pipe_mutex);
        refused = cs->refused_uid;
    }
    if (rv != 0 || refused != kNoRefusal) {
        close_socket(cs);
        delete client;
        if (refused_uid != nullptr) {
            *refused_uid = refused;
        }
        return CLIENT_CONNECTION_ERROR;
    }
    client->cs = cs;
    *out = client;
    return CLIENT_SUCCESS;
}

void orpc_client_close(orpc_client_t* client) {
    if (client == nullptr) {
        return;
    }
    ClientSocket* cs = client->cs;
    if (client->awaiting_reply) {
        cs->unanswered = true;
    }
    delete client;
    if (cs->unanswered && cs->pipes.load() > 0) {
        park(cs);
    } else {
        close_socket(cs);
    }
}

int orpc_client_send(orpc_client_t* client, const char* method, const char* type,
                     const void* data, size_t length) {
    if (client == nullptr) {
        return CLIENT_SEND_ERROR;
    }
    // A server drops a longer request with its connection, and a REQ socket whose
    // connection drops while it sends can stall this process's nng teardown; such a
    // request never gets an answer anyway.
    const bool with_argument = data != nullptr && length != 0 && type != nullptr;
    if (with_argument && length > ORPC_MAX_REQUEST_SIZE - 8) {
        return CLIENT_SEND_ERROR;
    }
    nng_msg* msg = nullptr;
    if (nng_msg_alloc(&msg, 0) != 0) {
        return CLIENT_MEMORY_ERROR;
    }
    int rv = nng_msg_append_u32(msg, orpc_tag(method));
    if (rv == 0 && with_argument) {
        rv = nng_msg_append_u32(msg, orpc_tag(type));
        if (rv == 0) {
            rv = nng_msg_append(msg, data, length);
        }
    }
    if (client->bounded && client->sent) {
        client->deadline = Clock::now() + std::chrono::milliseconds(client->timeout_ms);
    }
    client->sent = true;
    if (rv == 0 && client->bounded) {
        rv = nng_setopt_ms(client->cs->socket, NNG_OPT_SENDTIMEO, remaining_ms(client->deadline));
    }
    if (rv == 0) {
        rv = nng_sendmsg(client->cs->socket, msg, 0);
    }
    if (rv != 0) {
        nng_msg_free(msg);
        return rv == NNG_ETIMEDOUT ? CLIENT_TIMEOUT : CLIENT_SEND_ERROR;
    }
    // The protocol has handed the request to a pipe: a reply may come from now on.
    client->awaiting_reply = true;
    return CLIENT_SUCCESS;
}

int orpc_client_receive(orpc_client_t* client, orpc_status_t** out, const char* type,
                        orpc_sink_t sink, void* context) {
    if (sink == nullptr || out == nullptr || client == nullptr) {
        return CLIENT_INVALID_ARGUMENT;
    }
    nng_msg* msg = nullptr;
    int rv = 0;
    if (client->bounded) {
        rv = nng_setopt_ms(client->cs->socket, NNG_OPT_RECVTIMEO, remaining_ms(client->deadline));
    }
    if (rv == 0) {
        rv = nng_recvmsg(client->cs->socket, &msg, 0);
    }
    if (rv == 0) {
        client->awaiting_reply = false;
    }
    if (rv == NNG_ETIMEDOUT) {
        return CLIENT_TIMEOUT;
    }
    if (rv != 0) {
        return CLIENT_RECV_ERROR;
    }
    if (nng_msg_len(msg) < 8) {
        nng_msg_free(msg);
        return CLIENT_RECV_ERROR;
    }
    uint32_t status = 0;
    uint32_t n = 0;
    nng_msg_trim_u32(msg, &status);
    nng_msg_trim_u32(msg, &n);
    if (n > nng_msg_len(msg)) {
        nng_msg_free(msg);
        return CLIENT_RECV_ERROR;
    }
    auto* block = static_cast<orpc_status_t*>(std::calloc(1, static_cast<size_t>(n) + 12));
    if (block == nullptr) {
        nng_msg_free(msg);
        return CLIENT_MEMORY_ERROR;
    }
    block->status = static_cast<int32_t>(status);
    block->length = n;
    if (n > 0) {
        std::memcpy(block->text, nng_msg_body(msg), n);
        nng_msg_trim(msg, n);
    }
    int code = CLIENT_SUCCESS;
    if (nng_msg_len(msg) > 0) {
        uint32_t tag = 0;
        if (nng_msg_trim_u32(msg, &tag) != 0) {
            code = CLIENT_RECV_TYPE_NO_HASH_ERROR;
        } else if (type != nullptr && tag != orpc_tag(type)) {
            code = CLIENT_RECV_TYPE_ERROR;
        } else {
            code = sink(context, nng_msg_body(msg), nng_msg_len(msg));
        }
    }
    nng_msg_free(msg);
    if (code != CLIENT_SUCCESS) {
        std::free(block);
        return code;
    }
    *out = block;
    return CLIENT_SUCCESS;
}

int orpc_client_receive_into(orpc_client_t* client, orpc_status_t** out, const char* type,
                             void* destination, size_t size) {
    orpc_buffer_sink_ctx ctx{destination, destination != nullptr ? size : 0};
    return orpc_client_receive(client, out, type, orpc_buffer_sink, &ctx);
}

void orpc_status_free(orpc_status_t* status) { std::free(status); }

void orpc_client_init() {
    // Legacy entry points: transports register themselves in this library version.
    nng_ipc_register();
    nng_ws_register();
    nng_wss_register();
}

void orpc_client_fini() { orpc_fini(); }

// A parked socket that still has its pipe may be receiving its late reply; closing it,
// which nng_fini does, could stop the process's exit for good. The process ends
// anyway, so the library is then left as it stands.
void orpc_fini() {
    if (close_parked()) {
        nng_fini();
    }
}

void orpc_register_fini() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(orpc_fini); });
}
