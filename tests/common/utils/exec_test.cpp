/*
 * Runs short shell commands through both forms of utils::execCommand and checks the status, the
 * captured output and the log lines. The plain string form reports the raw wait status, while the
 * JSON form reports the exit code or signal number and takes arguments, an environment and
 * separate output strings. ExecTest lowers the log level to TRACE and keeps a Lines sink
 * registered during each test, so the checks can search what was logged. ScopedStdin swaps
 * descriptor 0 of the whole process, so a child that inherits standard input reads the prepared
 * bytes.
 */
#include "common/utils/Exec.h"

#include <gtest/gtest.h>

#include <mutex>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "common/log/Log.h"
#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;
using testsupport::ScopedEnv;

class Lines : public orvan::log::Logger {
public:
    void log(const orvan::log::LogEvent& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The level name and a space come first, so a lookup such as "ERROR Script returned 3"
        // pins both the level and the text.
        lines.push_back(orvan::log::levelName(e.level) + " " + e.message);
    }
    bool has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool anyStartingWith(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines) {
            if (l.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class ExecTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = orvan::log::getLevel();
        orvan::log::setLevel(orvan::log::TRACE);
    }
    void TearDown() override { orvan::log::setLevel(saved_); }
    orvan::log::RegisteredSink<Lines> log_;
    int saved_ = 0;
};

TEST_F(ExecTest, CommandLineStatusesAndOutput) {
    struct Case {
        std::string command;
        int status;
        std::string output;
    };
    // Raw wait statuses: an exit code sits in the second byte, so exit 1 gives 1 * 256 = 256 and
    // exit 3 gives 768, while death by SIGKILL gives the bare signal number 9.
    const Case cases[] = {
        {"printf 'a\\nb'", 0, "a\nb"},
        {"echo out; exit 1", 256, "out\n"},
        {"exit 3", 768, ""},
        {"kill -KILL $$", 9, ""},
        {"echo to-stderr >&2", 0, ""},
    };
    for (const auto& c : cases) {
        // The prior text shows that output is appended: for the first case the string ends as
        // "keep:a\nb".
        std::string output = "keep:";
        EXPECT_EQ(utils::execCommand(c.command, &output), c.status) << c.command;
        EXPECT_EQ(output, "keep:" + c.output) << c.command;
        EXPECT_EQ(log_.has("ERROR Error running cmd: " + c.command), c.status != 0) << c.command;
    }
    EXPECT_TRUE(log_.has("TRACE > printf 'a\\nb'"));
    EXPECT_TRUE(log_.has("TRACE < keep:a\nb"));
}

TEST_F(ExecTest, CommandLineInheritsEnvironmentAndSkipsOutputLineWithoutString) {
    ScopedEnv env("VANTREL_EXEC_TEST_VAR", std::string("inherited"));
    std::string output;
    EXPECT_EQ(utils::execCommand("echo $VANTREL_EXEC_TEST_VAR", &output), 0);
    EXPECT_EQ(output, "inherited\n");
    // Drops the output line logged for the echo above, which would otherwise satisfy the search
    // for a "TRACE < " line.
    log_.lines.clear();
    // Far more than a pipe holds: the output is read and discarded, not left to fill
    // the pipe or break it.
    EXPECT_EQ(utils::execCommand("head -c 3000000 /dev/zero", nullptr), 0);
    EXPECT_FALSE(log_.anyStartingWith("TRACE < "));
}

TEST_F(ExecTest, ScriptStatusesAndStreams) {
    std::string out;
    std::string err;
    EXPECT_EQ(utils::execCommand(json("echo o; echo e >&2"), &out, &err, {}, ""), 0);
    EXPECT_EQ(out, "o\n");
    EXPECT_EQ(err, "e\n");
    EXPECT_FALSE(log_.anyStartingWith("ERROR"));

    EXPECT_EQ(utils::execCommand(json("exit 3"), nullptr, nullptr, {}, ""), 3);
    EXPECT_TRUE(log_.has("ERROR Script returned 3"));
    EXPECT_EQ(utils::execCommand(json("kill -TERM $$"), nullptr, nullptr, {}, ""), 15);
    // 127 is the shell's exit code for a command it cannot find, handed on here unshifted.
    EXPECT_EQ(utils::execCommand(json("no-such-command-vantrel"), nullptr, nullptr, {}, ""), 127);
    // Both null: a child that writes a great deal to both streams still runs to its end.
    EXPECT_EQ(utils::execCommand(json("head -c 2000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 0"), nullptr,
                                 nullptr, {}, ""),
              0);
}

TEST_F(ExecTest, ScriptEnvironmentIsExactlyScriptAndArguments) {
    ScopedEnv hostOnly("VANTREL_EXEC_HOST_ONLY", std::string("host"));
    const json script = {
        // The shell exports PWD of its own; everything else comes from the script.
        {"cmd", "env | grep -v '^PWD=' | sort"},
        {"env", {{"RATE", 48000}, {"FLAG", true}, {"NAME", "plain"}, {"OBJ", {{"k", 1}}}, {"BOTH", "script"}}},
    };
    std::string out;
    EXPECT_EQ(utils::execCommand(script, &out, nullptr, {{"BOTH", "argument"}}, ""), 0);
    EXPECT_EQ(out, "BOTH=argument\nFLAG=true\nNAME=plain\nOBJ={\"k\":1}\nRATE=48000\n");

    out.clear();
    // An env value that is not an object is passed over, and the variables from the argument list
    // still reach the command.
    EXPECT_EQ(utils::execCommand(json{{"cmd", "echo \"$EXTRA\""}, {"env", "ignored"}}, &out, nullptr,
                                 {{"EXTRA", "x"}}, ""),
              0);
    EXPECT_EQ(out, "x\n");
}

TEST_F(ExecTest, ScriptArgumentsAndRefusals) {
    std::string out = "prior;";
    EXPECT_EQ(utils::execCommand(json("echo"), &out, nullptr, {}, "48000 2"), 0);
    EXPECT_EQ(out, "prior;48000 2\n");
    EXPECT_TRUE(log_.has("DEBUG Running 'echo'"));

    EXPECT_EQ(utils::execCommand(json{{"cmd", ""}}, nullptr, nullptr, {}, "x"), -1);
    EXPECT_TRUE(log_.has("WARNING No script defined"));
    EXPECT_EQ(utils::execCommand(json(5), nullptr, nullptr, {}, ""), -1);
    EXPECT_TRUE(log_.has("ERROR Wrong JSON type"));
    // Taking a string from a number throws in the JSON library, and the expected -1 shows that the
    // exception is turned into a log line and a status.
    EXPECT_EQ(utils::execCommand(json{{"cmd", 7}}, nullptr, nullptr, {}, ""), -1);
    EXPECT_TRUE(log_.anyStartingWith("ERROR [json.exception.type_error.302]"));
    EXPECT_EQ(utils::execCommand(json{{"env", json::object()}}, nullptr, nullptr, {}, ""), -1);
}

}  // namespace

