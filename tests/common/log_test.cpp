/*
 * Exercises the core that turns a log call into a record and hands it to the registered sinks. A
 * RegisteredSink takes part from its construction to its destruction, and the tests watch what
 * arrives in small sinks of their own. The level is shared by the whole process, so calls that
 * must get through use FATAL or set the level first. Covered are the length limit, the call-site
 * macro, level names, delivery order and delivery from several threads.
 */
#include "common/log/Log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps a copy of each record in arrival order, without a lock of its own.
class CollectingSink : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& event) override { events.push_back(event); }
    std::vector<orvan::log::LogEvent> events;
};
using Sink = orvan::log::RegisteredSink<CollectingSink>;

// Puts the process-wide level back after each test, so a level set in one does not decide what the
// next one hears.
class LogCoreTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = orvan::log::getLevel(); }
    void TearDown() override { orvan::log::setLevel(saved_); }
    int saved_ = 0;
};

TEST_F(LogCoreTest, LongTextIsCutAfterAWarning) {
    Sink sink;
    // 5000 characters exceed the limit: a WARNING with the same file, line and function comes
    // first, then the text cut to 4094.
    orvan::log::log(orvan::log::INFO, "f.cpp", 7, "fn", "%s", std::string(5000, 'x').c_str());
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].level, orvan::log::WARNING);
    EXPECT_EQ(sink.events[0].message, "Failed to construct log message [phase 1])!");
    EXPECT_EQ(sink.events[0].file, "f.cpp");
    EXPECT_EQ(sink.events[0].line, 7);
    EXPECT_EQ(sink.events[0].function, "fn");
    EXPECT_EQ(sink.events[1].message, std::string(4094, 'x'));

    sink.events.clear();
    // Exactly 4094 characters still fit, so no warning goes ahead of the record.
    orvan::log::log(orvan::log::INFO, "%s", std::string(4094, 'y').c_str());
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].message.size(), 4094u);
}

TEST_F(LogCoreTest, CallSiteMacroPassesTextAsDataAndSkipsDisabledLevels) {
    Sink sink;
    orvan::log::setLevel(orvan::log::FATAL);
    int composed = 0;
    // Counting is a visible side effect: it shows that the macro leaves its argument unevaluated
    // when the level is off.
    auto count = [&composed]() { return ++composed; };
    ORVAN_LOG_INFO("never " << count());
    EXPECT_EQ(composed, 0);
    EXPECT_TRUE(sink.events.empty());

    orvan::log::setLevel(orvan::log::TRACE);
    // Used as a format string, this text would make %s and %n read arguments that were not passed.
    ORVAN_LOG_INFO("100% %s %n done");
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].message, "100% %s %n done");
    // Google Test compiles the body of a test into a method called TestBody.
    EXPECT_EQ(sink.events[0].function, "TestBody");
    EXPECT_GT(sink.events[0].line, 0);
}

TEST_F(LogCoreTest, LevelNames) {
    orvan::log::setLevel(std::string("debug"));
    EXPECT_EQ(orvan::log::getLevel(), 1);
    // Names are matched without regard to case, and VERBOSE is a second name for level 0, which
    // levelName reports as TRACE.
    orvan::log::setLevel(std::string("VeRbOsE"));
    EXPECT_EQ(orvan::log::getLevel(), 0);
    try {
        orvan::log::setLevel(std::string("WARN"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no such log level : WARN");
    }
    // The refused "WARN" leaves the level at the 0 set before it.
    EXPECT_EQ(orvan::log::getLevel(), 0);
    EXPECT_EQ(orvan::log::levelName(0), "TRACE");
    EXPECT_EQ(orvan::log::levelName(7), "OFF");
    // Numbers outside the known range come out as OFF, on either side.
    EXPECT_EQ(orvan::log::levelName(-1), "OFF");
    std::set<std::string> expected{"DEBUG", "ERROR", "FATAL", "INFO", "OFF", "TRACE", "VERBOSE", "WARNING"};
    EXPECT_EQ(orvan::log::getLevelNames(), expected);
}

TEST_F(LogCoreTest, SinksReceiveInRegistrationOrderAndLeaveOnDestruction) {
    std::vector<std::string> order;
    // The sinks share one vector, so the order between them can be seen, not just what each
    // received.
    struct Named : orvan::log::Logger {
        Named(std::vector<std::string>* o, std::string n) : out(o), name(std::move(n)) {}
        void log(const orvan::log::LogEvent&) override { out->push_back(name); }
        std::vector<std::string>* out;
        std::string name;
    };
    // Held by pointer so that the sink registered first can go while the second stays.
    auto first = std::make_unique<orvan::log::RegisteredSink<Named>>(&order, "a");
    orvan::log::RegisteredSink<Named> second(&order, "b");
    orvan::log::log(orvan::log::FATAL, "%s", "x");
    first.reset();
    orvan::log::log(orvan::log::FATAL, "%s", "y");
    // "x" reaches a and then b; after the reset "y" reaches b alone.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "b"}));
}

TEST_F(LogCoreTest, ConcurrentLoggingReachesSinkSerialised) {
    // The counters are plain ints on purpose: the total is right only if the log core calls the
    // sink from one thread at a time. A second thread inside log() would see active at 2 and set
    // overlapped.
    struct Checking : orvan::log::Logger {
        void log(const orvan::log::LogEvent&) override {
            int inside = ++active;
            if (inside != 1) overlapped = true;
            ++count;
            --active;
        }
        int active = 0;
        int count = 0;
        bool overlapped = false;
    };
    orvan::log::RegisteredSink<Checking> sink;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) orvan::log::log(orvan::log::FATAL, "%d", i);
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads of 500 records each; reading without a lock is fine because the threads are
    // joined.
    EXPECT_EQ(sink.count, 4000);
    EXPECT_FALSE(sink.overlapped);
}

}  // namespace
