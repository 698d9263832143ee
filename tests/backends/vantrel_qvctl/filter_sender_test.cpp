// FilterSender and CompositeProgress against a scripted loader: chunking and offsets,
// the cache hit, the "Load not ready" budget, bad written counts, an unexpected answer,
// the off-line handle, the stop answer, and turn-taking on the loader mutex.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <deque>
#include <system_error>
#include <thread>

#include "tests/backends/qvctl_impl/EngineFixture.h"
#include "vantrel_qvctl/FilterSender.h"
#include "vantrel_qvctl/LogBridges.h"
#include "vantrel_qvctl/QvdspStatus.h"

namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;

// Stands for a loader: a handle and loader pointer the sender only passes around.
qvctl_handle fakeHandle() { return reinterpret_cast<qvctl_handle>(0x1000); }
qvctl_filter_loader fakeLoader() { return reinterpret_cast<qvctl_filter_loader>(0x2000); }

// A loader that takes at most `chunk` bytes per write and answers from a script.
struct ScriptedLoader {
    // What one write reports back: the status it returns and the count it stores in the out
    // parameter. The two are set separately so that a test can pair a good status with a bad
    // count.
    struct Answer {
        int status;
        int written;  // -1: what went out
    };
    int open_status = 0;
    int chunk = 1024;
    // Used front to back, and the last answer stays and repeats for further writes. With no
    // answers at all, each write reports QVDSP_LOAD_MORE and the full count.
    std::deque<Answer> answers;
    int commit_status = 0;

    // Called in each call before it answers, with the call's name and how many of that
    // name came before it: where a test makes the control library log as it does.
    std::function<void(const std::string& call, int before)> library;

    // Held for the whole of each call, including the library hook, so a hook must not call back
    // into the opener or the loader calls. Tests read the records without it, once the send has
    // ended.
    std::mutex mutex;
    std::vector<int> offsets;  // of each write, from the blob's start
    std::vector<int> sizes;
    std::vector<std::string> calls;
    // The data pointer of the first write that had one. Later offsets are measured from it, so the
    // sender must write from one buffer that does not move.
    const uint8_t* start = nullptr;

    // The returned function keeps a pointer to this object, as do those of calls_(), so the loader
    // must outlive the sender that uses them.
    qvctl::LoaderOpener opener() {
        return [this](qvctl_handle, qvctl_filter_loader* out, const qvdsp_filter_metadata*) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back("open");
            if (library) library("open", 0);
            // On any other status the out parameter is left untouched, so the sender cannot get a
            // usable loader from a refused open.
            if (open_status == 0 || open_status == QVDSP_CACHE_HIT) *out = fakeLoader();
            return open_status;
        };
    }
    qvctl::LoaderCalls calls_() {
        qvctl::LoaderCalls c;
        c.write = [this](qvctl_filter_loader loader, const void* data, int size, int* written) {
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(loader, fakeLoader());
            // The records hold what the loader took and not what was offered: 3000 bytes offered
            // with a chunk of 1024 is recorded as 1024.
            const int sent = std::min(size, chunk);
            if (start == nullptr && data != nullptr) start = static_cast<const uint8_t*>(data);
            // A write without data counts as offset 0, which is what a cache hit sends. Otherwise
            // the second full chunk gives 1024, the third 2048.
            offsets.push_back(data && start ? static_cast<int>(static_cast<const uint8_t*>(data) - start) : 0);
            sizes.push_back(sent);
            // Counted before this call is added to the list, so the first write passes 0 and the
            // second passes 1.
            if (library) library("write", static_cast<int>(std::count(calls.begin(), calls.end(), "write")));
            calls.push_back("write");
            // The answer is copied before the pop below, which keeps the final entry. With
            // QVDSP_LOAD_MORE then QVDSP_READY_TO_COMMIT, the first write removes its answer and
            // the second leaves the last one in place.
            const Answer a = answers.empty() ? Answer{QVDSP_LOAD_MORE, -1} : answers.front();
            if (!answers.empty() && answers.size() > 1) answers.pop_front();
            *written = a.written < 0 ? sent : a.written;
            return a.status;
        };
        c.commit = [this](qvctl_filter_loader) {
            std::lock_guard<std::mutex> lock(mutex);
            if (library) library("commit", 0);
            calls.push_back("commit");
            return commit_status;
        };
        c.cancel = [this](qvctl_filter_loader) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back("cancel");
            return 0;
        };
        return c;
    }
};

