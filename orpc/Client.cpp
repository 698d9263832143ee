/*
 * Wraps one client connection of the core in an object and turns its result codes and the server's
 * status blocks into exceptions. The constructors connect through open(), send() passes a request
 * on, and the receive functions hand back a status block that check() judges. Failures while
 * connecting or sending throw at once, whereas receive() packs its own into a block, so callers
 * have a single place to look. Server text passes through printableText before it enters an
 * exception message.
 */
#include "orpc/Client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "orpc/Server.h"

namespace orpc {

namespace {

// Builds a local block that callers treat like one from the server. The 12 extra bytes have to
// cover the fields ahead of text; calloc leaves whatever follows the copied characters zero, and
// length does not count a terminator. StatusPtr takes ownership.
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

// "Failed to connect to <url>" goes on with whom the server runs as and what to do.
std::string untrustedServer(const std::string& url, long long uid, const std::string* trusted_owner) {
    std::string text = "Failed to connect to " + url + ": ";
    if (uid < 0) {
        text += "the user of its server cannot be read";
    } else {
        text += "its server runs as " + describeOwner(static_cast<uid_t>(uid)) + ", not as root";
        // A process running as root is already covered by "not as root", so its own user is named
        // only otherwise.
        if (::geteuid() != 0) {
            text += ", " + describeOwner(::geteuid());
        }
        if (trusted_owner != nullptr && !trusted_owner->empty()) {
            text += " or the trusted owner " + *trusted_owner;
        }
    }
    text += "; nothing was sent. End that server, remove the socket folder it made and start the "
            "trusted server again";
    if (trusted_owner != nullptr) {
        text += ", or name its user in \"ipc_trusted_owner\" to trust it";
    }
    return text;
}

}  // namespace

// Works byte by byte and looks one byte ahead for C1 controls. Byte 0x1b becomes the four
// characters \x1b, and the pair c2 9b becomes \xc2\x9b, whereas c2 a9 is copied unchanged because
// a9 lies above 9f. A c2 at the very end is copied too, since the length check stops the
// look-ahead.
std::string printableText(const char* text, size_t length, bool keep_newlines) {
    std::string out;
    out.reserve(length);
    char hex[16];
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' && keep_newlines) {
            out += '\n';
        } else if (byte < 0x20 || byte == 0x7f) {
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else if (byte == 0xc2 && i + 1 < length && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            std::snprintf(hex, sizeof hex, "\\xc2\\x%02x", static_cast<unsigned char>(text[i + 1]));
            out += hex;
            // The second byte of the pair has been written already and must not be visited again.
            ++i;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

int32_t clientErrorToStatus(int code) {
    if (code == CLIENT_SUCCESS) {
        return STATUS_ACK;
    }
    if (code == CLIENT_TIMEOUT) {
        return STATUS_RPC_TIMEOUT;
    }
    return STATUS_FAILED;
}

// The -1 adds no further trusted user, and the null owner keeps the hint about the configuration
// key out of a refusal.
Client::Client(const std::string& url, int timeout_ms) : url_(url) { open(timeout_ms, -1, nullptr); }

Client::Client(const std::string& url, int timeout_ms, const std::string& trusted_owner) : url_(url) {
    open(timeout_ms, trustedOwnerUid(trusted_owner), &trusted_owner);
}

void Client::open(int timeout_ms, long trusted_uid, const std::string* trusted_owner) {
    orpc_register_fini();
    // Stays -1 unless the core refuses the server because of its user, which separates that case
    // from a plain connection error. A value of -2 means the user could not be read; it is passed
    // on as -1 because untrustedServer takes negative values that way.
    long long refused_uid = -1;
    int code = orpc_client_open_trusting(&client_, url_.c_str(), timeout_ms, trusted_uid, &refused_uid);
    if (code == CLIENT_CONNECTION_ERROR && refused_uid != -1) {
        throw ClientException(STATUS_CONNECTION_REFUSED,
                              untrustedServer(url_, refused_uid == -2 ? -1 : refused_uid, trusted_owner));
    }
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

// A null type with length 0 is the form of a request without an argument.
void Client::send(const char* method) { send(method, nullptr, nullptr, 0); }

// A client failure comes back as a block with a negative status, so the caller must pass the
// result to check() before using buffer.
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

// The cast selects the const char* overload explicitly; a std::string cannot stand for "no type",
// and building one from null is undefined.
StatusPtr Client::receive() { return receive(static_cast<const char*>(nullptr), nullptr, 0); }

// Unlike receive(), this throws on a client failure, and a time-out gets the same status as the
// others. A returned block may still carry the server's negative status, so it needs check() as
// well.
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
        // Not a ClientException, so handlers for that type do not catch it.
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
    // Newlines are escaped here too, as keep_newlines stays false, so the server's text cannot add
    // lines to the message.
    text += printableText(status->text, status->length);
    throw ClientException(status->status, text);
}

void Client::call(const char* method) {
    send(method);
    // The temporary block lives until check() has returned or thrown, and is freed either way.
    check(receive(), method);
}

}  // namespace orpc
