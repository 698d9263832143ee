#include "orpc/ServerCore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nng/protocol/reqrep0/rep.h>
#include <nng/supplemental/util/platform.h>
#include <nng/transport/ipc/ipc.h>
#include <nng/transport/ws/websocket.h>

namespace {

constexpr size_t kNameSize = 64;

// The threads that run handlers: as many requests are in their handlers at once.
constexpr int kHandlers = 8;
// The contexts that take requests from the connections. A connection is read from only
// while a context takes what it sends: one whose request is held by the socket because
// every context is taken is not read on, so the end of its client goes unseen and its
// place under the connection bound stays taken until a handler serves the request (a
// reply that fails). With the handlers waiting on a peer, clients that sent a request
// and left took every place, and honest clients were refused. So every request is taken
// at once: a connection has at most one request waiting for a handler (below), the
// bound lets in ORPC_MAX_CONNECTIONS connections, and the rest is for the requests in
// the handlers and the replies under way.
constexpr int kContexts = kHandlers + 2 * static_cast<int>(ORPC_MAX_CONNECTIONS);

// WORK_WAITING: a request waits for a handler thread; WORK_HANDLING: it is in its
// handler; WORK_STOPPED: the server closes and the context takes no further request.
enum orpc_work_state { WORK_INITIAL, WORK_RECEIVING, WORK_WAITING, WORK_HANDLING, WORK_SENDING, WORK_STOPPED };

struct orpc_handler_entry {
    uint32_t method_tag;
    uint32_t type_tag;  // 0: the handler takes no argument
    void* callback;     // orpc_handler_cb or orpc_handler_with_arg_cb, by type_tag
    void* user;
    char method_name[kNameSize];
    char type_name[kNameSize];
};

struct orpc_work_context {
    orpc_work_state state;
    nng_aio* aio;
    nng_ctx ctx;
    orpc_server_t* server;
    uint32_t pipe;  // the connection the request in hand came on
};

// The requests taken and the threads that handle them. Handlers never run on nng's own
// threads: a handler may wait long (on another process), and nng's callback threads are
// few and shared by every socket of the process; with them taken by handlers nothing of
// nng goes on, the negotiation of new connections and the freeing of departed ones
// included, and clients are refused while the handlers wait.
//
// A request waits in `queue`, in the order of arrival, until a handler thread is free.
// It is dropped unserved when its connection goes meanwhile (its client has left and
// would not read the reply), and when its connection sends another request before it
// is served: the later one takes its turn. An orpc client sends again on its connection
// only after a time-out, and withdraws the earlier request with it; serving that one
// first would have the handlers work for nobody while the client waits. "Later" is by
// arrival on the connection, which the REP protocol numbers in each request's header:
// the contexts take up one connection's requests on nng's threads in either order, and
// a request taken up after a later one of its connection is dropped unserved.
struct orpc_connection {
    orpc_work_context* waiting = nullptr;  // the request waiting for a handler, if any
    uint32_t latest = 0;                   // the arrival number of its latest request taken
    bool taken = false;                    // a request of it was taken: latest holds
};

struct orpc_work {
    // Guards everything below and the contexts' states. A context arms a receive only
    // while the server is not closing, and the close cancels exactly the receives that
    // are armed. Held while calling into nng to receive or send, never in a handler.
    std::mutex mutex;
    std::condition_variable request_waits;  // for the handler threads
    std::condition_variable state_changed;  // a context holds no request any more
    bool closing = false;
    bool quit = false;      // the handler threads end
    bool released = false;  // the contexts are being freed: nothing more is queued
    std::deque<orpc_work_context*> queue;
    // The socket's connections, from their addition to their removal.
    std::unordered_map<uint32_t, orpc_connection> pipes;
    std::vector<std::thread> threads;
};

// A broken ipc listener (one of the unpatched nng release stopped taking connections for
// good when a peer left during the SP negotiation) still accepts and negotiates below the
// socket, so new peers seem connected, but their pipes never reach the socket and their
// requests wait unanswered. The watch sees it by dialling the endpoint itself whenever
// no request arrived for a period and waiting for the socket to report a new pipe. The
// project's nng no longer breaks listeners, so a probe that gets no pipe is mostly a
// host too loaded to hand it on in time: only kBrokenProbes failed probes in a row, with
// no pipe at all reaching the socket from the first one's start to the last one's end,
// judge the listener broken. Then a new listener takes the path over (bound aside and
// renamed over it, so that a client never finds the path missing) before the broken one
// closes; closing it drops the pipes it made (their clients' requests go again on a new
// connection, or time out); the contexts and other pipes stay.
constexpr auto kWatchPeriod = std::chrono::milliseconds(200);
// A working listener hands a negotiated pipe to the socket within microseconds; this
// leaves room for a heavily loaded host.
constexpr int kProbeTimeoutMs = 2000;
// Failed probes in a row, each after the whole negotiation, that judge a listener broken:
// with kProbeTimeoutMs and kWatchPeriod, at least 6.6 s in which no pipe reached the socket.
constexpr int kBrokenProbes = 3;
// How long the probe waits for the transport's side of the negotiation. A broken listener
// still negotiates at once; a host too busy to answer within this is slow, not broken, and
// the probe must not leave before the exchange is complete: leaving during it is what
// breaks a listener.
constexpr int kProbeNegotiationMs = 10000;
// A probe still negotiating when the server closes leaves within this: breaking a listener
// that is about to be closed does no harm, and the close must not wait out the exchange.
constexpr int kProbeStopCheckMs = 20;
// How long a close waits for the requests its contexts hold to be answered. The reply of
// a handler that has returned is written as its send completes, so normally this ends at
// once; a handler still running past it is waited for by the close all the same.
constexpr auto kReplyDrainMs = 1000;
// Connections one server holds at once (each is a descriptor and the transport's buffers).
// A connection beyond it is closed as it arrives: its client sees a refused dial or a
// connection closed under it, as for a server that is gone. Clients make one connection
// each, so this is the clients served at once. An ipc listener applies it as it accepts,
// counting every connection until its descriptor is closed, so that clients that come
// faster than nng frees what departed ones left cannot pile up descriptors in the
// transport before the socket sees them; the socket's own count below applies it to the
// other transports.
constexpr uint64_t kMaxConnections = ORPC_MAX_CONNECTIONS;
// The transport's limit counts the REQ peer's request id (4 bytes per hop) as well.
constexpr size_t kTransportLimit = ORPC_MAX_REQUEST_SIZE + 64;

struct orpc_listener_watch {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    // The same, readable by the probe without the watch's lock.
    std::atomic<bool> stop_probe{false};
    // Requests taken by the contexts; the watch probes only when it stood still.
    std::atomic<uint64_t> requests{0};
    // Pipes handed to the socket, counted by the socket's first pipe notification (also
    // those the connection bound closes at once: they came through the listener). Its
    // lock is never held while calling into nng.
    std::mutex pipe_mutex;
    std::condition_variable pipe_added;
    uint64_t pipes = 0;
    std::string socket_path;  // absolute path of the ipc socket file
    // Held while the server's listener is replaced.
    std::mutex listener_mutex;
    std::thread thread;
};

}  // namespace

