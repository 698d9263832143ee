// The two library log sinks, through a sink of the daemon's log core.
#include "vantrel_qvctl/LogBridges.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/log/Log.h"

namespace {

// Holds its own strings, so a test can still compare a record after the logging call that made it
// has returned.
struct Record {
    int level;
    std::string file;
    int line;
    std::string function;
    std::string message;
};

class Capture : public orvan::log::Logger {
public:
    // The lock covers only this append. The tests read records without it straight after a
    // callback, so they rely on the event arriving before that call returns.
    void log(const orvan::log::LogEvent& e) override {
        std::lock_guard<std::mutex> lock(m);
        records.push_back({e.level, e.file, e.line, e.function, e.message});
    }
    std::mutex m;
    std::vector<Record> records;
};

class LogBridgesTest : public ::testing::Test {
protected:
    // TRACE lets the lowest level through. The level outlives a test, so TearDown puts the old one
    // back even after a test has raised it.
    void SetUp() override {
        saved_ = orvan::log::getLevel();
        orvan::log::setLevel(orvan::log::TRACE);
    }
    void TearDown() override { orvan::log::setLevel(saved_); }
    // With no records the index wraps to a huge value, and at() throws instead of reading outside
    // the vector.
    Record last() { return sink_.records.at(sink_.records.size() - 1); }

    int saved_ = 0;
    orvan::log::RegisteredSink<Capture> sink_;
};

TEST_F(LogBridgesTest, ControlLibraryLines) {
    // The bracketed word moves into the function field; the rest, leading space included, is the
    // message.
    qvctl_log_callback_impl(nullptr, 3, "lib/Client.cpp", 42, "[qvctl_alloc] word");
    ASSERT_EQ(sink_.records.size(), 1u);
    EXPECT_EQ(last().level, orvan::log::INFO);
    EXPECT_EQ(last().function, "qvclt_impl:qvctl_alloc");
    EXPECT_EQ(last().message, " word");
    EXPECT_EQ(last().file, "lib/Client.cpp");
    EXPECT_EQ(last().line, 42);

    // Level 3 is checked above. 0 and 6 lie outside 1 to 5 and must come out as ERROR, not vanish.
    const std::vector<std::pair<int, int>> levels = {{1, orvan::log::TRACE}, {2, orvan::log::DEBUG},
                                                     {4, orvan::log::WARNING}, {5, orvan::log::ERROR},
                                                     {0, orvan::log::ERROR},   {6, orvan::log::ERROR}};
    for (const auto& [in, out] : levels) {
        qvctl_log_callback_impl(nullptr, in, "", 0, "[x]y");
        EXPECT_EQ(last().level, out) << in;
    }
    // The text must never serve as a format string: %s and %n would then touch arguments that
    // don't exist.
    qvctl_log_callback_impl(nullptr, 5, "", 0, "no bracket %s%n");
    EXPECT_EQ(last().function, "qvctl_impl");
    EXPECT_EQ(last().message, "no bracket %s%n");
    // The first closing bracket ends the name, so the later one stays in the message.
    qvctl_log_callback_impl(nullptr, 5, "", 0, "[send]%s%n]");
    EXPECT_EQ(last().function, "qvclt_impl:send");
    EXPECT_EQ(last().message, "%s%n]");

    // Below the daemon's level nothing is logged.
    orvan::log::setLevel(orvan::log::WARNING);
    const size_t before = sink_.records.size();
    qvctl_log_callback_impl(nullptr, 3, "", 0, "[a]b");
    EXPECT_EQ(sink_.records.size(), before);
}

TEST_F(LogBridgesTest, RuntimeLines) {
    qvdsp_log_callback_impl(nullptr, 4, "runtime.cpp", 7, "careful %s%n");
    ASSERT_EQ(sink_.records.size(), 1u);
    EXPECT_EQ(last().level, orvan::log::WARNING);
    EXPECT_EQ(last().function, "qvdsp_log_callback_impl");
    EXPECT_EQ(last().message, "careful %s%n");
    // Unlike the control library's sink, this one reports its own source position, not the
    // "runtime.cpp" and 7 passed in.
    EXPECT_NE(last().file.find("LogBridges.cpp"), std::string::npos);
    EXPECT_GT(last().line, 0);
    qvdsp_log_callback_impl(nullptr, 1, "", 0, "t");
    EXPECT_EQ(last().level, orvan::log::TRACE);
    // Out-of-range levels are dropped here, so the count stays at the two records logged above.
    for (int dropped : {0, 6, -1}) qvdsp_log_callback_impl(nullptr, dropped, "", 0, "x");
    EXPECT_EQ(sink_.records.size(), 2u);
}

}  // namespace
