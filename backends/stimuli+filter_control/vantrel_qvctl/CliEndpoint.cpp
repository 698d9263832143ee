/*
 * Binds three remote calls to a task state's methods on the serving side and, on the requesting
 * side, sends one such call per connection under the same method names.
 */
#include "vantrel_qvctl/CliEndpoint.h"

#include "orpc/Client.h"
#include "vantrel_qvctl/TaskLoop.h"

namespace vantrel_qvctl_cli {

CliEndpoint::CliEndpoint(qvctl::server_state_t& state, const std::string& url, const orpc::SocketAccess& access)
    : orpc::Server(url, access) {
    setHandlerWithArg<do_update_data>(kUpdateMethod, [&state](const do_update_data& update) { state.update_data(update); });
    setHandler(kReloadMethod, [&state] { state.wait_for_reload(); });
    setHandler(kShutdownMethod, [&state] { state.wait_for_shutdown(); });
    // Comes after the three handlers are set, so the first request served already finds its
    // method.
    startServer();
}

CliEndpoint::~CliEndpoint() { stop(); }

void sendRequest(const std::string& url, Request request, const do_update_data& update, int timeoutMs,
                 const std::string& trustedOwner) {
    // With no timeout given, a reload waits 10000 ms and an update 2000 ms; a passed 500 stays
    // 500.
    if (timeoutMs <= 0) timeoutMs = request == Request::Reload ? kReloadClientTimeoutMs : kClientTimeoutMs;
    orpc::Client client(url, timeoutMs, trustedOwner);
    switch (request) {
        case Request::Shutdown:
            client.call(kShutdownMethod);
            break;
        case Request::Reload:
            client.call(kReloadMethod);
            break;
        case Request::Update:
            client.call(kUpdateMethod, update);
            break;
    }
}

}  // namespace vantrel_qvctl_cli
