// A peer below nng on an ipc socket file: a connection that has made the SP negotiation
// as a REQ peer and then sends nothing, and the test of whether the server closed it.
// Header-only, so the test peers' own programs can hold such connections too.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

// The descriptor of a connection to the socket file at `path` that has made the SP
// negotiation as a REQ peer, its reads bounded by `boundSeconds`; -1 when the connect or
// the exchange failed (the server refused or closed it first).
inline int negotiatedConnection(const char* path, long boundSeconds) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    const unsigned char req[8] = {0x00, 'S', 'P', 0x00, 0x00, 0x30, 0x00, 0x00};
    unsigned char rep[8];
    timeval bound{boundSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req) ||
        ::recv(fd, rep, sizeof rep, MSG_WAITALL) != static_cast<ssize_t>(sizeof rep)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the server has closed its end of the connection (it sends nothing unasked).
inline bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace testsupport