struct orpc_server_t {
    nng_socket socket;
    nng_mtx* table_lock;
    orpc_work_context* contexts[kContexts];
    orpc_handler_entry* handlers;
    uint32_t handler_count;
    uint32_t started;
    char url[ORPC_MAX_URL + 1];
    bool socket_open;
    int socket_mode;
    orpc_bind_check_t bind_check;
    void* bind_check_user;
    nng_listener listener;  // valid once started; replaced under the watch's listener_mutex
    orpc_listener_watch* watch;
    orpc_work* work;
    // Connections of the socket, counted from the first pipe notification to the last,
    // those being refused included.
    std::atomic<uint64_t> connections;
};

namespace {

void server_cb(void* arg);
void dispatch(orpc_work_context* w);

void arm_receive_locked(orpc_work_context* w);
void drop_request_locked(orpc_work_context* w);

// True when the client of the request a context holds has closed its connection, or the
// connection is closed here: the reply would reach nobody. Asked of the socket itself, not
// left to the removal of the connection (forget_pipe), which the transport reports only
// once its poller has read the end of the stream and its one reaper thread of the process
// has stopped the pipe: under load that comes seconds after the client left, and a handler
// that takes the request up meanwhile runs for nobody while the requests of clients still
// waiting queue behind it. Transports that cannot tell (other than ipc://) count as open.
bool client_gone(orpc_work_context* w) {
    nng_msg* msg = nng_aio_get_msg(w->aio);
    if (msg == nullptr) {
        return false;
    }
    bool closed = false;
    const int rv = nng_pipe_get_bool(nng_msg_get_pipe(msg), NNG_OPT_IPC_PEER_CLOSED, &closed);
    return rv == NNG_ENOENT || (rv == 0 && closed);
}

// A handler thread: serves the waiting requests in turn until the server's close ends it.
// A request whose client has left is dropped as it is taken up, so that a handler goes on
// to the next one at once.
void run_handlers(orpc_work* work) {
    std::unique_lock<std::mutex> lock(work->mutex);
    for (;;) {
        work->request_waits.wait(lock, [work] { return work->quit || !work->queue.empty(); });
        if (work->quit) {
            return;
        }
        orpc_work_context* w = work->queue.front();
        work->queue.pop_front();
        const auto pipe = work->pipes.find(w->pipe);
        if (pipe != work->pipes.end() && pipe->second.waiting == w) {
            pipe->second.waiting = nullptr;
        }
        w->state = WORK_HANDLING;
        // Not under the lock: nng takes its own locks to look at the connection.
        lock.unlock();
        const bool gone = client_gone(w);
        if (gone) {
            lock.lock();
            drop_request_locked(w);
            continue;
        }
        dispatch(w);
        lock.lock();
    }
}

// Ends the handler threads once each has handled the request in hand, if any; a request
// still waiting stays unhandled, and its message is freed with its context.
void stop_handlers(orpc_work* work) {
    {
        std::lock_guard<std::mutex> lock(work->mutex);
        work->quit = true;
    }
    work->request_waits.notify_all();
    for (auto& thread : work->threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    work->threads.clear();
}

void start_handlers(orpc_server_t* server) {
    orpc_work* work = server->work;
    for (int i = 0; i < kHandlers; ++i) {
        try {
            work->threads.emplace_back(run_handlers, work);
        } catch (const std::exception& e) {
            orpc_log(4, "orpc_server_start_server", "%d handler threads of %d: %s", i, kHandlers, e.what());
            break;
        }
    }
    if (work->threads.empty()) {
        orpc_log(4, "orpc_server_start_server", "no handler thread; requests are handled on nng's thread");
    }
}

// Frees the request a context holds unserved and lets it take the next one.
void drop_request_locked(orpc_work_context* w) {
    if (nng_msg* msg = nng_aio_get_msg(w->aio)) {
        nng_msg_free(msg);
    }
    nng_aio_set_msg(w->aio, nullptr);
    arm_receive_locked(w);
}

// A request taken from a connection: queued for a handler thread, in place of one that
// came on the same connection before and still waits, or dropped when the connection is
// gone already.
void queue_request(orpc_work_context* w) {
    orpc_server_t* server = w->server;
    orpc_work* work = server->work;
    nng_msg* msg = nng_aio_get_msg(w->aio);
    const uint32_t pipe = nng_pipe_id(nng_msg_get_pipe(msg));
    std::unique_lock<std::mutex> lock(work->mutex);
    if (work->released) {
        w->state = WORK_STOPPED;  // the message is freed with the context
        work->state_changed.notify_all();
        return;
    }
    if (work->threads.empty()) {
        w->state = WORK_HANDLING;
        lock.unlock();
        dispatch(w);
        return;
    }
    // A message without a method tag is never served: it takes no connection's turn. A
    // client may send one and its real request at once, and the contexts take the two up
    // on nng's threads in either order.
    const auto connection = work->pipes.find(pipe);
    if (connection == work->pipes.end() || nng_msg_len(msg) < 4) {
        drop_request_locked(w);
        return;
    }
    // The request's arrival number on its connection (absent from a message that did
    // not come through the REP protocol's receive: it is taken as the latest).
    orpc_connection& c = connection->second;
    uint32_t arrival = 0;
    if (nng_msg_header_len(msg) == 4 && nng_msg_header_trim_u32(msg, &arrival) == 0) {
        if (c.taken && static_cast<int32_t>(arrival - c.latest) < 0) {
            drop_request_locked(w);  // its client sent a later one, taken up before it
            return;
        }
        c.latest = arrival;
        c.taken = true;
    }
    w->pipe = pipe;
    w->state = WORK_WAITING;
    if (orpc_work_context* earlier = c.waiting) {
        std::replace(work->queue.begin(), work->queue.end(), earlier, w);
        drop_request_locked(earlier);
    } else {
        work->queue.push_back(w);
        work->request_waits.notify_one();
    }
    c.waiting = w;
}

// The socket's connection is gone: the request that waits for a handler on it, if any,
// is dropped, and the context takes the next one.
void forget_pipe(orpc_server_t* server, uint32_t pipe) {
    orpc_work* work = server->work;
    std::lock_guard<std::mutex> lock(work->mutex);
    const auto connection = work->pipes.find(pipe);
    if (connection == work->pipes.end()) {
        return;
    }
    orpc_work_context* waiting = connection->second.waiting;
    work->pipes.erase(connection);
    if (waiting == nullptr || work->released) {
        return;
    }
    work->queue.erase(std::find(work->queue.begin(), work->queue.end(), waiting));
    drop_request_locked(waiting);
}

// Binary search over the table sorted by unsigned method tag; -1 when absent.
int find_entry(const orpc_server_t* server, uint32_t tag) {
    int lo = 0;
    int hi = static_cast<int>(server->handler_count) - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        uint32_t t = server->handlers[mid].method_tag;
        if (t == tag) {
            return mid;
        }
        if (t < tag) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return -1;
}

void free_work(orpc_work_context* w) {
    if (w == nullptr) {
        return;
    }
    if (w->aio != nullptr) {
        // A request taken after the handler threads ended stays unhandled; its message is
        // freed below.
        nng_aio_stop(w->aio);
        // A reply whose send was cut short stays attached to the handle.
        if (nng_msg* pending = nng_aio_get_msg(w->aio)) {
            nng_msg_free(pending);
        }
        nng_ctx_close(w->ctx);
        nng_aio_free(w->aio);
    }
    nng_free(w, sizeof(*w));
}

orpc_work_context* alloc_work(orpc_server_t* server) {
    auto* w = static_cast<orpc_work_context*>(nng_alloc(sizeof(orpc_work_context)));
    if (w == nullptr) {
        orpc_log(4, "alloc_work", "nng_alloc %s", nng_strerror(NNG_ENOMEM));
        return nullptr;
    }
    std::memset(w, 0, sizeof(*w));
    int rv = nng_aio_alloc(&w->aio, server_cb, w);
    if (rv != 0) {
        orpc_log(4, "alloc_work", "nng_aio_alloc %s", nng_strerror(rv));
        w->aio = nullptr;
        free_work(w);
        return nullptr;
    }
    rv = nng_ctx_open(&w->ctx, server->socket);
    if (rv != 0) {
        orpc_log(5, "alloc_work", "nng_ctx_open %s", nng_strerror(rv));
    }
    w->state = WORK_INITIAL;
    w->server = server;
    return w;
}

// Arms the next receive, or stops the context once its server is closing.
void arm_receive_locked(orpc_work_context* w) {
    orpc_work* work = w->server->work;
    if (work->closing) {
        w->state = WORK_STOPPED;
        work->state_changed.notify_all();
    } else {
        w->state = WORK_RECEIVING;
        nng_ctx_recv(w->ctx, w->aio);
    }
}

void arm_receive(orpc_work_context* w) {
    std::lock_guard<std::mutex> lock(w->server->work->mutex);
    arm_receive_locked(w);
}

void dispatch(orpc_work_context* w) {
    orpc_log(0, "server_cb", "Received message!");
    nng_msg* msg = nng_aio_get_msg(w->aio);
    nng_aio_set_msg(w->aio, nullptr);

    uint32_t method_tag = 0;
    if (nng_msg_trim_u32(msg, &method_tag) != 0) {
        nng_msg_free(msg);
        arm_receive(w);
        return;
    }

    orpc_server_t* server = w->server;
    orpc_handler_entry entry;
    nng_mtx_lock(server->table_lock);
    int index = find_entry(server, method_tag);
    if (index >= 0) {
        entry = server->handlers[index];
    }
    nng_mtx_unlock(server->table_lock);

    if (index < 0) {
        orpc_log(3, "server_cb", "Unimplemented");
        nng_msg_clear(msg);
        orpc_msg_append_status(msg, STATUS_UNIMPLEMENTED, nullptr);
    } else {
        orpc_log(0, "server_cb", "RPC: %s", entry.method_name);
        if (entry.type_tag == 0) {
            nng_msg_clear(msg);
            reinterpret_cast<orpc_handler_cb>(entry.callback)(entry.user, msg);
        } else {
            uint32_t type_tag = 0;
            if (nng_msg_trim_u32(msg, &type_tag) != 0) {
                orpc_log(4, "server_cb", "Argument type %s expected for %s", entry.type_name,
                         entry.method_name);
                nng_msg_clear(msg);
                orpc_msg_append_status(msg, STATUS_ARGUMENT_TYPE_ERROR,
                                       "Argument type %s expected for %s", entry.type_name,
                                       entry.method_name);
            } else if (type_tag != entry.type_tag) {
                orpc_log(4, "server_cb", "Wrong argument type for %s: %s", entry.method_name,
                         entry.type_name);
                nng_msg_clear(msg);
                orpc_msg_append_status(msg, STATUS_ARGUMENT_TYPE_ERROR, "Wrong argument type %s for %s",
                                       entry.type_name, entry.method_name);
            } else {
                size_t length = nng_msg_len(msg);
                // malloc(0) may return null; keep one byte so a valid pointer is passed.
                void* argument = std::malloc(length > 0 ? length : 1);
                if (argument == nullptr) {
                    orpc_log(4, "server_cb", "argument copy of %zu bytes failed for %s", length,
                             entry.method_name);
                    nng_msg_clear(msg);
                    orpc_msg_append_status(msg, STATUS_MEMORY_ERROR, "Out of memory for %s",
                                           entry.method_name);
                } else {
                    if (length > 0) {
                        std::memcpy(argument, nng_msg_body(msg), length);
                    }
                    nng_msg_clear(msg);
                    reinterpret_cast<orpc_handler_with_arg_cb>(entry.callback)(entry.user, argument,
                                                                               length, msg);
                    std::free(argument);
                }
            }
        }
    }

    // A request taken is answered also while the server closes; the close waits for it.
    nng_aio_set_msg(w->aio, msg);
    std::lock_guard<std::mutex> lock(server->work->mutex);
    w->state = WORK_SENDING;
    nng_ctx_send(w->ctx, w->aio);
}

void server_cb(void* arg) {
    auto* w = static_cast<orpc_work_context*>(arg);
    switch (w->state) {
        case WORK_INITIAL:
            arm_receive(w);
            break;
        case WORK_SENDING: {
            int rv = nng_aio_result(w->aio);
            if (rv != 0) {
                if (nng_msg* msg = nng_aio_get_msg(w->aio)) {
                    nng_msg_free(msg);
                }
                nng_aio_set_msg(w->aio, nullptr);
                orpc_log(4, "server_cb", "error sending async message!");
            }
            arm_receive(w);
            break;
        }
        case WORK_WAITING:
        case WORK_HANDLING:
        case WORK_STOPPED:
            break;
        case WORK_RECEIVING: {
            int rv = nng_aio_result(w->aio);
            if (rv != 0) {
                if (rv == NNG_ECLOSED) {
                    orpc_log(0, "server_cb", "nng_ctx closed");
                } else if (rv == NNG_ECANCELED) {
                    orpc_log(0, "server_cb", "nng_ctx cancelled");
                } else {
                    orpc_log(5, "server_cb", "nng_ctx_recv: %s", nng_strerror(rv));
                }
                // Holds no request: nothing for a close to wait for.
                std::lock_guard<std::mutex> lock(w->server->work->mutex);
                w->state = WORK_STOPPED;
                w->server->work->state_changed.notify_all();
                return;
            }
            if (orpc_listener_watch* watch = w->server->watch) {
                watch->requests.fetch_add(1, std::memory_order_relaxed);
            }
            queue_request(w);
            break;
        }
    }
}

void stop_watch(orpc_server_t* server) {
    orpc_listener_watch* watch = server->watch;
    if (watch == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->stopping = true;
    }
    watch->stop_probe.store(true);
    watch->wake.notify_all();
    {
        std::lock_guard<std::mutex> lock(watch->pipe_mutex);
    }
    watch->pipe_added.notify_all();
    if (watch->thread.joinable()) {
        watch->thread.join();
    }
}

// Stops the contexts from taking requests: those waiting for one stop now, those
// holding one answer it and then stop.
void stop_receiving(orpc_server_t* server) {
    if (server->work == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(server->work->mutex);
    server->work->closing = true;
    for (auto* w : server->contexts) {
        if (w != nullptr && w->state == WORK_RECEIVING) {
            nng_aio_cancel(w->aio);
        }
    }
}

// Waits, at most kReplyDrainMs, until no context holds a request: each one taken has
// been answered and its reply handed to the connection, so closing the socket cannot
// cut it.
void drain_replies(orpc_server_t* server) {
    orpc_work* work = server->work;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyDrainMs);
    std::unique_lock<std::mutex> lock(work->mutex);
    work->state_changed.wait_until(lock, until, [server] {
        for (auto* w : server->contexts) {
            if (w != nullptr && w->state != WORK_INITIAL && w->state != WORK_STOPPED) {
                return false;
            }
        }
        return true;
    });
}

// After the handler threads have ended: a request still waiting is not handled, and
// nothing is queued any more; the contexts' messages are freed with them.
void release_queue(orpc_work* work) {
    std::lock_guard<std::mutex> lock(work->mutex);
    work->released = true;
    for (orpc_work_context* w : work->queue) {
        w->state = WORK_STOPPED;
    }
    work->queue.clear();
    for (auto& connection : work->pipes) {
        connection.second.waiting = nullptr;
    }
}

void release(orpc_server_t* server) {
    stop_watch(server);
    stop_receiving(server);
    if (server->socket_open && server->started) {
        drain_replies(server);
    }
    if (server->work != nullptr) {
        stop_handlers(server->work);
        release_queue(server->work);
    }
    if (server->socket_open) {
        for (auto& w : server->contexts) {
            free_work(w);
            w = nullptr;
        }
        // Its pipe notifications, which use the work, have all returned once it is closed.
        nng_close(server->socket);
    }
    if (server->table_lock != nullptr) {
        nng_mtx_free(server->table_lock);
    }
    delete server->work;
    delete server->watch;
    std::free(server->handlers);
    std::free(server);
}

// The bind check refused a bind; no nng error code is negative.
constexpr int kBindRefused = -1;

// Creates and starts the listener of the server's URL, once the bind check lets it; 0,
// kBindRefused or an nng error code. A listener that replaces one (take_over) binds its
// ipc socket file aside and renames it over the path, which the listener it replaces
// holds until then, and which that one leaves alone when it closes.
int start_listener(orpc_server_t* server, bool take_over) {
    if (server->bind_check != nullptr) {
        char reason[1024] = "";
        if (server->bind_check(server->bind_check_user, server->url, reason, sizeof reason) != 0) {
            orpc_log(4, take_over ? "orpc_server_watch" : "orpc_server_start_server", "%s", reason);
            return kBindRefused;
        }
    }
    nng_listener listener;
    int rv = nng_listener_create(&listener, server->socket, server->url);
    if (rv != 0) {
        return rv;
    }
    rv = nng_listener_set_size(listener, NNG_OPT_RECVMAXSZ, kTransportLimit);
    // The mode is set between bind and listen, so the file is never reachable with
    // wider access than asked for.
    const bool ipc = std::strncmp(server->url, "ipc://", 6) == 0;
    if (rv == 0 && server->socket_mode >= 0 && ipc) {
        rv = nng_listener_set_int(listener, NNG_OPT_IPC_PERMISSIONS, server->socket_mode);
    }
    if (rv == 0 && ipc) {
        rv = nng_listener_set_int(listener, NNG_OPT_IPC_MAX_CONNECTIONS, static_cast<int>(kMaxConnections));
    }
    if (rv == 0 && ipc && take_over) {
        rv = nng_listener_set_bool(listener, NNG_OPT_IPC_REPLACE, true);
    }
    if (rv == 0) {
        rv = nng_listener_start(listener, 0);
    }
    if (rv != 0) {
        nng_listener_close(listener);
        return rv;
    }
    server->listener = listener;
    return 0;
}

// Listens again with a new listener that takes the path over, then closes the former one;
// when the new one cannot listen the former one stays. 0 or an nng error code.
int replace_listener(orpc_server_t* server) {
    std::lock_guard<std::mutex> lock(server->watch->listener_mutex);
    const nng_listener former = server->listener;
    const int rv = start_listener(server, true);
    if (rv == kBindRefused) {
        orpc_log(4, "orpc_server_watch", "listener of %s stopped: its socket folder is refused", server->url);
        nng_listener_close(former);
        return rv;
    }
    if (rv != 0) {
        orpc_log(4, "orpc_server_watch", "nng_listen %s: %s; the former listener stays", server->url,
                 nng_strerror(rv));
        return rv;
    }
    nng_listener_close(former);
    return 0;
}

// Runs on the transport's thread as a connection is added (before it reaches the socket)
// and as it is gone; a close here refuses the connection, and its removal still comes.
void bound_connections(nng_pipe pipe, nng_pipe_ev event, void* arg) {
    auto* server = static_cast<orpc_server_t*>(arg);
    if (event == NNG_PIPE_EV_REM_POST) {
        forget_pipe(server, nng_pipe_id(pipe));
        server->connections.fetch_sub(1);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(server->work->mutex);
        server->work->pipes.emplace(nng_pipe_id(pipe), orpc_connection{});
    }
    if (orpc_listener_watch* watch = server->watch) {
        {
            std::lock_guard<std::mutex> lock(watch->pipe_mutex);
            ++watch->pipes;
        }
        watch->pipe_added.notify_all();
    }
    if (server->connections.fetch_add(1) + 1 > kMaxConnections) {
        nng_pipe_close(pipe);
    }
}

// Reads the transport's 8-byte SP header from the probe's non-blocking socket within
// kProbeNegotiationMs. False when it does not come (a host that busy, or a peer gone) or
// when the server closes meanwhile.
bool read_sp_header(int fd, const std::atomic<bool>& stop) {
    unsigned char header[8];
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeNegotiationMs);
    while (got < sizeof header) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stop.load()) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kProbeStopCheckMs)));
        if ((ready < 0 && errno == EINTR) || ready == 0) {
            continue;
        }
        if (ready < 0) {
            return false;
        }
        const ssize_t n = ::recv(fd, header + got, sizeof header - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// True when a connection to the endpoint reaches the socket as a pipe. The probe sends its
// whole SP header at once and waits for the transport's before it judges or leaves, so the
// listener's side of the negotiation always completes and the probe never breaks what it
// checks; a host too slow to negotiate counts as healthy. Once the headers are exchanged, a
// working listener reports the pipe within kProbeTimeoutMs and a broken one never does.
bool probe_listener(orpc_listener_watch* watch) {
    const std::string& path = watch->socket_path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return true;  // nothing learnt about the listener
    }
    std::unique_lock<std::mutex> lock(watch->pipe_mutex);
    const uint64_t before = watch->pipes;
    lock.unlock();
    bool added = false;
    // A full backlog (clients coming faster than the listener takes them, or than its
    // bound lets it keep them) says nothing about the listener; a refused connection or
    // a removed file counts as a failed probe.
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (connected != 0 && errno == EAGAIN) {
        ::close(fd);
        return true;
    }
    if (connected == 0) {
        const unsigned char header[8] = {0x00, 'S', 'P', 0x00, 0x00, 0x30, 0x00, 0x00};  // REQ v0
        if (::send(fd, header, sizeof header, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header)) {
            if (!read_sp_header(fd, watch->stop_probe)) {
                ::close(fd);
                return true;  // slow or gone: nothing learnt about the listener
            }
            lock.lock();
            added = watch->pipe_added.wait_for(lock, std::chrono::milliseconds(kProbeTimeoutMs),
                                               [watch, before] { return watch->pipes != before || watch->stop_probe.load(); });
            lock.unlock();
        }
    }
    ::close(fd);
    return added;
}

