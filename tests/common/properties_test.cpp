/*
 * Exercises the property tree: typed reads by path, writers, change callbacks, and loading from
 * and saving to JSON files. Changes go through a writer, and when it is destroyed a modified tree
 * is saved and its callbacks run, which is why writers sit in their own blocks. Views from
 * getSubProps share the tree they came from, while reload swaps the root's content. The file tests
 * then disturb saving with symlinks, unwritable directories, full disks and killed processes, and
 * check that the old or the new document survives. Log lines are compared whole through a
 * capturing sink.
 */
#include "common/Properties.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/AtomicFile.h"
#include "common/JsonBounds.h"
#include "tests/support/Interrupt.h"
#include "tests/support/TempDir.h"
#include "common/log/Log.h"

namespace {

using nlohmann::json;
using properties::get;
using properties::Props;
using properties::has;
using properties::set;
using testsupport::readFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Keeps records as "LEVEL message" and compares whole lines, so a check has to give the exact
// text. The mutex covers a test that searches while another thread logs.
class Captured : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(orvan::log::levelName(e.level) + " " + e.message);
    }
    bool contains(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// TRACE is needed because some checks look for trace lines. The sink is a member, so it listens
// for the whole test, the fixture's own setup included.
class PropertiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = orvan::log::getLevel();
        orvan::log::setLevel(orvan::log::TRACE);
    }
    void TearDown() override { orvan::log::setLevel(saved_); }
    orvan::log::RegisteredSink<Captured> log_;
    int saved_ = 0;
};

const char* const kTree = R"({
  "a": {"b": {"c": 7}},
  "list": [10, {"b": "x"}, 30],
  "n": 3,
  "s": "text",
  "t": true
})";

TEST_F(PropertiesTest, PathSyntaxAndResolution) {
    auto tree = properties::createFromString(kTree);
    // The empty path names the whole tree.
    EXPECT_EQ(get<json>(*tree, ""), json::parse(kTree));
    EXPECT_EQ(get<int32_t>(*tree, "a/b/c"), 7);
    EXPECT_EQ(get<json>(*tree, "a/"), get<json>(*tree, "a"));
    EXPECT_EQ(get<std::string>(*tree, "list[1]/b"), "x");
    // An index may be attached to its name or form a path element of its own.
    EXPECT_EQ(get<std::string>(*tree, "list/[1]/b"), "x");
    EXPECT_EQ(get<int32_t>(*tree, "list/[2]"), 30);
    // Blanks and a plus sign before the digits are accepted.
    EXPECT_EQ(get<int32_t>(*tree, "list/[ +2]"), 30);
    // Indexes that are out of range, negative, not numeric, too large for an integer or left
    // unclosed are treated like absent names: has() says no and the fallback is returned. The same
    // goes for stepping into a number, a string or an object by index.
    for (const std::string missing : {"list/[5]", "list/[-1]", "list/[x]", "list/[99999999999]", "list/[1",
                                      "a/missing", "n/x", "s[0]", "a[0]", "zz"}) {
        EXPECT_FALSE(has(*tree, missing)) << missing;
        EXPECT_EQ(get<int32_t>(*tree, missing, -4), -4) << missing;
    }
    EXPECT_EQ(get<json>(*tree, "list").size(), 3u);

    // With false as second argument a missing path throws, and the text names what is left from
    // the first element not found: "a" exists, so it says "x/y".
    try {
        tree->getSubProps("a/x/y", false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "element not found: x/y");
    }
    // Indexing an object leaves here as the JSON library's own exception, where the getters above
    // simply fall back.
    try {
        tree->getSubProps("a[0]", false);
        FAIL();
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 305);
        EXPECT_NE(std::string(e.what()).find("cannot use operator[] with a numeric argument with object"),
                  std::string::npos);
    }
    // With true, a missing path gives a null pointer, which callers have to check.
    EXPECT_EQ(tree->getSubProps("absent", true), nullptr);
    auto view = tree->getSubProps("list/[1]", false);
    EXPECT_EQ(get<std::string>(*view, "b"), "x");
    // A view may rest on a single value, which is then read with the empty path.
    auto number = tree->getSubProps("n", false);
    EXPECT_EQ(get<int32_t>(*number, ""), 3);
}

