// The child-process transport against the fake engine: how the child is set up, what
// reaches the host, and how the engine is ended in every way it can behave.
#include "qvctl_impl/jsonrpc/Client.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>

#include "EngineFixture.h"
#include "tests/support/TimeScale.h"

using nlohmann::json;
using namespace qvctltest;
using namespace std::chrono_literals;

namespace {

// True while the process exists and is not a zombie.
bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool waitGone(int pid, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (alive(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return !alive(pid);
}

// Points std::cerr at another buffer for its lifetime, so that a failed assertion inside
// the scope leaves std::cerr usable (never pointing at a destroyed buffer).
class RedirectCerr {
public:
    explicit RedirectCerr(std::streambuf* to) : old_(std::cerr.rdbuf(to)) {}
    ~RedirectCerr() { std::cerr.rdbuf(old_); }
    RedirectCerr(const RedirectCerr&) = delete;
    RedirectCerr& operator=(const RedirectCerr&) = delete;

private:
    std::streambuf* old_;
};

// Position of the first record whose message starts with `prefix` and ends with `suffix`;
// -1 when there is none.
int indexOf(const std::vector<Captured>& records, const std::string& prefix, const std::string& suffix = "") {
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& m = records[i].message;
        if (m.size() >= prefix.size() + suffix.size() && m.compare(0, prefix.size(), prefix) == 0 &&
            m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// The transport's shutdown waits about 1 s for the child to end by itself and then 0.5 s
// after SIGINT before killing the group. Bounds on the whole shutdown leave room for a
// loaded machine, whose polls oversleep; they are still far below the children's linger.
constexpr auto kExitGrace = 900ms;
constexpr auto kSigintGrace = 1400ms;
constexpr auto kShutdownBound = 10s;

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = orvan::log::getLevel();
        orvan::log::setLevel(orvan::log::DEBUG);
    }
    void TearDown() override { orvan::log::setLevel(saved_level_); }

    std::shared_ptr<jsonrpc::Client> client(const std::string& cmd) {
        return jsonrpc::createClient(jsonrpc::createStdTransport(cmd), {});
    }
    // Time taken to destroy `c` (the last reference).
    std::chrono::milliseconds destroy(std::shared_ptr<jsonrpc::Client>& c) {
        const auto start = std::chrono::steady_clock::now();
        c.reset();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

    int saved_level_ = 0;
    CaptureSink sink_;
    EngineFiles engine_;
};

TEST_F(TransportTest, ChildRunsInItsOwnGroupInTheHostDirectoryWithOnlyStdio) {
    // A descriptor the host leaves inheritable must still not reach the child.
    const int leak = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 0);
    auto c = client(engine_.cmd());
    const json info = engine_.info();
    ::close(leak);
    ASSERT_TRUE(info.is_object());
    // The shell is the child and leads the group the engine runs in.
    EXPECT_NE(info["pgid"].get<int>(), static_cast<int>(::getpgrp()));
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(info["cwd"], std::string(cwd));
    EXPECT_EQ(info["fds"], json({0, 1, 2}));
    EXPECT_TRUE(sink_.hasMessage("Cmd: '" + engine_.cmd() + "', pid = " + std::to_string(info["pgid"].get<int>())));
}

TEST_F(TransportTest, StandardErrorReachesTheHostUnchanged) {
    std::stringstream captured;
    {
        RedirectCerr redirect(captured.rdbuf());
        // Shell syntax as /bin/sh has it: an assignment before the command, quotes, a redirection.
        {
            // The marker is made once the text is out; the transport reads the pipe to its
            // end before its destruction is over.
            const std::string marker = (engine_.dir() / "printed").string();
            auto c = client("QVCTL_T='a b %s' sh -c 'printf \"%s|\" \"$QVCTL_T\" >&2; printf x >/dev/null; printf x >" +
                            marker + "'");
            ASSERT_TRUE(engine_.waitFor(marker, 10000ms));
        }
        // One child at a time: the captured stream is not shared safely between readers.
        engine_.setScript({{"stderr", "engine: 100% \x01 raw\n"}});
        auto e = client(engine_.cmd());
        ASSERT_TRUE(engine_.waitFor(engine_.infoPath()));  // written once the host has read the text
    }
    EXPECT_NE(captured.str().find("a b %s|"), std::string::npos) << captured.str();
    EXPECT_NE(captured.str().find("engine: 100% \x01 raw\n"), std::string::npos) << captured.str();
}

TEST_F(TransportTest, OutputBeforeTheCallbackIsDropped) {
    engine_.setScript({{"stdout_junk", "\x02{\"id\":0,\"result\":{\"status\":0,\"early\":true}}\x03"}});
    auto t = jsonrpc::createStdTransport(engine_.cmd());
    ASSERT_TRUE(engine_.waitFor(engine_.infoPath()));  // written once the host has read the junk
    std::mutex m;
    std::string seen;
    t->setReceiveCallback([&](const char* d, size_t n) {
        std::lock_guard<std::mutex> lock(m);
        seen.append(d, n);
    });
    ASSERT_TRUE(t->writeFrame("{\"id\":5,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":null}",
                              std::chrono::steady_clock::now() + 2s));
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (seen.find("\x03") != std::string::npos) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    t.reset();
    EXPECT_EQ(seen, "\x02{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0}}\x03");
}

TEST_F(TransportTest, EndOfInputEndsAWellBehavedChild) {
    auto c = client(engine_.cmd());
    json p;
    EXPECT_EQ(c->send("m", p, 2000)["result"]["status"], 0);
    const int pid = engine_.info()["pid"];
    const auto took = destroy(c);
    EXPECT_LT(took, 1000ms);
    ASSERT_FALSE(engine_.frames().empty());
    EXPECT_EQ(engine_.frames().back(), "<eof>");
    EXPECT_TRUE(sink_.has(orvan::log::DEBUG, "~StdTransportImpl", "Closing stdin file descriptors"));
    EXPECT_TRUE(sink_.has(orvan::log::DEBUG, "~StdTransportImpl", "Exit status = 0"));
    EXPECT_FALSE(sink_.hasMessage("Sending signal to terminate"));
    EXPECT_FALSE(alive(pid));
}

TEST_F(TransportTest, LingeringChildAndItsGroupGetSigint) {
    engine_.setScript({{"linger_ms", 5000},
                       {"grandchild", "inside"},
                       {"grandchild_pid_file", (engine_.dir() / "grandchild").string()}});
    auto c = client(engine_.cmd());
    const int pid = engine_.info()["pid"];
    ASSERT_TRUE(engine_.waitFor((engine_.dir() / "grandchild").string()));
    const int grandchild = std::stoi(testsupport::readFile(engine_.dir() / "grandchild"));
    const auto took = destroy(c);
    EXPECT_GE(took, kExitGrace);
    EXPECT_LT(took, kShutdownBound);
    EXPECT_TRUE(sink_.has(orvan::log::WARNING, "~StdTransportImpl", "Sending signal to terminate"));
    EXPECT_FALSE(sink_.hasMessage("Exit status = 0"));
    EXPECT_TRUE(waitGone(pid, kShutdownBound));
    EXPECT_TRUE(waitGone(grandchild, kShutdownBound));
}

TEST_F(TransportTest, ChildIgnoringSigintIsKilledWithinABound) {
    engine_.setScript({{"linger_ms", 60000},
                       {"ignore_sigint", true},
                       {"grandchild", "inside"},
                       {"grandchild_ignores_sigint", true},
                       {"grandchild_pid_file", (engine_.dir() / "grandchild").string()}});
    auto c = client(engine_.cmd());
    const int pid = engine_.info()["pid"];
    ASSERT_TRUE(engine_.waitFor((engine_.dir() / "grandchild").string()));
    const int grandchild = std::stoi(testsupport::readFile(engine_.dir() / "grandchild"));
    const auto took = destroy(c);
    // SIGINT first, the group's kill only after SIGINT's grace, and all of it far inside
    // the child's 60 s linger.
    EXPECT_GE(took, kSigintGrace);
    EXPECT_LT(took, kShutdownBound);
    const auto records = sink_.records();
    const int sigint = indexOf(records, "Sending signal to terminate");
    const int kill = indexOf(records, "Child ", " ignores the signal; killing its group");
    ASSERT_GE(sigint, 0);
    EXPECT_GT(kill, sigint);
    EXPECT_TRUE(waitGone(pid, kShutdownBound));
    EXPECT_TRUE(waitGone(grandchild, kShutdownBound));
}

TEST_F(TransportTest, DescendantOutsideTheGroupCannotHoldUpShutdown) {
    engine_.setScript({{"grandchild", "outside"},
                       {"grandchild_ignores_sigint", true},
                       {"grandchild_pid_file", (engine_.dir() / "grandchild").string()}});
    auto c = client(engine_.cmd());
    ASSERT_TRUE(engine_.waitFor((engine_.dir() / "grandchild").string()));
    const int grandchild = std::stoi(testsupport::readFile(engine_.dir() / "grandchild"));
    const auto took = destroy(c);
    EXPECT_LT(took, kShutdownBound);
    EXPECT_TRUE(alive(grandchild));  // outside the group: not ours to end
    ::kill(grandchild, SIGKILL);
}

TEST_F(TransportTest, WritingToAnEngineThatEndedDoesNotKillTheHost) {
    engine_.setScript({{"methods", {{"bye", {{{"result", {{"status", 0}}}, {"exit", 0}}}}}}});
    auto c = client(engine_.cmd());
    json p;
    EXPECT_EQ(c->send("bye", p, 2000)["result"]["status"], 0);
    const int pid = engine_.info()["pid"];
    ASSERT_TRUE(waitGone(pid, 2000ms));
    json big = {{"data", std::string(200000, 'x')}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_THROW(c->send("m", big, 100), std::runtime_error);
    }
    destroy(c);
}

TEST_F(TransportTest, AbandonedFrameIsNeverResumedAndTheNextOneGetsThrough) {
    // The engine answers "stall", then reads nothing for a while: the big frame behind it
    // backs up in the pipe and its caller gives up.
    const int pauseMs = testsupport::scaledMs(3000);
    engine_.setScript({{"methods", {{"stall", {{{"result", {{"status", 0}}}, {"pause_ms", pauseMs}}}}}}});
    auto c = client(engine_.cmd());
    json p;
    EXPECT_EQ(c->send("stall", p, 2000)["result"]["status"], 0);
    json big = {{"data", std::string(1 << 20, 'x')}};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(c->send("big", big, 300), std::runtime_error);
    // Given up at its 300 ms timeout, before the engine reads again (the margin is for a
    // loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(pauseMs - 500));
    json small = {{"n", 1}};
    json reply = c->send("small", small, pauseMs + 10000);
    EXPECT_EQ(reply["id"], 2);
    EXPECT_EQ(reply["result"]["status"], 0);
    const auto frames = engine_.frames();
    ASSERT_GE(frames.size(), 2u);
    ASSERT_LE(frames.size(), 3u);
    EXPECT_EQ(json::parse(frames.back())["method"], "small");
    // Between "stall" and the next frame whole, the big frame's start, closed, short and
    // unparsable; or nothing, where a loaded machine had not begun the frame before its
    // caller gave up.
    if (frames.size() == 3) {
        const std::string& cut = frames[1];
        EXPECT_EQ(cut.rfind("{\"id\":1,", 0), 0u);
        EXPECT_LT(cut.size(), (1u << 20));
        EXPECT_TRUE(json::parse(cut, nullptr, false).is_discarded());
    }
}

}  // namespace

namespace {

TEST_F(TransportTest, EightThreadsThroughTheEngineWithRepliesOutOfOrder) {
    // The engine keeps replies back until four are waiting and sends them newest first.
    orvan::log::setLevel(orvan::log::WARNING);
    engine_.setScript({{"log", "/dev/null"}, {"default", {{"echo", true}, {"hold", 4}}}});
    auto c = client(engine_.cmd());
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                json p = {{"thread", t}, {"call", i}};
                json reply = c->send("echo", p, 10000);
                if (reply["result"]["params"] != json({{"thread", t}, {"call", i}})) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(static_cast<jsonrpc::ClientImpl&>(*c).pendingCount(), 0u);
}

}  // namespace

namespace {

// An engine that ends while a call waits: the child is reaped at once (no zombie) and the
// waiting call, and every later one, fails long before its time-out with the engine's exit
// status and the last line it wrote to its standard error.
TEST_F(TransportTest, EngineThatEndsFailsWaitingAndLaterCallsAtOnce) {
    engine_.setScript({{"stderr", "FATAL: cannot read its configuration\n"},
                       {"methods", {{"die", {{{"raw", ""}, {"exit", 1}}}}}}});
    auto c = client(engine_.cmd());
    json p;
    const auto start = std::chrono::steady_clock::now();
    try {
        c->send("die", p, 60000);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "JsonRPC: the engine ended before answering die: exit status 1, last words: FATAL: cannot read "
                     "its configuration");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    const int pid = engine_.info()["pid"];
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::ifstream("/proc/" + std::to_string(pid) + "/stat") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pid) + "/stat")) << "engine " << pid << " was not reaped";
    const auto later = std::chrono::steady_clock::now();
    EXPECT_THROW(c->send("m", p, 60000), std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - later, 30s);
    destroy(c);
}

}  // namespace

