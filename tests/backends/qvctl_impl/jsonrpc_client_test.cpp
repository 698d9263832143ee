// The JSON-RPC client against an in-process transport: request bytes, framing of the
// reply stream, id matching, stale replies, time-outs and concurrent callers.
#include "qvctl_impl/jsonrpc/Client.h"

#include <gtest/gtest.h>

#include "common/JsonBounds.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>

#include "EngineFixture.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Stands in for the child: records every frame and delivers chunks on a reader thread of
// its own, as the real transport does.
class FakeTransport final : public jsonrpc::Transport {
public:
    // Called with each frame's text under the transport's lock; returns chunks to deliver.
    std::function<std::vector<std::string>(const std::string&)> onFrame;
    // Makes writeFrame block until its deadline or unstick(), as a full pipe would.
    std::atomic<bool> stuck{false};
    // Hands replies to the callback on the writing thread, before writeFrame returns.
    bool inlineReplies = false;

    FakeTransport() : reader_([this] { readerLoop(); }) {}
    ~FakeTransport() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        reader_.join();
    }

    void setReceiveCallback(ReceiveCallback cb) override {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        callback_ = std::move(cb);
    }
    void setEndCallback(EndCallback cb) override {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        end_callback_ = std::move(cb);
    }
    // The engine ended: calls the end callback on the calling thread.
    void end() {
        std::lock_guard<std::mutex> lock(callback_mutex_);
        if (end_callback_) end_callback_("exit status 1");
    }
    void write(const char* data, size_t len) override {
        std::lock_guard<std::mutex> lock(mutex_);
        wire_.append(data, len);
    }
    bool writeFrame(const std::string& text, Deadline deadline) override {
        if (stuck) {
            std::unique_lock<std::mutex> lock(stuck_mutex_);
            ++held_writes_;
            stuck_cv_.notify_all();
            stuck_cv_.wait_until(lock, deadline, [this] { return !stuck; });
            return false;
        }
        std::vector<std::string> replies;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wire_ += '\x02' + text + '\x03';
            frames_.push_back(text);
            if (onFrame) replies = onFrame(text);
        }
        for (auto& r : replies) {
            if (inlineReplies) {
                std::lock_guard<std::mutex> cb(callback_mutex_);
                if (callback_) callback_(r.data(), r.size());
            } else {
                deliver(r);
            }
        }
        return true;
    }

    // Waits (bounded) until `count` writes have been held by `stuck`; the number held.
    int waitForHeldWrites(int count, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(stuck_mutex_);
        stuck_cv_.wait_for(lock, bound, [&] { return held_writes_ >= count; });
        return held_writes_;
    }
    // Releases every held write (it reports failure) and holds no more.
    void unstick() {
        {
            std::lock_guard<std::mutex> lock(stuck_mutex_);
            stuck = false;
        }
        stuck_cv_.notify_all();
    }

    void deliver(const std::string& chunk) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            chunks_.push_back(chunk);
        }
        cv_.notify_all();
    }
    // Returns when every chunk handed to deliver() has gone through the callback.
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return chunks_.empty() && !busy_; });
    }
    std::string wire() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wire_;
    }
    std::vector<std::string> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    void readerLoop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || !chunks_.empty(); });
            if (chunks_.empty()) return;
            std::string chunk = std::move(chunks_.front());
            chunks_.pop_front();
            busy_ = true;
            lock.unlock();
            {
                std::lock_guard<std::mutex> cb(callback_mutex_);
                if (callback_) callback_(chunk.data(), chunk.size());
            }
            lock.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex stuck_mutex_;
    std::condition_variable stuck_cv_;
    int held_writes_ = 0;  // guarded by stuck_mutex_
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> chunks_;
    bool busy_ = false;
    bool stop_ = false;
    std::string wire_;
    std::vector<std::string> frames_;
    std::mutex callback_mutex_;
    ReceiveCallback callback_;
    EndCallback end_callback_;
    std::thread reader_;
};