TEST_F(PropertiesTest, TypedGetterConversions) {
    auto tree = properties::createFromString(
        R"({"big": 70000, "neg": -1, "frac": 2.9, "negfrac": -2.9, "t": true, "one": 1, "five": 5,
            "huge": 18446744073709551615, "s": "str", "mixed": [1, "x"], "coerce": [1, true, 2.5],
            "strs": ["a", "b"], "nul": null})");
    Props& t = *tree;
    // Integers wrap to the target width: 70000 - 65536 is 4464, and -1 becomes 65535. Fractions
    // are cut toward zero, so 2.9 gives 2 and -2.9 gives -2.
    EXPECT_EQ(get<uint16_t>(t, "big"), 4464);
    EXPECT_EQ(get<uint16_t>(t, "neg"), 65535);
    EXPECT_EQ(get<uint16_t>(t, "frac"), 2);
    EXPECT_EQ(get<uint16_t>(t, "t"), 1);
    EXPECT_EQ(get<int32_t>(t, "negfrac"), -2);
    EXPECT_EQ(get<uint32_t>(t, "neg"), 4294967295u);
    EXPECT_EQ(get<uint64_t>(t, "neg"), 18446744073709551615ull);
    // 2^64 - 1 has the same bits as -1 in 64 bits.
    EXPECT_EQ(get<int64_t>(t, "huge"), -1);
    // true reads as 1 for the 16-bit and 32-bit integers and for float, but not for the 64-bit
    // integers or double, which refuse it below.
    EXPECT_EQ(get<int32_t>(t, "t"), 1);
    EXPECT_FLOAT_EQ(get<float>(t, "frac"), 2.9f);
    EXPECT_FLOAT_EQ(get<float>(t, "t"), 1.0f);
    EXPECT_DOUBLE_EQ(get<double>(t, "big"), 70000.0);
    // Elements convert by the same rules as single values: 1, true and 2.5 become 1, 1 and 2.
    EXPECT_EQ(get<std::vector<int32_t>>(t, "coerce"), (std::vector<int32_t>{1, 1, 2}));
    EXPECT_EQ(get<std::vector<std::string>>(t, "strs"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(get<std::vector<float>>(t, "coerce"), (std::vector<float>{1.0f, 1.0f, 2.5f}));
    EXPECT_EQ(get<std::vector<json>>(t, "mixed"), (std::vector<json>{1, "x"}));
    EXPECT_TRUE(get<json>(t, "nul").is_null());

    // Kinds the table refuses: each is "not found".
    EXPECT_EQ(get<uint64_t>(t, "t", 9u), 9u);
    EXPECT_EQ(get<int64_t>(t, "t", 9), 9);
    EXPECT_EQ(get<double>(t, "t", 0.5), 0.5);
    // Nothing converts to bool or string: the number 1 is not true, and 5 is not "5".
    EXPECT_EQ(get<bool>(t, "one", false), false);
    EXPECT_EQ(get<std::string>(t, "five", "fb"), "fb");
    EXPECT_EQ(get<int32_t>(t, "s", 8), 8);
    // One element of a wrong kind rejects the whole array, and the fallback is returned in full.
    EXPECT_EQ(get<std::vector<int32_t>>(t, "mixed", {4}), (std::vector<int32_t>{4}));
    EXPECT_EQ(get<std::vector<std::string>>(t, "coerce", {"q"}), (std::vector<std::string>{"q"}));
    EXPECT_EQ(get<std::vector<json>>(t, "s", {}), std::vector<json>{});
    EXPECT_EQ(get<json>(t, "absent", json("fb")), json("fb"));
    try {
        get<bool>(t, "one");
        FAIL();
    } catch (const std::runtime_error& e) {
        // A tree made from text has no file name, so the message ends after "in ".
        EXPECT_STREQ(e.what(), "Setting 'one' not found in ");
    }
}

TEST_F(PropertiesTest, SettersCreateAndCompareAsJson) {
    auto tree = properties::createFromString("{}");
    int saves = 0;
    // The callback stays registered as long as this token lives, so it has to be kept in a
    // variable.
    auto token = properties::registerChangeCallback(*tree, [&saves] { ++saves; });
    {
        auto w = tree->getWriter();
        // Missing parents are created on the way, here a and b.
        set<int32_t>(*w, "a/b/c", 5);
    }
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(get<json>(*tree, ""), json::parse(R"({"a":{"b":{"c":5}}})"));
    {
        auto w = tree->getWriter();
        set<int32_t>(*w, "a/b/c", 5);
        // 5 and 5.0 compare equal as JSON numbers, so nothing is replaced and the stored value
        // stays an integer.
        set<double>(*w, "a/b/c", 5.0);
    }
    EXPECT_EQ(saves, 1) << "equal values must not mark the view modified";
    EXPECT_TRUE(get<json>(*tree, "a/b/c").is_number_integer());
    {
        auto w = tree->getWriter();
        // Creates the array and its first element as an object. The six sets share one writer and
        // so cause one save, not six.
        set<int32_t>(*w, "list/[0]/v", 1);
        set<uint16_t>(*w, "u", 7);
        set<float>(*w, "f", 0.5f);
        set<std::vector<std::string>>(*w, "vs", {"x", "y"});
        set<std::string>(*w, "n", "s");
        set<json>(*w, "j", json::parse(R"({"k":[1]})"));
    }
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(get<json>(*tree, "list"), json::parse(R"([{"v":1}])"));
    EXPECT_TRUE(get<json>(*tree, "u").is_number_unsigned());
    EXPECT_TRUE(get<json>(*tree, "f").is_number_float());
    EXPECT_EQ(get<int32_t>(*tree, "j/k/[0]"), 1);
    {
        auto w = tree->getWriter();
        set<double>(*w, "a/b/c", std::nan(""));
    }
    EXPECT_EQ(saves, 2) << "a NaN is unordered and replaces nothing";

    auto numbers = properties::createFromString(R"({"n": 4, "arr": [1]})");
    // Stays open to the end of the test: the refused writes must leave nothing behind even before
    // the writer closes.
    auto w = numbers->getWriter();
    try {
        // n holds a number, which cannot have members; set throws instead of replacing it with an
        // object.
        set<bool>(*w, "n/x", true);
        FAIL();
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 305);
        EXPECT_NE(std::string(e.what()).find("with a string argument with number"), std::string::npos);
    }
    // An array element cannot itself be the target, although a member below one could be set
    // above.
    EXPECT_THROW(set<int32_t>(*w, "arr/[0]", 2), json::type_error);
    // Reads while the writer is still held by the same thread, so a writer must not shut out its
    // own thread's reads.
    EXPECT_EQ(get<json>(*numbers, ""), json::parse(R"({"n": 4, "arr": [1]})"));
}

