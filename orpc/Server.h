// orpc::Server: the object layer over the server core. It owns one core server on one
// URL, prepares the directory of an ipc:// socket, bridges the core's log into the
// process log and turns typed callables into orpc handlers.
//
// What you may rely on:
// - A handler runs on a thread of its own while the core's callback thread waits for
//   it; up to eight handlers of one server run at once, so handlers guard what they
//   share.
// - A handler's outcome becomes the reply: a normal return is status 0 with empty text
//   (and the result record); orpc::ServerException gives its status and text and no
//   record; another std::exception gives -99 with its what(); anything else -99
//   "Unknown exception". Texts are sent as they stand, cut to 1023 bytes.
// - An argument shorter than its record is refused with -96 and never read past its
//   end.
// - stop() closes the core and waits for running handlers; it is idempotent, and the
//   destructor calls it. A class that implements a service calls stop() first in its
//   own destructor, so no handler runs on members already destroyed.
// - The socket directory of an ipc:// URL is made with mode 0770 where missing, and a
//   missing folder above it with 1777, as /tmp. An existing one (sticky or not) and each
//   ancestor up to the first sticky one are accepted only when they are folders, not
//   links, owned by root, this user or the trusted owner, and (but for that sticky one)
//   not writable by others. The rule is applied again before every bind of the
//   listener, also the re-binds of its watch, which stop the listener when it fails.
// - A file at the socket's path is replaced only when it is a socket of this user.
//   The socket file gets SocketAccess::socket_mode when it is bound.
// - Registration is not thread-safe; derived classes register in their constructors.
//   A second registration of one method name aborts the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "orpc/ServerCore.h"
#include "orpc/TypeName.h"

namespace orpc {

// Thrown by a handler to choose its reply status and text.
struct ServerException {
    ServerException(int32_t status, std::string message) : status(status), message(std::move(message)) {}
    int32_t status;
    std::string message;
};

// Who may reach an ipc:// endpoint.
struct SocketAccess {
    int socket_mode = 0660;
    // A user name or a numeric uid who may own the socket directory and its ancestors
    // besides root and this process's user; empty: none.
    std::string trusted_owner;
};

// The rule above for an existing socket directory and its ancestors: returns when they
// pass, throws std::runtime_error "Unsafe socket directory <path>: owner <owner>, mode
// <mode>" when one does not, or the file-system library's error when one is missing or
// cannot be examined. Also used by clients before they dial an endpoint.
void checkSocketDirectory(const std::string& directory, const SocketAccess& access);

// Makes the socket directory of an ipc:// URL where it is missing and checks the existing
// part, as a server does before it binds (see above); nothing for another scheme. Throws
// as checkSocketDirectory does, or the file-system library's error when a folder cannot
// be made. For files a program keeps beside its sockets.
void prepareSocketDirectoryOf(const std::string& url, const SocketAccess& access);

// The text an error message gives for a socket or directory owner: "name (uid)" or "uid".
std::string describeOwner(uid_t uid);
// The mode bits as four octal digits ("0660").
std::string describeMode(mode_t mode);
// The uid of a trusted owner given by name or number; -1 when none is configured or the
// name is no known user.
long trustedOwnerUid(const std::string& owner);

class Server {
public:
    template <typename F>
    class HandlerToken {
    public:
        explicit HandlerToken(F handler) : handler(std::move(handler)) {}
        virtual ~HandlerToken() = default;
        F handler;
    };

    // Throws std::runtime_error "Failed to create server: " followed by the reason (the
    // URL's length, nng's error) when the core cannot be made, std::runtime_error for an unsafe socket directory, or the file-system
    // library's error when the directory cannot be examined or made.
    explicit Server(const std::string& url, const SocketAccess& access = SocketAccess());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Throws std::runtime_error "Failed to start orpc server (URL: <url>)", followed by
    // ": socket directory <path> (owner <owner>, mode <mode>) is not writable by <user>"
    // when that is why the socket could not be bound.
    void startServer();
    void stop();

    const std::string& url() const { return url_; }

    // method: a string literal; its address keys the registration.
    template <typename F>
    void setHandler(const char* method, F handler);
    template <typename Arg, typename F>
    void setHandlerWithArg(const char* method, F handler);
    template <typename Ret, typename F>
    void setHandlerWithReturnValue(const char* method, F handler);
    template <typename Ret, typename Arg, typename F>
    void setHandlerWithReturnValueAndArg(const char* method, F handler);