std::string frame(const json& j) { return "\x02" + j.dump() + "\x03"; }
json okReply(int id, json result = {{"status", 0}}) { return {{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}; }

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = orvan::log::getLevel();
        orvan::log::setLevel(orvan::log::TRACE);
        make({});
    }
    void TearDown() override {
        client_.reset();
        orvan::log::setLevel(saved_level_);
    }
    void make(const jsonrpc::TimeoutTable& table) {
        client_.reset();
        auto t = std::make_unique<FakeTransport>();
        transport_ = t.get();
        client_ = jsonrpc::createClient(std::move(t), table);
    }
    jsonrpc::ClientImpl& impl() { return static_cast<jsonrpc::ClientImpl&>(*client_); }
    // Answers every frame with {"status":0,"echo":<params>} under its own id.
    void echoReplies() {
        transport_->onFrame = [](const std::string& text) {
            json req = json::parse(text);
            return std::vector<std::string>{frame(okReply(req["id"], {{"status", 0}, {"echo", req["params"]}}))};
        };
    }

    int saved_level_ = 0;
    qvctltest::CaptureSink sink_;
    FakeTransport* transport_ = nullptr;
    std::shared_ptr<jsonrpc::Client> client_;
};

TEST_F(ClientTest, RequestTextIsCompactSortedAndFramed) {
    echoReplies();
    json params;
    json reply = client_->send("qvctl_version", params, 1000);
    EXPECT_EQ(transport_->wire(), "\x02{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":null}\x03");
    EXPECT_EQ(reply, okReply(0, {{"status", 0}, {"echo", nullptr}}));

    // Framing bytes inside a parameter travel as escapes; non-ASCII text is not escaped.
    json p2 = {{"text", std::string("a\x02" "b\x03" "c\xc3\xa9")}, {"n", 1}};
    client_->send("m", p2, 1000);
    ASSERT_FALSE(transport_->frames().empty());
    EXPECT_EQ(transport_->frames().back(),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"n\":1,\"text\":\"a\\u0002b\\u0003c\xc3\xa9\"}}");
    EXPECT_TRUE(sink_.has(orvan::log::TRACE, "send", "> " + transport_->frames().back()));
    EXPECT_TRUE(sink_.hasMessage("< " + okReply(1, {{"status", 0}, {"echo", p2}}).dump()));
}

TEST_F(ClientTest, ReplyStreamFramingCases) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(int id)> chunks;
    };
    const std::vector<Case> cases = {
        {"one chunk", [](int id) { return std::vector<std::string>{frame(okReply(id))}; }},
        {"split byte by byte",
         [](int id) {
             std::vector<std::string> v;
             for (char c : frame(okReply(id))) v.emplace_back(1, c);
             return v;
         }},
        {"junk before and between, empty frame first",
         [](int id) {
             return std::vector<std::string>{"engine says hi\n\x02\x03junk", frame(okReply(id + 1000)) + "more junk",
                                             frame(okReply(id))};
         }},
        {"merged with the next reply",
         [](int id) { return std::vector<std::string>{frame(okReply(id)) + frame(okReply(id + 1000))}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport_->onFrame = [&c](const std::string& text) { return c.chunks(json::parse(text)["id"]); };
        json params = json::object();
        json reply = client_->send("m", params, 2000);
        EXPECT_EQ(reply["result"]["status"], 0);
        transport_->drain();
        EXPECT_EQ(impl().pendingCount(), 0u);
    }
}

TEST_F(ClientTest, TwoMergedFramesCompleteTwoWaitingCalls) {
    std::mutex m;
    std::vector<int> ids;
    transport_->onFrame = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        ids.push_back(json::parse(text)["id"]);
        if (ids.size() < 2) return std::vector<std::string>{};
        // Both answers in one chunk, the later request first.
        return std::vector<std::string>{frame(okReply(ids[1], {{"status", 0}, {"who", ids[1]}})) +
                                        frame(okReply(ids[0], {{"status", 0}, {"who", ids[0]}}))};
    };
    json r1, r2;
    std::thread t1([&] {
        json p;
        r1 = client_->send("a", p, 5000);
    });
    while (transport_->frames().empty()) std::this_thread::sleep_for(1ms);
    std::thread t2([&] {
        json p;
        r2 = client_->send("b", p, 5000);
    });
    t1.join();
    t2.join();
    EXPECT_EQ(r1["result"]["who"], r1["id"]);
    EXPECT_EQ(r2["result"]["who"], r2["id"]);
    EXPECT_NE(r1["id"], r2["id"]);
}

TEST_F(ClientTest, IdConversionsMatchTruncatedAndBooleanIds) {
    // Calls 0..6 time out at once; call 7 is answered with id 7.9.
    for (int i = 0; i < 7; ++i) {
        json p;
        EXPECT_THROW(client_->send("skip", p, 0), std::runtime_error);
    }
    transport_->onFrame = [](const std::string&) {
        return std::vector<std::string>{"\x02{\"id\":7.9,\"result\":{\"status\":0}}\x03"};
    };
    json p;
    EXPECT_EQ(client_->send("m", p, 2000)["id"], 7.9);

    make({});
    EXPECT_THROW(client_->send("skip", p, 0), std::runtime_error);
    transport_->onFrame = [](const std::string&) {
        return std::vector<std::string>{"\x02{\"id\":true,\"result\":{\"status\":0}}\x03"};
    };
    EXPECT_EQ(client_->send("m", p, 2000)["id"], true);
}

