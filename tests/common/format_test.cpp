/*
 * Compares the text that orvan::log::format makes of a pattern and a record with literal strings.
 * Records come from event(), which pins the time through at(), while hexThread() supplies the one
 * part that differs from run to run. Formatting depends on ORVAN_LOG_COLOR, so each test that
 * formats fixes that variable first. The last two tests go through OStreamLogger sinks, which hear
 * records from construction to destruction and read ORVAN_LOG_LEVEL while being built.
 */
#include "common/log/Format.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "tests/support/TempDir.h"

namespace {

using orvan::log::LogEvent;
using testsupport::ScopedEnv;

// 2021-03-04 05:06:07 UTC; the test runs with TZ=UTC.
int64_t at(int64_t nanosWithinSecond) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 121 and 2 mean March 2021.
    tm.tm_year = 121;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    // timegm reads the fields as UTC whatever TZ says; TZ matters to the code that formats the
    // time. at(5000000) is 5 ms past the second, which %Q prints as 005.
    return static_cast<int64_t>(timegm(&tm)) * 1000000000 + nanosWithinSecond;
}

LogEvent event(int level, std::string message, std::string file = "/src/dir/file.cpp", int line = 42,
               std::string function = "worker", std::string name = "qvctl") {
    LogEvent e(std::move(message), level, std::move(file), line, std::move(function), std::move(name));
    // Replaces whatever time the record was built with, so that %F, %T and %Q have fixed results.
    e.time = at(5000000);
    return e;
}

// Gives the calling thread's id in hex without "0x", because a plain %i prints it bare and %12i
// adds the prefix. It has to run on the thread that makes the record.
std::string hexThread() {
    char text[32];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(pthread_self()));
    return text;
}

