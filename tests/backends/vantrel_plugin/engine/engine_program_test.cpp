/*
 * Tests the engine from two sides: first the built program run by a shell, judged by its exit
 * status, standard output and standard error, then runEngine called in this process with string
 * streams, a fake request node and an event FIFO. Requests and replies on the standard streams are
 * JSON-RPC texts framed by the bytes 2 and 3. The fixtures write a usable configuration into a
 * temporary directory when they are built, and a test that needs another one overwrites the files
 * before it starts the engine. Nothing of the program's state carries over between shell runs,
 * while the fake node remembers its requests through a whole in-process test.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/Engine.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/RpcHandler.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "oaudio/oaudio.h"
#include "sim/x7m_node/EventFifo.h"
#include "sim/x7m_node/FakeRequestNode.h"
#include "tests/backends/vantrel_plugin/plugins/LadspaHost.h"
#include "tests/support/Emulator.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using x7m::sim::FakeRequestNode;

// What one run left behind. A status of -1 remains when the shell itself did not exit normally; a
// program killed by a signal usually shows as 128 plus the signal number, because the shell
// reports it that way.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Single quotes keep every character literal for the shell except the single quote itself, so that
// one closes the string, adds an escaped quote and opens the string again: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The built program in a shell, with the configuration directory given.
class Program : public ::testing::Test {
protected:
    // The body runs after all members are initialised, so hostUrl is ready here. Nothing listens
    // at that address until a test creates a LadspaHost on it, so other tests see the host as off
    // line.
    Program() {
        config.write("vantrel_log.json", "{\"level\":\"INFO\"}");
        config.write("vantrel_plugin.json", "{\"ladspa\":{\"url\":\"" + hostUrl + "\"}}");
    }

    // The input travels through a file, which spares the frame bytes and very long requests from
    // shell quoting and argument limits. With empty input, cat yields an immediate end of file.
    Outcome run(const std::string& args, const std::string& input = "") {
        const fs::path in = scratch.write("in", input);
        return runAfter("cat " + quote(in.string()), args);
    }

    // The program's standard input is the output of a shell command.
    Outcome runAfter(const std::string& producer, const std::string& args) {
        // Both files are reused by later runs in the same test; the redirections truncate them, so
        // an Outcome holds the text of its own run only.
        const fs::path out = scratch.path() / "out";
        const fs::path err = scratch.path() / "err";
        // The parentheses let a producer of several commands feed one pipe, and the variable is
        // set to the right of the pipe so that it reaches the program. Paths are quoted but args
        // is not, so the shell splits "-l TRACE" into two arguments.
        const std::string command = "(" + producer + ") | VANTREL_CONFIG_DIR=" + quote(config.path().string()) + " " +
                                    testsupport::emulatorPrefix() + quote(VANTREL_PLUGIN_BIN) + " " + args + " > " + quote(out.string()) + " 2> " +
                                    quote(err.string());
        Outcome r;
        // A pipeline's status is that of its last command, here the program, so a failing producer
        // does not show.
        const int status = std::system(command.c_str());
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = testsupport::readFile(out);
        r.err = testsupport::readFile(err);
        return r;
    }

    testsupport::TempDir config;
    testsupport::TempDir scratch;
    // Must stay below scratch, because members are initialised in order of declaration and this
    // one reads scratch.path().
    std::string hostUrl = "ipc://" + (scratch.path() / "host.ipc").string();
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Program, EmptyInputStartsAndStopsCleanly) {
    const Outcome r = run("");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "| Log level set to INFO\n")) << r.err;
    const size_t started = r.err.find("| Stdio dispatch loop started\n");
    const size_t stopped = r.err.find("| Dispatch loop stopped\n");
    const size_t shutdown = r.err.find(std::string("| ") + VANTREL_PLUGIN_BIN + " shutdown\n");
    // These checks must come before the comparisons: npos is the largest size_t, so a missing
    // "stopped" line would otherwise still pass as being later than "started".
    ASSERT_NE(started, std::string::npos) << r.err;
    ASSERT_NE(stopped, std::string::npos) << r.err;
    ASSERT_NE(shutdown, std::string::npos) << r.err;
    EXPECT_LT(started, stopped);
    EXPECT_LT(stopped, shutdown);
}

// Compared byte for byte with what the host receives, so the order of the keys and the spacing
// matter as well as the meaning.
const std::string kVersionFrame = "\002{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":null}\003";

// An absent host is reported inside a normal result, and the program still exits with 0. The exact
// match on standard output also shows that TRACE logging does not get mixed into the reply stream.
TEST_F(Program, VersionWithoutAHostIsOffLine) {
    const Outcome r = run("-l TRACE", kVersionFrame);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\002{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"status\":28678}}\003");
}

// Hostile but well-framed requests with the DSP host off line: each gets the reply the
// JSON-RPC core and the off-line answer give it (or none, for an id beyond int), never
// a crash, and the engine answers the next request.
TEST_F(Program, HostileFramesGetTheirRepliesAndTheEngineGoesOn) {
    const std::string offline7 = "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"status\":28678}}";
    // beforeMethod goes between the "method" key and the quoted name. It may be blanks, or a whole
    // value and a new key: with "-","m": the request reads "method":"-","m":"qvctl_version", so
    // the real name ends up as the value of "m".
    const auto version = [](const std::string& id, const std::string& params, const std::string& beforeMethod = "") {
        return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"method\":" + beforeMethod + "\"qvctl_version\",\"params\":" +
               params + "}";
    };
    // Every bracket pair is one more array inside the last, so depth alone drives up the token
    // count: 40 levels stay within the limit and 30000 go beyond it.
    std::string nested;
    for (int i = 0; i < 40; ++i) nested += "[";
    for (int i = 0; i < 40; ++i) nested += "]";
    std::string deep;
    for (int i = 0; i < 30000; ++i) deep += "[";
    for (int i = 0; i < 30000; ++i) deep += "]";
    struct Case {
        const char* name;
        std::string request;
        std::string reply;  // empty: no reply
    };
    // An id of 77777777777 is above 2147483647, the largest 32-bit int, and gets no reply at all,
    // whereas too many tokens get an error reply under id -1 in place of the 7 that was sent. The
    // odd numbers inside params do not stop the request from being answered like a plain one.
    const Case cases[] = {
        {"30000 blanks after method", version("7", "null", std::string(30000, ' ')), offline7},
        {"60000 blanks after id", version(std::string(60000, ' ') + "7", "null"), offline7},
        {"a 60000-digit id", version(std::string(60000, '7'), "null"), ""},
        {"an id of 11 digits", version("77777777777", "null"), ""},
        {"nesting within the token limit", version("7", nested), offline7},
        {"nesting beyond the token limit", version("7", deep),
         "{\"id\":-1,\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"More than " +
             std::to_string(RpcHandler::kMaxTokens) + " tokens\"}}"},
        {"a 30000-digit number", version("7", "{\"gain\":" + std::string(30000, '9') + "}"), offline7},
        {"a huge exponent", version("7", "{\"gain\":1e999999999,\"_instance\":-1e-999999999}"), offline7},
        {"blanks before a method that is no name", version("7", "null", std::string(20000, ' ') + "\"-\",\"m\":"),
         offline7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the cases within the size this test is about. The longest have 60000 filler
        // characters plus the text around them, so there is limited room to lengthen one.
        ASSERT_LE(c.request.size(), 65536u);
        // The version request follows in the same input, so its reply proves that the same process
        // went on after the case's request.
        const Outcome r = run("", "\002" + c.request + "\003" + kVersionFrame);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
        const std::string expected =
            (c.reply.empty() ? "" : "\002" + c.reply + "\003") + "\002{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"status\":28678}}\003";
        // Only the first 400 characters are compared, which keeps a failure message readable; the
        // size check below covers the length of the rest.
        EXPECT_EQ(r.out.substr(0, 400), expected.substr(0, 400));
        EXPECT_EQ(r.out.size(), expected.size());
    }
}

TEST_F(Program, VersionWithAHostIsTheHostsReply) {
    // Listens at the address the fixture wrote into the configuration, and has to live until the
    // run is over.
    testplugin::LadspaHost host(hostUrl);
    testplugin::LadspaHost::Script script;
    script.reply = "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0,\"version\":\"v7.6.16\"}}";
    host.setScript(script);
    const Outcome r = run("-l TRACE", kVersionFrame);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\002" + script.reply + "\003");
    // Stops the test before requests()[0] would read from an empty list. The host gets the text
    // without its frame bytes, so they are put back for the comparison with kVersionFrame.
    ASSERT_EQ(host.requests().size(), 1u);
    EXPECT_EQ("\002" + host.requests()[0] + "\003", kVersionFrame);
}

TEST_F(Program, CommandsThatReadStandardInputLeaveTheRequestsWhole) {
    // Both the gain's get command and the start script would swallow the frames behind
    // the request that runs them if they shared the engine's standard input (the start
    // script's arguments go to "true", so "cat" reads its standard input).
    config.write("vantrel_plugin.json",
                 "{\"ladspa\":{\"url\":\"" + hostUrl + "\",\"gain\":{\"get\":{\"cmd\":\"cat; echo 3\",\"regexp\":\"([0-9]+)\"},"
                 "\"set\":{\"cmd\":\"true ${val}\"},\"step\":1}},"
                 "\"measurement\":{\"onStart\":\"cat; true\",\"onStop\":\"cat\"}}");
    // Each frame has a file of its own so that a pause can be put between them in the producer
    // command.
    const fs::path first = scratch.write(
        "first", "\002{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_master_gain_get\",\"params\":{}}\003");
    const fs::path second = scratch.write(
        "second", "\002{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_measurement_mode_set\",\"params\":{\"in_measurement\":true}}\003");
    const fs::path third =
        scratch.write("third", "\002{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":null}\003");
    // Each frame arrives while the command of the one before may be running; a command
    // that read the engine's input would take it (and wait for its end).
    const Outcome r = runAfter("cat " + quote(first.string()) + "; sleep 0.3; cat " + quote(second.string()) +
                                   "; sleep 0.3; cat " + quote(third.string()),
                               "");
    EXPECT_EQ(r.status, 0) << r.err;
    // With its input empty, cat prints nothing, so the regexp finds the 3 from echo and the gain
    // is 3.000000. Had cat taken the second frame, its digits would have come before that 3. The
    // other two requests go to the absent host and carry the off-line status.
    EXPECT_EQ(r.out,
              "\002{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0,\"gain\":3.000000}}\003"
              "\002{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"status\":28678}}\003"
              "\002{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"status\":28678}}\003");
}

// The line that names the level appears even at WARNING, while the INFO line about the loop is
// held back. In the second run -l wins over the DEBUG in the file, and the short form WARN is
// reported as WARNING.
TEST_F(Program, TheConfiguredLevelStandsWithoutDashL) {
    config.write("vantrel_log.json", "{\"level\":\"WARNING\"}");
    Outcome r = run("");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Log level set to WARNING")) << r.err;
    EXPECT_FALSE(contains(r.err, "Stdio dispatch loop started")) << r.err;

    config.write("vantrel_log.json", "{\"level\":\"DEBUG\"}");
    r = run("-l WARN");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Log level set to WARNING")) << r.err;
    EXPECT_FALSE(contains(r.err, "Stdio dispatch loop started")) << r.err;
}

// A version request waits on the input, yet the output holds the device list alone, and the empty
// standard error shows that no log line was written.
TEST_F(Program, ListsTheDevicesWithoutALoggerOrInput) {
    const Outcome r = run("-L", kVersionFrame);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string expected;
    // Built from the same library call in this process, so both processes must see the same
    // devices in the same order.
    for (const auto& d : oaudio::getDevices()) {
        expected += "Device: " + d.name + ", #in/#out=" + std::to_string(d.numInputs) + "/" +
                    std::to_string(d.numOutputs) + "\n";
    }
    // Without this check an empty list would match an empty output and the test would show
    // nothing.
    EXPECT_FALSE(expected.empty()) << "the test ALSA configuration names no device";
    EXPECT_EQ(r.out, expected);
}

TEST_F(Program, HelpIsNoFailure) {
    const Outcome r = run("--help");
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. The help run exits with 0 although its standard error begins this way.
    EXPECT_EQ(r.err.rfind("FATAL: ", 0), 0u) << r.err;
    EXPECT_TRUE(contains(r.out, "vantrel_plugin")) << r.out;
    EXPECT_TRUE(contains(r.out, "List the available devices.")) << r.out;
    EXPECT_TRUE(contains(r.out, "REST")) << r.out;
}

TEST_F(Program, FatalFailures) {
    struct Case {
        const char* name;
        std::string plugin;  // empty: no vantrel_plugin.json
        std::string log;
        std::string args;
        std::string fatal;
    };
    // An empty object is enough to select a back end; its key is what counts. No such key, or two
    // of them, is fatal in the cases below.
    const std::string good = "{\"ladspa\":{}}";
    const Case cases[] = {
        {"no configuration", "", "{}", "", "FATAL: filesystem error: "},
        {"unknown level", good, "{\"level\":\"LOUD\"}", "",
         "FATAL: no such log level : LOUD (key 'level' in " + (config.path() / "vantrel_log.json").string() + ")\n"},
        {"no back end", "{}", "{}", "", "FATAL: No plugin definition found in config "},
        {"two back ends", "{\"x7m\":{},\"ladspa\":{}}", "{}", "", "FATAL: Multiple plugin definitions found in config "},
        {"bad -l", good, "{}", "-l LOUD", "FATAL: "},
        {"REST without framework", good, "{}", "REST GET a/gain",
         "FATAL: REST subcommand only valid when using x7M framework\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one directory, so the file from the constructor or from the case before
        // has to go first; otherwise "no configuration" would find one.
        fs::remove(config.path() / "vantrel_plugin.json");
        if (!c.plugin.empty()) config.write("vantrel_plugin.json", c.plugin);
        config.write("vantrel_log.json", c.log);
        const Outcome r = run(c.args);
        EXPECT_NE(r.status, 0);
        // Looks for a part of the text only, since several messages go on with a path or a system
        // error that the case does not spell out.
        EXPECT_TRUE(contains(r.err, c.fatal)) << r.err;
        EXPECT_EQ(r.out, "");
        // For a level refused on the command line any nonzero status will do; the other failures
        // must exit with exactly 1.
        if (std::string(c.name) != "bad -l") {
            EXPECT_EQ(r.status, 1);
        }
    }
}

// ---- REST and EVENTS in this process, on the fake request node and an event FIFO

class Service : public ::testing::Test {
protected:
    // env takes its value from config.path(), which works because config is declared before it.
    // The fake node is put in place before any test can call engine().
    Service() : env("VANTREL_CONFIG_DIR", config.path().string()) {
        node = std::make_shared<FakeRequestNode>();
        seam = std::make_unique<x7m::ScopedNodeIo>(node);
        config.write("vantrel_log.json", "{\"level\":\"ERROR\"}");
        // The device path is the fake node's default one, so the engine's configuration and the
        // node agree on it.
        config.write("vantrel_plugin.json",
                     "{\"x7m\":{\"pppDevice\":\"" + FakeRequestNode::Settings().path + "\",\"restUrlVolume\":\"v\"}}");
    }

    // Runs the engine once with the given arguments and returns its exit status. The streams are
    // emptied first, so out and err hold the latest call only, whereas node->requestTexts() goes
    // on growing over a test.
    int engine(std::vector<std::string> args) {
        args.insert(args.begin(), "vantrel_plugin");
        std::vector<const char*> argv;
        // The pointers lead into the strings of args, so args must not change from here until
        // runEngine returns.
        for (const auto& a : args) argv.push_back(a.c_str());
        out.str("");
        err.str("");
        EngineSetup setup;
        setup.out = &out;
        setup.err = &err;
        setup.eventNode = fifo.path();
        return runEngine(static_cast<int>(argv.size()), argv.data(), setup);
    }

    testsupport::TempDir config;
    testsupport::ScopedEnv env;
    std::shared_ptr<FakeRequestNode> node;
    std::unique_ptr<x7m::ScopedNodeIo> seam;
    x7m::sim::EventFifo fifo;
    std::ostringstream out;
    std::ostringstream err;
};

// The fake node answers "error" for paths it does not serve, which is all these need.
TEST_F(Service, RestSubstitutesArgumentsAndEchoes) {
    // The words after the path replace $1, $2 and so on, and each occurrence is replaced: $1$1
    // with 5 sends 55. The node's "error" answer is echoed after "< " and does not make the
    // command fail.
    EXPECT_EQ(engine({"REST", "PUT", "a/b/gain=$1", "5"}), 0) << err.str();
    EXPECT_EQ(out.str(), "> PUT a/b/gain=5\n< error\n");
    EXPECT_EQ(engine({"REST", "PUT", "a/b/gain=$1$1", "5"}), 0) << err.str();
    EXPECT_EQ(out.str(), "> PUT a/b/gain=55\n< error\n");
    EXPECT_EQ(node->requestTexts(), (std::vector<std::string>{"PUT a/b/gain=5", "PUT a/b/gain=55"}));
}

TEST_F(Service, RestRequestsAndFailures) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string sent;   // empty: nothing reaches the node
        std::string fatal;  // empty: no failure
    };
    // In a path, | and & are sent as /, so a|gain arrives as a/gain. A POST without a value gets
    // ={}, a PUT without one is refused, and so is a path of a single part. These refusals come
    // before anything is sent. The -l option may stand before or after the method and path.
    const Case cases[] = {
        {{"REST", "GET", "a|gain"}, 0, "GET a/gain", ""},
        {{"REST", "POST", "a/b/reset"}, 0, "POST a/b/reset={}", ""},
        {{"REST", "GET", "a/b&c_d"}, 0, "GET a/b/c_d", ""},
        {{"REST", "PUT", "a/b/gain=$2", "5"}, 1, "", "FATAL: Not enough arguments supplied on command line\n"},
        {{"REST", "PUT", "a/b/gain"}, 1, "", "FATAL: Failed to match command regexp\n"},
        {{"REST", "GET", "gain"}, 1, "", "FATAL: Failed to match command regexp\n"},
        {{"REST", "-l", "DEBUG", "GET", "a|gain"}, 0, "GET a/gain", ""},
        {{"REST", "GET", "a|gain", "-l", "DEBUG"}, 0, "GET a/gain", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        // The count before the call is needed because the node still holds the requests of the
        // earlier cases.
        const size_t before = node->requestTexts().size();
        EXPECT_EQ(engine(c.args), c.status) << err.str();
        const auto texts = node->requestTexts();
        if (c.sent.empty()) {
            EXPECT_EQ(texts.size(), before);
        } else {
            ASSERT_EQ(texts.size(), before + 1);
            EXPECT_EQ(texts.back(), c.sent);
        }
        EXPECT_EQ(err.str(), c.fatal);
    }
}

TEST_F(Service, RestFileRunsTwoWordLinesUntilTheFirstFailure) {
    testsupport::TempDir dir;
    // Lines that do not have exactly two words are skipped, and two blanks between words count as
    // one. $1 is taken from the word after the file name, here 7. BAD ends the run with status 1,
    // so the last line is not sent, but the requests before it have already gone out.
    const fs::path file = dir.write("requests", "GET a/gain\n"
                                                "this line has four words\n"
                                                "\n"
                                                "PUT  a/b/gain=$1\n"
                                                "BAD a/gain\n"
                                                "GET a/never\n");
    EXPECT_EQ(engine({"REST", "FILE", file.string(), "7"}), 1);
    EXPECT_EQ(node->requestTexts(), (std::vector<std::string>{"GET a/gain", "PUT a/b/gain=7"}));
    EXPECT_EQ(err.str(), "FATAL: Method BAD invalid\n");
    EXPECT_EQ(out.str(), "> GET a/gain\n< error\n> PUT a/b/gain=7\n< error\n");

    EXPECT_EQ(engine({"REST", "FILE", (dir.path() / "none").string()}), 1);
    EXPECT_EQ(err.str(), "FATAL: Could not open file '" + (dir.path() / "none").string() + "'\n");
}

TEST_F(Service, RestFileLinesBeyondTheBufferEndTheFile) {
    testsupport::TempDir dir;
    // 1023 characters fill the line buffer exactly and are whole; 1100 are cut.
    const std::string exact = "GET a/" + std::string(1023 - 6 - 5, 'x') + "/gain";
    // 6 characters of "GET a/", 1012 of filling and 5 of "/gain" make 1023. A change to either end
    // of the text has to be balanced in the filling.
    ASSERT_EQ(exact.size(), 1023u);
    const std::string longer = "GET b/" + std::string(1100, 'y') + "/gain";
    const fs::path file = dir.write("requests", exact + "\nGET a/second\n" + longer + "\nGET a/never\n");
    // The long line has 1111 characters; its first 1023 are still sent, without the "/gain" at its
    // end. Reading stops there, so "GET a/never" does not go out, yet the status is 0.
    EXPECT_EQ(engine({"REST", "FILE", file.string()}), 0) << err.str();
    const auto texts = node->requestTexts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], exact);
    EXPECT_EQ(texts[1], "GET a/second");
    EXPECT_EQ(texts[2], longer.substr(0, 1023));
}

TEST_F(Service, EventsAreWrittenToStandardErrorUntilInputEnds) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The stream takes over the read end, so fclose(input) closes it later; the write end is
    // closed by hand, and that is what gives the engine its end of input.
    FILE* input = ::fdopen(pipeFds[0], "r");
    FILE* replies = std::tmpfile();
    std::ostringstream events;
    int status = -1;
    // The engine blocks until its input ends, so it runs in a thread while the test plays the
    // other side. status and events are read only after the join, when nothing writes to them any
    // more.
    std::thread engineThread([&] {
        std::vector<const char*> argv = {"vantrel_plugin", "EVENTS"};
        EngineSetup setup;
        setup.input = input;
        setup.replies = replies;
        setup.out = &out;
        setup.err = &events;
        setup.eventNode = fifo.path();
        status = runEngine(static_cast<int>(argv.size()), argv.data(), setup);
    });
    fifo.writeRecords({"qvdsp start={\"fs\":48000}", "volume gain=0.5"});
    // The records must be read before the input ends, or the engine could stop with events still
    // in the FIFO.
    fifo.waitDrained();
    fifo.close();
    const std::string frame = "\002{\"id\":1}\003";
    ASSERT_EQ(::write(pipeFds[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ::close(pipeFds[1]);
    engineThread.join();
    std::fclose(input);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(events.str(), "qvdsp start={\"fs\":48000}\nvolume gain=0.5\n");
    // A position of 0 means that nothing was written: the frame on the input gets no reply while
    // the engine serves EVENTS.
    EXPECT_EQ(std::ftell(replies), 0L);
    std::fclose(replies);
}

}  // namespace