TEST_F(ClientTest, BadFramesWarnTwiceAndLaterFramesStillWork) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"not json", "not json"},
        {"no id", "{\"result\":{\"status\":0}}"},
        {"string id", "{\"id\":\"0\",\"result\":{}}"},
        {"not an object", "[1,2]"},
        {"stx inside a frame is data", std::string("\x02") + okReply(0).dump()},
    };
    for (const auto& [name, text] : bad) {
        SCOPED_TRACE(name);
        make({});  // each client reports its first bad frame in full
        sink_.clear();
        transport_->deliver("\x02" + text + "\x03");
        transport_->drain();
        int warnings = 0;
        std::string last;
        for (const auto& r : sink_.records()) {
            if (r.level == orvan::log::WARNING && r.function == "rx") {
                ++warnings;
                last = r.message;
            }
        }
        EXPECT_EQ(warnings, 2);
        EXPECT_EQ(last, "From string: '" + text + "'");
    }
    echoReplies();
    json p;
    EXPECT_EQ(client_->send("m", p, 2000)["result"]["status"], 0);
}

// A reply nesting one level past the bound is refused before it is parsed (the waiting
// call then times out); one at the bound completes its call.
TEST_F(ClientTest, RepliesAreReadOnlyWithinTheNestingBound) {
    for (const bool past : {false, true}) {
        SCOPED_TRACE(past ? "one level past" : "at the bound");
        make({});
        sink_.clear();
        // The reply object and its result are two levels.
        const size_t inner = utils::kMaxJsonDepth - 2 + (past ? 1 : 0);
        transport_->onFrame = [inner](const std::string& text) {
            const int id = json::parse(text)["id"];
            return std::vector<std::string>{"\x02{\"id\":" + std::to_string(id) +
                                            ",\"jsonrpc\":\"2.0\",\"result\":{\"status\":0,\"x\":" +
                                            std::string(inner, '[') + std::string(inner, ']') + "}}\x03"};
        };
        json p;
        if (!past) {
            EXPECT_EQ(client_->send("m", p, 2000)["result"]["status"], 0);
            continue;
        }
        EXPECT_THROW(client_->send("m", p, 300), std::runtime_error);
        bool refused = false;
        for (const auto& r : sink_.records()) {
            refused = refused || r.message.rfind("A frame is refused: it nests deeper than " +
                                                     std::to_string(utils::kMaxJsonDepth) + " levels",
                                                 0) == 0;
        }
        EXPECT_TRUE(refused);
    }
}

// Frames that are no reply, without end: one report a second, then the count of those
// left out.
TEST_F(ClientTest, BadFramesAreReportedAtMostOnceASecond) {
    auto rxWarnings = [this] {
        std::vector<std::string> lines;
        for (const auto& r : sink_.records())
            if (r.level == orvan::log::WARNING && r.function == "rx") lines.push_back(r.message);
        return lines;
    };
    sink_.clear();
    for (int i = 0; i < 200; ++i) transport_->deliver("\x02garbage " + std::to_string(i) + "\x03");
    transport_->drain();
    auto lines = rxWarnings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "From string: 'garbage 0'");
    // The next report comes once a second has passed since the last one.
    std::this_thread::sleep_for(1100ms);
    transport_->deliver("\x02garbage last\x03");
    transport_->drain();
    lines = rxWarnings();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "199 more frames that are no reply were not logged");
    EXPECT_EQ(lines[4], "From string: 'garbage last'");
}

