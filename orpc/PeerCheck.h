// The check a client makes before it sends a request to a local (ipc://) endpoint:
// whoever can create the socket first would otherwise get every request and answer it.
//
// What you may rely on:
// - An ipc:// endpoint is trusted when its socket directory passes the servers'
//   directory rule (checkSocketDirectory in orpc/Server.h) and the socket belongs to
//   root, this process's user or the trusted owner.
// - An endpoint whose socket does not exist is trusted: there is nobody to answer, and
//   the dial itself is refused. Endpoints of other transports are not checked.
// - The check logs nothing and never throws; it reads the file system only.
#pragma once

#include <string>

namespace orpc {

// True when the endpoint may be dialled. False with `reason` (when given) naming the
// path, its owner and its mode.
bool checkPeer(const std::string& url, const std::string& trusted_owner, std::string* reason = nullptr);

}  // namespace orpc
