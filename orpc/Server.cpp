#include "orpc/Server.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log/Log.h"
#include "orpc/ClientCore.h"
#include "orpc/ServerCore.h"

namespace orpc {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIpcScheme = "ipc://";
constexpr mode_t kDirectoryMode = 0770;
constexpr mode_t kSharedParentMode = 01777;

std::string octalMode(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string ownerName(uid_t uid) {
    std::string text = std::to_string(uid);
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        text = std::string(found->pw_name) + " (" + text + ")";
    }
    return text;
}

// -1 when no trusted owner is configured or the name is unknown.
long trustedUid(const std::string& owner) {
    if (owner.empty()) {
        return -1;
    }
    if (owner.find_first_not_of("0123456789") == std::string::npos) {
        try {
            return std::stol(owner);
        } catch (const std::exception&) {
            ORVAN_LOG_WARNING("trusted socket owner '" << owner << "' is out of range");
            return -1;
        }
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(owner.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return static_cast<long>(found->pw_uid);
    }
    ORVAN_LOG_WARNING("trusted socket owner '" << owner << "' is no known user");
    return -1;
}

// What a refusal of a socket folder adds: how the user gets a folder this server may use.
constexpr const char* kFolderRemedy =
    "; remove it (as its owner or root, once the servers that use it have ended) and start this server "
    "again, or give this server a URL in a folder of its own";

// false: the path does not exist (or a component is no directory). The path itself is
// never followed: a link is reported as what it is.
bool lstatPath(const fs::path& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) == 0) {
        return true;
    }
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
        return false;
    }
    // A folder above that this user may not search, most often another user's socket
    // folder or one an earlier release left closed: name it, with its owner and mode.
    if (error == EACCES) {
        for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
            struct stat above;
            if (::lstat(up.c_str(), &above) == 0 && ::faccessat(AT_FDCWD, up.c_str(), X_OK, AT_EACCESS) != 0) {
                throw std::runtime_error("Cannot use socket directory " + path.string() + ": the folder " +
                                         up.string() + " (owner " + ownerName(above.st_uid) + ", mode " +
                                         octalMode(above.st_mode) + ") may not be searched by " +
                                         ownerName(::geteuid()) + "; a folder that users share is made 1777 " +
                                         "(as its owner or root: chmod 1777 " + up.string() +
                                         "), or give this server a URL in a folder of its own");
            }
            if (up == up.parent_path()) {
                break;
            }
        }
    }
    throw fs::filesystem_error("cannot examine socket directory", path,
                               std::error_code(error, std::generic_category()));
}

bool trustedOwnerOf(const struct stat& st, long trusted) {
    return st.st_uid == 0 || st.st_uid == ::geteuid() || (trusted >= 0 && st.st_uid == static_cast<uid_t>(trusted));
}