// The engine's frame limit: a request text of 65536 bytes goes out, a longer one is
// refused before anything is written.
TEST_F(ClientTest, RequestsLongerThanTheEngineTakesAreNotSent) {
    client_.reset();
    auto t = std::make_unique<FakeTransport>();
    transport_ = t.get();
    client_ = jsonrpc::createClient(std::move(t), {}, jsonrpc::kEngineFrameLimit);
    echoReplies();
    json empty = "";
    const size_t base = json({{"id", 0}, {"jsonrpc", "2.0"}, {"method", "m"}, {"params", empty}}).dump().size();
    json fits = std::string(jsonrpc::kEngineFrameLimit - base, 'x');
    EXPECT_EQ(client_->send("m", fits, 2000)["result"]["status"], 0);
    ASSERT_EQ(transport_->frames().size(), 1u);
    EXPECT_EQ(transport_->frames()[0].size(), jsonrpc::kEngineFrameLimit);
    json over = std::string(jsonrpc::kEngineFrameLimit - base + 1, 'x');
    try {
        client_->send("m", over, 2000);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "JsonRPC: request for method m of 65537 bytes exceeds the engine's limit of 65536 bytes");
    }
    EXPECT_EQ(transport_->frames().size(), 1u);
    EXPECT_EQ(impl().pendingCount(), 0u);
}

