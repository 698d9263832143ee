// orpc::Client: the object layer over the client core. One object serves one call
// (connect, send, receive, check) and is then dropped; a connection never outlives one
// exchange and an object is used by one thread at a time.
//
// Call shapes, always in this order:
//   no argument, no result:  call(method)
//   with an argument:        send(method, typeName<Arg>(), &arg, sizeof arg); check(receive(), method)
//   with a result:           send(method); check(receive(typeName<Ret>(), &ret, sizeof ret), method)
//   text result:             check(receiveString(text, method), method)
// The typed call() overloads below do exactly these steps.
//
// receive() never throws for a client failure: it returns a status block of its own
// (-91 for a time-out, -100 otherwise) that check() turns into orpc::ClientException.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "orpc/ClientCore.h"
#include "orpc/Protocol.h"
#include "orpc/TypeName.h"

namespace orpc {

class ClientException : public std::runtime_error {
public:
    ClientException(int32_t status, const std::string& text) : std::runtime_error(text), status(status) {}
    int32_t status;
};

struct StatusDeleter {
    void operator()(orpc_status_t* status) const { orpc_status_free(status); }
};
using StatusPtr = std::unique_ptr<orpc_status_t, StatusDeleter>;

// 0 gives 0, CLIENT_TIMEOUT gives -91, every other code -100.
int32_t clientErrorToStatus(int code);

// A server's text as a terminal may show it: control characters (C0, DEL and the C1
// range as UTF-8 encodes it) become \xHH, so a reply cannot move the cursor, clear the
// screen, set a title or fake a line of its own. Every other byte stays (a backslash
// too, so applying it twice changes nothing). keep_newlines: for output of a program's
// own that spans lines.
std::string printableText(const char* text, size_t length, bool keep_newlines = false);
inline std::string printableText(const std::string& text, bool keep_newlines = false) {
    return printableText(text.data(), text.size(), keep_newlines);
}

class Client {
public:
    // timeout_ms <= 0 waits without limit. Throws ClientException: -97 "Failed to connect
    // to <url>" when the endpoint does not answer the dial, or when its server runs as
    // another user than root or this process's (the text then goes on with the server's
    // user and what to do), -100 otherwise.
    Client(const std::string& url, int timeout_ms);
    // For programs that read a configuration: the server may also run as trusted_owner
    // (a user name or uid, "ipc_trusted_owner"; empty: no one else), and the refusal
    // says that key can name it.
    Client(const std::string& url, int timeout_ms, const std::string& trusted_owner);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const char* method, const char* type, const void* data, size_t length);
    void send(const char* method, const std::string& type, const void* data, size_t length) {
        send(method, type.c_str(), data, length);
    }
    void send(const char* method);

    StatusPtr receive(const char* type, void* buffer, size_t size);
    StatusPtr receive(const std::string& type, void* buffer, size_t size) {
        return receive(type.c_str(), buffer, size);
    }
    StatusPtr receive();
    // Appends a "const char" result to out; throws ClientException (-100) on any
    // client failure.
    StatusPtr receiveString(std::string& out, const char* method);

    // Returns for a status of 0 or more; throws ClientException for a negative one, whose
    // text carries the server's through printableText.
    void check(const orpc_status_t* status, const char* method) const;
    void check(const StatusPtr& status, const char* method) const { check(status.get(), method); }

    void call(const char* method);
    // The composed call shapes. An argument may be sent longer than its record (a
    // record with a trailing array); a result is received into size bytes.
    template <typename Arg>
    void call(const char* method, const Arg& arg, size_t length = sizeof(Arg)) {
        send(method, typeName<Arg>(), &arg, length);
        check(receive(), method);
    }
    template <typename Ret>
    void call(const char* method, Ret* result, size_t size = sizeof(Ret)) {
        send(method);
        check(receive(typeName<Ret>(), result, size), method);
    }
    template <typename Ret, typename Arg>
    void call(const char* method, const Arg& arg, Ret* result, size_t length = sizeof(Arg),
              size_t size = sizeof(Ret)) {
        send(method, typeName<Arg>(), &arg, length);
        check(receive(typeName<Ret>(), result, size), method);
    }

    const std::string& url() const { return url_; }

private:
    void open(int timeout_ms, long trusted_uid, const std::string* trusted_owner);

    orpc_client_t* client_ = nullptr;
    std::string url_;
};

}  // namespace orpc
