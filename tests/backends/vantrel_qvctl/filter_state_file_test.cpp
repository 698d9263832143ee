// The filter state file as an outside writer leaves it: cut off at any byte, empty,
// nested without end, too large, of the wrong kinds, or rewritten with a shell's `>` while
// the daemon reads it. A read that fails keeps the state read before and names the file;
// nothing here writes the file.
#include "vantrel_qvctl/FilterStateFile.h"

#include "common/JsonBounds.h"
#include "common/log/Log.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qvctl::FilterStateFile;

class Errors : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& event) override {
        if (event.level != orvan::log::ERROR) return;
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(event.message);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class StateFile : public ::testing::Test {
protected:
    void SetUp() override { orvan::log::setLevel(orvan::log::INFO); }
    void TearDown() override { orvan::log::setLevel(saved_); }

    fs::path write(const std::string& text) const { return dir_.write("state.json", text); }
    std::string path() const { return (dir_.path() / "state.json").string(); }

    int saved_ = orvan::log::getLevel();
    testsupport::TempDir dir_;
    orvan::log::RegisteredSink<Errors> errors_;
};

const std::string kGood = R"({"active_slot": 1, "filtering_enabled": true, "gain_enabled": false, "delay_enabled": true})";

// Every prefix of a valid file, the empty one among them: each either reads as the whole
// file (a prefix that is a whole document) or fails with one ERROR naming the file, and
// the state in force stays the one read before, in a handler built after the failure too.
TEST_F(StateFile, ACutFileKeepsTheStateReadBeforeAndNamesTheFile) {
    write(kGood);
    FilterStateFile state(path());
    ASSERT_EQ(state.activeSlot(2), 1);
    errors_.take();
    for (size_t cut = 0; cut < kGood.size(); ++cut) {
        SCOPED_TRACE(cut);
        write(kGood.substr(0, cut));
        EXPECT_FALSE(state.reload());
        const std::vector<std::string> lines = errors_.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Cannot read the filter state file " + path() + ": ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("; the state read before stays in force"), std::string::npos);
        if (cut == 0) {
            EXPECT_NE(lines[0].find("the file is empty"), std::string::npos);
        }
        EXPECT_EQ(state.activeSlot(2), 1);
        EXPECT_TRUE(state.flag("filtering_enabled"));
        EXPECT_TRUE(state.flag("delay_enabled"));
        // The handler built by a reload over the same file goes on with the same state.
        FilterStateFile rebuilt(path());
        EXPECT_EQ(rebuilt.activeSlot(2), 1);
        EXPECT_TRUE(rebuilt.flag("filtering_enabled"));
        errors_.take();
        // Never written over.
        std::ifstream in(path(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), kGood.substr(0, cut));
    }
    write(kGood);
    EXPECT_FALSE(state.reload());  // the same state again
    EXPECT_TRUE(errors_.take().empty());
}

// At the process's first read a file that fails gives the defaults: no slot, every flag off.
TEST_F(StateFile, AFirstReadThatFailsGivesTheDefaults) {
    const std::string nested(100000, '[');
    for (const std::string& text : {std::string(), std::string("{\"active_slot\": 0, \"filteri"),
                                    "{\"a\": " + nested + std::string(100000, ']') + "}", std::string("[1, 2]")}) {
        SCOPED_TRACE(text.substr(0, 40));
        testsupport::TempDir dir;
        const fs::path file = dir.write("state.json", text);
        FilterStateFile state(file.string());
        EXPECT_EQ(state.activeSlot(2), -1);
        EXPECT_FALSE(state.flag("filtering_enabled"));
        const std::vector<std::string> lines = errors_.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(file.string()), std::string::npos);
    }
}