TEST(LogFormat, DirectivesAndWidths) {
    ScopedEnv color("ORVAN_LOG_COLOR", std::nullopt);
    const std::string tid = hexThread();
    struct Case {
        std::string pattern;
        LogEvent record;
        std::string expected;
    };
    // A width pads on the right and cuts nothing for %L and %n, but %28f also cuts, here 30
    // letters to 28. For %l the last five places hold the colon and a left-aligned line number,
    // and the file name is right-aligned in the rest: %12l leaves 7, giving "  f.cpp:1   ". A line
    // of 0 prints as blanks with a width and as 0 without one. In "%s %s" the first is the message
    // and the second the seconds since the epoch. Percent signs inside a message or name are not
    // expanded.
    const Case cases[] = {
        {"%T.%Q", event(2, "m"), "05:06:07.005"},
        {"%F", event(2, "m"), "2021-03-04"},
        {"%7L|", event(2, "m"), "INFO   |"},
        {"%3L|", event(3, "m"), "WARNING|"},
        {"%L", event(9, "m"), "OFF"},
        {"%8n|", event(2, "m"), "qvctl   |"},
        {"%2n|", event(2, "m"), "qvctl|"},
        {"%10l|", event(2, "m", "a/b/c/f.cpp", 7), "f.cpp:7   |"},
        {"%10l|", event(2, "m", "a/b/c/f.cpp", 0), "f.cpp:    |"},
        {"%10l|", event(2, "m", "f.cpp", 123456), "f.cpp:123456|"},
        {"%12l|", event(2, "m", "f.cpp", 1), "  f.cpp:1   |"},
        {"%l|", event(2, "m", "a\\b\\f.cpp", 0), "f.cpp:0|"},
        {"%5l|", event(2, "m", "a/b/longname.cpp", 9), "longname.cpp:9|"},
        {"%l|", event(2, "m", "noslash.cpp", -3), "noslash.cpp:-3|"},
        {"%28f|", event(2, "m", "f", 1, std::string(30, 'g')), std::string(28, 'g') + "|"},
        {"%28f|", event(2, "m", "f", 1, "worker"), "worker" + std::string(22, ' ') + "|"},
        {"%f|", event(2, "m", "f", 1, "Outer::run()::<lambda()>"), "Outer::run()|"},
        {"%f|", event(2, "m", "f", 1, "`anonymous-namespace'::helper"), "helper|"},
        {"%12i|", event(2, "m"), "0x" + tid + std::string(tid.size() < 12 ? 12 - tid.size() : 0, ' ') + "|"},
        {"%i|", event(2, "m"), tid + "|"},
        {"%s %s", event(2, "msg"), "msg " + std::to_string(at(0) / 1000000000)},
        {"[%s]", event(2, "100% %d %T %"), "[100% %d %T %]"},
        {"%n", event(2, "m", "f", 1, "f", "a%Tb"), "a%Tb"},
        {"no directives %%", event(2, "m"), "no directives %"},
        {"", event(2, "m"), ""},
        {"%s%", event(2, "end"), "end%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvan::log::format(c.pattern, c.record), c.expected) << "pattern " << c.pattern;
    }
}

TEST(LogFormat, LocationCutsLongComponentFromTheLeft) {
    ScopedEnv color("ORVAN_LOG_COLOR", std::nullopt);
    const std::string component = std::string(9, 'p') + std::string(31, 'k');  // 40 characters
    // Width 36 less five for the colon and number leaves 31 places, so the nine p's fall away and
    // the 31 k's stay.
    EXPECT_EQ(orvan::log::format("%36l", event(2, "m", "/d/" + component, 123)), std::string(31, 'k') + ":123 ");
}

TEST(LogFormat, MillisecondsAndDefaultPattern) {
    ScopedEnv color("ORVAN_LOG_COLOR", std::nullopt);
    LogEvent e = event(4, "boom", "/p/Properties.cpp", 17, "saveDoc", "plugin");
    // One nanosecond short of the next second: milliseconds are truncated to 999, not rounded up
    // to 1000.
    e.time = at(999999999);
    EXPECT_EQ(orvan::log::format("%Q", e), "999");
    const std::string tid = hexThread();
    // The paddings follow the widths of the pattern: "Properties.cpp" has 14 of the 31 places
    // before the colon, and "saveDoc" plus 21 blanks fills 28.
    const std::string expected = "05:06:07.999| ERROR  | 0x" + tid + std::string(12 - tid.size(), ' ') +
                                 "| plugin  | " + std::string(31 - 14, ' ') + "Properties.cpp:17  | saveDoc" +
                                 std::string(21, ' ') + "| boom";
    EXPECT_EQ(orvan::log::format(orvan::log::kDefaultPattern, e), expected);
}

TEST(LogFormat, ColourWrapsLevelAndMessage) {
    const std::string red = "\x1b[0;31m";
    const std::string reset = "\x1b[0m";
    {
        ScopedEnv color("ORVAN_LOG_COLOR", std::string("1"));
        // The padding of %8L lies inside the colour codes while the literal bar stays outside, so
        // each coloured directive is wrapped on its own.
        EXPECT_EQ(orvan::log::format("%8L|%s", event(3, "careful")),
                  red + "WARNING " + reset + "|" + red + "careful" + reset);
        EXPECT_EQ(orvan::log::format("%L %s", event(1, "d")), "\x1b[1;34mDEBUG\x1b[0m \x1b[1;34md\x1b[0m");
        EXPECT_EQ(orvan::log::format("%L", event(4, "e")), "\x1b[1;31mERROR\x1b[0m");
        EXPECT_EQ(orvan::log::format("%L", event(5, "e")), "\x1b[41mFATAL\x1b[0m");
        // Levels 2 and 0 have no colour, so they print plain even with colour switched on.
        EXPECT_EQ(orvan::log::format("%L %s", event(2, "plain")), "INFO plain");
        EXPECT_EQ(orvan::log::format("%L %s", event(0, "plain")), "TRACE plain");
    }
    for (const char* off : {"0", "OFF"}) {
        ScopedEnv color("ORVAN_LOG_COLOR", std::string(off));
        EXPECT_EQ(orvan::log::format("%L %s", event(3, "w")), "WARNING w") << off;
    }
    // The comparison is exact: "0" and "OFF" switch colour off, lower-case "off" does not. The
    // variable must be read anew at each use for these changes within one process to count.
    ScopedEnv lower("ORVAN_LOG_COLOR", std::string("off"));
    EXPECT_TRUE(orvan::log::colorEnabled());
}

TEST(LogFormat, StreamSinkWritesOneFlushedLinePerRecord) {
    ScopedEnv color("ORVAN_LOG_COLOR", std::nullopt);
    ScopedEnv level("ORVAN_LOG_LEVEL", std::nullopt);
    std::ostringstream out;
    {
        // An empty pattern selects the sink's own default, which carries date, time, level and
        // function.
        orvan::log::OStreamLogger sink(out, "");
        // Logged before the second sink exists, so only the first one writes it.
        orvan::log::log(orvan::log::FATAL, "src/x.cpp", 3, "run", "%s", "first");
        orvan::log::OStreamLogger custom(out, "<%s>");
        orvan::log::log(orvan::log::FATAL, "%s", "second");
    }
    // Both sinks went out of scope above and have left the registry, so this record must not reach
    // the stream.
    orvan::log::log(orvan::log::FATAL, "%s", "unheard");
    const std::string text = out.str();
    // "%F %T.%Q %L [%f] %s" for the first sink; both sinks see the second record.
    EXPECT_NE(text.find(" FATAL [run] first\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<second>\n"), std::string::npos) << text;
    // The short form of log() passes no function, which leaves the brackets empty.
    EXPECT_NE(text.find(" FATAL [] second\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("unheard"), std::string::npos);
}

TEST(LogFormat, StreamSinkRefusesBadLevelAndStaysUnregistered) {
    ScopedEnv level("ORVAN_LOG_LEVEL", std::string("loud"));
    std::ostringstream out;
    const int before = orvan::log::getLevel();
    try {
        orvan::log::OStreamLogger sink(out, "%s");
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no such log level : loud");
    }
    // A refused level leaves the process-wide level as it was.
    EXPECT_EQ(orvan::log::getLevel(), before);
    // Were the half-built sink still registered, this call would go to an object that no longer
    // exists.
    orvan::log::log(orvan::log::FATAL, "%s", "x");
    EXPECT_TRUE(out.str().empty());
}

}  // namespace