uint64_t pipes_handed_on(orpc_listener_watch* watch) {
    std::lock_guard<std::mutex> lock(watch->pipe_mutex);
    return watch->pipes;
}

void watch_listener(orpc_server_t* server) {
    orpc_listener_watch* watch = server->watch;
    uint64_t seen = watch->requests.load(std::memory_order_relaxed);
    // The failed probes in a row, and the pipes handed to the socket before the first.
    int failed = 0;
    uint64_t pipes_before = 0;
    std::unique_lock<std::mutex> lock(watch->mutex);
    while (!watch->wake.wait_for(lock, kWatchPeriod, [watch] { return watch->stopping; })) {
        const uint64_t now = watch->requests.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            continue;
        }
        // A server at its connection bound refuses the probe as it refuses any connection:
        // that says nothing about the listener.
        if (server->connections.load() + 1 >= kMaxConnections) {
            continue;
        }
        lock.unlock();
        const uint64_t pipes = pipes_handed_on(watch);
        const bool healthy = probe_listener(watch);
        lock.lock();
        if (watch->stopping) {
            break;
        }
        if (healthy) {
            failed = 0;
            continue;
        }
        // Any pipe that reached the socket since the first failed probe of the row (a
        // client's, or a probe's that came late) shows the listener hands them on: the
        // row starts again with this probe.
        if (failed == 0 || pipes_handed_on(watch) != pipes_before) {
            failed = 0;
            pipes_before = pipes;
        }
        if (++failed < kBrokenProbes) {
            continue;
        }
        failed = 0;
        orpc_log(3, "orpc_server_watch", "listener of %s stopped accepting connections, listening again",
                 server->url);
        lock.unlock();
        const int replaced = replace_listener(server);
        lock.lock();
        if (replaced == kBindRefused) {
            break;
        }
        seen = watch->requests.load(std::memory_order_relaxed);
    }
}

