// What the library does with its property file, each case in a fresh process (the file
// is read once per process): a missing or malformed file, a missing "cmd", a bad
// "timeout", an engine that cannot run, "pre_initialized", and when the path is fixed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ExportsFixture.h"

using nlohmann::json;
using namespace qvctltest;

namespace {

// Checks inside a death-test child: report on standard error, exit 1 at the end.
struct Checks {
    // Failed checks are only counted, so one run of a child reports each mismatch it meets and not
    // just the first.
    int failures = 0;
    void operator()(bool ok, const std::string& what) {
        if (!ok) {
            std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
            ++failures;
        }
    }
    // Must be the last step of a child's body: EXPECT_EXIT treats a statement that returns as a
    // failure. _Exit runs no destructors and no atexit handlers, so the exit code depends on the
    // count alone and not on what static destruction does; ExitWithoutTerminateIsClean covers that
    // path instead.
    [[noreturn]] void finish() {
        std::fflush(stderr);
        std::_Exit(failures == 0 ? 0 : 1);
    }
};

// Its address goes to the library as the callback's user pointer, so it has static storage and
// outlives the locals of a test body. Each child is a new process and starts with an empty one.
ForwardLog g_log;

// Must run before the first call whose log lines a test looks for. The variable is set before the
// callback is registered, so that the level in this directory is in place by then. Setting it here
// does not move the property file, whose path is fixed at load; that takes setConfigPathError.
// Exit code 3 tells a failed registration from failed checks, which give 1.
void installLog(const testsupport::TempDir& dir) {
    dir.write("vantrel_log.json", R"({"level": "DEBUG"})");
    setenv("VANTREL_CONFIG_DIR", dir.path().c_str(), 1);
    if (qvctl_set_log_callback(&ForwardLog::callback, &g_log) != 0) std::_Exit(3);
}

// Setting the path also reads the properties and reports what is wrong with them by throwing. The
// message is returned as text, with an empty string for success, so that a case can check it and
// go on with further calls.
std::string setConfigPathError(const std::string& dir) {
    try {
        qvctl_set_config_path(dir.c_str());
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

class ConfigTest : public ::testing::Test {
protected:
    // In this style the child runs the test binary anew, up to its own EXPECT_EXIT, instead of
    // continuing a fork of the parent. The library is therefore loaded afresh and its read-once
    // state is unset in each case. Code ahead of an EXPECT_EXIT, this SetUp included, runs in the
    // child as well.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ConfigTest, MissingFileMeansNoCommand) {
    // The parentheses around the lambda keep commas in its body from splitting the macro's
    // arguments. The empty pattern accepts whatever is on standard error, so the exit code alone
    // decides; the CHECK FAILED lines are there for the reader.
    EXPECT_EXIT(
        ([&] {
            Checks check;
            testsupport::TempDir dir;
            installLog(dir);
            const std::string err = setConfigPathError(dir.path().string());
            const std::string path = (dir.path() / "qvctl_impl_com.json").string();
            // find() compares from the start of the text, so the bracketed prefix has to match
            // too. The line is below ERROR and is seen because installLog sets the level to DEBUG.
            check(g_log.find("[config_t]Config file '" + path + "' not found, using empty property").has_value(),
                  "INFO line");
            check(err.find("Setting 'cmd' not found") != std::string::npos, "cmd error: " + err);
            char buf[8];
            check(qvctl_version(buf, sizeof buf) == QVDSP_GENERAL_FAILURE, "version fails");
            check(g_log.find("[qvctl_version]Setting 'cmd' not found").has_value(), "ERROR line");
            // The null first argument is not what fails here: the same call returns the engine's
            // own status in the log-level test below.
            check(qvctl_master_gain_set(nullptr, 0.0f) == QVDSP_GENERAL_FAILURE, "master gain fails");
            qvctl_handle h = nullptr;
            qvdsp_io_config io{0, nullptr, 0, nullptr};
            // The config and io are valid, which leaves the missing command as the cause. A failed
            // alloc must leave the caller's handle null.
            check(qvctl_alloc(nullptr, &h, qvdsp_default_config(), &io, 1, 1, 1) == QVDSP_GENERAL_FAILURE, "alloc");
            check(h == nullptr, "no handle");
            check(qvctl_strerror(0x7001) == std::string("General failure"), "strerror");
            check.finish();
        }()),
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigTest, MalformedFileAndBadTimeoutsAreFailures) {
    // Each pair holds the file's text and a part of the expected message. The two rows with a bad
    // "timeout" carry a "cmd", so only the time-out can be at fault. The last row shows that a
    // "cmd" which is not a string counts as missing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{ not json", "parse"},
        {R"({"cmd": "true", "timeout": {"qvctl_init": "fast"}})", "type must be number, but is string"},
        {R"({"cmd": "true", "timeout": {"qvctl_init": null}})", "type must be number, but is null"},
        {R"({"timeout": {"*": 100}})", "Setting 'cmd' not found"},
        {R"({"cmd": 5})", "Setting 'cmd' not found"},
    };
    // A child walks this loop from the start too, but runs the body of its own iteration only.
    for (const auto& c : cases) {
        // Named copies: C++17 lambdas cannot capture structured bindings.
        const std::string& text = c.first;
        const std::string& error = c.second;
        SCOPED_TRACE(text);
        EXPECT_EXIT(
            ([&] {
                Checks check;
                testsupport::TempDir dir;
                installLog(dir);
                dir.write("qvctl_impl_com.json", text);
                const std::string err = setConfigPathError(dir.path().string());
                check(err.find(error) != std::string::npos, "set_config_path error: " + err);
                // The library stays usable: every call fails cleanly and tries again.
                float g;
                check(qvctl_master_gain_get(nullptr, &g) == QVDSP_GENERAL_FAILURE, "call fails");
                check(qvctl_master_gain_get(nullptr, &g) == QVDSP_GENERAL_FAILURE, "call fails again");
                check.finish();
            }()),
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(ConfigTest, TimeoutTableShapes) {
    // An array enters under "0", "1", ...; a single number under the empty name, which no
    // method matches; booleans count as 1 and 0.
    EXPECT_EXIT(
        ([&] {
            Checks check;
            testsupport::TempDir dir;
            EngineFiles engine;
            // The reply comes after 300 ms, which lies between the limits told apart here. Were
            // the 50 from the file applied to qvctl_version, the call would fail; under the 2000
            // ms default it succeeds.
            engine.setScript({{"methods", {{"qvctl_version", {{{"delay_ms", 300}, {"result", {{"status", 0}, {"version", "v"}}}}}}}}});
            installLog(dir);
            dir.write("qvctl_impl_com.json", json({{"cmd", engine.cmd()}, {"timeout", 50}}).dump());
            check(setConfigPathError(dir.path().string()).empty(), "start");
            char buf[4];
            check(qvctl_version(buf, sizeof buf) == 0, "2000 ms default applies");
            check.finish();
        }()),
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        ([&] {
            Checks check;
            testsupport::TempDir dir;
            EngineFiles engine;
            engine.setScript({{"methods", {{"qvctl_version", {{{"delay_ms", 300}, {"result", {{"status", 0}, {"version", "v"}}}}}}}}});
            installLog(dir);
            // Here the entry is under the method's own name, so it does apply: true becomes 1 ms,
            // and a reply after 300 ms is too late.
            dir.write("qvctl_impl_com.json", json({{"cmd", engine.cmd()}, {"timeout", {{"qvctl_version", true}}}}).dump());
            check(setConfigPathError(dir.path().string()).empty(), "start");
            char buf[4];
            check(qvctl_version(buf, sizeof buf) == QVDSP_GENERAL_FAILURE, "true is 1 ms");
            check.finish();
        }()),
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigTest, EngineThatCannotRunTimesOut) {
    EXPECT_EXIT(
        ([&] {
            Checks check;
            testsupport::TempDir dir;
            installLog(dir);
            dir.write("qvctl_impl_com.json", R"({"cmd": "/nonexistent/engine --x", "timeout": {"*": 200}})");
            // A command that cannot run is not noticed at the start. It shows only when a call
            // gets no reply within the 200 ms that "*" sets for methods without an entry of their
            // own.
            check(setConfigPathError(dir.path().string()).empty(), "start succeeds");
            // The null handle gives a status other than the time-out's, so it is refused before a
            // reply from the engine matters.
            check(qvctl_stimuli_stop(nullptr) == QVDSP_INVALID_ARGUMENT, "bad handle");
            int sections = 0;
            check(qvctl_get_number_of_sections(qvdsp_default_config(), &sections) == QVDSP_GENERAL_FAILURE,
                  "times out");
            check(g_log.find("[qvctl_get_number_of_sections]JsonRPC: Timeout calling method").has_value(), "ERROR");
            qvctl_lib_terminate();
            check.finish();
        }()),
        ::testing::ExitedWithCode(0), "");
}

// The cause of a failed call reaches its caller at every level of the library's log,
// FATAL included, where no line of it is written: the daemon tells a stalled engine from
// a refusal by it. Each level in a process of its own (the level is read once).
TEST_F(ConfigTest, AFailedCallsCauseIsTakenOnItsThreadAtEveryLogLevel) {
    for (const char* level : {"FATAL", "ERROR", "TRACE"}) {
        SCOPED_TRACE(level);
        EXPECT_EXIT(
            ([&] {
                Checks check;
                testsupport::TempDir dir;
                EngineFiles engine;
                // The outer level stays at DEBUG and only the library's own section changes.
                // installLog is not used because it would write a file without that section; the
                // order of file, variable and callback is the same.
                dir.write("vantrel_log.json", json({{"level", "DEBUG"}, {"qvctl_impl_com", {{"level", level}}}}).dump());
                setenv("VANTREL_CONFIG_DIR", dir.path().c_str(), 1);
                if (qvctl_set_log_callback(&ForwardLog::callback, &g_log) != 0) std::_Exit(3);
                // "none" makes the engine leave qvctl_version unanswered, so it runs into the 300
                // ms limit. The master gain call is answered, but with a failure status, which is
                // the contrast checked at the end.
                engine.setScript({{"methods",
                                   {{"qvctl_version", {{{"none", true}}}},
                                    {"qvctl_master_gain_set", {{{"result", {{"status", 0x7001}}}}}}}}});
                dir.write("qvctl_impl_com.json", json({{"cmd", engine.cmd()}, {"timeout", {{"*", 300}}}}).dump());
                check(setConfigPathError(dir.path().string()).empty(), "start");
                const std::string timeout = "JsonRPC: Timeout calling method qvctl_version";
                // Starts as "x" so that the check for an empty string proves the call wrote the
                // terminator even with nothing to report.
                char buf[256] = "x";
                check(qvctl_take_last_failure(buf, sizeof buf) == 0 && buf[0] == '\0', "nothing before a failure");
                char version[16];
                check(qvctl_version(version, sizeof version) == QVDSP_GENERAL_FAILURE, "the stalled call fails");
                check(qvctl_take_last_failure(buf, sizeof buf) > 0 && std::string(buf).find(timeout) == 0,
                      std::string("the time-out is its cause: ") + buf);
                check(qvctl_take_last_failure(buf, sizeof buf) == 0 && buf[0] == '\0', "a take empties it");
                // The take above has already succeeded at this point, so at FATAL the cause is
                // shown to reach the caller without any forwarded line.
                const bool logged = g_log.find("[qvctl_version]" + timeout).has_value();
                check(logged == (std::string(level) != "FATAL"), "the ERROR line only where the level lets it");
                // A short buffer holds the start; the whole length is told.
                check(qvctl_version(version, sizeof version) == QVDSP_GENERAL_FAILURE, "fails again");
                char shortBuf[8];
                const int length = qvctl_take_last_failure(shortBuf, sizeof shortBuf);
                // Eight bytes hold "JsonRPC" and the terminator, while the returned length is that
                // of the whole message and so exceeds the buffer.
                check(length > 8 && std::string(shortBuf) == timeout.substr(0, 7), "cut to the buffer");
                // Another thread's failure is its own.
                std::thread([&] {
                    char v[16];
                    check(qvctl_version(v, sizeof v) == QVDSP_GENERAL_FAILURE, "fails on a thread");
                }).join();
                // This thread's own cause was taken just before, so anything found now could only
                // come from the other thread. The join makes sure that failure has already
                // happened, and keeps the shared counter in check free of a race.
                check(qvctl_take_last_failure(buf, sizeof buf) == 0, "not seen on another thread");
                // A status the reply carries is the runtime's answer, no failure of the library's.
                check(qvctl_master_gain_set(nullptr, 0.0f) == 0x7001, "status reply");
                // A null buffer of size 0 is accepted; the returned length alone tells whether
                // there is a cause.
                check(qvctl_take_last_failure(nullptr, 0) == 0, "no cause for a status reply");
                qvctl_lib_terminate();
                check.finish();
            }()),
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(ConfigTest, PreInitializedSendsNoLifeCycleRequests) {
    EXPECT_EXIT(
        ([&] {
            Checks check;
            testsupport::TempDir dir;
            EngineFiles engine;
            installLog(dir);
            dir.write("qvctl_impl_com.json", json({{"cmd", engine.cmd()}, {"pre_initialized", true}, {"max_chunk_size", 3}}).dump());
            check(setConfigPathError(dir.path().string()).empty(), "start");
            qvdsp_config config = *qvdsp_default_config();
            config.instance_index = 4;
            qvdsp_io_config io{0, nullptr, 0, nullptr};
            qvctl_handle h = nullptr;
            check(qvctl_alloc(nullptr, &h, &config, &io, 48000, 48000, 64) == 0 && h != nullptr, "alloc");
            check(qvctl_init(h, &config, &io, 48000, 48000, 64) == 0, "init");
            // Both calls above report success, yet the engine's log holds no request: with
            // "pre_initialized" they are answered within the library.
            check(engine.requests().empty(), "nothing sent yet");
            check(qvctl_enable(h, true) == 0, "enable is sent");
            auto reqs = engine.requests();
            // The whole params object is compared, so a surplus field would fail too. The 4 shows
            // that the instance index given to alloc is kept with the handle although alloc itself
            // sent nothing.
            check(reqs.size() == 1 && reqs[0]["params"] == json({{"_instance", 4}, {"should_be_enabled", true}}), "enable");
            // max_chunk_size 3: a write carries three bytes.
            qvctl_filter_loader loader = nullptr;
            qvdsp_filter_metadata m{};
            check(qvctl_bc_load_filter(h, &loader, &m) == 0, "load");
            int written = 0;
            // The engine reads its script at start, so the running one keeps its replies. What
            // changes is the request log, which setScript removes, so lastParams() below sees only
            // later requests.
            engine.setScript({});
            // The engine's default reply has status 0 but no "bytes_written", and without that
            // count the write is a failure. The request has still gone out: of the six bytes
            // offered it carries "abc", which is "YWJj" in base64.
            check(qvctl_filter_loader_write(loader, "abcdef", 6, &written) == QVDSP_GENERAL_FAILURE, "no bytes_written");
            check(engine.lastParams()["data"] == "YWJj", "three bytes: " + engine.lastParams().dump());
            const size_t sent = engine.requests().size();
            check(qvctl_destroy(h) == 0, "destroy");
            check(qvctl_destroy(nullptr) == 0, "destroy of null");
            check(engine.requests().size() == sent, "destroy sends nothing");
            qvctl_lib_terminate();
            check.finish();
        }()),
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigTest, PathIsFixedAtLoadAndPropertiesAreReadOnce) {
    // The environment of this (parent) process is what the child sees when it loads the
    // library; the child then points the variable elsewhere, which must not matter.
    testsupport::TempDir dir;
    EngineFiles engine;
    engine.setScript({{"methods", {{"qvctl_version", {{{"result", {{"status", 0}, {"version", "first"}}}}}}}}});
    dir.write("vantrel_log.json", R"({"level": "INFO"})");
    dir.write("qvctl_impl_com.json", json({{"cmd", engine.cmd()}}).dump());
    testsupport::ScopedEnv env("VANTREL_CONFIG_DIR", dir.path().string());
    EXPECT_EXIT(
        ([&] {
            Checks check;
            testsupport::TempDir other;
            // A process running "false" exits at once without a reply, so a call that picked up
            // this file could not return "first".
            other.write("qvctl_impl_com.json", R"({"cmd": "false"})");
            setenv("VANTREL_CONFIG_DIR", other.path().c_str(), 1);
            char buf[8] = {0};
            check(qvctl_version(buf, sizeof buf) == 0 && std::string(buf) == "first", "load-time path");
            // A later path, or a changed file, is not read again.
            dir.write("qvctl_impl_com.json", R"({"cmd": "false"})");
            check(setConfigPathError(other.path().string()).empty(), "second path");
            // Ends the running engine, so that the next call has to start a new one. Its "first"
            // shows that the command comes from the properties already read.
            qvctl_lib_terminate();
            check(qvctl_version(buf, sizeof buf) == 0 && std::string(buf) == "first", "same command after restart");
            qvctl_lib_terminate();
            check.finish();
        }()),
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ConfigTest, ExitWithoutTerminateIsClean) {
    EXPECT_EXIT(
        ([&] {
            testsupport::TempDir dir;
            EngineFiles engine;
            // "default" answers methods without an entry of their own, so one reply serves both
            // the start and the version call.
            engine.setScript({{"default", {{"result", {{"status", 0}, {"version", "v"}}}}}});
            installLog(dir);
            dir.write("qvctl_impl_com.json", json({{"cmd", engine.cmd()}}).dump());
            qvctl_set_config_path(dir.path().c_str());
            char buf[8];
            // _Exit is used for the failure so that static destruction, the subject of this test,
            // is only reached with an engine that has answered.
            if (qvctl_version(buf, sizeof buf) != 0) std::_Exit(1);
            // Unlike _Exit this runs static destructors, but not those of the locals, so the
            // engine's files still exist during the shutdown. A crash or another exit code there
            // fails the test.
            std::exit(0);  // static destruction shuts the engine down
        }()),
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace qvctltest {
// Defines what ExportsFixture.h declares. The object is made on first use and never deleted, so no
// static destructor can end it while the log callback or a late test still refers to it.
Shared& shared() {
    static Shared* s = new Shared();
    return *s;
}
}  // namespace qvctltest