TEST_F(PropertiesTest, PrintWholeTreeAndByNames) {
    auto tree = properties::createFromString(R"({"b": {"x": "é"}, "a": 1})");
    std::ostringstream all;
    tree->print(all);
    EXPECT_EQ(all.str(), "{\n  \"a\": 1,\n  \"b\": {\n    \"x\": \"é\"\n  }\n}\n");
    std::ostringstream one;
    tree->print("b/x", one);
    EXPECT_EQ(one.str(), "\"é\"\n");
    for (const std::string path : {"b/missing", "missing/x", "missing"}) {
        try {
            std::ostringstream none;
            tree->print(path, none);
            FAIL() << path;
        } catch (const std::runtime_error& e) {
            // Names the first element that was not found, which is "missing" for each of the three
            // paths.
            EXPECT_STREQ(e.what(), "Could not find property 'missing'");
        }
    }
}

// Assignments come from outside; bytes that are not UTF-8 must neither make the print
// throw nor reach the written text.
TEST_F(PropertiesTest, BytesThatAreNotUtf8PrintAsReplacementCharacters) {
    auto tree = properties::createFromString("{}");
    tree->getWriter()->updateFrom(std::string("a\x92=1;b=2"));
    std::ostringstream out;
    ASSERT_NO_THROW(tree->print(out));
    // The parser rejects invalid UTF-8, so getting through it shows that the stray byte was not
    // written.
    const json printed = json::parse(out.str());
    EXPECT_EQ(printed.size(), 2u);
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character that took the place of byte
    // 92.
    EXPECT_EQ(printed.value("a\xEF\xBF\xBD", 0), 1);
    EXPECT_EQ(printed.value("b", 0), 2);
}

TEST_F(PropertiesTest, UpdateFromAddsSetsAndRemoves) {
    auto tree = properties::createFromString(R"({"o": {"k": 1}, "arr": [1]})");
    int saves = 0;
    auto token = properties::registerChangeCallback(*tree, [&saves] { ++saves; });
    {
        auto w = tree->getWriter();
        w->updateFrom("a=1");
        EXPECT_TRUE(log_.contains("INFO Adding a = 1"));
        w->updateFrom("a=2;");
        EXPECT_TRUE(log_.contains("INFO Setting a to 2"));
        w->updateFrom("a=");
        EXPECT_TRUE(log_.contains("INFO Removing a"));
        // a is already gone; this time the empty assignment leaves the name in the tree with a
        // null value.
        w->updateFrom("a=");
        EXPECT_TRUE(get<json>(*tree, "a").is_null());
        // Assigning an empty object removes the name, just as an empty value removed a above.
        w->updateFrom("o={}");
        EXPECT_FALSE(has(*tree, "o"));
        // Pieces without an equals sign are skipped, and the valid one between them is still
        // applied.
        w->updateFrom("noequals;arr=[2];x");
        EXPECT_EQ(get<json>(*tree, "arr"), json::parse("[2]"));
    }
    EXPECT_EQ(saves, 1);
    auto w = tree->getWriter();
    try {
        // Assignments are applied one after the other, so z is already set when x/y fails. Unlike
        // set(), updateFrom does not create the missing parent x.
        w->updateFrom("z=3;x/y=1");
        FAIL();
    } catch (const json::invalid_iterator& e) {
        EXPECT_EQ(e.id, 214);
        EXPECT_NE(std::string(e.what()).find("cannot get value"), std::string::npos);
    }
    EXPECT_EQ(get<int32_t>(*tree, "z"), 3) << "earlier assignments stay applied";
    // The text is split at semicolons before values are parsed, even inside quotes, so the first
    // piece is an unfinished string.
    EXPECT_THROW(w->updateFrom(R"(s="a;b")"), json::parse_error);
    EXPECT_THROW(w->updateFrom("arr/x=1"), json::type_error);
    EXPECT_THROW(w->updateFrom("z/x=1"), json::type_error);
    // Comments are accepted in property files but not in assigned values.
    EXPECT_THROW(w->updateFrom("q=/*c*/1"), json::parse_error);
}

TEST_F(PropertiesTest, RemoveAndRename) {
    auto tree = properties::createFromString(R"({"a": 1, "x": 5, "o": {"k": 2}})");
    int saves = 0;
    auto token = properties::registerChangeCallback(*tree, [&saves] { ++saves; });
    {
        auto w = tree->getWriter();
        EXPECT_FALSE(w->remove("absent"));
        EXPECT_FALSE(w->rename("absent", "b"));
        // x holds a number. remove() logs the library's error and returns false, where set() would
        // throw.
        EXPECT_FALSE(w->remove("x/y"));
        // Two spellings are accepted, with and without the JSON library's exception prefix.
        EXPECT_TRUE(log_.contains("ERROR cannot use erase() with number") ||
                    log_.contains("ERROR [json.exception.type_error.307] cannot use erase() with number"));
        EXPECT_FALSE(w->remove("m/y"));
        EXPECT_TRUE(log_.contains("ERROR element not found: m"));
        // Renaming to the same name succeeds without marking the tree modified, so the count below
        // stays 0.
        EXPECT_TRUE(w->rename("a", "a"));
        EXPECT_EQ(get<int32_t>(*tree, "a"), 1);
    }
    EXPECT_EQ(saves, 0);
    {
        auto w = tree->getWriter();
        EXPECT_TRUE(w->remove("o/k"));
        EXPECT_FALSE(w->remove("o/k"));
        EXPECT_TRUE(w->rename("a", "b"));
    }
    EXPECT_EQ(saves, 1);
    // Removing its last member leaves o in place as an empty object.
    EXPECT_EQ(get<json>(*tree, ""), json::parse(R"({"b": 1, "x": 5, "o": {}})"));
}