// The directory and its ancestors up to the first sticky one (such as /tmp) must be
// real folders (a link is never followed: whoever owns it may point it anywhere later),
// owned by root, this user or the trusted owner, and not writable by others: anyone
// who can write to one of them could replace the endpoint. A sticky folder ends the walk
// only when it is owned so too, since its owner may remove what others keep in it. The
// socket's own directory is never let through for its sticky bit: whoever owns it may
// remove the socket and serve in its place. own_directory: `directory` holds the socket;
// false when it is an ancestor of directories still to be made.
void checkTrusted(const fs::path& directory, long trusted, bool own_directory) {
    for (fs::path p = directory;; p = p.parent_path()) {
        struct stat st;
        if (!lstatPath(p, st)) {
            throw fs::filesystem_error("cannot examine socket directory", p,
                                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(p, ec);
            throw std::runtime_error("Unsafe socket directory " + p.string() + ": owner " + ownerName(st.st_uid) +
                                     ", a symbolic link" + (ec ? std::string() : " to " + target.string()) +
                                     ", which is never followed" + kFolderRemedy);
        }
        if (!S_ISDIR(st.st_mode)) {
            throw fs::filesystem_error("socket directory is no directory", p,
                                       std::make_error_code(std::errc::not_a_directory));
        }
        const bool sticky_end = (st.st_mode & S_ISVTX) != 0 && !(own_directory && p == directory);
        if (!trustedOwnerOf(st, trusted) || (!sticky_end && (st.st_mode & S_IWOTH) != 0)) {
            throw std::runtime_error("Unsafe socket directory " + p.string() + ": owner " + ownerName(st.st_uid) +
                                     ", mode " + octalMode(st.st_mode) + kFolderRemedy);
        }
        if (sticky_end || p == p.root_path() || p.parent_path() == p) {
            return;
        }
    }
}

fs::path socketPath(const std::string& url) {
    // A relative path is below the working directory, whose ancestors count as well.
    return fs::absolute(fs::path(url.substr(std::char_traits<char>::length(kIpcScheme)))).lexically_normal();
}

bool isIpc(const std::string& url) {
    return url.compare(0, std::char_traits<char>::length(kIpcScheme), kIpcScheme) == 0;
}

// The socket's own folder is made 0770 (its group may add sockets); a folder above it
// that is missing is made as /tmp is, 1777: users share it, and the sticky bit keeps
// each one's folder from the others.
void prepareSocketDirectory(const std::string& url, long trusted) {
    if (!isIpc(url)) {
        return;
    }
    const fs::path parent = socketPath(url).parent_path();
    // Directories to create, deepest first.
    std::vector<fs::path> missing;
    fs::path existing = parent;
    struct stat st;
    while (!lstatPath(existing, st)) {
        missing.push_back(existing);
        fs::path up = existing.parent_path();
        if (up.empty() || up == existing) {
            break;
        }
        existing = up;
    }
    if (!existing.empty()) {
        checkTrusted(existing, trusted, missing.empty());
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const mode_t mode = *it == parent ? kDirectoryMode : kSharedParentMode;
        if (::mkdir(it->c_str(), mode) != 0) {
            if (errno != EEXIST) {
                throw fs::filesystem_error("cannot create socket directory", *it,
                                           std::error_code(errno, std::generic_category()));
            }
            // Made by someone else meanwhile: it must pass the same test.
            checkTrusted(*it, trusted, *it == parent);
            continue;
        }
        // The creation mask may have narrowed the mode. Opened without following a
        // link, so that what is changed is the folder just made.
        const int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || ::fchmod(fd, mode) != 0) {
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            throw fs::filesystem_error("cannot set mode of socket directory", *it,
                                       std::error_code(error, std::generic_category()));
        }
        ::close(fd);
    }
}

// Why the listener of an ipc:// URL may not bind now, or empty: its folders must still
// pass the rule above (they are looked at again at every bind, since a folder may have
// been replaced since the start), and a file at the socket's path is replaced only when
// it is a socket of this server's user (a stale one of its own).
std::string bindRefusal(const std::string& url, long trusted) {
    if (!isIpc(url)) {
        return std::string();
    }
    const fs::path socket = socketPath(url);
    try {
        checkTrusted(socket.parent_path(), trusted, true);
    } catch (const std::exception& e) {
        return e.what();
    }
    struct stat st;
    if (::lstat(socket.c_str(), &st) != 0) {
        return std::string();
    }
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
        return std::string();
    }
    const char* kind = S_ISSOCK(st.st_mode) ? "a socket" : S_ISLNK(st.st_mode) ? "a symbolic link"
                                                       : S_ISDIR(st.st_mode) ? "a folder"
                                                                             : "a file";
    return "Socket path " + socket.string() + " is taken by " + kind + " of " + ownerName(st.st_uid) + ", mode " +
           octalMode(st.st_mode) + ", which this server does not replace; remove it (once the server of its " +
           "owner has ended) and start this server again";
}

int bindCheck(void* user, const char* url, char* reason, size_t size) {
    const std::string refusal = bindRefusal(url, *static_cast<const long*>(user));
    if (refusal.empty()) {
        return 0;
    }
    std::snprintf(reason, size, "%s", refusal.c_str());
    return 1;
}

