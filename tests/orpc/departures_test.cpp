// A server core against clients that leave the way real ones do: processes that give up
// after a time-out of a few milliseconds and exit, and processes killed in the middle of
// their call. Whatever they do, the server's descriptors and threads stay within a fixed
// bound, an honest client is answered all along, what the clients left is closed once
// they are gone, and the server closes within a second.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orpc/Client.h"
#include "orpc/Protocol.h"
#include "tests/orpc/DepartingClients.h"
#include "tests/orpc/RawPeer.h"
#include "tests/support/ChildProgram.h"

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
        orpc::Client client(ep.url(), 10000);
        client.send(method);
        const orpc::StatusPtr status = client.receive();
        ASSERT_EQ(status->status, 0) << "honest call " << honest << ": " << status->text;
        ASSERT_EQ(std::string(status->text, status->length), method) << "honest call " << honest;
        ++honest;
    };
    honestCall();
    const int descriptors = orpctest::openDescriptors(pid);
    const int threads = orpctest::threadsOf(pid);

    int most_descriptors = descriptors;
    int most_threads = threads;
    {
        orpctest::DepartingClients clients(ep.url(), {"a", "b", "c"}, "slow");
        SCOPED_TRACE("departing clients' seed " + std::to_string(clients.seed()));
        for (const auto end = Clock::now() + kDuration; Clock::now() < end;) {
            honestCall();
            if (::testing::Test::HasFatalFailure()) break;
            most_descriptors = std::max(most_descriptors, orpctest::openDescriptors(pid));
            most_threads = std::max(most_threads, orpctest::threadsOf(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        clients.stop();
        EXPECT_GT(clients.exited(), 30);
        EXPECT_GT(clients.killed(), 10);
        std::printf("%lld s: %d clients exited, %d killed, %d honest calls\n",
                    static_cast<long long>(kDuration.count()), clients.exited(), clients.killed(), honest);
    }
    // Nine clients at a time hold a connection each (and leave a few more behind them,
    // freed a moment after they have gone, later on a loaded machine); a server that keeps
    // what departed clients leave grows by thousands here, and never shrinks again.
    EXPECT_LE(most_descriptors, descriptors + 256);
    EXPECT_LE(most_threads, threads + 8);
    EXPECT_GT(honest, 100);

    // Every client is gone: so are their connections.
    int now = orpctest::openDescriptors(pid);
    for (const auto end = Clock::now() + std::chrono::seconds(10); now > descriptors + 2 && Clock::now() < end;) {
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
    for (const auto end = Clock::now() + std::chrono::seconds(20); server.running() && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    last.stop();
    const std::string out = server.out();
    const size_t at = out.find("closed in ");
    ASSERT_NE(at, std::string::npos) << "the server did not close\n" << out << server.err();
    EXPECT_LT(std::stoi(out.substr(at + 10)), 1000) << out;
    std::printf("%s", out.substr(at).c_str());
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
