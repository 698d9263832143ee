// A server of another user, for the clients' peer check: run as root, it takes the given
// uid (and that user's group) before it serves, so the kernel's credentials of its
// listening socket are that user's.
//
//   orpc_foreign_server UID URL
//
// Serves "peer_probe": prints "request" for each one it is asked and answers -99 with a
// text full of terminal controls. Prints "serving" once it listens; ends on SIGTERM.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "orpc/Server.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s UID URL\n", argv[0]);
        return 2;
    }
    const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    const struct passwd* pw = ::getpwuid(uid);
    const gid_t gid = pw != nullptr ? pw->pw_gid : static_cast<gid_t>(uid);
    if (::geteuid() != uid &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
        std::perror("cannot take the user");
        return 2;
    }
    try {
        orpc::Server server(argv[2]);
        server.setHandler("peer_probe", [] {
            std::printf("request\n");
            std::fflush(stdout);
            throw orpc::ServerException(-99, "\x1b[2J\x1b]0;owned\x07 done\n\xc2\x9b" "31m\x7f");
        });
        server.startServer();
        std::printf("serving\n");
        std::fflush(stdout);
        for (;;) {
            ::pause();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
