#include "tests/orpc/RawPeer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include "tests/support/SpConnection.h"

namespace orpctest {

void putWord(Bytes& out, uint32_t w) {
    out.push_back(static_cast<uint8_t>(w >> 24));
    out.push_back(static_cast<uint8_t>(w >> 16));
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w));
}

Bytes word(uint32_t w) {
    Bytes b;
    putWord(b, w);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char two[4];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02X", b);
        out += two;
    }
    return out;
}

Endpoint::Endpoint(const std::string& name) : url_("ipc://" + (dir_.path() / (name + ".ipc")).string()) {}

std::optional<Bytes> rawRequest(const std::string& url, const Bytes& request, int timeout_ms) {
    nng_socket s;
    if (nng_req0_open(&s) != 0) {
        throw std::runtime_error("nng_req0_open");
    }
    nng_setopt_ms(s, NNG_OPT_RECVTIMEO, timeout_ms);
    if (nng_dial(s, url.c_str(), nullptr, 0) != 0) {
        nng_close(s);
        throw std::runtime_error("dial " + url);
    }
    if (nng_send(s, const_cast<uint8_t*>(request.data()), request.size(), 0) != 0) {
        nng_close(s);
        throw std::runtime_error("send");
    }
    void* buf = nullptr;
    size_t len = 0;
    int rv = nng_recv(s, &buf, &len, NNG_FLAG_ALLOC);
    std::optional<Bytes> reply;
    if (rv == 0) {
        reply = Bytes(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
        nng_free(buf, len);
        nng_close(s);
        return reply;
    }
    // Unanswered: a reply may be arriving right now, and closing a socket then can stall
    // nng's reaper for good (the project's client parks such sockets for the same reason).
    // The socket stays open until the test program ends; its request was withdrawn with
    // the time-out, so nothing is sent again on it.
    static std::mutex parkedMutex;
    static std::vector<nng_socket> parked;
    std::lock_guard<std::mutex> lock(parkedMutex);
    parked.push_back(s);
    return reply;
}

namespace {

// A connected stream socket to the file of an ipc:// URL; throws when there is none.
int connectIpc(const std::string& url) {
    const std::string path = url.substr(6);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket");
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        throw std::runtime_error("connect " + path);
    }
    return fd;
}

// Waits until fd is readable or deadline passes; false on time-out.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

bool serverDropsRequest(const std::string& url, const Bytes& body, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const int fd = connectIpc(url);
    // The SP header of a REQ v0 peer, then the server's own (8 bytes).
    const uint8_t header[8] = {0x00, 'S', 'P', 0x00, 0x00, 0x30, 0x00, 0x00};
    bool dropped = false;
    if (::send(fd, header, sizeof header, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header)) {
        uint8_t theirs[8];
        size_t got = 0;
        while (got < sizeof theirs && readable(fd, deadline)) {
            const ssize_t n = ::recv(fd, theirs + got, sizeof theirs - got, 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (got == sizeof theirs) {
            // One message: type 1, 64-bit length, the request ID (high bit set), the body.
            Bytes frame{1};
            const uint64_t length = body.size() + 4;
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame.push_back(static_cast<uint8_t>(length >> shift));
            }
            putWord(frame, 0x80000001u);
            frame.insert(frame.end(), body.begin(), body.end());
            // The server may end the connection before the body is through.
            size_t sent = 0;
            while (sent < frame.size()) {
                const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<size_t>(n);
            }
            // Dropped: the next read sees the end of the connection (or its reset), not a reply.
            uint8_t byte = 0;
            dropped = readable(fd, deadline) && ::recv(fd, &byte, 1, 0) <= 0;
        }
    }
    ::close(fd);
    return dropped;
}

void rawConnectAndClose(const std::string& url, const Bytes& bytes) {
    const int fd = connectIpc(url);
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        ::close(fd);
        throw std::runtime_error("send to " + url);
    }
    ::close(fd);
}

RepStub::RepStub(const std::string& url, Script script) : script_(std::move(script)) {
    if (nng_rep0_open(&socket_) != 0) {
        throw std::runtime_error("nng_rep0_open");
    }
    nng_setopt_ms(socket_, NNG_OPT_RECVTIMEO, 50);
    if (nng_listen(socket_, url.c_str(), nullptr, 0) != 0) {
        nng_close(socket_);
        throw std::runtime_error("listen " + url);
    }
    thread_ = std::thread([this] { run(); });
}

RepStub::~RepStub() {
    stop_ = true;
    thread_.join();
    nng_close(socket_);
}

std::vector<Bytes> RepStub::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void RepStub::run() {
    while (!stop_) {
        void* buf = nullptr;
        size_t len = 0;
        if (nng_recv(socket_, &buf, &len, NNG_FLAG_ALLOC) != 0) {
            continue;
        }
        Bytes request(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
        nng_free(buf, len);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        std::optional<Bytes> reply = script_(request);
        if (reply) {
            nng_send(socket_, reply->data(), reply->size(), 0);
        }
    }
}

int heldConnection(const std::string& path) { return testsupport::negotiatedConnection(path.c_str(), 10); }

bool closedByServer(int fd) { return testsupport::closedByServer(fd); }

}  // namespace orpctest
