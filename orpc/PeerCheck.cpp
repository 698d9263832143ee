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

std::string ownerText(uid_t uid) {
    std::string text = std::to_string(uid);
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        text = std::string(found->pw_name) + " (" + text + ")";
    }
    return text;
}

long trustedUid(const std::string& owner) {
    if (owner.empty()) {
        return -1;
    }
    if (owner.find_first_not_of("0123456789") == std::string::npos) {
        try {
            return std::stol(owner);
        } catch (const std::exception&) {
            return -1;
        }
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(owner.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return static_cast<long>(found->pw_uid);
    }
    return -1;
}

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
    fs::path socket = fs::absolute(fs::path(url.substr(scheme)), ec).lexically_normal();
    if (ec) {
        return refuse(reason, "Cannot examine socket " + url.substr(scheme) + ": " + ec.message());
    }
    struct stat st;
    if (::lstat(socket.c_str(), &st) != 0) {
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
    const long trusted = trustedUid(trusted_owner);
    if (st.st_uid != 0 && st.st_uid != ::geteuid() && !(trusted >= 0 && st.st_uid == static_cast<uid_t>(trusted))) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse(reason, "Untrusted endpoint " + socket.string() + ": owner " + ownerText(st.st_uid) +
                                  ", mode " + mode);
    }
    return true;
}

}  // namespace orpc