// The absolute path of an ipc:// URL's socket file, empty when it is none or too long
// for an address.
std::string ipc_socket_path(const char* url) {
    if (std::strncmp(url, "ipc://", 6) != 0) {
        return std::string();
    }
    std::string path = url + 6;
    if (!path.empty() && path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            return std::string();
        }
        path = std::string(cwd) + "/" + path;
    }
    return path.size() < sizeof(sockaddr_un::sun_path) ? path : std::string();
}

void set_rpc_handler(orpc_server_t* server, const char* method, const char* type, void* callback,
                     void* user) {
    if (server == nullptr || method == nullptr || callback == nullptr) {
        orpc_log(4, "set_rpc_handler", "server, method name and callback are required");
        return;
    }
    // Names are kept NUL-terminated in fixed entries; a longer name would be served
    // under a truncated copy, so it is refused instead.
    if (std::strlen(method) >= kNameSize || (type != nullptr && std::strlen(type) >= kNameSize)) {
        orpc_log(4, "set_rpc_handler", "name too long, %s not registered", method);
        return;
    }
    nng_mtx_lock(server->table_lock);
    auto* grown = static_cast<orpc_handler_entry*>(
        std::realloc(server->handlers, (server->handler_count + 1) * sizeof(orpc_handler_entry)));
    if (grown == nullptr) {
        orpc_log(5, "set_rpc_handler", "handler allocation error!");
    }
    server->handlers = grown;
    orpc_handler_entry& entry = server->handlers[server->handler_count];
    std::memset(&entry, 0, sizeof(entry));
    entry.method_tag = orpc_tag(method);
    if (type != nullptr) {
        entry.type_tag = orpc_tag(type);
        std::strncpy(entry.type_name, type, kNameSize - 1);
    }
    entry.callback = callback;
    entry.user = user;
    std::strncpy(entry.method_name, method, kNameSize - 1);
    ++server->handler_count;

    orpc_handler_entry* begin = server->handlers;
    orpc_handler_entry* end = begin + server->handler_count;
    std::sort(begin, end, [](const orpc_handler_entry& a, const orpc_handler_entry& b) {
        return a.method_tag < b.method_tag;
    });
    for (orpc_handler_entry* p = begin; p + 1 < end; ++p) {
        if (p->method_tag == (p + 1)->method_tag) {
            orpc_log(5, "compare_function_map_qsort", "hash collision!!");
        }
    }
    nng_mtx_unlock(server->table_lock);
}

}  // namespace

