/*
 * Turns two text properties into a SocketAccess, refusing a mode that is not wholly octal or lies
 * above 0777.
 */
#include "orpc/SocketAccessConfig.h"

#include <exception>
#include <stdexcept>

namespace orpc {

SocketAccess socketAccessFromProps(properties::Props& props, const std::string& fileName) {
    SocketAccess access;
    const std::string mode = properties::get<std::string>(props, "ipc_socket_mode", "0660");
    size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(mode, &used, 8);
    } catch (const std::exception&) {
        used = 0;
    }
    // stoul stops at the first character that is not octal: "0680" leaves used at 2 of 4 and is
    // refused; "-1" wraps far above 0777.
    if (used == 0 || used != mode.size() || value > 0777) {
        throw std::runtime_error("Invalid 'ipc_socket_mode' in " + fileName + ": " + mode);
    }
    access.socket_mode = static_cast<int>(value);
    access.trusted_owner = properties::get<std::string>(props, "ipc_trusted_owner", "");
    return access;
}

}  // namespace orpc
