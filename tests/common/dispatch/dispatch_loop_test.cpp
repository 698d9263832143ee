#include "common/utils/DispatchLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/log/Log.h"

namespace {

class CollectingSink : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& e) override { events.push_back(e); }
    std::vector<orvan::log::LogEvent> events;
};

std::string frame(const std::string& payload) { return "\x02" + payload + "\x03"; }

struct LoopRun {
    std::vector<std::string> requests;
    std::string output;
    std::vector<orvan::log::LogEvent> logs;
    std::string error;  // what() of an exception that left the loop
};

// Feeds input through a memory stream, collects what the loop writes and logs.
LoopRun runLoop(const std::string& input, const utils::DispatchHandler& handler,
                size_t max_size = 65536) {
    LoopRun run;
    orvan::log::RegisteredSink<CollectingSink> sink;
    FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    char* out_buffer = nullptr;
    size_t out_size = 0;
    FILE* out = open_memstream(&out_buffer, &out_size);
    auto recording = [&](const char* payload, unsigned long length) {
        EXPECT_EQ(payload[length], '\0');
        run.requests.emplace_back(payload, length);
        return handler ? handler(payload, length) : std::string();
    };
    try {
        utils::do_dispatch_loop(handler ? utils::DispatchHandler(recording) : utils::DispatchHandler(),
                                max_size, in, out);
    } catch (const std::runtime_error& e) {
        run.error = e.what();
    }
    std::fclose(in);
    std::fclose(out);
    run.output.assign(out_buffer, out_size);
    std::free(out_buffer);
    run.logs = sink.events;
    return run;
}

utils::DispatchHandler echo = [](const char* p, unsigned long) { return std::string("r:") + p; };

class DispatchLoopTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = orvan::log::getLevel(); orvan::log::setLevel(orvan::log::INFO); }
    void TearDown() override { orvan::log::setLevel(saved_); }
    int saved_ = 0;
};

TEST_F(DispatchLoopTest, FramingRules) {
    struct Case {
        std::string input;
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases = {
        {"\x02" "ab" "\x02" "c" "\x03", {"c"}},
        {"\x03", {}},
        {"junk" + frame("x"), {"x"}},
        {"\x02\x03", {}},
        {"\x02" "abc", {}},
        {frame("a") + "zz\x03" + frame("b"), {"a", "b"}},
    };
    for (const auto& c : cases) {
        LoopRun run = runLoop(c.input, echo);
        EXPECT_EQ(run.requests, c.requests);
        std::string expected;
        for (const auto& r : c.requests) expected += frame("r:" + r);
        EXPECT_EQ(run.output, expected);
        EXPECT_TRUE(run.error.empty());
    }
}

TEST_F(DispatchLoopTest, OversizedFramesAreDroppedAndCounted) {
    const std::string fits(65536, 'a');
    const std::string too_big(65537, 'b');
    LoopRun run = runLoop(frame(fits) + frame(too_big) + frame("next"), echo);
    ASSERT_EQ(run.requests.size(), 2u);
    EXPECT_EQ(run.requests[0].size(), 65536u);
    EXPECT_EQ(run.requests[1], "next");
    ASSERT_EQ(run.logs.size(), 1u);
    EXPECT_EQ(run.logs[0].level, orvan::log::ERROR);
    EXPECT_EQ(run.logs[0].message, "Too large stdin input, discarding");
    EXPECT_EQ(run.logs[0].function, "do_dispatch_loop");

    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += frame(std::string(20, 'x'));
    EXPECT_EQ(runLoop(eleven + frame("late"), echo, 10).error, "Too many errors");

    std::string ten_good_ten;
    for (int i = 0; i < 10; ++i) ten_good_ten += frame(std::string(20, 'x'));
    ten_good_ten += frame("ok") + "\x02\x03";  // empty frames neither count nor reset
    for (int i = 0; i < 10; ++i) ten_good_ten += frame(std::string(20, 'x'));
    LoopRun survived = runLoop(ten_good_ten + frame("end"), echo, 10);
    EXPECT_TRUE(survived.error.empty());
    EXPECT_EQ(survived.requests, (std::vector<std::string>{"ok", "end"}));
}

TEST_F(DispatchLoopTest, HandlerFailuresAndEmptyRepliesAreLoggedNotAnswered) {
    utils::DispatchHandler handler = [](const char* p, unsigned long) -> std::string {
        if (std::string(p) == "throw") throw std::runtime_error("handler broke");
        if (std::string(p) == "empty") return "";
        return "fine";
    };
    LoopRun run = runLoop(frame("throw") + frame("empty") + frame("go"), handler);
    EXPECT_EQ(run.output, frame("fine"));
    ASSERT_EQ(run.logs.size(), 2u);
    EXPECT_EQ(run.logs[0].level, orvan::log::ERROR);
    EXPECT_EQ(run.logs[0].message, "handler broke");
    EXPECT_EQ(run.logs[1].level, orvan::log::WARNING);
    EXPECT_EQ(run.logs[1].message, "Empty RPC response for 'empty'");

    LoopRun no_handler = runLoop(frame("x"), utils::DispatchHandler());
    EXPECT_TRUE(no_handler.output.empty());
    ASSERT_EQ(no_handler.logs.size(), 1u);
    EXPECT_EQ(no_handler.logs[0].level, orvan::log::ERROR);
}

TEST_F(DispatchLoopTest, TraceLinesOnlyAtTrace) {
    orvan::log::setLevel(orvan::log::TRACE);
    LoopRun run = runLoop(frame("q"), echo);
    ASSERT_EQ(run.logs.size(), 2u);
    EXPECT_EQ(run.logs[0].message, "> q");
    EXPECT_EQ(run.logs[1].message, "< r:q");
    orvan::log::setLevel(orvan::log::DEBUG);
    EXPECT_TRUE(runLoop(frame("q"), echo).logs.empty());
}

TEST_F(DispatchLoopTest, ReplyIsFlushedBeforeTheInputEnds) {
    int to_loop[2];
    int from_loop[2];
    ASSERT_EQ(pipe(to_loop), 0);
    ASSERT_EQ(pipe(from_loop), 0);
    FILE* in = fdopen(to_loop[0], "r");
    FILE* out = fdopen(from_loop[1], "w");
    std::thread loop([&] { utils::do_dispatch_loop(echo, 65536, in, out); });

    const std::string request = frame("ping");
    ASSERT_EQ(write(to_loop[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const std::string expected = frame("r:ping");
    std::string got;
    while (got.size() < expected.size()) {
        char buf[64];
        ssize_t n = read(from_loop[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, expected);
    close(to_loop[1]);  // end of input ends the loop
    loop.join();
    std::fclose(in);
    std::fclose(out);
    close(from_loop[0]);
}

}  // namespace