int orpc_server_create(orpc_server_t** out, const char* url) {
    if (out == nullptr || url == nullptr) {
        return -1;
    }
    if (std::strlen(url) > ORPC_MAX_URL) {
        return 1;
    }
    auto* server = static_cast<orpc_server_t*>(std::calloc(1, sizeof(orpc_server_t)));
    if (server == nullptr) {
        orpc_log(5, "orpc_server_create", "server allocation failed");
        return -1;
    }
    server->socket_mode = -1;
    server->bind_check = nullptr;
    server->bind_check_user = nullptr;
    server->work = new (std::nothrow) orpc_work;
    if (server->work == nullptr) {
        orpc_log(4, "orpc_server_create", "no work queue: out of memory");
        release(server);
        return -1;
    }
    int rv = nng_rep0_open(&server->socket);
    if (rv != 0) {
        orpc_log(4, "orpc_server_create", "nng_rep0_open %s", nng_strerror(rv));
        release(server);
        return rv;
    }
    server->socket_open = true;
    new (&server->connections) std::atomic<uint64_t>(0);
    rv = nng_pipe_notify(server->socket, NNG_PIPE_EV_ADD_PRE, bound_connections, server);
    if (rv == 0) {
        rv = nng_pipe_notify(server->socket, NNG_PIPE_EV_REM_POST, bound_connections, server);
    }
    if (rv != 0) {
        orpc_log(4, "orpc_server_create", "nng_pipe_notify %s", nng_strerror(rv));
        release(server);
        return rv;
    }
    // Without a limit the transport takes a request of any length into memory.
    nng_socket_set_size(server->socket, NNG_OPT_RECVMAXSZ, kTransportLimit);
    for (auto& w : server->contexts) {
        w = alloc_work(server);
        if (w == nullptr) {
            orpc_log(4, "orpc_server_create", "alloc_work failed");
            release(server);
            return 1000;
        }
    }
    rv = nng_mtx_alloc(&server->table_lock);
    if (rv != 0) {
        orpc_log(4, "orpc_server_create", "nng_mtx_alloc %s", nng_strerror(rv));
        release(server);
        return rv;
    }
    orpc_log(2, "orpc_server_create", "server created at %s", url);
    std::strncpy(server->url, url, ORPC_MAX_URL);
    *out = server;
    return 0;
}