class SenderTest : public ::testing::Test {
protected:
    // The chunk lines are logged at TRACE, so with a higher level the tests that look for them
    // would find nothing.
    void SetUp() override { orvan::log::setLevel(orvan::log::TRACE); }

    // Runs one sender on its own thread and returns what it threw ("" for success).
    std::string run(ScriptedLoader& loader, size_t bytes, std::function<bool(float)> callback = {},
                    qvctl_handle handle = fakeHandle()) {
        // Records each report before asking the test's callback, so the report that stops a send
        // is recorded too. The callback runs with reported_mutex_ held and must not lock it again.
        auto progress = std::make_shared<qvctl::CompositeProgress>(
            [this, callback](float p) {
                std::lock_guard<std::mutex> lock(reported_mutex_);
                reported_.push_back(p);
                return callback ? callback(p) : true;
            });
        qvdsp_filter_metadata metadata{};
        metadata.filter_id = 77;
        // Covers the constructor as well as wait(), since both can throw. A std::error_code is not
        // a std::exception and would pass through, which is why the off-line test builds its own
        // sender.
        try {
            qvctl::FilterSender sender(0, progress, handle, metadata, "rc", std::vector<uint8_t>(bytes, 0x5a),
                                       loader.opener(), true, loader_mutex_, loader.calls_());
            sender.wait();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // Needs the exact level and the whole message, and searches everything captured since the test
    // began, across the rounds of a loop.
    bool logged(int level, const std::string& text) const {
        for (const auto& r : log_.records())
            if (r.level == level && r.message == text) return true;
        return false;
    }

    std::mutex loader_mutex_;
    std::mutex reported_mutex_;
    std::vector<float> reported_;
    qvctltest::CaptureSink log_;
};

TEST_F(SenderTest, ChunksAtTheirOffsetsThenCommits) {
    ScriptedLoader loader;
    loader.answers = {{QVDSP_LOAD_MORE, -1}, {QVDSP_LOAD_MORE, -1}, {QVDSP_READY_TO_COMMIT, -1}};
    EXPECT_EQ(run(loader, 3000), "");
    EXPECT_THAT(loader.offsets, ElementsAre(0, 1024, 2048));
    // 3000 bytes at 1024 a write leave 3000 - 2048 = 952 for the last one.
    EXPECT_THAT(loader.sizes, ElementsAre(1024, 1024, 952));
    EXPECT_THAT(loader.calls, ElementsAre("open", "write", "write", "write", "commit"));
    // Four reports for three writes: the start of each chunk over the total, then 1 when all is
    // sent.
    EXPECT_THAT(reported_, ElementsAre(FloatEq(0.0f), FloatEq(1024.0f / 3000), FloatEq(2048.0f / 3000), FloatEq(1.0f)));
    EXPECT_TRUE(logged(orvan::log::TRACE, "Sending chunk, offset = 2048/3000"));
    EXPECT_FALSE(logged(orvan::log::DEBUG, "Filter cache used for rc filter"));
}

TEST_F(SenderTest, CacheHitSendsOneEmptyWriteAndCommits) {
    ScriptedLoader loader;
    loader.open_status = QVDSP_CACHE_HIT;
    // Ready with zero bytes written is the good outcome here, because the cached filter needs no
    // data.
    loader.answers = {{QVDSP_READY_TO_COMMIT, 0}};
    EXPECT_EQ(run(loader, 3000), "");
    EXPECT_THAT(loader.sizes, ElementsAre(0));
    EXPECT_THAT(loader.calls, ElementsAre("open", "write", "commit"));
    EXPECT_TRUE(logged(orvan::log::DEBUG, "rc cache hit for 77"));
    EXPECT_TRUE(logged(orvan::log::DEBUG, "Filter cache used for rc filter"));
    // With nothing left to send, the progress begins at 1 and ends at 1.
    EXPECT_THAT(reported_, ElementsAre(FloatEq(1.0f), FloatEq(1.0f)));
}

TEST_F(SenderTest, WholeBlobInOneWriteCountsAsCacheUse) {
    ScriptedLoader loader;
    // The open reports no cache hit here. The cache line is still expected, because the first
    // write already made the loader ready; the three-write test above expects no such line.
    loader.answers = {{QVDSP_READY_TO_COMMIT, -1}};
    EXPECT_EQ(run(loader, 500), "");
    EXPECT_TRUE(logged(orvan::log::DEBUG, "Filter cache used for rc filter"));
}

TEST_F(SenderTest, LoadNotReadyBudgetIsTenPerSend) {
    // Nine waits still succeed and the tenth ends the send, so the two rounds sit on either side
    // of the budget.
    for (int notReady : {9, 10}) {
        SCOPED_TRACE(notReady);
        ScriptedLoader loader;
        // Spread over two chunks: the budget belongs to the send, not to a chunk.
        loader.answers.push_back({QVDSP_LOAD_MORE, -1});
        // Zero bytes written is no error with this status, while QVDSP_LOAD_MORE with zero bytes
        // ends the send, as the table in the next test shows.
        for (int i = 0; i < notReady; ++i) loader.answers.push_back({QVDSP_LOAD_NOT_READY, 0});
        loader.answers.push_back({QVDSP_READY_TO_COMMIT, -1});
        // 2000 bytes make two chunks, 1024 and 976, so the waits all fall on the second one.
        const std::string error = run(loader, 2000);
        if (notReady == 10) {
            EXPECT_EQ(error, "send_filter_chunk: Wait timeout (rc)");
            EXPECT_THAT(loader.calls, ::testing::Not(::testing::Contains("commit")));
        } else {
            EXPECT_EQ(error, "");
            // The same chunk goes again after each wait.
            ASSERT_FALSE(loader.offsets.empty());
            // A wait must not move the offset on: the write that finally succeeds still starts at
            // 1024.
            EXPECT_EQ(loader.offsets.back(), 1024);
        }
    }
}

// The expected call lists matter as much as the texts. They show which endings cancel the loader,
// which commit, and which make no further call.
TEST_F(SenderTest, WrittenCountsAndAnswersThatEndTheSend) {
    struct Case {
        const char* name;
        std::deque<ScriptedLoader::Answer> answers;
        int open_status;
        int commit_status;
        std::string error;
        std::vector<std::string> calls;
    };
    const std::string loadMore = statusToString(QVDSP_LOAD_MORE);
    // Each send is 1024 bytes, exactly one chunk, so a count of 1025 is one more than was offered.
    // A status of 0 ends the send without an error and without a commit.
    const std::vector<Case> cases = {
        {"no bytes", {{QVDSP_LOAD_MORE, 0}}, 0, 0, "send_filter_chunk: " + loadMore + ", no bytes written",
         {"open", "write"}},
        {"too many", {{QVDSP_LOAD_MORE, 1025}}, 0, 0,
         "send_filter_chunk: " + loadMore + ", too many bytes written (1025)", {"open", "write"}},
        {"layer header", {{QVDSP_LAYER_HEADER_ERROR, 0}}, 0, 0, "send_filter_chunk: Layer header error (rc)",
         {"open", "write", "cancel"}},
        {"status 0 ends at once", {{0, 0}}, 0, 0, "", {"open", "write"}},
        {"commit refused", {{QVDSP_READY_TO_COMMIT, -1}}, 0, 0x7001,
         "qvdsp_filter_loader_commit(rc): " + statusToString(0x7001), {"open", "write", "commit"}},
        {"open refused", {}, 0x7001, 0, "Failed to get 'rc' loader: " + statusToString(0x7001), {"open"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLoader loader;
        loader.answers = c.answers;
        loader.open_status = c.open_status;
        loader.commit_status = c.commit_status;
        EXPECT_EQ(run(loader, 1024), c.error);
        EXPECT_EQ(loader.calls, c.calls);
    }
    // Checked after the loop, as the captured log gathers the lines of all the rows.
    EXPECT_TRUE(logged(orvan::log::ERROR, "Got result: Layer header error (rc)"));
}

// A General failure is the peer's only when the control library made it itself (its
// ERROR line on the sender's thread, during that call); one that came as the engine's
// status is the runtime's refusal, and so is any after a call whose failure the library
// logged but that answered.
TEST_F(SenderTest, AGeneralFailureTheLibraryMadeIsThePeers) {
    struct Case {
        const char* name;
        std::string step;   // where 0x7001 comes
        int loggedAt;       // the write (0-based) that logs, -1: the failing step logs, -2: none
        bool peer;
        std::string error;
        std::vector<std::string> calls;
    };
    // The same status is used in each row, so only the log line and its timing can decide whether
    // the failure counts as the peer's.
    const std::string general = statusToString(0x7001);
    const std::string timeout = "JsonRPC: Timeout calling method qvctl_filter_loader_write";
    const std::vector<Case> cases = {
        {"write times out", "write", -1, true,
         "send_filter_chunk: " + general + " (rc): the engine or the DSP host behind it failed: " + timeout, {"open", "write", "write", "cancel"}},
        {"open unreadable", "open", -1, true, "Failed to get 'rc' loader: " + general + ": the engine or the DSP host behind it failed: " + timeout,
         {"open"}},
        {"commit times out", "commit", -1, true,
         "qvdsp_filter_loader_commit(rc): " + general + ": the engine or the DSP host behind it failed: " + timeout,
         {"open", "write", "write", "commit"}},
        {"write answers the status", "write", -2, false, "send_filter_chunk: " + general + " (rc)",
         {"open", "write", "write", "cancel"}},
        {"an earlier call logged", "write", 0, false, "send_filter_chunk: " + general + " (rc)",
         {"open", "write", "write", "cancel"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLoader loader;
        // The 2000 bytes need two writes. In the write rows the first succeeds and the second
        // fails, which leaves room for a log line from a call that answered.
        loader.answers = {{QVDSP_LOAD_MORE, -1}, {QVDSP_READY_TO_COMMIT, -1}};
        if (c.step == "write") loader.answers = {{QVDSP_LOAD_MORE, -1}, {0x7001, 0}};
        if (c.step == "open") loader.open_status = 0x7001;
        if (c.step == "commit") loader.commit_status = 0x7001;
        loader.library = [&](const std::string& call, int before) {
            // For writes only the second one counts as failing, the one with a single write before
            // it.
            const bool failing = call == c.step && (call != "write" || before == 1);
            // With -1 the failing call logs. With 0 the first write logs although it succeeds, and
            // that line must not be blamed for the second write's failure. With -2 neither side
            // matches, as the count is never negative. The bracketed call name put in front here
            // is absent from the expected error.
            if ((c.loggedAt == -1 && failing) || (call == "write" && before == c.loggedAt))
                qvctl_log_callback_impl(nullptr, 5, "Client.cpp", 1, ("[" + call + "]" + timeout).c_str());
        };
        qvdsp_filter_metadata metadata{};
        auto progress = std::make_shared<qvctl::CompositeProgress>(nullptr);
        std::string error;
        bool peer = false;
        try {
            qvctl::FilterSender sender(0, progress, fakeHandle(), metadata, "rc", std::vector<uint8_t>(2000, 1),
                                       loader.opener(), true, loader_mutex_, loader.calls_());
            sender.wait();
        } catch (const qvctl::PeerFailure& e) {
            // Set only in the PeerFailure handler, which has to stand before the std::exception
            // one, because the first handler that matches takes the exception.
            peer = true;
            error = e.what();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(peer, c.peer);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(loader.calls, c.calls);
    }
    // What the sender took is gone; a take on another thread sees nothing of it.
    EXPECT_EQ(takeLastQvctlError(), "");
}

TEST_F(SenderTest, OffLineIsAnErrorCodeNotAnException) {
    // Off-line is reached in two ways: with no handle at all, and with a handle whose open answers
    // QVDSP_OFF_LINE.
    for (const bool nullHandle : {true, false}) {
        SCOPED_TRACE(nullHandle);
        ScriptedLoader loader;
        loader.open_status = QVDSP_OFF_LINE;
        auto progress = std::make_shared<qvctl::CompositeProgress>(nullptr);
        qvctl::FilterSender sender(0, progress, nullHandle ? nullptr : fakeHandle(), qvdsp_filter_metadata{}, "bc",
                                   std::vector<uint8_t>(10, 1), loader.opener(), false, loader_mutex_,
                                   loader.calls_());
        try {
            sender.wait();
            ADD_FAILURE() << "no failure";
        } catch (const std::error_code& code) {
            EXPECT_EQ(code.value(), QVDSP_OFF_LINE);
            EXPECT_EQ(code.message(), "Off-line");
        } catch (...) {
            ADD_FAILURE() << "not an error code";
        }
        // Without a handle the opener is not called at all; with one, the open is the only call.
        EXPECT_EQ(loader.calls.size(), nullHandle ? 0u : 1u);
    }
    EXPECT_TRUE(logged(orvan::log::WARNING, "No qvdsp object, off-line"));
}

TEST_F(SenderTest, StopAnswerInterruptsAndEmptyBlobIsRefused) {
    ScriptedLoader loader;
    int reports = 0;
    // The first report lets the send go on and the second stops it, so one chunk goes out and the
    // second is never written. No commit follows.
    EXPECT_EQ(run(loader, 3000, [&](float) { return ++reports < 2; }), "Interrupted sending rc filter");
    EXPECT_THAT(loader.calls, ElementsAre("open", "write"));
    EXPECT_TRUE(logged(orvan::log::INFO, "Interrupted sending rc filter!"));

    auto progress = std::make_shared<qvctl::CompositeProgress>(nullptr);
    try {
        // The constructor itself refuses the empty blob, so the failure below is reached without a
        // wait() if it does not throw.
        qvctl::FilterSender sender(0, progress, fakeHandle(), qvdsp_filter_metadata{}, "subsx2", {}, loader.opener(),
                                   true, loader_mutex_, loader.calls_());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "data is empty (subsx2)");
    }
}

// Each update replaces the last value of its part, and the mean is taken over the parts seen so
// far: 0.5 alone, then (0.5 + 0) / 2 = 0.25, (0.5 + 0.5) / 2 = 0.5 and (1 + 0.5) / 2 = 0.75.
TEST(CompositeProgressTest, MeanOfTheLastValueOfEachPart) {
    std::vector<float> seen;
    qvctl::CompositeProgress progress([&](float m) {
        seen.push_back(m);
        // update() passes this answer on, so the mean of 0.75 is the first to ask for a stop.
        return m < 0.7f;
    });
    EXPECT_TRUE(progress.update(0, 0.5f));
    EXPECT_TRUE(progress.update(1, 0.0f));
    EXPECT_TRUE(progress.update(1, 0.5f));
    EXPECT_FALSE(progress.update(0, 1.0f));
    EXPECT_THAT(seen, ElementsAre(FloatEq(0.5f), FloatEq(0.25f), FloatEq(0.5f), FloatEq(0.75f)));
    // No callback never stops.
    qvctl::CompositeProgress silent(nullptr);
    EXPECT_TRUE(silent.update(3, 1.0f));
}

TEST_F(SenderTest, SendersOfOneHandleTakeTurnsOnTheLoader) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> commits{0};
    // A count above zero on entry means another sender is inside a loader call at the same moment.
    // The short sleep widens that window, so missing locking is likely to be noticed.
    auto busy = [&] {
        if (inside.fetch_add(1) != 0) overlaps++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        inside.fetch_sub(1);
    };
    qvctl::LoaderCalls calls;
    // Each send's own last chunk makes it ready: the senders' writes may interleave in
    // any order between the loader calls, and each send still ends with its commit.
    calls.write = [&](qvctl_filter_loader, const void*, int size, int* out) {
        busy();
        *out = std::min(size, 256);
        // Decided from the size offered and not from a shared script, so the answer does not
        // depend on which sender calls. If each write offers all that is left, 4096 bytes shrink
        // by 256 a time and the sixteenth write is ready.
        return size <= 256 ? QVDSP_READY_TO_COMMIT : QVDSP_LOAD_MORE;
    };
    calls.commit = [&](qvctl_filter_loader) {
        busy();
        commits++;
        return 0;
    };
    calls.cancel = [](qvctl_filter_loader) { return 0; };
    qvctl::LoaderOpener opener = [&](qvctl_handle, qvctl_filter_loader* out, const qvdsp_filter_metadata*) {
        busy();
        *out = fakeLoader();
        return 0;
    };
    auto progress = std::make_shared<qvctl::CompositeProgress>(nullptr);
    // Declared after the counters, the calls and the opener, so it is destroyed before them; the
    // functions the senders use refer to those locals.
    std::vector<std::unique_ptr<qvctl::FilterSender>> senders;
    // The senders share one progress, under parts 0 to 2, and above all the same loader_mutex_,
    // which is what makes them take turns.
    for (int i = 0; i < 3; ++i)
        senders.push_back(std::make_unique<qvctl::FilterSender>(i, progress, fakeHandle(), qvdsp_filter_metadata{},
                                                                 "s" + std::to_string(i),
                                                                 std::vector<uint8_t>(4096, 1), opener, true,
                                                                 loader_mutex_, calls));
    // A failure in a sender comes out of its own wait(), so each one has to be waited for.
    for (auto& s : senders) EXPECT_NO_THROW(s->wait());
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(commits.load(), 3);
}

}  // namespace
