// The peer watch on its own: an engine that keeps ending is started again with a growing
// gap, never in a spin; an armed watch probes until the peers answer and asks once for a
// set-up that a probe found lost; nothing is probed or asked before enable().
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TimeScale.h"
#include "vantrel_qvctl/PeerWatch.h"

namespace {

using Clock = std::chrono::steady_clock;
using Finding = qvctl::PeerWatch::Finding;
using namespace std::chrono_literals;

// What the watch asked for, each with the time it asked.
class Requests {
public:
    void add(bool newEngine, const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back({newEngine, why, Clock::now()});
        changed_.notify_all();
    }
    bool await(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testsupport::scaled(20s), [&] { return asked_.size() >= n; });
    }
    struct Asked {
        bool newEngine;
        std::string why;
        Clock::time_point at;
    };
    std::vector<Asked> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Asked> asked_;
};

qvctl::PeerWatch::Timing fast() {
    qvctl::PeerWatch::Timing t;
    t.period = 20ms;
    t.gap = 40ms;
    t.longestGap = 160ms;
    t.shortLife = 10s;
    t.armedPeriod = 20ms;
    return t;
}

// An engine that ends as soon as it is started: every start is one request, and the gaps
// between them double up to the longest gap. Only lower bounds are held to, which a slow
// machine cannot break.
TEST(PeerWatch, AnEngineThatKeepsEndingIsStartedAgainWithAGrowingGap) {
    std::atomic<uint64_t> ends{0};
    Requests requests;
    const Clock::time_point made = Clock::now();
    qvctl::PeerWatch watch([](std::string&) { return Finding::Fine; }, [&] { return ends.load(); }, fast());
    watch.enable([&](qvctl::PeerWatch::Ask ask, const std::string& why) {
        requests.add(ask == qvctl::PeerWatch::Ask::NewEngine, why);
        ends.fetch_add(1);  // the new engine ends at once
        watch.settled();
    });
    ends.fetch_add(1);
    ASSERT_TRUE(requests.await(6));
    watch.stop();
    const auto asked = requests.asked();
    // Each start comes at least its gap after the one before, so the n-th at least the sum
    // of the gaps so far after the watch was made.
    const std::chrono::milliseconds gaps[] = {40ms, 80ms, 160ms, 160ms, 160ms, 160ms};
    std::chrono::milliseconds sum{0};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        sum += gaps[i];
        EXPECT_TRUE(asked[i].newEngine);
        EXPECT_EQ(asked[i].why, "the engine ended");
        EXPECT_GE(asked[i].at - made, sum);
    }
}

// Probes from enable() on, with the host away at first: a probe that finds the set-up lost
// asks once for the set-up (no new engine), one that finds the engine gone for a new
// engine, and nothing more is asked while that request is not settled.
TEST(PeerWatch, AWatchProbesUntilThePeersAnswerAndAsksOnce) {
    struct Case {
        const char* name;
        std::vector<Finding> findings;  // the last one repeats
        bool newEngine;
    };
    const Case cases[] = {
        {"host back without the set-up", {Finding::Away, Finding::Away, Finding::SetupLost}, false},
        {"engine gone", {Finding::Away, Finding::EngineEnded}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        size_t probes = 0;
        Requests requests;
        qvctl::PeerWatch watch(
            [&](std::string& why) {
                std::lock_guard<std::mutex> lock(mutex);
                const Finding f = c.findings[std::min(probes, c.findings.size() - 1)];
                ++probes;
                why = "probe " + std::to_string(probes);
                return f;
            },
            [] { return uint64_t{0}; }, fast());
        watch.arm("before enable: ignored");
        std::this_thread::sleep_for(100ms);
        {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(probes, 0u) << "probed before enable()";
        }
        watch.enable([&](qvctl::PeerWatch::Ask ask, const std::string& why) {
            requests.add(ask == qvctl::PeerWatch::Ask::NewEngine, why);
        });
        ASSERT_TRUE(requests.await(1));
        std::this_thread::sleep_for(100ms);  // nothing more comes while the request is unsettled
        watch.stop();
        const auto asked = requests.asked();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].newEngine, c.newEngine);
        EXPECT_EQ(asked[0].why, "probe " + std::to_string(c.findings.size()));
    }
}

// A set-up that a probe finds lost again after every set-up (an engine that answers every
// request with an error) is asked for as engine starts are: with a growing gap, never
// at every probe.
TEST(PeerWatch, ASetUpLostAgainAndAgainIsPacedAsEngineStartsAre) {
    Requests requests;
    const Clock::time_point made = Clock::now();
    qvctl::PeerWatch* self = nullptr;
    qvctl::PeerWatch watch(
        [](std::string& why) {
            why = "the engine answers unknown";
            return Finding::SetupLost;
        },
        [] { return uint64_t{0}; }, fast());
    self = &watch;
    watch.enable([&](qvctl::PeerWatch::Ask ask, const std::string& why) {
        requests.add(ask == qvctl::PeerWatch::Ask::NewEngine, why);
        EXPECT_EQ(ask, qvctl::PeerWatch::Ask::SetUp);
        self->settled();
    });
    ASSERT_TRUE(requests.await(5));
    watch.stop();
    const auto asked = requests.asked();
    const std::chrono::milliseconds gaps[] = {40ms, 80ms, 160ms, 160ms, 160ms};
    std::chrono::milliseconds sum{0};
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        sum += gaps[i];
        EXPECT_EQ(asked[i].why, "the engine answers unknown");
        EXPECT_GE(asked[i].at - made, sum);
    }
}

// While the peers are away nothing is asked, however long; the first probe that finds
// them answering with something wanted missing asks for the catch-up, and an engine's end
// is asked for with how it ended.
TEST(PeerWatch, ACatchUpIsAskedWhenThePeersAnswerAgainAndAnEndSaysHowItEnded) {
    std::mutex mutex;
    Finding finding = Finding::Away;
    size_t probes = 0;
    std::atomic<uint64_t> ends{0};
    Requests requests;
    std::vector<qvctl::PeerWatch::Ask> asks;
    qvctl::PeerWatch watch(
        [&](std::string& why) {
            std::lock_guard<std::mutex> lock(mutex);
            ++probes;
            why = "slot 1";
            return finding;
        },
        [&] { return ends.load(); }, fast(), [] { return std::string("exit status 137"); });
    watch.enable([&](qvctl::PeerWatch::Ask ask, const std::string& why) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            asks.push_back(ask);
        }
        requests.add(ask == qvctl::PeerWatch::Ask::NewEngine, why);
    });
    // Twenty probes away: nothing asked.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (probes >= 20) {
                finding = Finding::Behind;
                break;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(requests.await(1));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(asks.size(), 1u);
        EXPECT_EQ(asks[0], qvctl::PeerWatch::Ask::CatchUp);
    }
    EXPECT_EQ(requests.asked()[0].why, "slot 1");
    {
        std::lock_guard<std::mutex> lock(mutex);
        finding = Finding::Fine;
    }
    ends.fetch_add(1);
    watch.settled();
    ASSERT_TRUE(requests.await(2));
    watch.stop();
    const auto asked = requests.asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(asked[1].newEngine);
    EXPECT_EQ(asked[1].why, "the engine ended: exit status 137");
}

}  // namespace
