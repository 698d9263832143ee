// Raw nng peers for the orpc tests: a REQ side that sends hand-made bytes and returns
// the reply bytes, and a REP stub that answers each request with scripted bytes. Both
// speak plain nng, so they check the wire format without going through orpc itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nng/nng.h>

#include "tests/support/TempDir.h"

namespace orpctest {

using Bytes = std::vector<uint8_t>;

// Big-endian word, as the framing words travel.
void putWord(Bytes& out, uint32_t word);
Bytes word(uint32_t w);
Bytes concat(std::initializer_list<Bytes> parts);
template <typename T>
Bytes bytesOf(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof(T));
}
std::string hex(const Bytes& bytes);

// An ipc:// URL for a socket inside a fresh temporary directory.
class Endpoint {
public:
    explicit Endpoint(const std::string& name = "orpc");
    const std::string& url() const { return url_; }
    std::string path() const { return url_.substr(6); }
    const testsupport::TempDir& dir() const { return dir_; }

private:
    testsupport::TempDir dir_;
    std::string url_;
};

// Sends bytes on a fresh REQ socket; the reply bytes, or nullopt when none arrives in
// time.
std::optional<Bytes> rawRequest(const std::string& url, const Bytes& request, int timeout_ms = 2000);

// A REQ peer below nng: negotiates on the socket file of an ipc:// URL, then sends one
// request of the given body, framed as the ipc transport frames it. True when the server
// ends the connection without a byte of reply within timeout_ms. (An nng REQ socket
// would send the request again on every new connection and, once its pipe is dropped
// while the body goes out, can stall the test process's own nng teardown.)
bool serverDropsRequest(const std::string& url, const Bytes& body, int timeout_ms = 30000);

// A peer below nng: connects to the socket file of an ipc:// URL, writes the bytes
// (none: a plain connect), and closes. The negotiation that nng expects never finishes.
void rawConnectAndClose(const std::string& url, const Bytes& bytes = {});

// A peer below nng that completes the SP negotiation on the socket file at `path` and
// then holds its connection without a request, as a client that dialled and stalled does.
// The descriptor, or -1 when the connect or the exchange failed.
int heldConnection(const std::string& path);

// True once the server has closed its end of a connection from heldConnection (the
// server sends nothing unasked).
bool closedByServer(int fd);

// A REP socket answering every request with what the script returns (nullopt: no reply,
// the request is dropped). The script may sleep to make a late reply.
class RepStub {
public:
    using Script = std::function<std::optional<Bytes>(const Bytes& request)>;
    RepStub(const std::string& url, Script script);
    ~RepStub();
    std::vector<Bytes> requests() const;

private:
    void run();
    nng_socket socket_;
    Script script_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

}  // namespace orpctest