namespace {

// An engine that ends before anyone set the end callback (the client sets it only after
// the transport is built) is told to the callback set later, with its last words.
TEST_F(TransportTest, EngineThatEndsBeforeTheEndCallbackIsSetIsToldWhenItIsSet) {
    std::ostringstream err;
    RedirectCerr redirect(err.rdbuf());
    auto t = jsonrpc::createStdTransport("echo 'FATAL: cannot start' >&2; exit 3");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (indexOf(sink_.records(), "Engine (pid ", ") ended, status = 3") < 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(indexOf(sink_.records(), "Engine (pid ", ") ended, status = 3"), 0) << "the end was not reaped";
    std::vector<std::string> told;
    t->setEndCallback([&told](const std::string& how) { told.push_back(how); });
    EXPECT_EQ(told, std::vector<std::string>{"exit status 3, last words: FATAL: cannot start"});
    t.reset();
    EXPECT_EQ(told.size(), 1u);
}

// A command that cannot exec ends at once, in the window between the transport's start and
// the client's callback as often as after it: every run's first call fails with the end,
// long before its time-out.
TEST_F(TransportTest, CommandThatCannotExecFailsTheFirstCallWithItsEndEveryRun) {
    std::ostringstream err;
    RedirectCerr redirect(err.rdbuf());
    for (int run = 0; run < 25; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto c = client("exec /nonexistent/vantrel_plugin");
        json p;
        const auto start = std::chrono::steady_clock::now();
        try {
            c->send("qvctl_version", p, 60000);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("JsonRPC: the engine ended before answering qvctl_version: exit "
                                                  "status 127, last words: ",
                                                  0),
                      0u)
                << e.what();
            EXPECT_NE(std::string(e.what()).find("/nonexistent/vantrel_plugin"), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        destroy(c);
    }
}

}  // namespace

namespace {

struct CopiedStderr {
    int64_t copied_lines = 0;
    int64_t copied_bytes = 0;  // of the lines as the engine wrote them: content and line end
    int64_t cut_lines = 0;
    int64_t longest = 0;        // content of a copied line, its cut mark left out
    int64_t dropped_lines = 0;  // as the count lines say
    int64_t dropped_bytes = 0;
    int64_t count_lines = 0;
    bool every_count_whole = true;
};

CopiedStderr readCopy(const std::string& text) {
    const std::string countPrefix =
        "qvctl_impl: the engine's standard error is over its bound (100 lines a second, 1024 bytes a line); "
        "dropped since the last count: ";
    const std::string cutMark = " [cut]";
    CopiedStderr c;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flood ", 0) == 0) {
            ++c.copied_lines;
            const bool cut = line.size() >= cutMark.size() &&
                             line.compare(line.size() - cutMark.size(), cutMark.size(), cutMark) == 0;
            const int64_t content = static_cast<int64_t>(line.size() - (cut ? cutMark.size() : 0));
            c.cut_lines += cut ? 1 : 0;
            c.longest = std::max(c.longest, content);
            c.copied_bytes += content + 1;
        } else if (line.rfind(countPrefix, 0) == 0) {
            ++c.count_lines;
            long long lines = -1;
            long long bytes = -1;
            if (std::sscanf(line.c_str() + countPrefix.size(), "%lld lines, %lld bytes", &lines, &bytes) != 2) {
                c.every_count_whole = false;
                continue;
            }
            c.dropped_lines += lines;
            c.dropped_bytes += bytes;
        }
    }
    return c;
}

// An engine that floods its standard error (short lines, and lines far longer than the
// bound) while it is asked: every request is answered meanwhile, the host's copy holds at
// most the burst and the rate over the time the engine ran, no copied line is longer than
// the bound (a cut one is marked), count lines come at most once a second, and every line
// and byte the engine wrote was either copied or counted as dropped.
TEST_F(TransportTest, AFloodedStandardErrorIsCopiedWithinItsBoundAndEveryDropIsCounted) {
    orvan::log::setLevel(orvan::log::WARNING);
    const struct {
        const char* name;
        size_t length;
    } cases[] = {{"short lines", 40}, {"lines longer than the bound", 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string done = (engine_.dir() / "flood_done").string();
        std::remove(done.c_str());
        engine_.setScript({{"log", "/dev/null"},
                           {"default", {{"echo", true}}},
                           {"stderr_flood", {{"ms", 2000}, {"length", c.length}, {"done", done}}}});
        std::stringstream captured;
        int answered = 0;
        std::chrono::duration<double> ran{};
        {
            RedirectCerr redirect(captured.rdbuf());
            const auto start = std::chrono::steady_clock::now();
            auto client = jsonrpc::createClient(jsonrpc::createStdTransport(engine_.cmd()), {});
            for (;;) {
                const bool over = std::ifstream(done).good();
                json p = {{"call", answered}};
                const auto asked = std::chrono::steady_clock::now();
                json reply;
                ASSERT_NO_THROW(reply = client->send("echo", p, testsupport::scaledMs(5000))) << answered;
                EXPECT_EQ(reply["result"]["params"], json({{"call", answered}}));
                EXPECT_LT(std::chrono::steady_clock::now() - asked, testsupport::scaled(2s)) << answered;
                ++answered;
                if (over) break;
                std::this_thread::sleep_for(20ms);
            }
            client.reset();
            ran = std::chrono::steady_clock::now() - start;
        }
        int64_t written = 0;
        std::ifstream(done) >> written;
        ASSERT_GT(written, 1000) << "the engine barely flooded";
        const CopiedStderr copy = readCopy(captured.str());
        EXPECT_GT(answered, 10);
        EXPECT_TRUE(copy.every_count_whole);
        EXPECT_EQ(copy.copied_lines + copy.dropped_lines, written);
        EXPECT_EQ(copy.copied_bytes + copy.dropped_bytes, written * static_cast<int64_t>(c.length + 1));
        EXPECT_LE(copy.copied_lines, 200 + static_cast<int64_t>(100 * ran.count()) + 1) << ran.count() << " s";
        EXPECT_GE(copy.count_lines, 1);
        EXPECT_LE(copy.count_lines, static_cast<int64_t>(ran.count()) + 2) << ran.count() << " s";
        EXPECT_LE(copy.longest, 1024);
        EXPECT_EQ(copy.cut_lines, c.length > 1024 ? copy.copied_lines : 0);
        std::printf("%s: %lld lines written in %.1f s, %lld copied, %lld dropped, %lld count lines, %zu bytes copied\n",
                    c.name, static_cast<long long>(written), ran.count(), static_cast<long long>(copy.copied_lines),
                    static_cast<long long>(copy.dropped_lines), static_cast<long long>(copy.count_lines),
                    captured.str().size());
    }
}

}  // namespace
