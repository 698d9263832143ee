// The endpoint access of an orpc program, read from its property file: "ipc_socket_mode"
// (octal text, default "0660") and "ipc_trusted_owner" (default empty). Every program
// that serves an endpoint reads them the same way.
#pragma once

#include <string>

#include "common/Properties.h"
#include "orpc/Server.h"

namespace orpc {

// Throws std::runtime_error "Invalid 'ipc_socket_mode' in <fileName>: <text>" for a mode
// that is not octal permission bits (0 to 0777).
SocketAccess socketAccessFromProps(properties::Props& props, const std::string& fileName);

}  // namespace orpc
