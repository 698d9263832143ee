/*
 * Decides whether an endpoint may be dialled by looking only at the file system. The path is taken
 * from the URL, the socket is examined, then its directory goes through the servers' own rule and
 * its owner is compared last. The first failing step ends the check with its reason.
 */
#include "orpc/PeerCheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orpc/Server.h"

namespace orpc {

namespace {

constexpr const char* kIpcScheme = "ipc://";

bool refuse(std::string* reason, const std::string& text) {
    if (reason != nullptr) {
        *reason = text;
    }
    return false;
}

}  // namespace

bool checkPeer(const std::string& url, const std::string& trusted_owner, std::string* reason) {
    const size_t scheme = std::char_traits<char>::length(kIpcScheme);
    if (url.compare(0, scheme, kIpcScheme) != 0) {
        return true;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    // Dots are folded textually, without resolving links, as the server does for its own path.
    fs::path socket = fs::absolute(fs::path(url.substr(scheme)), ec).lexically_normal();
    if (ec) {
        return refuse(reason, "Cannot examine socket " + url.substr(scheme) + ": " + ec.message());
    }
    struct stat st;
    if (::lstat(socket.c_str(), &st) != 0) {
        // Must come before the directory check, which throws when the directory is missing.
        if (errno == ENOENT || errno == ENOTDIR) {
            return true;
        }
        return refuse(reason, "Cannot examine socket " + socket.string() + ": " + std::strerror(errno));
    }
    try {
        SocketAccess access;
        access.trusted_owner = trusted_owner;
        checkSocketDirectory(socket.parent_path().string(), access);
    } catch (const std::exception& e) {
        return refuse(reason, std::string("Untrusted endpoint ") + socket.string() + ": " + e.what());
    }
    const long trusted = trustedOwnerUid(trusted_owner);
    // An unset or unknown owner is -1; without the sign test it would convert to uid 4294967295
    // and could match.
    if (st.st_uid != 0 && st.st_uid != ::geteuid() && !(trusted >= 0 && st.st_uid == static_cast<uid_t>(trusted))) {
        return refuse(reason, "Untrusted endpoint " + socket.string() + ": owner " + describeOwner(st.st_uid) +
                                  ", mode " + describeMode(st.st_mode));
    }
    return true;
}

}  // namespace orpc