// When the transport reports the engine's end, a waiting call fails at once with a text
// that says so (nothing timed out) and so does every later one, which sends nothing.
TEST_F(ClientTest, EngineEndFailsWaitingAndLaterCalls) {
    auto waiting = std::async(std::launch::async, [this] {
        json p;
        client_->send("m", p, 60000);
    });
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (transport_->frames().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(transport_->frames().size(), 1u);
    transport_->end();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    try {
        waiting.get();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JsonRPC: the engine ended before answering m: exit status 1");
    }
    json p;
    const auto later = std::chrono::steady_clock::now();
    try {
        client_->send("n", p, 60000);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JsonRPC: the engine ended before answering n: exit status 1");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - later, 30s);
    EXPECT_EQ(transport_->frames().size(), 1u);
    EXPECT_EQ(impl().pendingCount(), 0u);
}

TEST_F(ClientTest, PercentSignsInFramesAreLoggedAsData) {
    sink_.clear();
    transport_->deliver("\x02%s%n%d\x03");
    transport_->drain();
    EXPECT_TRUE(sink_.has(orvan::log::WARNING, "rx", "From string: '%s%n%d'"));
}

TEST_F(ClientTest, TimeoutRemovesEntryAndLateReplyIsStale) {
    json p;
    const auto start = std::chrono::steady_clock::now();
    try {
        client_->send("qvctl_delay_set", p, 50);
        FAIL() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JsonRPC: Timeout calling method qvctl_delay_set");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(impl().pendingCount(), 0u);
    EXPECT_TRUE(sink_.has(orvan::log::DEBUG, "operator()", "RPC receive map erased entry for 0 (timeout)"));

    transport_->deliver(frame(okReply(0)));
    transport_->drain();
    EXPECT_TRUE(sink_.has(orvan::log::DEBUG, "rx", "Response gotten for stale RPC 0"));

    echoReplies();
    json reply = client_->send("next", p, 2000);
    EXPECT_EQ(reply["id"], 1);
    // A normal reply removes the entry itself: no erase line for id 1.
    EXPECT_FALSE(sink_.hasMessage("RPC receive map erased entry for 1 (timeout)"));
}

TEST_F(ClientTest, ZeroTimeoutSucceedsOnlyWhenTheReplyCameFirst) {
    json p;
    EXPECT_THROW(client_->send("m", p, 0), std::runtime_error);
    // Replies handed over on the writing thread arrive before the wait begins.
    transport_->inlineReplies = true;
    echoReplies();
    EXPECT_EQ(client_->send("m", p, 0)["result"]["status"], 0);
}

TEST_F(ClientTest, TimeoutTableChoice) {
    make({{"qvctl_alloc", 10000}, {"*", 5000}});
    EXPECT_EQ(impl().chooseTimeout("qvctl_alloc", -1), 10000);
    EXPECT_EQ(impl().chooseTimeout("qvctl_init", -1), 5000);
    EXPECT_EQ(impl().chooseTimeout("qvctl_init", 2000), 2000);
    EXPECT_EQ(impl().chooseTimeout("qvctl_init", 0), 0);
    make({});
    EXPECT_EQ(impl().chooseTimeout("qvctl_alloc", -1), 2000);
    EXPECT_EQ(impl().chooseTimeout("x", -1), 2000);
    make({{"qvctl_init", 1500}});
    EXPECT_EQ(impl().chooseTimeout("qvctl_init", -1), 1500);
    EXPECT_EQ(impl().chooseTimeout("other", -1), 2000);
}

TEST_F(ClientTest, SerialisationErrorLeavesNoPendingEntry) {
    json p = {{"bad", std::string("\xff\xfe")}};  // not UTF-8
    EXPECT_THROW(client_->send("m", p, 1000), nlohmann::json::type_error);
    EXPECT_EQ(impl().pendingCount(), 0u);
    EXPECT_TRUE(transport_->frames().empty());
}

TEST_F(ClientTest, StuckWriteDoesNotHoldOtherCallersPastTheirTimeout) {
    transport_->stuck = true;
    std::thread slow([&] {
        json p;
        EXPECT_THROW(client_->send("slow", p, 10000), std::runtime_error);
    });
    // Held inside the transport, the slow call owns the write gate until it is released.
    EXPECT_EQ(transport_->waitForHeldWrites(1, 10s), 1) << "the slow call never began its write";
    const auto start = std::chrono::steady_clock::now();
    json p;
    EXPECT_THROW(client_->send("quick", p, 100), std::runtime_error);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 5000ms);  // by its own time-out, long before the slow call's 10 s
    EXPECT_EQ(transport_->waitForHeldWrites(2, 0ms), 1);  // the quick request never left
    EXPECT_EQ(impl().pendingCount(), 1u);                // only the slow call is still in flight
    transport_->unstick();
    transport_->end();  // ends the slow call's wait for a reply at once
    slow.join();
    EXPECT_EQ(impl().pendingCount(), 0u);
}

// A stop cuts every wait on the engine short: a call waiting for its reply and one
// waiting behind a write that the engine does not take both fail at once with the stop's
// text, later calls fail unsent, and no entry is left behind.
TEST_F(ClientTest, GoingDownFailsWaitingAndLaterCallsAtOnce) {
    const struct {
        const char* name;
        bool stuckWrite;
    } cases[] = {{"waiting for the reply", false}, {"waiting behind a stuck write", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make({});
        transport_->stuck = c.stuckWrite;
        auto first = std::async(std::launch::async, [this] {
            json p;
            client_->send("first", p, 60000);
        });
        const auto end = std::chrono::steady_clock::now() + 30s;
        if (c.stuckWrite) {
            ASSERT_EQ(transport_->waitForHeldWrites(1, 30s), 1);
        } else {
            while (transport_->frames().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(transport_->frames().size(), 1u);
        }
        auto second = std::async(std::launch::async, [this] {
            json p;
            client_->send("second", p, 60000);
        });
        while (impl().pendingCount() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(impl().pendingCount(), 2u);
        const auto cut = std::chrono::steady_clock::now();
        client_->goingDown();
        if (c.stuckWrite) transport_->unstick();  // the stuck write returns by its own deadline otherwise
        for (auto* call : {&first, &second}) {
            ASSERT_EQ(call->wait_for(30s), std::future_status::ready);
            try {
                call->get();
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind("JsonRPC: going down, ", 0), 0u) << e.what();
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - cut, 30s);
        const size_t sent = transport_->frames().size();
        json p;
        try {
            client_->send("later", p, 60000);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "JsonRPC: going down, later not answered");
        }
        EXPECT_EQ(transport_->frames().size(), sent);
        EXPECT_EQ(impl().pendingCount(), 0u);
    }
}

TEST_F(ClientTest, EightThreadsOutOfOrderRepliesReachTheirCallers) {
    // Replies are held back and released newest first whenever four are waiting, or
    // after a short quiet spell, so nearly every reply overtakes another.
    std::mutex held_mutex;
    std::vector<std::string> held;
    std::atomic<bool> stop{false};
    transport_->onFrame = [&](const std::string& text) {
        json req = json::parse(text);
        std::lock_guard<std::mutex> lock(held_mutex);
        held.push_back(frame(okReply(req["id"], {{"status", 0}, {"echo", req["params"]}})));
        std::vector<std::string> out;
        if (held.size() >= 4) {
            out.assign(held.rbegin(), held.rend());
            held.clear();
        }
        return out;
    };
    std::thread flusher([&] {
        while (!stop) {
            std::this_thread::sleep_for(2ms);
            std::vector<std::string> out;
            {
                std::lock_guard<std::mutex> lock(held_mutex);
                out.assign(held.rbegin(), held.rend());
                held.clear();
            }
            for (auto& f : out) transport_->deliver(f);
        }
    });
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                json p = {{"thread", t}, {"call", i}};
                json reply = client_->send("echo", p, 10000);
                if (reply["result"]["echo"] != json({{"thread", t}, {"call", i}})) ++mismatches;
            }
        });
    }
    for (auto& th : threads) th.join();
    stop = true;
    flusher.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(impl().pendingCount(), 0u);
    EXPECT_EQ(transport_->frames().size(), 1600u);
}

}  // namespace