TEST_F(PropertiesTest, CallbacksRunInOrderAndTokensUnregister) {
    auto tree = properties::createFromString("{}");
    std::vector<std::string> calls;
    // Each call has to change something, or no callback would run. The random number might repeat,
    // so flip switches between "a" and "b" as well.
    auto save = [&tree] {
        auto w = tree->getWriter();
        set<int32_t>(*w, "k", static_cast<int32_t>(std::rand()));
        set<std::string>(*w, "flip", get<std::string>(*tree, "flip", "a") == "a" ? "b" : "a");
    };
    auto a = properties::registerChangeCallback(*tree, [&] { calls.push_back("a"); });
    auto b = properties::registerChangeCallback(*tree, [&] { calls.push_back("b"); });
    std::unique_ptr<properties::CallbackToken> late;
    std::unique_ptr<properties::CallbackToken> self;
    self = properties::registerChangeCallback(*tree, [&] {
        calls.push_back("self");
        // The captures are used again on the next line, so the running callable must outlive its
        // own token.
        self.reset();  // destroys its own token during the save
        late = properties::registerChangeCallback(*tree, [&] { calls.push_back("late"); });
    });
    save();
    // late was registered while the callbacks were running and is not called until the next save.
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "self"}));
    calls.clear();
    a.reset();
    // Registered on a view, the callback belongs to the root.
    auto view = tree->getSubProps("", false);
    auto onView = properties::registerChangeCallback(*view, [&] { calls.push_back("view"); });
    save();
    // a and self have given up their tokens; the rest run in the order they were registered.
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "late", "view"}));
}

class PropertyFiles : public PropertiesTest {
protected:
    // A fresh directory per test; as a member it outlives the trees and writers in the test body.
    TempDir dir_;
};

TEST_F(PropertyFiles, LoadsWithCommentsAndSavesSorted) {
    auto file = dir_.write("p.json", "// heading\n{\n  \"z\": 1, /* inline */ \"a\": {\"k\": true}\n}\n");
    auto tree = properties::createFromPath(file.string());
    EXPECT_EQ(get<int32_t>(*tree, "z"), 1);
    EXPECT_TRUE(get<bool>(*tree, "a/k"));
    // The comments are in the file but not in the tree, so they do not count as a change.
    EXPECT_FALSE(tree->reload());
    {
        auto w = tree->getWriter();
        set<int32_t>(*w, "m", 2);
    }
    // A save writes the tree, not the old text: names are sorted and the comments are lost.
    EXPECT_EQ(readFile(file), "{\n  \"a\": {\n    \"k\": true\n  },\n  \"m\": 2,\n  \"z\": 1\n}\n");
    // Only the property file itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(PropertyFiles, CreationFailures) {
    const std::string missing = (dir_.path() / "none.json").string();
    try {
        properties::createFromPath(missing);
        FAIL();
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("File not found"), std::string::npos);
    }
    EXPECT_TRUE(log_.contains("ERROR File not found: " + missing));
    EXPECT_THROW(properties::createFromPath((dir_.path() / "none" / "x.json").string()), fs::filesystem_error);
    // Neither path ends in a file name, so both are refused before a file is looked for.
    for (const std::string bad : {"", "/tmp/dir/"}) {
        try {
            properties::createFromPath(bad);
            FAIL() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "path not valid: " + bad);
        }
    }
    auto broken = dir_.write("bad.json", "{\"a\": }");
    try {
        properties::createFromPath(broken.string());
        FAIL();
    } catch (const json::parse_error& e) {
        EXPECT_EQ(e.id, 101);
        // Bytes count from 1: in {"a": } the closing brace, found where a value belongs, is the
        // seventh.
        EXPECT_EQ(e.byte, 7u);
        const std::string text = e.what();
        // rfind with position 0 tests for a prefix. The library's prefix appears twice because the
        // original message is wrapped in a new exception that adds the file name.
        EXPECT_EQ(text.rfind("[json.exception.parse_error.101] parse error at byte 7: [json.exception.parse_error.101]", 0), 0u)
            << text;
        EXPECT_NE(text.find(" [" + broken.string() + "]"), std::string::npos) << text;
    }
    try {
        properties::createFromString("[1,");
        FAIL();
    } catch (const json::parse_error& e) {
        // For a tree made from text the brackets that would hold the file name are empty.
        EXPECT_EQ(std::string(e.what()).substr(std::string(e.what()).size() - 3), " []");
    }
}

TEST_F(PropertyFiles, ReloadReportsValueChangesOnly) {
    auto file = dir_.write("p.json", R"({"v": 1, "w": [1, 2]})");
    auto tree = properties::createFromPath(file.string());
    EXPECT_FALSE(tree->reload());
    // Order, comments and 1 against 1.0 differ in the text but not in the values, so reload
    // reports no change.
    dir_.write("p.json", "{\n  // comment\n  \"w\": [1, 2],\n  \"v\": 1.0\n}");
    EXPECT_FALSE(tree->reload());
    dir_.write("p.json", R"({"v": 2, "w": [1, 2]})");
    EXPECT_TRUE(tree->reload());
    EXPECT_EQ(get<int32_t>(*tree, "v"), 2);
    // A view and a tree made from text have no file of their own to read again, and both answer
    // false.
    EXPECT_FALSE(tree->getSubProps("w", false)->reload());
    EXPECT_FALSE(properties::createFromString("{}")->reload());
    fs::remove(file);
    try {
        // A reload that fails throws and leaves the loaded values in place, as the last check
        // shows.
        tree->reload();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open property file " + file.string() + ": No such file or directory");
    }
    EXPECT_EQ(get<int32_t>(*tree, "v"), 2);
}