// Why the user of this process cannot bind a socket in the directory of an ipc:// URL
// (": socket directory <path> (owner <owner>, mode <mode>) is not writable by <user>"
// and what to do), or empty when it can or the URL is no ipc:// one. The directory may
// pass the ownership rule above and still refuse a user: one that root made 0770, for
// instance.
std::string socketDirectoryRefusal(const std::string& url) {
    if (!isIpc(url)) {
        return std::string();
    }
    const fs::path directory = socketPath(url).parent_path();
    struct stat st;
    if (::lstat(directory.c_str(), &st) != 0 ||
        ::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
        return std::string();
    }
    return ": socket directory " + directory.string() + " (owner " + ownerName(st.st_uid) + ", mode " +
           octalMode(st.st_mode) + ") is not writable by " + ownerName(::geteuid()) + kFolderRemedy;
}

// The reason for a result of orpc_server_create other than 0.
std::string createFailure(const std::string& url, int code) {
    switch (code) {
        case 1:
            return "the URL has " + std::to_string(url.size()) + " characters, more than " +
                   std::to_string(ORPC_MAX_URL) + " (" + url + ")";
        case 1000:
            return "a work context could not be made";
        case -1:
            return "no URL";
        default:
            return std::string("nng: ") + nng_strerror(code);
    }
}

}  // namespace

void checkSocketDirectory(const std::string& directory, const SocketAccess& access) {
    // Also for clients; a link given as the directory is refused as the servers refuse it.
    checkTrusted(fs::absolute(fs::path(directory)).lexically_normal(), trustedUid(access.trusted_owner), true);
}

void Server::server_logger_cb(void* /*user*/, int level, const char* function, const char* text) {
    try {
        if (level >= ::orvan::log::getLevel()) {
            std::string line = std::string("[") + (function != nullptr ? function : "") + "] " +
                               (text != nullptr ? text : "");
            ::orvan::log::log(level, "orpc/src/server", 33, "server_logger_cb", "%s", line.c_str());
        }
    } catch (...) {
        // The core's logging never throws.
    }
}

Server::Server(const std::string& url, const SocketAccess& access) : url_(url) {
    orpc_register_fini();
    orpc_set_log_level(0);
    orpc_set_log_callback(&Server::server_logger_cb, nullptr);
    trusted_uid_ = trustedUid(access.trusted_owner);
    prepareSocketDirectory(url_, trusted_uid_);
    const int created = orpc_server_create(&server, url_.c_str());
    if (created != 0) {
        server = nullptr;
        throw std::runtime_error("Failed to create server: " + createFailure(url_, created));
    }
    orpc_server_set_socket_mode(server, access.socket_mode);
    orpc_server_set_bind_check(server, &bindCheck, &trusted_uid_);
}

Server::~Server() { stop(); }

void Server::stop() {
    if (server != nullptr) {
        orpc_server_close(server);
        server = nullptr;
    }
}

void Server::startServer() {
    if (orpc_server_start_server(server) != 0) {
        std::string reason = socketDirectoryRefusal(url_);
        if (reason.empty()) {
            const std::string refusal = bindRefusal(url_, trusted_uid_);
            if (!refusal.empty()) {
                reason = ": " + refusal;
            }
        }
        throw std::runtime_error("Failed to start orpc server (URL: " + url_ + ")" + reason);
    }
}

void Server::replyShortArgument(nng_msg* message, const std::string& type, size_t length, size_t size) {
    orpc_msg_append_status(message, STATUS_ARGUMENT_TYPE_ERROR,
                           "Argument %s too short: %zu of %zu bytes", type.c_str(), length, size);
}

void Server::replyException(nng_msg* message, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ServerException& e) {
        orpc_msg_append_status(message, e.status, "%s", e.message.c_str());
    } catch (const std::exception& e) {
        orpc_msg_append_status(message, STATUS_NACK, "%s", e.what());
    } catch (...) {
        orpc_msg_append_status(message, STATUS_NACK, "%s", "Unknown exception");
    }
}

void prepareSocketDirectoryOf(const std::string& url, const SocketAccess& access) {
    prepareSocketDirectory(url, trustedUid(access.trusted_owner));
}

std::string describeOwner(uid_t uid) { return ownerName(uid); }

std::string describeMode(mode_t mode) { return octalMode(mode); }

long trustedOwnerUid(const std::string& owner) { return trustedUid(owner); }

}  // namespace orpc
