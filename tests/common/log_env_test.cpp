// ORVAN_LOG_LEVEL is applied once, when the sink registry is first created; this binary
// starts with a value that names no level (set by the test registration).
#include "common/log/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct Quiet : orvan::log::Logger {
    void log(const orvan::log::LogEvent&) override { ++count; }
    int count = 0;
};

TEST(LogEnvironment, BadLevelFailsEveryFirstUseUntilMended) {
    ASSERT_STREQ(std::getenv("ORVAN_LOG_LEVEL"), "NotALevel");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            orvan::log::RegisteredSink<Quiet> sink;
            FAIL() << "sink constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no such log level : NotALevel");
        }
    }
    EXPECT_EQ(orvan::log::getLevel(), orvan::log::FATAL);
    setenv("ORVAN_LOG_LEVEL", "trace", 1);
    orvan::log::RegisteredSink<Quiet> sink;
    EXPECT_EQ(orvan::log::getLevel(), orvan::log::TRACE);
    ORVAN_LOG_TRACE("now " << 1);
    EXPECT_EQ(sink.count, 1);
    // Created once: later changes of the variable no longer matter.
    setenv("ORVAN_LOG_LEVEL", "bogus", 1);
    EXPECT_NO_THROW(orvan::log::RegisteredSink<Quiet> another);
}

}  // namespace
