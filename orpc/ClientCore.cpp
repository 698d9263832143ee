#include "orpc/ClientCore.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>
#include <nng/transport/ipc/ipc.h>
#include <nng/transport/ws/websocket.h>

struct orpc_client_t {
    nng_socket socket;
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
    if (out == nullptr) {
        return CLIENT_INVALID_ARGUMENT;
    }
    auto* client = static_cast<orpc_client_t*>(std::calloc(1, sizeof(orpc_client_t)));
    if (client == nullptr) {
        return CLIENT_MEMORY_ERROR;
    }
    if (nng_req0_open(&client->socket) != 0) {
        std::free(client);
        return CLIENT_SOCKET_OPEN_FAILED;
    }
    // The send is bounded too: a request to a server that went away after the dial
    // would otherwise wait for a new peer without end.
    if (timeout_ms > 0 && (nng_setopt_ms(client->socket, NNG_OPT_RECVTIMEO, timeout_ms) != 0 ||
                           nng_setopt_ms(client->socket, NNG_OPT_SENDTIMEO, timeout_ms) != 0)) {
        nng_close(client->socket);
        std::free(client);
        return CLIENT_SOCKET_SETOPT_FAILED;
    }
    if (url == nullptr || nng_dial(client->socket, url, nullptr, 0) != 0) {
        nng_close(client->socket);
        std::free(client);
        return CLIENT_CONNECTION_ERROR;
    }
    *out = client;
    return CLIENT_SUCCESS;
}

void orpc_client_close(orpc_client_t* client) {
    if (client == nullptr) {
        return;
    }
    nng_close(client->socket);
    std::free(client);
}

int orpc_client_send(orpc_client_t* client, const char* method, const char* type,
                     const void* data, size_t length) {
    if (client == nullptr) {
        return CLIENT_SEND_ERROR;
    }
    nng_msg* msg = nullptr;
    if (nng_msg_alloc(&msg, 0) != 0) {
        return CLIENT_MEMORY_ERROR;
    }
    int rv = nng_msg_append_u32(msg, orpc_tag(method));
    if (rv == 0 && data != nullptr && length != 0 && type != nullptr) {
        rv = nng_msg_append_u32(msg, orpc_tag(type));
        if (rv == 0) {
            rv = nng_msg_append(msg, data, length);
        }
    }
    if (rv == 0) {
        rv = nng_sendmsg(client->socket, msg, 0);
    }
    if (rv != 0) {
        nng_msg_free(msg);
        return rv == NNG_ETIMEDOUT ? CLIENT_TIMEOUT : CLIENT_SEND_ERROR;
    }
    return CLIENT_SUCCESS;
}

int orpc_client_receive(orpc_client_t* client, orpc_status_t** out, const char* type,
                        orpc_sink_t sink, void* context) {
    if (sink == nullptr || out == nullptr || client == nullptr) {
        return CLIENT_INVALID_ARGUMENT;
    }
    nng_msg* msg = nullptr;
    int rv = nng_recvmsg(client->socket, &msg, 0);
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

void orpc_client_fini() { nng_fini(); }

void orpc_fini() { nng_fini(); }

void orpc_register_fini() {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(orpc_fini); });
}