TEST_F(PropertyFiles, ViewsStayValidAcrossReloadAndRootWriterFollows) {
    // The string is too long for the small-string buffer, so it lives on the heap, and a view left
    // with freed memory would be likely to show it.
    auto file = dir_.write("p.json", R"({"sub": {"s": "old-value-long-enough-to-allocate"}})");
    auto tree = properties::createFromPath(file.string());
    auto view = tree->getSubProps("sub", false);
    // Opened before the reload and used after it: reload must not wait for a writer of the same
    // thread, and the writer must reach the new content.
    auto writer = tree->getWriter();
    dir_.write("p.json", R"({"sub": {"s": "new"}, "extra": 1})");
    EXPECT_TRUE(tree->reload());
    // The view keeps the content it was made from alive, while reads through the root see the new
    // file.
    EXPECT_EQ(get<std::string>(*view, "s"), "old-value-long-enough-to-allocate");
    EXPECT_EQ(get<std::string>(*tree, "sub/s"), "new");
    set<int32_t>(*writer, "extra", 2);
    EXPECT_EQ(get<int32_t>(*tree, "extra"), 2);
}

TEST_F(PropertyFiles, UseFileRedirectsOneLevel) {
    auto other = dir_.write("other.json", R"({"v": 1})");
    // The name is looked up in the directory of the redirecting file.
    auto redirect = dir_.write("main.json", R"({"useFile": "other.json"})");
    const std::string redirectText = readFile(redirect);
    auto tree = properties::createFromPath(redirect.string());
    EXPECT_EQ(get<int32_t>(*tree, "v"), 1);
    EXPECT_TRUE(log_.contains("TRACE Using property file: '" + other.string() + "'"));
    dir_.write("other.json", R"({"v": 2})");
    EXPECT_TRUE(tree->reload());
    EXPECT_EQ(get<int32_t>(*tree, "v"), 2);
    {
        auto w = tree->getWriter();
        set<int32_t>(*w, "v", 3);
    }
    EXPECT_EQ(readFile(other), "{\n  \"v\": 3\n}\n");
    // A save goes to the file redirected to and leaves the redirect itself unchanged.
    EXPECT_EQ(readFile(redirect), redirectText);
    try {
        properties::get<std::string>(*tree, "nope");
        FAIL();
    } catch (const std::runtime_error& e) {
        // Messages name the path the caller opened, not the one it was redirected to.
        EXPECT_EQ(std::string(e.what()), "Setting 'nope' not found in " + redirect.string());
    }

    // With a second member beside it, useFile is an ordinary property.
    auto ordinary = dir_.write("ord.json", R"({"useFile": "other.json", "x": 1})");
    auto plain = properties::createFromPath(ordinary.string());
    EXPECT_EQ(get<std::string>(*plain, "useFile"), "other.json");

    auto chain = dir_.write("chain.json", R"({"useFile": "main.json"})");
    auto once = properties::createFromPath(chain.string());
    // chain.json leads to main.json, whose own useFile is not followed but read as plain data.
    EXPECT_EQ(get<std::string>(*once, "useFile"), "other.json");

    auto wrong = dir_.write("wrong.json", R"({"useFile": 5})");
    try {
        properties::createFromPath(wrong.string());
        FAIL();
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 302);
    }
}