void orpc_server_set_bind_check(orpc_server_t* server, orpc_bind_check_t check, void* user) {
    if (server != nullptr) {
        server->bind_check = check;
        server->bind_check_user = user;
    }
}

void orpc_server_set_socket_mode(orpc_server_t* server, int mode) {
    if (server != nullptr) {
        server->socket_mode = mode;
    }
}

int orpc_server_start_server(orpc_server_t* server) {
    if (server == nullptr) {
        return 1;
    }
    if (server->started) {
        orpc_log(3, "orpc_server_start_server", "server has already been started");
        return 1;
    }
    // The watch is in place before the first connection: the pipe notification counts
    // for it.
    std::string path = ipc_socket_path(server->url);
    if (!path.empty() && server->watch == nullptr) {
        server->watch = new (std::nothrow) orpc_listener_watch;
        if (server->watch == nullptr) {
            orpc_log(4, "orpc_server_start_server", "no listener watch for %s: out of memory", server->url);
        } else {
            server->watch->socket_path = std::move(path);
        }
    }
    const int rv = start_listener(server, false);
    if (rv != 0) {
        if (rv != kBindRefused) {
            orpc_log(4, "orpc_server_start_server", "nng_listen %s", nng_strerror(rv));
        }
        return 1;
    }
    server->started = 1;
    start_handlers(server);
    for (auto* w : server->contexts) {
        server_cb(w);
    }
    if (server->watch != nullptr) {
        try {
            server->watch->thread = std::thread(watch_listener, server);
        } catch (const std::exception& e) {
            orpc_log(4, "orpc_server_start_server", "no listener watch for %s: %s", server->url, e.what());
        }
    }
    orpc_log(2, "orpc_server_start_server", "server started for url '%s'", server->url);
    return 0;
}