// Bounds: one level past the nesting bound is refused, at the bound it is read; a file
// past the size bound is refused unread.
TEST_F(StateFile, NestingAndSizeAreBounded) {
    auto withDepth = [](size_t levels) {
        // The top object is one level; the rest nest in "x".
        return "{\"active_slot\": 0, \"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    write(withDepth(utils::kMaxJsonDepth));
    FilterStateFile state(path());
    EXPECT_EQ(state.activeSlot(2), 0);
    EXPECT_TRUE(errors_.take().empty());
    write(withDepth(utils::kMaxJsonDepth + 1));
    state.reload();
    std::vector<std::string> lines = errors_.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("it nests deeper than " + std::to_string(utils::kMaxJsonDepth) + " levels"), std::string::npos)
        << lines[0];
    write("{\"active_slot\": 1}" + std::string(FilterStateFile::kMaxBytes, ' '));
    state.reload();
    lines = errors_.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bytes are more than the " + std::to_string(FilterStateFile::kMaxBytes) +
                            " bytes a filter state file may hold"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(state.activeSlot(2), 0);
}

// Values of the wrong kind or out of range are named with the file, the key, the value
// and what is taken; the defaults stand for them.
TEST_F(StateFile, WrongValuesAreNamedWithFileKeyValueAndRange) {
    struct Row {
        const char* value;
        int32_t slot;
        const char* shown;  // as the text names it
    };
    for (const Row& row : std::vector<Row>{{"\"1\"", -1, "\"1\""},
                                           {"1e12", -1, "1000000000000.0"},
                                           {"99", -1, "99"},
                                           {"-2", -1, "-2"},
                                           {"0.5", -1, "0.5"},
                                           {"true", -1, "true"},
                                           {"null", -1, "null"},
                                           {"1", 1, ""},
                                           {"1.0", 1, ""},
                                           {"-1", -1, ""}}) {
        SCOPED_TRACE(row.value);
        write(std::string("{\"active_slot\": ") + row.value + ", \"gain_enabled\": \"yes\"}");
        FilterStateFile state(path());
        errors_.take();
        EXPECT_EQ(state.activeSlot(2), row.slot);
        const std::vector<std::string> lines = errors_.take();
        if (*row.shown == '\0') {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "The filter state file " + path() + ": key 'active_slot' holds " + row.shown +
                                    ", expected an integer from -1 to 1; no slot is activated");
        }
        EXPECT_FALSE(state.flag("gain_enabled"));
        const std::vector<std::string> flagLines = errors_.take();
        ASSERT_EQ(flagLines.size(), 1u);
        EXPECT_EQ(flagLines[0], "The filter state file " + path() +
                                    ": key 'gain_enabled' holds \"yes\", expected true or false; false is taken");
    }
}

// A second process writes the file with a shell's `>` (truncate, then write) in a loop
// while the daemon reads it in a loop: every read gives one of the texts written or keeps
// the last one, nothing throws, and the writer's last text is what the file holds.
TEST_F(StateFile, AWriterRewritingTheFileMeanwhileIsNeverOverwritten) {
    write(R"({"active_slot": 0})");
    FilterStateFile state(path());
    std::atomic<bool> done{false};
    std::string last;
    std::thread writer([&] {
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            last = "{\"active_slot\": " + std::to_string(i % 2) + ", \"filtering_enabled\": " +
                   (i % 3 == 0 ? "true" : "false") + "}";
            std::FILE* f = std::fopen(path().c_str(), "w");  // O_TRUNC, as `>` opens
            if (f == nullptr) continue;
            std::fputs(last.substr(0, last.size() / 2).c_str(), f);
            std::fflush(f);
            std::fputs(last.substr(last.size() / 2).c_str(), f);
            std::fclose(f);
        }
    });
    int reads = 0;
    while (reads < 2000) {
        state.reload();
        const int32_t slot = state.activeSlot(2);
        EXPECT_TRUE(slot == 0 || slot == 1);
        ++reads;
    }
    done = true;
    writer.join();
    std::ifstream in(path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), last);
}

}  // namespace
