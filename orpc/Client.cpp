#include "orpc/Client.h"

#include <cstdlib>
#include <cstring>

namespace orpc {

namespace {

StatusPtr makeStatus(int32_t status, const std::string& text) {
    auto* block = static_cast<orpc_status_t*>(std::calloc(1, text.size() + 12));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    block->status = status;
    block->length = static_cast<uint32_t>(text.size());
    std::memcpy(block->text, text.data(), text.size());
    return StatusPtr(block);
}

}  // namespace

int32_t clientErrorToStatus(int code) {
    if (code == CLIENT_SUCCESS) {
        return STATUS_ACK;
    }
    if (code == CLIENT_TIMEOUT) {
        return STATUS_RPC_TIMEOUT;
    }
    return STATUS_FAILED;
}

Client::Client(const std::string& url, int timeout_ms) : url_(url) {
    orpc_register_fini();
    int code = orpc_client_open(&client_, url_.c_str(), timeout_ms);
    if (code == CLIENT_CONNECTION_ERROR) {
        throw ClientException(STATUS_CONNECTION_REFUSED, "Failed to connect to " + url_);
    }
    if (code != CLIENT_SUCCESS) {
        throw ClientException(STATUS_FAILED, "Open failed with status: " + std::to_string(code));
    }
}

Client::~Client() { orpc_client_close(client_); }

void Client::send(const char* method, const char* type, const void* data, size_t length) {
    int code = orpc_client_send(client_, method, type, data, length);
    if (code != CLIENT_SUCCESS) {
        throw ClientException(code == CLIENT_MEMORY_ERROR ? STATUS_MEMORY_ERROR : STATUS_FAILED,
                              "Send failed with status: " + std::to_string(code));
    }
}

void Client::send(const char* method) { send(method, nullptr, nullptr, 0); }

StatusPtr Client::receive(const char* type, void* buffer, size_t size) {
    orpc_status_t* block = nullptr;
    int code = orpc_client_receive_into(client_, &block, type, buffer, size);
    if (code == CLIENT_SUCCESS) {
        return StatusPtr(block);
    }
    std::string text = "orpc_client_receive ";
    if (type != nullptr) {
        text += "(type = '" + std::string(type) + "')";
    }
    text += ": ";
    text += orpc_client_error_name(code);
    return makeStatus(clientErrorToStatus(code), text);
}

StatusPtr Client::receive() { return receive(static_cast<const char*>(nullptr), nullptr, 0); }

StatusPtr Client::receiveString(std::string& out, const char* method) {
    orpc_status_t* block = nullptr;
    int code = orpc_client_receive(client_, &block, kTextTypeName, orpc_string_sink, &out);
    if (code != CLIENT_SUCCESS) {
        std::string text = "orpc_client_receive: ";
        text += orpc_client_error_name(code);
        if (method != nullptr) {
            text += " rpc:";
            text += method;
        }
        throw ClientException(STATUS_FAILED, text);
    }
    return StatusPtr(block);
}

void Client::check(const orpc_status_t* status, const char* method) const {
    if (status == nullptr) {
        throw std::runtime_error("orpc: status null !?");
    }
    if (status->status >= 0) {
        return;
    }
    std::string text = "orpc::ClientException";
    if (!url_.empty()) {
        text += " " + url_;
    }
    if (method != nullptr) {
        text += " ";
        text += method;
    }
    text += " ";
    text += orpc_status_name(status->status);
    text += " ";
    text.append(status->text, status->length);
    throw ClientException(status->status, text);
}

void Client::call(const char* method) {
    send(method);
    check(receive(), method);
}

}  // namespace orpc
