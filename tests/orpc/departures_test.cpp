// A server core against clients that leave the way real ones do: processes that give up
// after a time-out of a few milliseconds and exit, and processes killed in the middle of
// their call. Whatever they do, the server's descriptors and threads stay within a fixed
// bound, an honest client is answered all along, what the clients left is closed once
// they are gone, and the server closes promptly.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orpc/Client.h"
#include "orpc/Protocol.h"
#include "orpc/ServerCore.h"
#include "tests/orpc/DepartingClients.h"
#include "tests/orpc/RawPeer.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempDir.h"
#include "tests/support/TimeScale.h"

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for the departures to meet every window of a connection's life many times
// over (several thousand clients leave); the server used to stop freeing connections
// after some ten seconds of this. VANTREL_DEPARTURES_SECONDS=60 runs it longer.
const auto kDuration = orpctest::departuresDuration(std::chrono::seconds(25));

TEST(OrpcDepartures, TheServerCoreOutlivesClientsThatTimeOutExitOrAreKilled) {
    orpctest::Endpoint ep("departures");
    testsupport::ChildProgram server(ORPC_DEPARTING_PEER, "serve '" + ep.url() + "'", "serving");
    ASSERT_TRUE(server.running()) << server.err();
    const pid_t pid = server.pid();

    int honest = 0;
    auto honestCall = [&] {
        const char* methods[] = {"a", "b", "c"};
        const char* method = methods[honest % 3];
        // Its patience stretches with the suite's time factor: on a loaded machine the dial
        // waits for the server's turn on a core.
        std::unique_ptr<orpc::Client> client;
        try {
            client = std::make_unique<orpc::Client>(ep.url(), testsupport::scaledMs(10000));
        } catch (const orpc::ClientException& e) {
            FAIL() << "honest call " << honest << ": " << e.what() << "; the server holds "
                   << orpctest::openDescriptors(pid) << " descriptors\n" << server.err();
        }
        client->send(method);
        const orpc::StatusPtr status = client->receive();
        ASSERT_EQ(status->status, 0) << "honest call " << honest << ": " << status->text;
        ASSERT_EQ(std::string(status->text, status->length), method) << "honest call " << honest;
        ++honest;
    };
    honestCall();
    const int descriptors = orpctest::openDescriptors(pid);
    const int threads = orpctest::threadsOf(pid);

    int most_descriptors = descriptors;
    int most_threads = threads;
    int departed = 0;
    {
        orpctest::DepartingClients clients(ep.url(), {"a", "b", "c"}, "slow");
        SCOPED_TRACE("departing clients' seed " + std::to_string(clients.seed()));
        // The run lasts its time and until enough clients have left either way: on a
        // loaded machine they come slower, and how long they take is the machine's (up to
        // the time stretched by the suite's time factor).
        const auto least = Clock::now() + kDuration;
        const auto most = Clock::now() + testsupport::scaled(kDuration);
        const auto enough = [&] { return clients.exited() > 30 && clients.killed() > 10; };
        while (Clock::now() < least || (!enough() && Clock::now() < most)) {
            honestCall();
            if (::testing::Test::HasFatalFailure()) break;
            most_descriptors = std::max(most_descriptors, orpctest::openDescriptors(pid));
            most_threads = std::max(most_threads, orpctest::threadsOf(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        clients.stop();
        departed = clients.exited() + clients.killed();
        EXPECT_GT(clients.exited(), 30);
        EXPECT_GT(clients.killed(), 10);
        std::printf("%lld s: %d clients exited, %d killed, %d honest calls\n",
                    static_cast<long long>(kDuration.count()), clients.exited(), clients.killed(), honest);
    }
    // Nine clients at a time hold a connection each, and leave more behind them that nng
    // frees a moment after they have gone (later on a loaded machine). Whatever the
    // machine's speed, the server's listener holds no more than its bound of connections,
    // freed or not: a server that kept what departed clients leave would grow with each
    // of them. The listener lets one connection in beyond the bound (the one the
    // longest-idle gives way to); the margin is for a probe of the listener watch.
    EXPECT_LE(most_descriptors - descriptors, static_cast<int>(ORPC_MAX_CONNECTIONS) + 1 + 2)
        << departed << " clients departed";
    EXPECT_LE(most_threads, threads + 8);
    // Each honest call is answered (it fails the test otherwise); how many fit into the
    // time is the machine's.
    EXPECT_GT(honest, 1);

    // Every client is gone: so are their connections.
    int now = orpctest::openDescriptors(pid);
    for (const auto end = Clock::now() + testsupport::scaled(std::chrono::seconds(10));
         now > descriptors + 2 && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = orpctest::openDescriptors(pid);
    }
    EXPECT_LE(now, descriptors + 2) << "descriptors left open by departed clients";
    std::printf("descriptors %d at the start, at most %d, %d after; threads %d, at most %d\n", descriptors,
                most_descriptors, now, threads, most_threads);
    honestCall();

    // The close, with a client present.
    orpctest::DepartingClients last(ep.url(), {"a", "b", "c"}, "slow", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.signal(SIGTERM);
    for (const auto end = Clock::now() + testsupport::scaled(std::chrono::seconds(20));
         server.running() && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    last.stop();
    const std::string out = server.out();
    const size_t at = out.find("closed in ");
    ASSERT_NE(at, std::string::npos) << "the server did not close\n" << out << server.err();
    // The close waits at most 1 s for the requests it holds and then for a handler still
    // running; on a loaded machine the rest of its work takes the machine's time.
    EXPECT_LT(std::stoi(out.substr(at + 10)), testsupport::scaledMs(1000)) << out;
    std::printf("%s", out.substr(at).c_str());
}

// Peers that connect below nng and leave at once, before or within the SP negotiation,
// come far faster than nng frees what each leaves behind (thousands of descriptors within
// a second, up to the process's limit, once). However many come, the server holds no more
// than its bound of connections, each counted until its descriptor is closed, and once
// they are gone it is back at its own descriptors and answers.
TEST(OrpcDepartures, PeersThatLeaveWhileNegotiatingKeepTheServerWithinItsBound) {
    orpctest::Endpoint ep("flood");
    testsupport::ChildProgram server(ORPC_DEPARTING_PEER, "serve '" + ep.url() + "'", "serving");
    ASSERT_TRUE(server.running()) << server.err();
    const pid_t pid = server.pid();
    auto answered = [&] {
        orpc::Client client(ep.url(), testsupport::scaledMs(10000));
        client.send("a");
        const orpc::StatusPtr status = client.receive();
        return status->status == 0 && std::string(status->text, status->length) == "a";
    };
    ASSERT_TRUE(answered());
    const int descriptors = orpctest::openDescriptors(pid);

    const orpctest::Bytes header{0x00, 'S', 'P', 0x00, 0x00, 0x30, 0x00, 0x00};
    const orpctest::Bytes request = orpctest::concat({header, {0x01, 0, 0, 0, 0, 0, 0, 0, 8},
                                                      orpctest::word(0x80000001), orpctest::word(orpc_tag("a"))});
    // Nothing, half a header, a whole one, a whole one with a request: each leaves the
    // server at another point of its negotiation.
    const std::vector<orpctest::Bytes> leaves{{}, orpctest::Bytes(header.begin(), header.begin() + 4), header, request};
    std::atomic<bool> flooding{true};
    std::atomic<int> most{descriptors};
    std::atomic<int> connected{0};
    std::thread sampler([&] {
        while (flooding) {
            const int now = orpctest::openDescriptors(pid);
            if (now > most) most = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> peers;
    for (int t = 0; t < 8; ++t) {
        peers.emplace_back([&, t] {
            for (int i = 0; i < 2500; ++i) {
                try {
                    orpctest::rawConnectAndClose(ep.url(), leaves[(t + i) % leaves.size()]);
                    ++connected;
                } catch (const std::exception&) {
                    // Closed at once, as the bound closes a connection beyond it.
                }
            }
        });
    }
    for (auto& p : peers) p.join();
    flooding = false;
    sampler.join();
    EXPECT_GT(connected, 1000);
    EXPECT_LE(most - descriptors, static_cast<int>(ORPC_MAX_CONNECTIONS) + 1 + 2)
        << connected << " peers connected and left\n" << server.err();

    int now = orpctest::openDescriptors(pid);
    for (const auto end = Clock::now() + std::chrono::milliseconds(testsupport::scaledMs(10000));
         now > descriptors && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = orpctest::openDescriptors(pid);
    }
    EXPECT_LE(now, descriptors) << "descriptors left open by peers that are gone";
    EXPECT_TRUE(answered());
    std::printf("%d peers connected and left: descriptors %d at the start, at most %d, %d after\n", connected.load(),
                descriptors, most.load(), now);
}

// Runs client processes of departing_peer, `concurrent` at a time, each making one call
// with a time-out of 1 to 3 ms and exiting; a description of each one that did not exit
// with 0 (its number, how it ended, the start of its standard error).
std::vector<std::string> runTimingOutClients(const std::string& url, int count, int concurrent, unsigned first,
                                             const std::function<void()>& beforeBatch = {}) {
    testsupport::TempDir dir;
    std::vector<std::string> failures;
    for (int started = 0; started < count;) {
        if (beforeBatch) beforeBatch();
        std::vector<std::pair<pid_t, unsigned>> batch;
        for (; started < count && static_cast<int>(batch.size()) < concurrent; ++started) {
            const unsigned number = first + static_cast<unsigned>(started);
            std::vector<std::string> words = testsupport::emulatorWords();
            const char* methods[] = {"a", "b", "c"};
            for (const std::string& w : {std::string(ORPC_DEPARTING_PEER), std::string("call"), url,
                                         std::string(methods[number % 3]), std::to_string(1 + number % 3)})
                words.push_back(w);
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            const std::string err = (dir.path() / std::to_string(number)).string();
            posix_spawn_file_actions_t files;
            posix_spawn_file_actions_init(&files);
            posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            pid_t pid = -1;
            if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
            posix_spawn_file_actions_destroy(&files);
            if (pid <= 0) {
                failures.push_back("client " + std::to_string(number) + ": not started");
                continue;
            }
            batch.emplace_back(pid, number);
        }
        for (const auto& [pid, number] : batch) {
            int status = 0;
            waitpid(pid, &status, 0);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
            std::ifstream in(dir.path() / std::to_string(number));
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            failures.push_back("client " + std::to_string(number) + ": " +
                               (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                    : "exit " + std::to_string(WEXITSTATUS(status))) +
                               "\n" + text.substr(0, 2000));
        }
    }
    return failures;
}

// A client that gives up leaves whatever its time-out cut (a dial, a negotiation the
// server never answered, a request under way) to nng's teardown as the process exits;
// none of them may end the process with a panic. The stopped server is let run between
// batches, so that the kernel's backlog of its listener never fills and each batch's
// dials reach the negotiation.
TEST(OrpcClientDepartures, NoClientProcessAbortsOnItsTimeOuts) {
    {
        SCOPED_TRACE("a stopped server");
        orpctest::Endpoint ep("stopped");
        testsupport::ChildProgram server(ORPC_DEPARTING_PEER, "serve '" + ep.url() + "'", "serving");
        ASSERT_TRUE(server.running()) << server.err();
        bool stopped = false;
        auto stopAgain = [&] {
            if (stopped) {
                // Once it runs, the server first closes what the departed clients left;
                // until places are free under its bound, a new connection is closed at once.
                server.signal(SIGCONT);
                bool answered = false;
                for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(30));
                     !answered && std::chrono::steady_clock::now() < end;) {
                    try {
                        orpc::Client client(ep.url(), 10000);
                        client.call("a");
                        answered = true;
                    } catch (const orpc::ClientException&) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                }
                ASSERT_TRUE(answered) << "the server answered no call after it ran again";
            }
            server.signal(SIGSTOP);
            stopped = orpctest::waitStopped(server.pid());
        };
        int batches = 0;
        const std::vector<std::string> failures = runTimingOutClients(ep.url(), 200, 16, 0, [&] {
            if (batches++ % 4 == 0) stopAgain();
        });
        EXPECT_TRUE(stopped);
        server.signal(SIGCONT);
        EXPECT_TRUE(failures.empty()) << failures.size() << " of 200 failed; the first:\n" << failures.front();
    }
    {
        SCOPED_TRACE("a loaded server");
        orpctest::Endpoint ep("loaded");
        testsupport::ChildProgram server(ORPC_DEPARTING_PEER, "serve '" + ep.url() + "'", "serving");
        ASSERT_TRUE(server.running()) << server.err();
        // Their slow calls keep the server's contexts busy, so that the calls below wait
        // for a context and time out at every point of a call.
        orpctest::DepartingClients load(ep.url(), {"slow"}, "slow");
        const std::vector<std::string> failures = runTimingOutClients(ep.url(), 200, 16, 200);
        load.stop();
        EXPECT_TRUE(failures.empty()) << failures.size() << " of 200 failed; the first:\n" << failures.front();
    }
}

// A client's time-out covers its whole call, the dial included: a server that accepted
// the connection but does not run (stopped) cannot hold a client past it, and the dial
// that cannot complete fails as a refused one does.
TEST(OrpcClientDeadline, ACallToAStoppedServerFailsWithinItsTimeOut) {
    orpctest::Endpoint ep("stopped");
    testsupport::ChildProgram server(ORPC_DEPARTING_PEER, "serve '" + ep.url() + "'", "serving");
    ASSERT_TRUE(server.running()) << server.err();
    {
        orpc::Client client(ep.url(), 2000);
        client.call("a");
    }
    ASSERT_TRUE(server.signal(SIGSTOP));
    ASSERT_TRUE(orpctest::waitStopped(server.pid())) << "the server did not stop";
    for (int round = 0; round < 2; ++round) {
        const auto start = Clock::now();
        try {
            orpc::Client client(ep.url(), 2000);
            client.call("a");
            ADD_FAILURE() << "a stopped server answered";
        } catch (const orpc::ClientException& e) {
            EXPECT_EQ(e.status, STATUS_CONNECTION_REFUSED) << e.what();
            EXPECT_EQ(std::string(e.what()), "Failed to connect to " + ep.url());
        }
        // Not before its time-out, and nowhere near the 10 s that nng's negotiation waits
        // on its own; the margin is for a loaded machine's scheduling.
        const auto took = Clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(1900));
        EXPECT_LT(took, std::chrono::milliseconds(6000))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    ASSERT_TRUE(server.signal(SIGCONT));
    orpc::Client client(ep.url(), 10000);
    client.call("a");
}

}  // namespace