// Replaces the process's standard input by a pipe holding `bytes` for its lifetime.
class ScopedStdin {
public:
    explicit ScopedStdin(const std::string& bytes) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        // Nothing reads the pipe yet, so the bytes must fit in its capacity or this write would
        // block.
        EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fds[1]);
        // Keeps the original standard input open under another descriptor, because dup2 closes
        // descriptor 0 before reusing it.
        saved_ = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
    }
    ~ScopedStdin() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    // What is left of the input (it has no writer, so this ends).
    static std::string rest() {
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        return text;
    }

private:
    int saved_ = -1;
};

TEST_F(ExecTest, NullInputLeavesTheHostInputWhole) {
    const std::string frames = "Content-Length: 2\r\n\r\n{}Content-Length: 2\r\n\r\n[]";
    {
        ScopedStdin input(frames);
        std::string output;
        EXPECT_EQ(utils::execCommand("cat; echo end", &output, utils::ChildInput::Null), 0);
        EXPECT_EQ(output, "end\n");
        std::string out2, err2;
        EXPECT_EQ(utils::execCommand(json("read line && echo \"[$line]\""), &out2, &err2, {}, "",
                                     utils::ChildInput::Null),
                  1);  // read fails at end of input
        EXPECT_EQ(out2, "");
        // All frames are still there: the child read from elsewhere and consumed none of the
        // parent's pipe.
        EXPECT_EQ(ScopedStdin::rest(), frames);
    }
    {
        // The default still hands the host's input over.
        ScopedStdin input("taken");
        std::string output;
        EXPECT_EQ(utils::execCommand("cat", &output), 0);
        EXPECT_EQ(output, "taken");
        // Empty because parent and child share one pipe, so what cat read is gone for the parent
        // too.
        EXPECT_EQ(ScopedStdin::rest(), "");
    }
}
