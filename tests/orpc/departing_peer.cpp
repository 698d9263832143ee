// A peer process for the tests of servers whose clients leave the way real ones do.
//
//   departing_peer serve URL
//       Serves the core with "a", "b" and "c" (each answers its name after 0-4 ms) and
//       "slow" (after 400 ms); prints "serving" once it listens, and on SIGTERM closes the
//       server and prints "closed in N ms", the time the close took.
//   departing_peer timeouts URL SEED METHOD...
//       Makes 20 to 200 calls of the methods in turn at random, each with a time-out of
//       1 to 3 ms, and exits with whatever is still under way: the client that gives up
//       and leaves.
//   departing_peer call URL METHOD TIMEOUT_MS
//       Makes one call and exits; the tests kill it at a random point of its life.
//   departing_peer flood PATH SECONDS
//       Below nng, on the ipc socket file at PATH: negotiates and sends requests of a
//       method no server has, never reading a reply, on a new connection whenever the
//       server closes one, for SECONDS; prints "flooding" once its first requests are out
//       and at the end "N requests on M connections the server closed".
//   departing_peer idle PATH COUNT
//       Below nng, on the ipc socket file at PATH: holds COUNT negotiated connections that
//       send nothing, with a new one for each the server closes, until SIGTERM; prints
//       "holding" once the first COUNT were tried.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orpc/ClientCore.h"
#include "orpc/ServerCore.h"
#include "tests/support/SpConnection.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void onTerm(int) { stop_requested = 1; }

thread_local std::mt19937 delays{std::random_device{}()};

void answerName(void* user, nng_msg* msg) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delays() % 5));
    orpc_msg_append_status(msg, 0, "%s", static_cast<const char*>(user));
}

void answerSlowly(void*, nng_msg* msg) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    orpc_msg_append_status(msg, 0, "%s", "slow");
}

int serve(const char* url) {
    static char a[] = "a", b[] = "b", c[] = "c";
    // Warnings (a listener the watch replaced) to standard error, for the tests to show.
    orpc_set_log_callback(nullptr, nullptr);
    orpc_set_log_level(3);
    orpc_server_t* server = nullptr;
    if (orpc_server_create(&server, url) != 0) return 1;
    orpc_server_set_handler(server, "a", answerName, a);
    orpc_server_set_handler(server, "b", answerName, b);
    orpc_server_set_handler(server, "c", answerName, c);
    orpc_server_set_handler(server, "slow", answerSlowly, nullptr);
    if (orpc_server_start_server(server) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, nullptr);
    std::printf("serving\n");
    std::fflush(stdout);
    while (stop_requested == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    orpc_server_close(server);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("closed in %lld ms\n", static_cast<long long>(took.count()));
    return 0;
}

// One call on a handle of its own; the outcome does not matter here.
void call(const char* url, const char* method, int timeout_ms) {
    orpc_client_t* client = nullptr;
    if (orpc_client_open(&client, url, timeout_ms) != 0) return;
    if (orpc_client_send(client, method, nullptr, nullptr, 0) == 0) {
        orpc_status_t* status = nullptr;
        if (orpc_client_receive_into(client, &status, nullptr, nullptr, 0) == 0) orpc_status_free(status);
    }
    orpc_client_close(client);
}

int timeouts(const char* url, unsigned seed, const std::vector<const char*>& methods) {
    std::mt19937 random(seed);
    const int calls = 20 + static_cast<int>(random() % 181);
    for (int i = 0; i < calls; ++i) call(url, methods[random() % methods.size()], 1 + static_cast<int>(random() % 3));
    return 0;
}

// A connection to the socket file at `path` that has made the SP negotiation as a REQ
// peer; -1 when the server refused or closed it first.
int negotiated(const char* path) { return testsupport::negotiatedConnection(path, 5); }

using testsupport::closedByServer;

int flood(const char* path, int seconds) {
    // One request as the ipc transport frames it: type 1, the 64-bit length, the request
    // ID, the method tag.
    const unsigned char request[17] = {1, 0, 0, 0, 0, 0, 0, 0, 8, 0x80, 0, 0, 1, 0x5E, 0xED, 0xBE, 0xEF};
    std::vector<unsigned char> batch;
    for (int i = 0; i < 64; ++i) batch.insert(batch.end(), request, request + sizeof request);
    long sent = 0;
    int closed = 0;
    bool told = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = negotiated(path);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        timeval bound{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        bool byServer = false;
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
            if (n > 0) sent += n / static_cast<long>(sizeof request);
            if (!told && sent > 0) {
                std::printf("flooding\n");
                std::fflush(stdout);
                told = true;
            }
            if (n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                byServer = true;
                break;
            }
            if (closedByServer(fd)) {
                byServer = true;
                break;
            }
        }
        if (byServer) ++closed;
        ::close(fd);
    }
    std::printf("%ld requests on %d connections the server closed\n", sent, closed);
    return 0;
}

int idle(const char* path, int count) {
    struct sigaction action {};
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, nullptr);
    std::vector<int> held;
    for (int i = 0; i < count && stop_requested == 0; ++i) {
        const int fd = negotiated(path);
        if (fd >= 0) held.push_back(fd);
    }
    std::printf("holding\n");
    std::fflush(stdout);
    while (stop_requested == 0) {
        for (int& fd : held) {
            if (fd >= 0 && !closedByServer(fd)) continue;
            if (fd >= 0) ::close(fd);
            fd = negotiated(path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int fd : held) {
        if (fd >= 0) ::close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "timeouts" && argc >= 5) {
        return timeouts(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
                        std::vector<const char*>(argv + 4, argv + argc));
    }
    if (mode == "call" && argc == 5) {
        call(argv[2], argv[3], std::atoi(argv[4]));
        return 0;
    }
    if (mode == "flood" && argc == 4) return flood(argv[2], std::atoi(argv[3]));
    if (mode == "idle" && argc == 4) return idle(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: departing_peer serve URL | timeouts URL SEED METHOD... | call URL METHOD TIMEOUT_MS |"
                 " flood PATH SECONDS | idle PATH COUNT\n");
    return 2;
}