TEST_F(PropertyFiles, SaveKeepsModeAndSymlinkAndReplacesWholeFile) {
    auto real = dir_.write("real.json", R"({"v": 1})");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    const fs::path link = dir_.path() / "link.json";
    // The target is relative, so saving through the link has to resolve it against the link's
    // directory.
    fs::create_symlink("real.json", link);
    struct stat before;
    ASSERT_EQ(stat(real.c_str(), &before), 0);
    auto tree = properties::createFromPath(link.string());
    {
        auto w = tree->getWriter();
        set<int32_t>(*w, "v", 2);
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readFile(real), "{\n  \"v\": 2\n}\n");
    struct stat after;
    ASSERT_EQ(stat(real.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // The old and the new file exist side by side until the rename, so their inode numbers cannot
    // coincide.
    EXPECT_NE(after.st_ino, before.st_ino) << "written to a new file and renamed over";
    // The two entries are real.json and the link; no temporary file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

// Drops the capabilities that let a privileged process write any directory, so that
// a directory's mode holds for this process as for any other (tests run as root too).
bool dropFileCapabilities() {
    // A pid of 0 means the calling thread. Version 3 spreads the capability sets over two 32-bit
    // words, hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        // cap / 32 picks the word and cap % 32 the bit; CAP_FOWNER, number 3, is bit 3 of word 0.
        // Clearing the permitted set as well means the capability cannot be raised again, so this
        // is called in child processes only.
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A document whose member "doc" holds `members` members: several pages of text once saved.
std::string bigDocument(int members, int value) {
    json doc = json::object();
    for (int i = 0; i < members; ++i) {
        // The value leads each text, so documents made with different values differ in every
        // member. The filler grows with i and starts over at 40: member 41 of value 1 is "1-x".
        doc["member-" + std::to_string(i)] = std::to_string(value) + "-" + std::string(static_cast<size_t>(i % 40), 'x');
    }
    return json{{"doc", doc}}.dump(2) + "\n";
}

void saveValue(Props& tree, const std::string& key, const json& value) {
    // The writer is destroyed on return, so the save has been tried by the time the caller goes
    // on.
    auto w = tree.getWriter();
    set<json>(*w, key, value);
}

// Files in the directory other than the ones named.
std::string othersIn(const fs::path& dir, const std::set<std::string>& expected) {
    // Each name is followed by a blank; an empty result means nothing unexpected, and a failing
    // check prints what was left behind.
    std::string out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!expected.count(e.path().filename().string())) out += e.path().filename().string() + " ";
    }
    return out;
}

// In a directory the process may not write, a save rewrites the file in place: it
// leaves nothing in the temporary directory, fails on a full disk before anything
// changes, and a save killed at any point leaves the old or the new document.
TEST_F(PropertyFiles, SaveIntoUnwritableDirectoryRewritesInPlaceAndNeverLeavesAPart) {
    TempDir tmp;
    // A save that fell back to the temporary directory would use this one, where its leftovers can
    // be seen.
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path unwritable = dir_.path() / "ro";
    fs::create_directories(unwritable);

    // Shorter and longer documents than the one on disk, both through the in-place path.
    EXPECT_EQ(testsupport::runInChild([&]() -> std::string {
                  const fs::path file = unwritable / "p.json";
                  std::ofstream(file) << R"({"v": 1, "pad": "a value long enough that the next text is shorter"})";
                  ::chmod(unwritable.c_str(), 0555);
                  if (!dropFileCapabilities()) return "cannot drop capabilities";
                  const std::string probe = (unwritable / "probe").string();
                  // Proves that the directory really refuses new files; otherwise the saves would
                  // take the rename path and the test would pass without touching the in-place
                  // one.
                  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                  if (fd >= 0 || errno != EACCES) return "the directory is still writable";
                  auto tree = properties::createFromPath(file.string());
                  {
                      auto w = tree->getWriter();
                      // The new text is shorter than the old, so a rewrite that did not cut the
                      // file would leave old bytes at its end.
                      w->remove("pad");
                  }
                  if (readFile(file) != "{\n  \"v\": 1\n}\n") return "shorter: " + readFile(file);
                  saveValue(*tree, "w", std::string(5000, 'w'));
                  if (json::parse(readFile(file)) != json{{"v", 1}, {"w", std::string(5000, 'w')}}) return "longer";
                  // Both parts have to be empty: nothing beside the file and nothing in the
                  // temporary directory.
                  return othersIn(unwritable, {"p.json"}) + othersIn(tmp.path(), {});
              }),
              "");

    // A full disk: the reservation fails, the file keeps its old text.
    fs::permissions(unwritable, fs::perms::owner_all);
    EXPECT_EQ(testsupport::runInChild([&]() -> std::string {
                  // A file system of 1 MiB on the directory makes running out of space repeatable.
                  testsupport::SmallDisk disk(unwritable, 1 << 20);
                  const fs::path file = unwritable / "p.json";
                  const std::string old = "{\n  \"v\": 1\n}\n";
                  std::ofstream(file) << old;
                  auto tree = properties::createFromPath(file.string());
                  // 4096 bytes stay free while the document saved below needs more than 64 KiB, so
                  // the space cannot be reserved.
                  if (std::string e = disk.leaveFree(4096); !e.empty()) return e;
                  ::chmod(unwritable.c_str(), 0555);
                  if (!dropFileCapabilities()) return "cannot drop capabilities";
                  saveValue(*tree, "w", std::string(64 * 1024, 'w'));
                  std::string problems;
                  if (readFile(file) != old) problems += "file changed to " + std::to_string(readFile(file).size()) + " bytes; ";
                  bool logged = false;
                  // Matches the beginning of the line only, because the rest varies with the path.
                  for (const auto& line : log_.lines) logged = logged || line.rfind("ERROR cannot reserve space for", 0) == 0;
                  if (!logged) problems += "no ERROR about the reservation; ";
                  return problems.empty() ? std::string() : disk.kind() + ": " + problems;
              }),
              "");

    // Saves killed at many points, as the old document grows and shrinks: the file loads
    // as the old or the new document at every one (a rewrite cut off loads as the new
    // one, recorded before it began), and the next save leaves it whole.
    fs::permissions(unwritable, fs::perms::owner_all);
    // The directory was made writable again just above; the big file has to be created before it
    // is closed once more.
    fs::remove(unwritable / "p.json");
    const fs::path file = unwritable / "big.json";
    const std::string a = bigDocument(1500, 1);
    const std::string b = bigDocument(1000, 2);
    std::ofstream(file) << a;
    fs::permissions(unwritable, fs::perms::owner_read | fs::perms::owner_exec);
    // A fixed seed repeats the same series of delays in each run, although where a kill lands
    // still depends on timing.
    std::mt19937 random(105);
    int cut = 0;
    for (int point = 0; point < 20; ++point) {
        // The child alternates between b and a, so the rewrite both shrinks and grows the file. If
        // the file already holds b, the first round changes nothing and the second one saves. The
        // delay before the kill is below 200 ms.
        testsupport::killWhileWriting(
            [&] {
                if (!dropFileCapabilities()) return;
                auto tree = properties::createFromPath(file.string());
                for (int i = 0;; ++i) {
                    auto w = tree->getWriter();
                    set<json>(*w, "doc", json::parse(i % 2 ? a : b).at("doc"));
                }
            },
            std::chrono::microseconds(random() % 200000), testsupport::fileChanged(file));
        const std::string text = readFile(file);
        // Parsing without exceptions marks broken text as discarded. The count is only printed,
        // since a cut-off file is allowed here as long as loading recovers it.
        cut += json::parse(text, nullptr, false).is_discarded();
        json loaded;
        // Loads through the property code, not a bare parser, because that is what completes a
        // rewrite that was cut off.
        ASSERT_NO_THROW(loaded = get<json>(*properties::createFromPath(file.string()), ""))
            << "kill point " << point << ": " << text.size() << " bytes";
        EXPECT_TRUE(loaded == json::parse(a) || loaded == json::parse(b)) << "kill point " << point;
    }
    std::printf("%d of 20 kill points cut the rewrite\n", cut);
    {
        // A save after a cut rewrite leaves a whole file that any reader parses.
        EXPECT_EQ(testsupport::runInChild([&]() -> std::string {
                      if (!dropFileCapabilities()) return "cannot drop capabilities";
                      auto tree = properties::createFromPath(file.string());
                      saveValue(*tree, "after", std::string("cut"));
                      // A bare parser this time: after a finished save the file must be whole
                      // without help from the loading code.
                      const json read = json::parse(readFile(file), nullptr, false);
                      return !read.is_discarded() && read.at("after") == "cut" ? std::string() : "not whole";
                  }),
                  "");
    }
    fs::permissions(unwritable, fs::perms::owner_all);
    EXPECT_EQ(othersIn(unwritable, {"big.json"}), "");
    EXPECT_EQ(othersIn(tmp.path(), {}), "");
}

// Temporary files of interrupted saves are removed when the file is loaded and when it
// is saved: those of its own name only, and never one a save in progress holds. Saves
// killed at many points leave the old or the new document.
TEST_F(PropertyFiles, InterruptedSavesLeaveWholeFilesAndTheirTemporariesAreRemoved) {
    const fs::path file = dir_.write("p.json", R"({"v": 1})");
    // Only the first of these names belongs to p.json. The second is another file's temporary and
    // the third lacks the leading dot, so both must survive.
    dir_.write(".p.json.tmp-abcdefgh", "stale");
    dir_.write(".other.json.tmp-abcdefgh", "another file's");
    dir_.write("p.json.tmp-abcdefgh", "not a temporary name");
    auto tree = properties::createFromPath(file.string());
    const std::set<std::string> kept = {"p.json", ".other.json.tmp-abcdefgh", "p.json.tmp-abcdefgh"};
    EXPECT_EQ(othersIn(dir_.path(), kept), "") << "after loading";
    // Put there after loading, so that the save has to do the removing.
    dir_.write(".p.json.tmp-stuvwxyz", "stale");
    // Stands for a save in progress: its temporary is held open and must be told apart from the
    // stale ones.
    utils::AtomicFile inProgress(file.string());
    ASSERT_TRUE(inProgress.open());
    const std::string held = fs::path(inProgress.temporaryPath()).filename().string();
    saveValue(*tree, "v", 2);
    // The held file is the one extra name; the stale one is gone.
    EXPECT_EQ(othersIn(dir_.path(), kept), held + " ") << "after saving";
    inProgress.abandon();

    const fs::path big = dir_.path() / "big.json";
    const std::string a = bigDocument(1500, 1);
    const std::string b = bigDocument(1000, 2);
    std::ofstream(big) << a;
    std::mt19937 random(12);
    for (int point = 0; point < 20; ++point) {
        testsupport::killWhileWriting(
            [&] {
                auto t = properties::createFromPath(big.string());
                for (int i = 0;; ++i) {
                    auto w = t->getWriter();
                    set<json>(*w, "doc", json::parse(i % 2 ? a : b).at("doc"));
                }
            },
            std::chrono::microseconds(random() % 200000), testsupport::fileChanged(big));
        const std::string text = readFile(big);
        // Here the raw text itself must be whole, unlike in the unwritable directory: a new file
        // is renamed over the old one, so no reader sees a part.
        ASSERT_TRUE(json::parse(text, nullptr, false) == json::parse(a) ||
                    json::parse(text, nullptr, false) == json::parse(b))
            << "kill point " << point << ": " << text.size() << " bytes";
    }
    // Loading removes what the last killed save left, which the final check depends on.
    auto reloaded = properties::createFromPath(big.string());
    std::set<std::string> all = kept;
    all.insert("big.json");
    EXPECT_EQ(othersIn(dir_.path(), all), "");
}

// A tree read from a file names the file, the key's whole path when read through a view,
// and for a value of a wrong kind what it holds and what the getter expects.
TEST_F(PropertyFiles, ErrorsNameTheFileTheKeyAndTheCause) {
    const auto file = dir_.write("p.json", R"({"samplerate": "48000", "gain": {"get": {"cmd": 5}}, "list": [1, "x"]})");
    const std::string f = file.string();
    auto tree = properties::createFromPath(f);
    auto gain = tree->getSubProps("gain");
    auto failure = [](auto read) {
        try {
            read();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    // The cause is added only when a value exists but has the wrong kind; an absent key ends after
    // the file name. Through a view the key's whole path follows in brackets: "get/cmd" read from
    // the view on gain is 'gain/get/cmd'. For an array the message names the offending element,
    // here [1].
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { get<int32_t>(*tree, "samplerate"); },
         "Setting 'samplerate' not found in " + f + ": it holds the string \"48000\", expected a number"},
        {[&] { get<int32_t>(*tree, "absent"); }, "Setting 'absent' not found in " + f},
        {[&] { get<std::string>(*gain, "get/cmd"); },
         "Setting 'get/cmd' not found in " + f + " (key 'gain/get/cmd'): it holds the number 5, expected a string"},
        {[&] { get<std::string>(*gain, "set/cmd"); },
         "Setting 'set/cmd' not found in " + f + " (key 'gain/set/cmd')"},
        {[&] { get<std::vector<int32_t>>(*tree, "list"); },
         "Setting 'list' not found in " + f +
             ": it holds an array whose element [1] is the string \"x\", expected an array of numbers"},
        {[&] { tree->getSubProps("backends"); }, "element not found: backends (key 'backends' in " + f + ")"},
        {[&] { gain->getSubProps("x/y"); }, "element not found: x/y (key 'gain/x/y' in " + f + ")"},
    };
    for (const auto& [read, text] : cases) {
        EXPECT_EQ(failure(read), text);
    }
    // Fallback getters stay silent.
    EXPECT_EQ(get<int32_t>(*tree, "samplerate", 7), 7);
    if (::geteuid() != 0) {  // root reads any file
        fs::permissions(file, fs::perms::none);
        EXPECT_EQ(failure([&] { properties::createFromPath(f); }),
                  "Failed to open property file " + f + ": Permission denied");
    }
}

TEST_F(PropertyFiles, FailedSaveIsLoggedAndCallbacksStillRun) {
    auto file = dir_.write("p.json", R"({"v": 1})");
    auto tree = properties::createFromPath(file.string());
    int calls = 0;
    auto token = properties::registerChangeCallback(*tree, [&calls] { ++calls; });
    // Takes the file away behind the tree's back, so the coming save has nothing to open.
    fs::remove(file);
    {
        auto w = tree->getWriter();
        set<int32_t>(*w, "v", 2);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log_.contains("ERROR Failed to open property file " + file.string() + ": No such file or directory"));
    // A failed save does not create the file anew, and no temporary is left either. The error goes
    // to the log, since the save runs while the writer is being destroyed.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
}

TEST_F(PropertyFiles, ConcurrentReadersAndReloadThroughTheRoot) {
    auto file = dir_.write("p.json", R"({"a": {"b": {"c": 1}}})");
    auto tree = properties::createFromPath(file.string());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The fallback -1 lies outside the two accepted values, so a reader that met a
                // missing or half-replaced tree would fail the check.
                const int v = get<int32_t>(*tree, "a/b/c", -1);
                EXPECT_TRUE(v == 1 || v == 2) << v;
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // Starts with 2 against the loaded 1 and then alternates, so each reload really replaces
        // the content under the readers. Writing and reloading share one thread, so a reload does
        // not meet a half-written file.
        dir_.write("p.json", i % 2 ? R"({"a": {"b": {"c": 1}}})" : R"({"a": {"b": {"c": 2}}})");
        tree->reload();
    }
    stop = true;
    for (auto& r : readers) {
        r.join();
    }
}

// Outside JSON is bounded before a tree is made of it: a document nesting one level past
// utils::kMaxJsonDepth is refused with a text naming the file and the bound, one at the
// bound is read; brackets in strings and comments do not count. 100,000 levels (whose
// comparison once ran out of stack on reload) are refused the same way. A file larger
// than kMaxPropertyFileBytes is refused unread.
TEST_F(PropertyFiles, DepthAndSizeAreBoundedForFilesTextAndAssignments) {
    // Writes the opening pieces first and then as many closing ones: nested(2) is "[[]]".
    auto nested = [](size_t levels, const std::string& open = "[", const std::string& close = "]") {
        std::string text;
        for (size_t i = 0; i < levels; ++i) text += open;
        for (size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    const std::string bound = std::to_string(utils::kMaxJsonDepth);
    struct Row {
        const char* what;
        std::string text;
        bool read;
    };
    // The outer object counts as one level, so one array fewer than the limit is exactly at the
    // bound. The innermost object of the third row has no value, which does not matter because
    // depth is refused before the text is parsed. The bracket rows nest 200 inside a string and a
    // comment, or follow an escaped quote, and must still be read.
    const std::vector<Row> rows = {
        {"arrays at the bound", "{\"a\": " + nested(utils::kMaxJsonDepth - 1) + "}", true},
        {"arrays one past", "{\"a\": " + nested(utils::kMaxJsonDepth) + "}", false},
        {"objects one past", nested(utils::kMaxJsonDepth, "{\"k\":", "}").insert(0, "{\"a\": ") + "}", false},
        {"brackets in a string and a comment", "{\"a\": \"" + nested(200) + "\" /* " + nested(200) + " */}", true},
        {"an escaped quote does not end the string", "{\"a\": \"\\\"[[[[\"}", true},
        {"100000 levels", "{\"a\": " + nested(100000) + "}", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path file = dir_.write("nested.json", row.text);
        if (row.read) {
            EXPECT_NO_THROW(properties::createFromPath(file.string()));
            EXPECT_NO_THROW(properties::createFromString(row.text));
            continue;
        }
        std::string text;
        try {
            properties::createFromPath(file.string());
        } catch (const std::exception& e) {
            text = e.what();
        }
        // The byte position is left open, as it differs from row to row.
        EXPECT_NE(text.find("Failed to read property file " + file.string() + ": it nests deeper than " + bound +
                            " levels (at byte "),
                  std::string::npos)
            << text;
        EXPECT_THROW(properties::createFromString(row.text), std::runtime_error);
        // A loaded tree's reload of the same text keeps what it had.
        const fs::path good = dir_.write("good.json", "{\"a\": 1}");
        auto tree = properties::createFromPath(good.string());
        dir_.write("good.json", row.text);
        // The limit holds for reloads too, and the tree is replaced only after the new text has
        // been accepted, so a keeps its 1.
        EXPECT_THROW(tree->reload(), std::runtime_error);
        EXPECT_EQ(get<int32_t>(*tree, "a"), 1);
        // And an assignment of such a value changes nothing.
        EXPECT_THROW(tree->getWriter()->updateFrom("b=" + nested(utils::kMaxJsonDepth + 1)), std::runtime_error);
        EXPECT_FALSE(has(*tree, "b"));
    }
    {
        SCOPED_TRACE("larger than the size bound");
        std::string big = "{\"a\": \"";
        // The text around the filler adds nine bytes, seven before and two after, so the file is
        // just over the limit although its JSON is valid.
        big.append(properties::kMaxPropertyFileBytes, 'x');
        big += "\"}";
        const fs::path file = dir_.write("big.json", big);
        std::string text;
        try {
            properties::createFromPath(file.string());
        } catch (const std::exception& e) {
            text = e.what();
        }
        EXPECT_EQ(text, "Failed to read property file " + file.string() + ": it holds more than the " +
                            std::to_string(properties::kMaxPropertyFileBytes) + " bytes a property file may hold");
    }
}

}  // namespace
