// The daemon's command-line control endpoint: a new sample rate and block size (from
// the engine when streaming starts, and from `vantrel_qvctl cli`), a reload and a
// shutdown. The record travelling with cli_do_update is the IPC layer's
// vantrel_qvctl_cli::do_update_data (orpc/Messages.h); this module adds the endpoint's
// address, its method names, the serving side over a task state and the requesting
// side used by client mode.
//
// What you may rely on:
// - Every request only queues a task on the state and waits for it (TaskLoop.h); the
//   reply is status 0 once the task ran, -99 with the wait's text when it did not run
//   in time, and -99 with the task's own text when it failed. A shutdown is the
//   exception: it is answered with status 0 as soon as it is queued.
// - The serving side stops (and waits for requests in progress) in its destructor.
#pragma once

#include <string>

#include "orpc/Messages.h"
#include "orpc/Server.h"

namespace qvctl {
class server_state_t;
}

namespace vantrel_qvctl_cli {

constexpr const char* kUrl = "ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc";
constexpr const char* kUpdateMethod = "cli_do_update";
constexpr const char* kReloadMethod = "cli_do_reload";
constexpr const char* kShutdownMethod = "cli_do_shutdown";
// How long a requester of client mode waits for the daemon's reply.
constexpr int kClientTimeoutMs = 2000;
// A reload replaces the engine, which takes seconds: its requester waits longer than
// the daemon's own bound for a task (5 s), so it always hears the reload's outcome.
constexpr int kReloadClientTimeoutMs = 10000;

// Serves the three methods for one task state, which must outlive the endpoint.
class CliEndpoint : public orpc::Server {
public:
    // Throws as orpc::Server does; startServer() is called here.
    CliEndpoint(qvctl::server_state_t& state, const std::string& url, const orpc::SocketAccess& access);
    ~CliEndpoint();
};

enum class Request { Update, Reload, Shutdown };

// One request of client mode on a connection of its own. Throws orpc::ClientException
// for a refused connection, a time-out or a negative reply status.
// timeoutMs <= 0: kReloadClientTimeoutMs for a reload, kClientTimeoutMs otherwise.
// trustedOwner: who besides root and this user may serve the endpoint ("ipc_trusted_owner").
void sendRequest(const std::string& url, Request request, const do_update_data& update, int timeoutMs = 0,
                 const std::string& trustedOwner = std::string());

}  // namespace vantrel_qvctl_cli