int orpc_server_listen_again(orpc_server_t* server) {
    if (server == nullptr || !server->started || server->watch == nullptr) {
        return 1;
    }
    return replace_listener(server) == 0 ? 0 : 1;
}

void orpc_server_close(orpc_server_t* server) {
    orpc_log(0, "orpc_server_close", "me = %p", static_cast<void*>(server));
    if (server == nullptr) {
        return;
    }
    release(server);
}

void orpc_server_set_handler(orpc_server_t* server, const char* method, orpc_handler_cb callback,
                             void* user) {
    set_rpc_handler(server, method, nullptr, reinterpret_cast<void*>(callback), user);
}

void orpc_server_set_handler_with_arg(orpc_server_t* server, const char* method,
                                      const char* type, orpc_handler_with_arg_cb callback,
                                      void* user) {
    if (type == nullptr) {
        orpc_log(4, "set_rpc_handler", "argument type name required for %s",
                 method != nullptr ? method : "(null)");
        return;
    }
    set_rpc_handler(server, method, type, reinterpret_cast<void*>(callback), user);
}

int orpc_server_set_user_data(orpc_server_t* server, const char* method, void* user) {
    if (server == nullptr) {
        return -1;
    }
    nng_mtx_lock(server->table_lock);
    int index = find_entry(server, orpc_tag(method));
    if (index >= 0) {
        server->handlers[index].user = user;
    }
    nng_mtx_unlock(server->table_lock);
    return index >= 0 ? 0 : -1;
}