    static void server_logger_cb(void* user, int level, const char* function, const char* text);

protected:
    // For records of variable length: the handler also gets the length of the payload
    // that arrived (at least sizeof(Arg)), F(const Arg&, size_t).
    template <typename Arg, typename F>
    void setHandlerWithArgAndLength(const char* method, F handler);

    std::map<const char*, std::shared_ptr<void>> handlers_with_arg_;
    std::map<const char*, std::shared_ptr<void>> handlers_;
    std::string url_;
    orpc_server_t* server = nullptr;

private:
    // The trusted owner's uid, as every bind of the listener checks the folders again.
    long trusted_uid_ = -1;

    template <typename F>
    void* insertToken(std::map<const char*, std::shared_ptr<void>>& map, const char* method, F handler) {
        auto token = std::make_shared<HandlerToken<F>>(std::move(handler));
        auto it = map.emplace(method, token).first;
        return it->second.get();
    }

    // The one registration behind the public forms: Ret is the reply record (void: none,
    // and whatever the handler returns is dropped); WithLength passes the payload length.
    template <typename Ret, typename F>
    void registerHandler(const char* method, F handler);
    template <typename Ret, typename Arg, bool WithLength, typename F>
    void registerHandlerWithArg(const char* method, F handler);

    // Calls the handler and gives its result as Ret, or drops it for void.
    template <typename Ret, typename H, typename... Args>
    static Ret callAs(H& handler, const Args&... args) {
        if constexpr (std::is_void_v<Ret>) {
            handler(args...);
        } else {
            return handler(args...);
        }
    }

    // Runs the job on a new thread, waits for it and writes its outcome as the reply.
    template <typename Job>
    static void runAndReply(nng_msg* message, Job job);
    static void replyShortArgument(nng_msg* message, const std::string& type, size_t length, size_t size);
    static void replyException(nng_msg* message, std::exception_ptr error);
};

template <typename Job>
void Server::runAndReply(nng_msg* message, Job job) {
    using Ret = decltype(job());
    try {
        auto task = std::async(std::launch::async, std::move(job));
        if constexpr (std::is_void_v<Ret>) {
            task.get();
            orpc_msg_append_status(message, STATUS_ACK, nullptr);
        } else {
            Ret result = task.get();
            orpc_msg_append_status(message, STATUS_ACK, nullptr);
            orpc_msg_append_typed(message, typeName<Ret>().c_str(), &result, sizeof(Ret));
        }
    } catch (...) {
        replyException(message, std::current_exception());
    }
}

template <typename Ret, typename F>
void Server::registerHandler(const char* method, F handler) {
    void* token = insertToken(handlers_, method, std::move(handler));
    orpc_server_set_handler(
        server, method,
        [](void* user, nng_msg* message) {
            auto* t = static_cast<HandlerToken<F>*>(user);
            runAndReply(message, [t]() -> Ret { return callAs<Ret>(t->handler); });
        },
        token);
}

template <typename Ret, typename Arg, bool WithLength, typename F>
void Server::registerHandlerWithArg(const char* method, F handler) {
    void* token = insertToken(handlers_with_arg_, method, std::move(handler));
    orpc_server_set_handler_with_arg(
        server, method, typeName<Arg>().c_str(),
        [](void* user, const void* argument, size_t length, nng_msg* message) {
            if (length < sizeof(Arg)) {
                replyShortArgument(message, typeName<Arg>(), length, sizeof(Arg));
                return;
            }
            auto* t = static_cast<HandlerToken<F>*>(user);
            const Arg* arg = static_cast<const Arg*>(argument);
            runAndReply(message, [t, arg, length]() -> Ret {
                if constexpr (WithLength) {
                    return callAs<Ret>(t->handler, *arg, length);
                } else {
                    (void)length;
                    return callAs<Ret>(t->handler, *arg);
                }
            });
        },
        token);
}

template <typename F>
void Server::setHandler(const char* method, F handler) {
    registerHandler<void>(method, std::move(handler));
}

template <typename Arg, typename F>
void Server::setHandlerWithArg(const char* method, F handler) {
    registerHandlerWithArg<void, Arg, false>(method, std::move(handler));
}

template <typename Arg, typename F>
void Server::setHandlerWithArgAndLength(const char* method, F handler) {
    registerHandlerWithArg<void, Arg, true>(method, std::move(handler));
}

template <typename Ret, typename F>
void Server::setHandlerWithReturnValue(const char* method, F handler) {
    registerHandler<Ret>(method, std::move(handler));
}

template <typename Ret, typename Arg, typename F>
void Server::setHandlerWithReturnValueAndArg(const char* method, F handler) {
    registerHandlerWithArg<Ret, Arg, false>(method, std::move(handler));
}

}  // namespace orpc