int orpc_server_remove_handler(orpc_server_t* server, const char* method) {
    if (server == nullptr) {
        return 0;
    }
    nng_mtx_lock(server->table_lock);
    int index = find_entry(server, orpc_tag(method));
    if (index >= 0) {
        std::memmove(&server->handlers[index], &server->handlers[index + 1],
                     (server->handler_count - index - 1) * sizeof(orpc_handler_entry));
        --server->handler_count;
        if (server->handler_count == 0) {
            std::free(server->handlers);
            server->handlers = nullptr;
        } else if (auto* shrunk = static_cast<orpc_handler_entry*>(std::realloc(
                       server->handlers, server->handler_count * sizeof(orpc_handler_entry)))) {
            server->handlers = shrunk;
        }
    }
    nng_mtx_unlock(server->table_lock);
    return 0;
}

int orpc_msg_append_status(nng_msg* message, int32_t status, const char* format, ...) {
    int rv = nng_msg_append_u32(message, static_cast<uint32_t>(status));
    if (rv != 0) {
        return rv;
    }
    if (format == nullptr) {
        return nng_msg_append_u32(message, 0);
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) {
        n = std::snprintf(text, sizeof(text), "error formatting message, format: %s", format);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
            n = std::snprintf(text, sizeof(text), "%s", "error formatting message, format string too long");
        }
    }
    size_t length = std::min<size_t>(static_cast<size_t>(n), sizeof(text) - 1);
    rv = nng_msg_append_u32(message, static_cast<uint32_t>(length));
    if (rv == 0 && length > 0) {
        rv = nng_msg_append(message, text, length);
    }
    return rv;
}

int orpc_msg_append_typed(nng_msg* message, const char* type, const void* bytes, size_t length) {
    int rv = nng_msg_append_u32(message, orpc_tag(type));
    if (rv == 0 && length > 0) {
        rv = nng_msg_append(message, bytes, length);
    }
    return rv;
}

void orpc_server_init() {
    // Legacy entry points: transports register themselves in this library version.
    nng_ipc_register();
    nng_ws_register();
}

void orpc_server_fini() { nng_fini(); }
