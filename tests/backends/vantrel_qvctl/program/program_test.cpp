// vantrel_qvctl as a real process: the bytes its client mode sends, the command line and
// its refusals, fatal start-up failures, and the daemon on the fake engine (updates,
// reload, shutdown, waits past their bound, a failing task, stop signals). Every run
// uses the fixed command-line endpoint, in a /tmp/orvan of this program's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orpc/Client.h"
#include "orpc/Messages.h"
#include "orpc/Protocol.h"
#include "tests/backends/qvctl_impl/EngineFixture.h"
#include "tests/orpc/DepartingClients.h"
#include "tests/orpc/RawPeer.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/EndpointLock.h"
#include "tests/support/PrivateOrvan.h"
#include "tests/support/TempDir.h"
#include "tests/support/TimeScale.h"

namespace {

using nlohmann::json;
using orpctest::Bytes;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string kCliUrl = "ipc:///tmp/orvan/vantrel/vantrel_qvctl_cli.ipc";
const std::string kCliSocket = "/tmp/orvan/vantrel/vantrel_qvctl_cli.ipc";
const std::string kBin = VANTREL_QVCTL_BIN;

const bool kPrivateOrvan = testsupport::enterPrivateOrvan();
const auto* const kEndpointLock = ::testing::AddGlobalTestEnvironment(new testsupport::EndpointLock);

// One run of the program (or of a program of the build machine) with its two streams
// collected.
class Child : public testsupport::ChildProgram {
public:
    explicit Child(const std::string& args, const std::string& workingDirectory = std::string(),
                   const std::string& binary = kBin, testsupport::Machine machine = testsupport::Machine::Target)
        : ChildProgram(binary, args, std::string(), std::chrono::seconds(30), workingDirectory, machine) {}
    // Waits (bounded) until standard error holds the text; false when the child ended first.
    bool waitForErr(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(30)) {
        for (const auto end = Clock::now() + bound; Clock::now() < end;) {
            if (err().find(text) != std::string::npos) return true;
            if (!running()) return err().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

struct Finished {
    int status;
    std::string out, err;
};

Finished runProgram(const std::string& args) {
    Child child(args);
    const int status = child.wait();
    return {status, child.out(), child.err()};
}

// Position of the log line at the level whose message starts with text; npos when none.
size_t lineAt(const std::string& log, const std::string& level, const std::string& text, size_t from = 0) {
    for (size_t at = log.find("| " + text, from); at != std::string::npos; at = log.find("| " + text, at + 1)) {
        const size_t begin = log.rfind('\n', at);
        const std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
        if (line.find("| " + level) != std::string::npos) return at;
    }
    return std::string::npos;
}

size_t countOf(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// The message of the last log line.
std::string lastMessage(const std::string& log) {
    size_t end = log.find_last_not_of('\n');
    if (end == std::string::npos) return std::string();
    const size_t begin = log.rfind('\n', end);
    const std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1, end - begin);
    const size_t bar = line.rfind("| ");
    return bar == std::string::npos ? line : line.substr(bar + 2);
}

// A process that has exited (a zombie included) counts as gone.
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// The command line of a process, its words separated by blanks; empty once it is gone.
std::string commandOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string words((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(words.begin(), words.end(), '\0', ' ');
    return words;
}

struct Outcome {
    int32_t status = 0;
    std::string text;
};

// A request as the engine sends it, waiting longer than the daemon's own bound.
Outcome request(const char* method, const vantrel_qvctl_cli::do_update_data* update = nullptr) {
    try {
        orpc::Client client(kCliUrl, 20000);
        if (update != nullptr) {
            client.call(method, *update);
        } else {
            client.call(method);
        }
        return {};
    } catch (const orpc::ClientException& e) {
        return {e.status, e.what()};
    }
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        system_ = {
            {"deviceInfo",
             {{"manufacturer", "Acme"}, {"model_name", "X1"}, {"speaker_alignment_info", json::object()},
              {"uuid", {{"seed_value", "abc"}}}, {"num_filter_slots", 2}}},
            {"speakerInfo",
             {{{"name", "L"}, {"type", "FULLRANGE_SPEAKER"}, {"group_id", 0}},
              {{"name", "R"}, {"type", "FULLRANGE_SPEAKER"}, {"group_id", 1}}}},
            {"topology",
             {{"fiirInfo", {{{"variant", 0}, {"samplerate", 48000}}}},
              {"filterStorePath", (config_.path() / "store").string()},
              {"filterStateFilePath", (config_.path() / "state.json").string()}}},
            {"backends",
             {{"filter_control", url("fc")}, {"stimuli", url("st")}, {"notification", url("nt")}}}};
        daemon_ = {{"samplerate", 48000}, {"block_size", 256}, {"update_on_start", true}};
        setInitActions(json::array({{{"result", {{"status", 0}}}}}));
        testsupport::makeEndpointFolder();
    }

    std::string url(const std::string& name) const { return "ipc://" + (config_.path() / (name + ".ipc")).string(); }
    std::string startsPath() const { return (engine_.dir() / "starts.log").string(); }

    // The engine's answers to qvctl_init, in turn (the last one repeats).
    void setInitActions(const json& actions) {
        engine_.setScript({{"starts", startsPath()},
                           {"methods",
                            {{"qvctl_version", json::array({{{"result", {{"status", 0}, {"version", "v7.6.2"}}}}})},
                             {"qvctl_init", actions}}}});
    }

    void writeConfig() const {
        config_.write("vantrel.json", system_.dump());
        config_.write("vantrel_qvctl.json", daemon_.dump());
        config_.write("vantrel_log.json", R"({"level": "DEBUG", "stderr": true})");
        config_.write("qvctl_impl_com.json", json({{"cmd", engine_.cmd()}, {"timeout", {{"*", 20000}}}}).dump());
    }

    // Starts the daemon and waits until its command-line endpoint serves; empty when it
    // does not (then nothing may be sent: the endpoint may be another program's).
    std::unique_ptr<Child> startDaemon(const std::string& args = std::string(), const std::string& cwd = std::string()) {
        writeConfig();
        auto daemon = std::make_unique<Child>(args, cwd);
        if (daemon->waitForErr("server started for url '" + kCliUrl + "'")) return daemon;
        ADD_FAILURE() << "the daemon does not serve\n" << daemon->err();
        return nullptr;
    }

    std::vector<pid_t> engineStarts() const {
        std::vector<pid_t> out;
        std::ifstream in(startsPath());
        for (std::string line; std::getline(in, line);) out.push_back(static_cast<pid_t>(std::stol(line)));
        return out;
    }

    // Params of every qvctl_init the engines received, in order.
    std::vector<json> inits() const {
        std::vector<json> out;
        for (const auto& r : engine_.requests())
            if (r.value("method", "") == "qvctl_init") out.push_back(r["params"]);
        return out;
    }

    bool waitForInits(size_t count) const {
        for (const auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
            if (inits().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // An engine of this test runs as pid: its command line names this test's script. The
    // number alone is not enough: once the machine's pids wrap around, an ended engine's
    // pid goes to the next process started (a departing client, say).
    bool engineAlive(pid_t pid) const {
        return alive(pid) && commandOf(pid).find(engine_.scriptPath()) != std::string::npos;
    }

    // The daemon ended normally: status 0, its shutdown line last (when INFO is written),
    // no engine left.
    void expectCleanEnd(Child& daemon, bool infoWritten = true) {
        const int status = daemon.wait();
        const std::string log = daemon.err();
        EXPECT_EQ(status, 0) << log;
        if (infoWritten) {
            EXPECT_EQ(lastMessage(log), kBin + " shutdown") << log;
        }
        for (pid_t pid : engineStarts()) EXPECT_FALSE(engineAlive(pid)) << pid;
    }

    // After refused set-ups: a good one at rate and block reaches the engine as its second
    // initialisation, and the daemon then shuts down cleanly.
    void expectSetUpThenCleanEnd(Child& daemon, int32_t rate, int32_t block) {
        const vantrel_qvctl_cli::do_update_data good{rate, block, 0, 0};
        EXPECT_EQ(request("cli_do_update", &good).status, 0) << daemon.err();
        ASSERT_EQ(inits().size(), 2u);
        EXPECT_EQ(inits()[1]["samplerate"], rate);
        EXPECT_EQ(request("cli_do_shutdown").status, 0);
        expectCleanEnd(daemon);
    }

    testsupport::TempDir config_;
    testsupport::ScopedEnv env_{"VANTREL_CONFIG_DIR", config_.path().string()};
    qvctltest::EngineFiles engine_;
    json system_;
    json daemon_;
};

// The record goes out as the cli's memory holds it, after the two framing words.
TEST_F(ProgramTest, CliSendsTheUpdateRecordAsRawHostOrderBytes) {
    writeConfig();
    // Listening before the cli starts, and until the test ends: the cli's start (seconds
    // for a sanitizer build on a loaded machine) is waited for by waiting for the cli
    // itself, not by a peer program's own time limit.
    orpctest::RepStub stub(kCliUrl, [](const Bytes&) { return std::optional<Bytes>(Bytes(8, 0)); });  // status 0
    const Finished cli = runProgram("cli --sample-rate 44100");
    EXPECT_EQ(cli.status, 0) << cli.err;
    const auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Little-endian host: 44100 is 44 AC 00 00.
    EXPECT_EQ(orpctest::hex(seen[0]), "936C63515DC8054344AC0000000000000000000000000000");
}

TEST_F(ProgramTest, TheParserRefusesBeforeAnythingIsSent) {
    writeConfig();
    orpctest::RepStub stub(kCliUrl, [](const Bytes&) { return std::optional<Bytes>(Bytes(8, 0)); });
    struct Case {
        const char* args;
        int status;
    };
    const Case refused[] = {
        {"cli --reload --sample-rate 48000", 108},
        {"cli --reload --block-size 128", 108},
        {"cli --shutdown --reload", 108},
        {"cli --shutdown --sample-rate 48000", 108},
        {"-l warn cli", 105},
        {"cli --sample-rate x", 104},
        {"cli --bogus", 109},
    };
    for (const auto& c : refused) {
        const Finished run = runProgram(c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.err << run.out;
    }
    EXPECT_TRUE(stub.requests().empty());

    // Each accepted form sends exactly one request.
    const std::pair<const char*, Bytes> accepted[] = {
        {"-l WARN cli", orpctest::concat({orpctest::word(orpc_tag("cli_do_update")),
                                          orpctest::word(orpc_tag("vantrel_qvctl_cli::do_update_data")), Bytes(16, 0)})},
        {"cli --block-size 128", orpctest::concat({orpctest::word(orpc_tag("cli_do_update")),
                                                   orpctest::word(orpc_tag("vantrel_qvctl_cli::do_update_data")),
                                                   Bytes(4, 0), Bytes{128, 0, 0, 0}, Bytes(8, 0)})},
        {"cli --reload", orpctest::word(orpc_tag("cli_do_reload"))},
        {"cli --shutdown", orpctest::word(orpc_tag("cli_do_shutdown"))},
    };
    for (size_t i = 0; i < std::size(accepted); ++i) {
        const Finished run = runProgram(accepted[i].first);
        EXPECT_EQ(run.status, 0) << accepted[i].first << "\n" << run.err;
        const auto seen = stub.requests();
        ASSERT_EQ(seen.size(), i + 1) << accepted[i].first;
        EXPECT_EQ(orpctest::hex(seen[i]), orpctest::hex(accepted[i].second)) << accepted[i].first;
    }
}

// Whether some program serves the endpoint; only dials, sends nothing.
bool endpointServed() {
    try {
        orpc::Client probe(kCliUrl, 1000);
        return true;
    } catch (const orpc::ClientException&) {
        return false;
    }
}

TEST_F(ProgramTest, AClientWithoutADaemonFailsToConnect) {
    writeConfig();
    ASSERT_FALSE(endpointServed()) << "another program serves " << kCliUrl;
    const Finished run = runProgram("cli --sample-rate 48000");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("FATAL: ", 0), 0u) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Failed to connect to " + kCliUrl));
}

TEST_F(ProgramTest, AMissingConfigurationFileIsFatalEvenForHelp) {
    writeConfig();
    EXPECT_EQ(runProgram("--help").status, 0);
    // A level the log core does not know can only come from the logging configuration.
    config_.write("vantrel_log.json", R"({"level": "LOUD"})");
    const Finished loud = runProgram("--help");
    EXPECT_EQ(loud.status, 1);
    EXPECT_EQ(loud.err, "FATAL: no such log level : LOUD (key 'level' in " + (config_.path() / "vantrel_log.json").string() +
                            ")\n");
    for (const char* file : {"vantrel_log.json", "vantrel.json", "vantrel_qvctl.json"}) {
        writeConfig();
        std::filesystem::remove(config_.path() / file);
        for (const char* args : {"--help", "cli --help", ""}) {
            const Finished run = runProgram(args);
            EXPECT_EQ(run.status, 1) << file << " " << args;
            // Only log lines of the property library may come before it.
            EXPECT_TRUE(run.err.rfind("FATAL: ", 0) == 0 || run.err.find("\nFATAL: ") != std::string::npos)
                << file << " " << args << "\n" << run.err;
            EXPECT_EQ(run.out.find("Usage"), std::string::npos);
        }
    }
}

TEST_F(ProgramTest, FactoryFailuresAtStartAreFatal) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string fatal;
    };
    const Case cases[] = {
        {"missing key file", [&] { system_["topology"]["signing"] = {{"key", "nokey.pem"}}; },
         "FATAL: Failed to open RSA public key file: " + (config_.path() / "nokey.pem").string() +
             " (key 'topology/signing/key' in " + (config_.path() / "vantrel.json").string() +
             ": No such file or directory)\n"},
        {"no samplerate", [&] { daemon_.erase("samplerate"); }, "FATAL: Setting 'samplerate' not found in "},
        {"bad socket mode", [&] { daemon_["ipc_socket_mode"] = "rw"; },
         "FATAL: Invalid 'ipc_socket_mode' in vantrel_qvctl.json: rw\n"},
    };
    const json system = system_;
    const json daemon = daemon_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system_ = system;
        daemon_ = daemon;
        c.change();
        writeConfig();
        const Finished run = runProgram("");
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(c.fatal));
        // The shutdown line is written on this way out too, before the fatal text.
        const size_t shutdown = lineAt(run.err, "INFO", kBin + " shutdown");
        EXPECT_NE(shutdown, std::string::npos) << run.err;
        EXPECT_LT(shutdown, run.err.find("FATAL: "));
    }
    // WARN is the log core's WARNING; the line naming the level is written at it.
    system_["topology"]["signing"] = {{"key", "nokey.pem"}};
    writeConfig();
    const Finished warn = runProgram("-l WARN");
    EXPECT_EQ(warn.status, 1);
    EXPECT_NE(lineAt(warn.err, "WARNING", "Log level set to WARNING"), std::string::npos) << warn.err;
    EXPECT_EQ(lineAt(warn.err, "INFO", kBin + " shutdown"), std::string::npos) << warn.err;
}

TEST_F(ProgramTest, UpdatesReloadAndShutdownOnTheEngine) {
    daemon_["ipc_socket_mode"] = "0600";
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    // Without -l the configuration's level holds, and the line says so at that level.
    EXPECT_NE(lineAt(daemon->err(), "DEBUG", "Log level set to DEBUG"), std::string::npos) << daemon->err();
    struct stat st {};
    ASSERT_EQ(::stat(kCliSocket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(waitForInits(1));

    Finished cli = runProgram("cli");
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_NE(lineAt(daemon->err(), "DEBUG", "No update needed."), std::string::npos);
    EXPECT_EQ(inits().size(), 1u);

    cli = runProgram("cli --sample-rate 44100");
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_NE(lineAt(daemon->err(), "INFO", "(Re)initializing sub-system with samplerate=44100, block_size=0"),
              std::string::npos);
    ASSERT_EQ(inits().size(), 2u);
    EXPECT_EQ(inits()[1]["samplerate"], 44100);
    EXPECT_EQ(inits()[1]["max_block_size"], 256);

    cli = runProgram("cli --sample-rate 48000");
    EXPECT_EQ(cli.status, 0) << cli.err;
    ASSERT_EQ(inits().size(), 3u);
    // The engine's request, the same rate and size: the handler's update still runs.
    const vantrel_qvctl_cli::do_update_data engine{48000, 256, 1, 0};
    EXPECT_EQ(request("cli_do_update", &engine).status, 0);
    const std::string log = daemon->err();
    EXPECT_NE(lineAt(log, "INFO", "(Re)initializing sub-system with samplerate=48000, block_size=256"), std::string::npos);
    EXPECT_EQ(countOf(log, "sample_rate = 48000, block_size = 256, reinit = 0"), 2u) << log;
    EXPECT_NE(lineAt(log, "INFO", "Skipping init due to sample rate and block size match"), std::string::npos);
    EXPECT_EQ(inits().size(), 3u);

    ASSERT_EQ(engineStarts().size(), 1u);
    cli = runProgram("cli --reload");
    EXPECT_EQ(cli.status, 0) << cli.err;
    const std::string reloaded = daemon->err();
    const size_t closing = lineAt(reloaded, "DEBUG", "Closing previous RpcHandler (previous server = 0x");
    const size_t creating = lineAt(reloaded, "DEBUG", "Creating new RpcHandler", closing);
    const size_t started = lineAt(reloaded, "INFO", "Server (re)started with samplerate=48000, block_size=256", creating);
    EXPECT_NE(closing, std::string::npos) << reloaded;
    EXPECT_NE(creating, std::string::npos) << reloaded;
    EXPECT_NE(started, std::string::npos) << reloaded;
    EXPECT_LT(reloaded.find("Received reload message"), closing);
    const auto starts = engineStarts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_FALSE(engineAlive(starts[0]));
    EXPECT_TRUE(engineAlive(starts[1]));
    // The first engine saw the end of its input, and the second was asked only after it.
    const auto frames = engine_.frames();
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "<eof>"), 1);
    const auto eof = std::find(frames.begin(), frames.end(), "<eof>");
    ASSERT_NE(eof, frames.end());
    EXPECT_NE(eof + 1, frames.end());

    cli = runProgram("cli --shutdown");
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_NE(daemon->err().find("Received shutdown message"), std::string::npos);
    expectCleanEnd(*daemon);
}

TEST_F(ProgramTest, WaitsPastTheirBoundFailWhileTheTasksStillRunInOrder) {
    setInitActions(json::array({{{"result", {{"status", 0}}}},
                                {{"result", {{"status", 0}}}, {"delay_ms", 8000}},
                                {{"result", {{"status", 0}}}}}));
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    const vantrel_qvctl_cli::do_update_data update{44100, 0, 0, 0};
    auto slow = std::async(std::launch::async, [&] { return request("cli_do_update", &update); });
    ASSERT_TRUE(waitForInits(2));  // the update task now waits on the engine
    auto reload = std::async(std::launch::async, [] { return request("cli_do_reload"); });
    ASSERT_TRUE(daemon->waitForErr("Received reload message"));

    const Outcome outcomes[] = {slow.get(), reload.get()};
    const char* texts[] = {"Failed to wait for update data", "Failed to wait for reload"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(outcomes[i].status, -99) << texts[i];
        EXPECT_THAT(outcomes[i].text, HasSubstr(texts[i]));
        EXPECT_NE(lineAt(daemon->err(), "ERROR", texts[i]), std::string::npos) << texts[i];
    }
    // Both still run, one after the other: the update, then the reload.
    ASSERT_TRUE(daemon->waitForErr("Server (re)started with samplerate=48000, block_size=256")) << daemon->err();
    EXPECT_EQ(request("cli_do_shutdown").status, 0);
    expectCleanEnd(*daemon);
    const std::string log = daemon->err();
    const size_t started = lineAt(log, "INFO", "Server (re)started with samplerate=48000, block_size=256");
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_LT(lineAt(log, "INFO", "(Re)initializing sub-system with samplerate=44100"), started);
    EXPECT_NE(lineAt(log, "DEBUG", "Closing previous RpcHandler", started), std::string::npos);
    EXPECT_EQ(engineStarts().size(), 2u);
}

TEST_F(ProgramTest, AFailingTaskAnswersItsRequesterAndEndsTheDaemon) {
    setInitActions(json::array({{{"result", {{"status", 0}}}}, {{"result", {{"status", 28675}}}}}));
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    const vantrel_qvctl_cli::do_update_data update{44100, 0, 0, 0};
    const Outcome outcome = request("cli_do_update", &update);
    EXPECT_EQ(outcome.status, -99) << daemon->err();
    EXPECT_THAT(outcome.text, HasSubstr("qvdsp init failed"));
    EXPECT_EQ(daemon->wait(), 1);
    const std::string log = daemon->err();
    EXPECT_THAT(log, HasSubstr("\nFATAL: qvdsp init failed"));
    EXPECT_NE(lineAt(log, "INFO", kBin + " shutdown"), std::string::npos) << log;
    for (pid_t pid : engineStarts()) EXPECT_FALSE(engineAlive(pid)) << pid;
}

// A rate or block size the runtime would refuse never reaches a task that would end the
// daemon: the request is refused with the runtime's status and the daemon serves on with
// what it had (the engine is not asked again).
TEST_F(ProgramTest, AnUpdateTheRuntimeWouldRefuseIsRefusedAndTheDaemonServesOn) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    const struct {
        int32_t rate, block;
        const char* text;
    } refused[] = {
        {-1, 0, "sample_rate = -1, block_size = 256 refused by the runtime (Unsupported)"},
        {0, 1, "sample_rate = 48000, block_size = 1 refused by the runtime (Invalid argument)"},
        {0, 2, "sample_rate = 48000, block_size = 2 refused by the runtime (Invalid argument)"},
        {0, 3, "sample_rate = 48000, block_size = 3 refused by the runtime (Invalid argument)"},
        {0, -256, "sample_rate = 48000, block_size = -256 refused by the runtime (Invalid argument)"},
        {0, 16384, "sample_rate = 48000, block_size = 16384 refused by the runtime (Invalid argument)"},
        {31999, 0, "sample_rate = 31999, block_size = 256 refused by the runtime (Unsupported)"},
        {200000, 0, "sample_rate = 200000, block_size = 256 refused by the runtime (Unsupported)"},
        {96000, 4, "sample_rate = 96000, block_size = 4 refused by the runtime (Invalid argument)"},
        {44100, 100, "sample_rate = 44100, block_size = 100 refused by the runtime (Invalid argument)"},
    };
    for (const auto& c : refused) {
        const vantrel_qvctl_cli::do_update_data update{c.rate, c.block, 0, 0};
        const Outcome outcome = request("cli_do_update", &update);
        EXPECT_EQ(outcome.status, STATUS_INVALID_ARGUMENT) << c.text << "\n" << outcome.text;
        EXPECT_THAT(outcome.text, HasSubstr(c.text));
        EXPECT_TRUE(daemon->running()) << c.text << "\n" << daemon->err();
        EXPECT_EQ(request("cli_do_update", nullptr).status, STATUS_ARGUMENT_TYPE_ERROR) << "the daemon does not serve";
    }
    EXPECT_EQ(inits().size(), 1u) << "a refused word reached the engine";
    // The command line reports it and the daemon goes on with its rate and size.
    const Finished cli = runProgram("cli --sample-rate -1");
    EXPECT_NE(cli.status, 0);
    EXPECT_THAT(cli.err, HasSubstr("sample_rate = -1, block_size = 256 refused by the runtime (Unsupported)"));
    EXPECT_NE(lineAt(daemon->err(), "WARNING", "sample_rate = -1, block_size = 256 refused"), std::string::npos)
        << daemon->err();
    expectSetUpThenCleanEnd(*daemon, 44100, 0);
}

// The same for a block the live topology's own processor cannot take: an MRFIR device's
// slowest layer runs at a sixty-fourth of the base rate's block, so 64 at 96000 (32 at
// the base rate) and 128 at 192000 are refused where they pass every other topology.
TEST_F(ProgramTest, AnMrfirDeviceRefusesABlockItsLayersCannotSplitAndServesOn) {
    daemon_["live_topology"] = "MRFIR";
    system_["topology"]["mrfirInfo"] = {{{"variant", 0}, {"samplerate", 48000}}};
    system_["topology"]["resampleInfo"] = {{{"variant", 0}}};
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    const struct {
        int32_t rate, block;
        const char* text;
    } refused[] = {
        {96000, 64, "sample_rate = 96000, block_size = 64 refused by the runtime (Invalid argument)"},
        {192000, 128, "sample_rate = 192000, block_size = 128 refused by the runtime (Invalid argument)"},
        {88200, 8, "sample_rate = 88200, block_size = 8 refused by the runtime (Invalid argument)"},
        {48000, 32, "sample_rate = 48000, block_size = 32 refused by the runtime (Invalid argument)"},
    };
    for (const auto& c : refused) {
        const vantrel_qvctl_cli::do_update_data update{c.rate, c.block, 0, 0};
        const Outcome outcome = request("cli_do_update", &update);
        EXPECT_EQ(outcome.status, STATUS_INVALID_ARGUMENT) << c.text << "\n" << outcome.text;
        EXPECT_THAT(outcome.text, HasSubstr(c.text));
        EXPECT_TRUE(daemon->running()) << c.text << "\n" << daemon->err();
    }
    // The command line's own word is refused the same way.
    const Finished cli = runProgram("cli --sample-rate 96000 --block-size 64");
    EXPECT_NE(cli.status, 0);
    EXPECT_THAT(cli.err, HasSubstr("sample_rate = 96000, block_size = 64 refused by the runtime (Invalid argument)"));
    EXPECT_TRUE(daemon->running()) << daemon->err();
    EXPECT_EQ(inits().size(), 1u) << "a refused word reached the engine";
    // The smallest block the layers take at 96000 is set up.
    expectSetUpThenCleanEnd(*daemon, 96000, 128);
}

// The filter state file as outside writers leave it, at start and at every reload: cut
// off, empty, nested 100,000 levels deep, and rewritten with `>` by another writer while
// the daemon reloads in a loop. The daemon never exits, names the file each time, and the
// outside writer's last text is what the file holds (the daemon never writes it).
TEST_F(ProgramTest, AStateFileThatFailsToReadNeverEndsTheDaemon) {
    const std::filesystem::path state = config_.path() / "state.json";
    auto writeState = [&](const std::string& text) {
        std::FILE* f = std::fopen(state.c_str(), "w");  // truncates, as a shell's `>` does
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    writeState(R"({"active_slot": 0, "filteri)");
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    EXPECT_THAT(daemon->err(), HasSubstr("Cannot read the filter state file " + state.string() + ": "));
    const std::vector<std::string> texts = {"", std::string(100000, '[') + std::string(100000, ']'),
                                            R"({"active_slot": 0, "filteri)", R"({"active_slot": "0"})"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 30));
        writeState(text);
        const Finished cli = runProgram("cli --reload");
        EXPECT_EQ(cli.status, 0) << cli.err;
        EXPECT_TRUE(alive(daemon->pid()));
    }
    std::atomic<bool> done{false};
    std::string last;
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            last = "{\"active_slot\": -1, \"filtering_enabled\": " + std::string(i % 2 ? "true" : "false") + "}";
            std::FILE* f = std::fopen(state.c_str(), "w");
            if (f == nullptr) continue;
            std::fputs(last.substr(0, last.size() / 2).c_str(), f);
            std::fflush(f);
            std::fputs(last.substr(last.size() / 2).c_str(), f);
            std::fclose(f);
        }
    });
    for (int round = 0; round < 10; ++round) {
        const Finished cli = runProgram(round % 2 ? "cli --reload" : "cli --sample-rate " + std::string(round % 4 ? "44100" : "48000"));
        EXPECT_EQ(cli.status, 0) << cli.err;
    }
    done = true;
    writer.join();
    EXPECT_TRUE(alive(daemon->pid()));
    EXPECT_EQ(testsupport::readFile(state), last);
    const Finished cli = runProgram("cli --shutdown");
    EXPECT_EQ(cli.status, 0) << cli.err;
    expectCleanEnd(*daemon);
}

// A reload checks the configuration before it changes anything: each configuration the
// factory or the runtime would refuse is refused with -95 and a text naming the file, the
// key, the value and what the key takes, the engine is not started again and the daemon
// serves on with the configuration it has; mended, the reload goes through.
TEST_F(ProgramTest, AReloadOfAConfigurationThatWouldBeRefusedChangesNothing) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    const std::string systemFile = (config_.path() / "vantrel.json").string();
    const std::string daemonFile = (config_.path() / "vantrel_qvctl.json").string();
    const struct Row {
        const char* what;
        std::function<void(json& system, json& daemon)> edit;
        std::vector<std::string> says;
    } rows[] = {
        {"missing signing key file", [](json& s, json&) { s["topology"]["signing"] = {{"key", "gone.pem"}}; },
         {"Failed to open RSA public key file: " + (config_.path() / "gone.pem").string() +
          " (key 'topology/signing/key' in " + systemFile + ": No such file or directory)"}},
        {"negative slot count", [](json& s, json&) { s["deviceInfo"]["num_filter_slots"] = -1; },
         {"Invalid value -1 of key 'deviceInfo/num_filter_slots' in " + systemFile}},
        {"missing rate", [](json&, json& d) { d.erase("samplerate"); },
         {"Setting 'samplerate' not found in " + daemonFile}},
        {"block size as text", [](json&, json& d) { d["block_size"] = "256"; },
         {"Setting 'block_size' not found in " + daemonFile + ": it holds the string \"256\", expected a number"}},
        {"taps over the range", [](json&, json& d) { d["topology_details.fiir.max_num_fir_taps"] = 65536; },
         {"Invalid value in qvdsp config: Number of taps 65536 invalid for FIIR "
          "(topology_details.fiir.max_num_fir_taps: 128 to 2048) (in " + daemonFile + ")"}},
        {"gain out of range", [](json&, json& d) { d["dsp_gain"] = 2.0; },
         {"dsp_gain (2.000000) out of range (0.1 to 1.0)", daemonFile}},
        {"a stream the runtime refuses", [](json&, json& d) { d["block_size"] = 100; },
         {"sample_rate = 48000, block_size = 100 (keys 'samplerate' and 'block_size' in " + daemonFile +
          ") refused by the runtime (Invalid argument)"}},
    };
    const json system = system_;
    const json daemonConfig = daemon_;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        system_ = system;
        daemon_ = daemonConfig;
        row.edit(system_, daemon_);
        config_.write("vantrel.json", system_.dump());
        config_.write("vantrel_qvctl.json", daemon_.dump());
        const Outcome outcome = request("cli_do_reload");
        EXPECT_EQ(outcome.status, STATUS_INVALID_ARGUMENT) << outcome.text;
        EXPECT_THAT(outcome.text, HasSubstr("Reload refused, the daemon serves on with the configuration it has: "));
        for (const std::string& text : row.says) EXPECT_THAT(outcome.text, HasSubstr(text));
        EXPECT_TRUE(daemon->running()) << daemon->err();
        EXPECT_EQ(request("cli_do_update", nullptr).status, STATUS_ARGUMENT_TYPE_ERROR) << "the daemon does not serve";
    }
    EXPECT_EQ(inits().size(), 1u) << "a refused reload reached the engine";
    // The command line prints the refusal and ends with 1.
    const Finished cli = runProgram("cli --reload");
    EXPECT_EQ(cli.status, 1);
    EXPECT_THAT(cli.err, HasSubstr("Reload refused, the daemon serves on with the configuration it has: "));
    EXPECT_THAT(cli.err, HasSubstr("sample_rate = 48000, block_size = 100"));
    EXPECT_TRUE(daemon->running()) << daemon->err();
    // Mended, the reload goes through.
    system_ = system;
    daemon_ = daemonConfig;
    config_.write("vantrel.json", system_.dump());
    config_.write("vantrel_qvctl.json", daemon_.dump());
    const Finished mended = runProgram("cli --reload");
    EXPECT_EQ(mended.status, 0) << mended.err;
    EXPECT_EQ(inits().size(), 2u);
    EXPECT_EQ(runProgram("cli --shutdown").status, 0);
    expectCleanEnd(*daemon);
}

// The stop does not wait out a slow engine (it must end within two seconds whatever the
// engine does): the running task's call is cut off with the going-down failure, its
// requester is answered with it, and the task queued behind it never runs.
TEST_F(ProgramTest, SigintDuringALongTaskCutsItOffAndRunsNoOther) {
    setInitActions(json::array({{{"result", {{"status", 0}}}}, {{"result", {{"status", 0}}}, {"delay_ms", 4000}}}));
    auto daemon = startDaemon("-l INFO");
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    const vantrel_qvctl_cli::do_update_data update{44100, 0, 0, 0};
    auto slow = std::async(std::launch::async, [&] { return request("cli_do_update", &update); });
    ASSERT_TRUE(waitForInits(2));
    auto reload = std::async(std::launch::async, [] { return request("cli_do_reload"); });
    ASSERT_TRUE(daemon->waitForErr("Received reload message"));
    ASSERT_TRUE(daemon->signal(SIGINT));
    const Outcome cut = slow.get();
    EXPECT_NE(cut.status, 0);
    EXPECT_THAT(cut.text, HasSubstr("qvdsp init failed"));
    EXPECT_EQ(reload.get().status, -99);  // its task was dropped, never run
    expectCleanEnd(*daemon);
    const std::string log = daemon->err();
    EXPECT_EQ(log.find("Server (re)started"), std::string::npos) << log;
    EXPECT_EQ(engineStarts().size(), 1u);
    // -l INFO holds over the configuration's DEBUG.
    EXPECT_NE(lineAt(log, "INFO", "Log level set to INFO"), std::string::npos) << log;
    EXPECT_EQ(log.find("| DEBUG "), std::string::npos);
}

// `cli --shutdown` while a task waits on a slow engine and another is queued: the cli is
// answered at once and exits 0 printing nothing, the running task's call is cut off (its
// requester is told so), the queued task never runs, and the daemon's last line comes
// within 2 s of the cli's start, long before the engine would have answered.
TEST_F(ProgramTest, CliShutdownIsAnsweredAtOnceCutsTheRunningTaskOffAndRunsNoOther) {
    setInitActions(json::array({{{"result", {{"status", 0}}}}, {{"result", {{"status", 0}}}, {"delay_ms", 8000}}}));
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    const vantrel_qvctl_cli::do_update_data update{44100, 0, 0, 0};
    auto slow = std::async(std::launch::async, [&] { return request("cli_do_update", &update); });
    ASSERT_TRUE(waitForInits(2));
    auto reload = std::async(std::launch::async, [] { return request("cli_do_reload"); });
    ASSERT_TRUE(daemon->waitForErr("Received reload message"));
    const auto asked = Clock::now();
    const Finished cli = runProgram("cli --shutdown");
    const auto answered = Clock::now() - asked;
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(cli.out, "");
    EXPECT_EQ(cli.err, "");
    const bool stopDone = daemon->waitForErr(kBin + " shutdown", std::chrono::seconds(40));
    const auto tookToLastLine = Clock::now() - asked;
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    EXPECT_TRUE(stopDone) << daemon->err();
    EXPECT_LT(tookToLastLine, std::chrono::seconds(2)) << ms(tookToLastLine) << " ms\n" << daemon->err();
    std::printf("cli answered after %lld ms, the daemon's last line %lld ms after the cli's start\n", ms(answered),
                ms(tookToLastLine));
    const Outcome cut = slow.get();
    EXPECT_NE(cut.status, 0);
    EXPECT_THAT(cut.text, HasSubstr("qvdsp init failed"));
    EXPECT_EQ(reload.get().status, -99);  // dropped, never run
    expectCleanEnd(*daemon);
    const std::string log = daemon->err();
    EXPECT_EQ(log.find("Server (re)started"), std::string::npos) << log;
    EXPECT_NE(lineAt(log, "DEBUG", "Closing previous RpcHandler (previous server = 0x"), std::string::npos) << log;
    EXPECT_EQ(engineStarts().size(), 1u);
}

TEST_F(ProgramTest, SigtermEndsTheDaemonAndItsEngine) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    ASSERT_TRUE(daemon->signal(SIGTERM));
    expectCleanEnd(*daemon);
}

// Two daemons started at once, ten times: one serves with the one engine it started, and
// the other ends with status 1 before it starts an engine, naming the daemon that holds
// the lock by its pid. Once the survivor has ended its lock file is gone.
TEST_F(ProgramTest, OfTwoDaemonsStartedAtOnceOneServesAndTheOtherEndsBeforeItStartsAnEngine) {
    writeConfig();
    const std::string lockPath = "/tmp/orvan/vantrel/vantrel_qvctl.lock";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::remove(startsPath().c_str());
        const size_t initsBefore = inits().size();
        std::unique_ptr<Child> daemons[2];
        {
            auto first = std::async(std::launch::async, [] { return std::make_unique<Child>(""); });
            auto second = std::async(std::launch::async, [] { return std::make_unique<Child>(""); });
            daemons[0] = first.get();
            daemons[1] = second.get();
        }
        // The loser ends by itself; the survivor serves until it is asked to end.
        int loser = -1;
        for (const auto end = Clock::now() + testsupport::scaled(std::chrono::seconds(30));
             loser < 0 && Clock::now() < end;) {
            for (int i = 0; i < 2; ++i)
                if (!daemons[i]->running()) loser = i;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(loser, 0) << "both daemons still run\n" << daemons[0]->err() << "\n----\n" << daemons[1]->err();
        Child& lost = *daemons[loser];
        Child& survivor = *daemons[1 - loser];
        const pid_t survivorPid = survivor.pid();
        EXPECT_EQ(lost.wait(), 1) << lost.err();
        const std::string lostLog = lost.err();
        EXPECT_THAT(lostLog, HasSubstr("\nFATAL: Another control daemon (pid " + std::to_string(survivorPid) +
                                       ") holds " + lockPath + "; this one ends before it starts an engine\n"));
        // No engine: the control library never logged a start for it.
        EXPECT_EQ(lostLog.find("Cmd: '"), std::string::npos) << lostLog;
        ASSERT_TRUE(survivor.waitForErr("server started for url '" + kCliUrl + "'")) << survivor.err();
        ASSERT_TRUE(waitForInits(initsBefore + 1)) << survivor.err();
        EXPECT_EQ(engineStarts().size(), 1u);
        const vantrel_qvctl_cli::do_update_data none{};
        EXPECT_EQ(request("cli_do_update", &none).status, 0);
        std::ifstream held(lockPath);
        std::string holder;
        std::getline(held, holder);
        EXPECT_EQ(holder, std::to_string(survivorPid));
        EXPECT_EQ(runProgram("cli --shutdown").status, 0);
        expectCleanEnd(survivor);
        EXPECT_NE(::access(lockPath.c_str(), F_OK), 0) << "the lock file outlived its daemon";
    }
}

// An engine that floods its standard error from its start (lines of 3000 bytes, past the
// line bound): the daemon answers a call that goes to the engine every 200 ms throughout,
// and its log grows by no more than the copy's bound over the time the engine ran (200 +
// 100 lines a second of at most 1031 bytes, one count line a second and two more) plus
// what the daemon logs of its own, and says how much it dropped.
// VANTREL_FLOOD_SECONDS=60 floods for a minute.
TEST_F(ProgramTest, AFloodingEngineFillsTheLogNoFurtherThanTheBoundAndTheDaemonAnswersThroughout) {
    std::chrono::seconds duration(5);
    if (const char* seconds = std::getenv("VANTREL_FLOOD_SECONDS")) {
        const long asked = std::strtol(seconds, nullptr, 10);
        if (asked > 0) duration = std::chrono::seconds(asked);
    }
    const std::string done = (engine_.dir() / "flood_done").string();
    const size_t length = 3000;
    engine_.setScript({{"starts", startsPath()},
                       {"stderr_flood",
                        {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()},
                         {"length", length},
                         {"done", done}}},
                       {"methods",
                        {{"qvctl_version", json::array({{{"result", {{"status", 0}, {"version", "v7.6.2"}}}}})},
                         {"qvctl_init", json::array({{{"result", {{"status", 0}}}}})}}}});
    const auto start = Clock::now();
    auto daemon = startDaemon("-l INFO");
    ASSERT_TRUE(daemon);
    int answered = 0;
    Clock::duration slowest{};
    while (!std::ifstream(done).good()) {
        ASSERT_LT(Clock::now() - start, duration + testsupport::scaled(std::chrono::seconds(60)));
        const auto asked = Clock::now();
        try {
            orpc::Client client(url("fc"), testsupport::scaledMs(5000));
            version_info_msg version{};
            client.call("vantrel_version_info_get", &version);
            ++answered;
        } catch (const orpc::ClientException& e) {
            ADD_FAILURE() << "call " << answered << ": " << e.what();
        }
        slowest = std::max(slowest, Clock::now() - asked);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The pipe's last bytes are read (or dropped) at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double ran = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string log = daemon->err();
    size_t floodBytes = 0;
    size_t ownBytes = 0;
    long long droppedLines = 0;
    long long droppedBytes = 0;
    size_t countLines = 0;
    const std::string countPrefix = "qvctl_impl: the engine's standard error is over its bound (100 lines a second, "
                                    "1024 bytes a line); dropped since the last count: ";
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("flood ", 0) == 0) {
            EXPECT_LE(line.size(), 1024u + 6u);
            floodBytes += line.size() + 1;
        } else if (line.rfind(countPrefix, 0) == 0) {
            ++countLines;
            floodBytes += line.size() + 1;
            long long lines = 0;
            long long bytes = 0;
            EXPECT_EQ(std::sscanf(line.c_str() + countPrefix.size(), "%lld lines, %lld bytes", &lines, &bytes), 2) << line;
            droppedLines += lines;
            droppedBytes += bytes;
        } else {
            ownBytes += line.size() + 1;
        }
    }
    const double bound = (200 + 100 * ran) * 1031 + (ran + 2) * 200;
    int64_t written = 0;
    std::ifstream(done) >> written;
    std::printf("%.1f s: the engine wrote %lld lines (%lld bytes); the log grew by %zu bytes (%zu of them the "
                "engine's copy and %zu count lines, bound %.0f), %lld lines dropped; %d calls answered, the slowest "
                "in %lld ms\n",
                ran, static_cast<long long>(written), static_cast<long long>(written * (length + 1)), log.size(),
                floodBytes, countLines, bound, droppedLines, answered,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    EXPECT_LE(static_cast<double>(floodBytes), bound);
    // The daemon's own lines at INFO: its start and stop, nothing per call.
    EXPECT_LT(ownBytes, 256u * 1024u);
    EXPECT_GE(countLines, 1u);
    EXPECT_GT(droppedLines, 0);
    EXPECT_GE(answered, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
    EXPECT_EQ(runProgram("cli --shutdown").status, 0);
    expectCleanEnd(*daemon);
}

TEST_F(ProgramTest, ARelativeConfigPathIsTakenFromTheWorkingDirectory) {
    testsupport::TempDir cwd;
    std::filesystem::create_directories(cwd.path() / "lib");
    writeConfig();
    std::filesystem::rename(config_.path() / "qvctl_impl_com.json", cwd.path() / "lib" / "qvctl_impl_com.json");
    const std::pair<std::string, std::string> runs[] = {{"lib", cwd.path().string()},
                                                        {(cwd.path() / "lib").string(), "/"}};
    size_t started = 0;
    for (const auto& [path, workingDirectory] : runs) {
        SCOPED_TRACE(path);
        auto daemon = std::make_unique<Child>("-c '" + path + "'", workingDirectory);
        ASSERT_TRUE(daemon->waitForErr("server started for url '" + kCliUrl + "'")) << daemon->err();
        // The engine named only by the file under the path is started.
        EXPECT_TRUE(waitForInits(++started));
        EXPECT_EQ(engineStarts().size(), started);
        ASSERT_TRUE(daemon->signal(SIGTERM));
        expectCleanEnd(*daemon);
    }
}

}  // namespace

namespace {

// Peers that connect below nng and leave during the SP negotiation, also while the
// daemon is stopped (as a client whose dial timed out does): the command-line endpoint
// serves again by itself within two seconds.
TEST_F(ProgramTest, TheCommandLineEndpointServesAgainAfterPeersThatLeave) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    const orpctest::Bytes halfHeader{0x00, 'S', 'P', 0x00};
    const vantrel_qvctl_cli::do_update_data same{48000, 256, 0, 0};
    auto answeredWithin2s = [&] {
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(2)) {
            try {
                orpc::Client client(kCliUrl, 250);
                client.call("cli_do_update", same);
                return true;
            } catch (const orpc::ClientException&) {
                // a pipe of the broken listener; the next dial reaches the new one
            }
        }
        return false;
    };
    struct Case {
        const char* name;
        orpctest::Bytes bytes;
        int peers;
        bool stopped;
    };
    const Case cases[] = {
        {"connect and close", {}, 1, false},
        {"half a header", halfHeader, 1, false},
        {"twenty in a row", {}, 20, false},
        {"while the daemon is stopped", halfHeader, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stopped) {
            ASSERT_TRUE(daemon->signal(SIGSTOP));
        }
        for (int i = 0; i < c.peers; ++i) orpctest::rawConnectAndClose(kCliUrl, c.bytes);
        if (c.stopped) {
            ASSERT_TRUE(daemon->signal(SIGCONT));
        }
        EXPECT_TRUE(answeredWithin2s()) << daemon->err();
    }
    // The listener never stopped accepting: nothing had to listen again.
    EXPECT_EQ(lineAt(daemon->err(), "WARNING", "[orpc_server_watch] listener of " + kCliUrl), std::string::npos)
        << daemon->err();
    const Finished cli = runProgram("cli --shutdown");
    EXPECT_EQ(cli.status, 0) << cli.err;
    expectCleanEnd(*daemon);
}

// An update whose set-up waits on the engine (its version query answers after 3 s, longer
// than the peer watch's period): between the former handle's end and the new one's making
// the watch's probe finds no handle while the engine answers, which is no set-up the
// runtime lost. The update sets the DSP up once, and nothing sets it up again after it.
TEST_F(ProgramTest, ASetUpThatWaitsOnTheEngineIsNotTakenForALostSetUp) {
    const json version = {{"result", {{"status", 0}, {"version", "v7.6.2"}}}};
    json slow = version;
    slow["delay_ms"] = 3000;
    engine_.setScript({{"starts", startsPath()},
                       {"methods",
                        {{"qvctl_version", json::array({version, slow, version})},
                         {"qvctl_init", json::array({{{"result", {{"status", 0}}}}})}}}});
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    // Another rate, asked with a time-out that waits for the set-up.
    const vantrel_qvctl_cli::do_update_data rate{44100, 256, 0, 0};
    EXPECT_EQ(request("cli_do_update", &rate).status, 0);
    ASSERT_TRUE(waitForInits(2));
    EXPECT_EQ(inits()[1]["samplerate"], 44100);
    // Two periods of the watch and more: a set-up asked for in error has come by then.
    std::this_thread::sleep_for(testsupport::scaled(std::chrono::seconds(5)));
    EXPECT_EQ(inits().size(), 2u) << daemon->err();
    EXPECT_EQ(lineAt(daemon->err(), "WARNING", "Setting the DSP up again"), std::string::npos) << daemon->err();
    EXPECT_EQ(runProgram("cli --shutdown").status, 0);
    expectCleanEnd(*daemon);
}

// A reload that takes longer than an ordinary request may: `cli --reload` waits for it
// and ends with its outcome.
TEST_F(ProgramTest, CliReloadWaitsForTheReloadItAskedFor) {
    setInitActions(json::array({{{"result", {{"status", 0}}}}, {{"result", {{"status", 0}}}, {"delay_ms", 3000}}}));
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    const Finished cli = runProgram("cli --reload");
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(cli.err, "");
    EXPECT_NE(lineAt(daemon->err(), "INFO", "Server (re)started with samplerate=48000, block_size=256",
                     daemon->err().find("Received reload message")),
              std::string::npos)
        << daemon->err();
    EXPECT_EQ(inits().size(), 2u);
    EXPECT_EQ(runProgram("cli --shutdown").status, 0);
    expectCleanEnd(*daemon);
}

}  // namespace

namespace {

// With the engine ended (kill -9), an engine-bound request gets the daemon's own error
// at once instead of waiting out the engine's time-out (20 s here) beyond the client's
// 2 s, or the answer of the engine that the daemon starts again by itself and sets up as at
// its start; `cli --reload` then reports the reload it asked for.
TEST_F(ProgramTest, AnEndedEngineFailsRequestsAtOnceIsStartedAgainAndReloadReportsItsOutcome) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(waitForInits(1));
    const auto starts = engineStarts();
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_EQ(::kill(starts[0], SIGKILL), 0);

    for (int i = 0; i < 3; ++i) {
        try {
            orpc::Client client(url("fc"), 2000);
            gain_msg volume{};
            client.call("vantrel_master_volume_get", &volume);
        } catch (const orpc::ClientException& e) {
            EXPECT_NE(e.status, STATUS_RPC_TIMEOUT) << e.what();
            EXPECT_THAT(e.what(), HasSubstr("Master gain get returned")) << e.what();
        }
    }
    // Both lines come from other threads of the daemon than the one that answered.
    const auto waitForLine = [&daemon](const std::string& level, const std::string& text) {
        for (const auto end = Clock::now() + testsupport::scaled(std::chrono::seconds(30)); Clock::now() < end;) {
            if (lineAt(daemon->err(), level, text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lineAt(daemon->err(), level, text) != std::string::npos;
    };
    // The engine's command may run under a shell or an emulator: its pid is not named.
    EXPECT_TRUE(waitForLine("WARNING", "Engine (pid ")) << daemon->err();
    ASSERT_TRUE(waitForInits(2)) << daemon->err();
    EXPECT_EQ(engineStarts().size(), 2u);
    EXPECT_TRUE(
        waitForLine("WARNING", "Starting the engine again and setting the DSP up again after: the engine ended"))
        << daemon->err();

    const Finished cli = runProgram("cli --reload");
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_THAT(cli.err, ::testing::Not(HasSubstr("CLIENT_TIMEOUT"))) << cli.err;
    EXPECT_EQ(inits().size(), 3u);
    EXPECT_EQ(engineStarts().size(), 3u);
    EXPECT_EQ(runProgram("cli --shutdown").status, 0);
    expectCleanEnd(*daemon);
}

// Clients of all three endpoints that time out and exit, and clients killed mid-call
// (during their start, dial, negotiation or call): the daemon's descriptors and threads
// stay within a fixed bound, an honest client is answered all along, what the departed
// clients left is closed once they are gone, and a stop signal still ends the daemon.
TEST_F(ProgramTest, ClientsThatTimeOutExitOrAreKilledLeaveTheDaemonServing) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    const pid_t pid = daemon->pid();
    int honest = 0;
    // The honest client's own patience stretches with the suite's time factor: on a loaded
    // machine its dial and call wait for the daemon's turn on a core.
    auto honestCall = [&] {
        orpc::Client client(url("st"), testsupport::scaledMs(10000));
        stimuli_info_msg info{};
        client.call("vantrel_stimuli_info_get", &info);
        EXPECT_EQ(info.sample_rate, 48000);
        ++honest;
    };
    ASSERT_NO_THROW(honestCall());
    const int descriptors = orpctest::openDescriptors(pid);
    const int threads = orpctest::threadsOf(pid);
    int most_descriptors = descriptors;
    int most_threads = threads;
    // VANTREL_DEPARTURES_SECONDS=60 runs it longer.
    const auto duration = orpctest::departuresDuration(std::chrono::seconds(20));
    int departed = 0;
    {
        orpctest::DepartingClients filterControl(url("fc"), {"vantrel_active_slot_get", "vantrel_filtering_state_get"},
                                                 "vantrel_slot_updated_progress", 3);
        orpctest::DepartingClients stimuli(url("st"), {"vantrel_stimuli_info_get", "vantrel_stimuli_progress_get"},
                                           "vantrel_stimuli_gain_info_get", 3);
        // Without its record the update is refused at once, and nothing is queued.
        orpctest::DepartingClients cli(kCliUrl, {"cli_do_update"}, "cli_do_update", 2);
        for (const auto end = Clock::now() + duration; Clock::now() < end;) {
            ASSERT_NO_THROW(honestCall()) << "honest call " << honest;
            most_descriptors = std::max(most_descriptors, orpctest::openDescriptors(pid));
            most_threads = std::max(most_threads, orpctest::threadsOf(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        filterControl.stop();
        stimuli.stop();
        cli.stop();
        departed = filterControl.exited() + filterControl.killed() + stimuli.exited() + stimuli.killed() +
                   cli.exited() + cli.killed();
    }
    // Eleven clients at a time hold a connection each, and a connection whose client has
    // gone is freed a moment later (later on a loaded machine, whose clients also come
    // slower); each server runs at most eight requests, each on a thread of its own. A
    // daemon that keeps what departed clients leave grows with every one of them; how far
    // the peak goes otherwise follows the machine's speed (a client holds one connection, and
    // a slow machine frees those of departed clients late), so the peak is bounded only by
    // what departed clients could hold, and what is left once they are gone below.
    EXPECT_LE(most_descriptors - descriptors, 64 + 2 * departed) << departed << " clients departed";
    EXPECT_LE(most_threads, threads + 3 * 8 + 8);
    // Each honest call is answered (it fails the test otherwise); how many fit into the
    // time is the machine's.
    EXPECT_GT(honest, 1);
    int now = orpctest::openDescriptors(pid);
    for (const auto end = Clock::now() + testsupport::scaled(std::chrono::seconds(10));
         now > descriptors + 3 && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = orpctest::openDescriptors(pid);
    }
    EXPECT_LE(now, descriptors + 3) << "descriptors left open by departed clients";
    std::printf("%lld s, %d clients departed, %d honest calls: descriptors %d at the start, at most %d, %d after; "
                "threads %d, at most %d\n",
                static_cast<long long>(duration.count()), departed, honest, descriptors, most_descriptors, now, threads,
                most_threads);
    ASSERT_NO_THROW(honestCall());

    orpctest::DepartingClients last(url("fc"), {"vantrel_active_slot_get"}, "vantrel_active_slot_get", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stopped = Clock::now();
    ASSERT_TRUE(daemon->signal(SIGTERM));
    for (const auto end = stopped + testsupport::scaled(std::chrono::seconds(20));
         daemon->running() && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = Clock::now() - stopped;
    last.stop();
    const std::string log = daemon->err();
    // Bounded by the test, not by the daemon: the whole process's end, its sanitizer's
    // work at exit included, which a loaded machine lengthens (the suite's time factor).
    // How soon the daemon's own stop is done under the command-line endpoint's load is the
    // next test's.
    EXPECT_LT(took, testsupport::scaled(std::chrono::seconds(5)))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
        << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    std::printf("ended %lld ms after SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    expectCleanEnd(*daemon);
}

// A stop signal while 16 clients call the command-line endpoint: the endpoint takes no
// new request once it closes and answers those it holds at once, so the daemon has done
// its whole stop within 2 s.
TEST_F(ProgramTest, SigtermWhileSixteenClientsCallTheCliEndpointEndsTheDaemonWithinTwoSeconds) {
    auto daemon = startDaemon();
    ASSERT_TRUE(daemon);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            while (!stop) {
                try {
                    orpc::Client client(kCliUrl, 20000);
                    client.call("cli_do_update", vantrel_qvctl_cli::do_update_data{});
                    ++answered;
                } catch (const orpc::ClientException&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    }
    for (const auto end = Clock::now() + std::chrono::seconds(30); answered < 100 && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(answered.load(), 100);
    const auto stopped = Clock::now();
    ASSERT_TRUE(daemon->signal(SIGTERM));
    // The daemon's own stop ends with its last line, written once the endpoints, the task
    // loop, the handler and the engine are done. What follows is the process's exit, which
    // a sanitizer build lengthens by its own end-of-process work; it is bounded apart.
    const bool stopDone = daemon->waitForErr(kBin + " shutdown", std::chrono::seconds(40));
    const auto tookToLastLine = Clock::now() - stopped;
    for (const auto end = stopped + std::chrono::seconds(40); daemon->running() && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = Clock::now() - stopped;
    stop = true;
    for (auto& t : clients) t.join();
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_TRUE(stopDone) << daemon->err();
    EXPECT_LT(tookToLastLine, std::chrono::seconds(2)) << ms(tookToLastLine) << " ms to the last line";
    EXPECT_LT(took, std::chrono::seconds(10)) << ms(took) << " ms to the exit";
    std::printf("last line %lld ms, exit %lld ms after SIGTERM\n", static_cast<long long>(ms(tookToLastLine)),
                static_cast<long long>(ms(took)));
    expectCleanEnd(*daemon);
}

// A stop signal, or `cli --shutdown`, while twelve callers wait on the engine, once with
// the engine stopped and once with the engine held up as by a DSP host that stalls (it
// answers only a minute later, and reads nothing meanwhile): the calls are cut off with
// the failure of a daemon that is going down, every caller is answered, the cli exits 0
// printing nothing, and the daemon's whole stop (its last line) is done within 2 s of the
// signal or of the cli's start, with no engine left.
TEST_F(ProgramTest, AStopWhileTwelveCallersWaitOnAStalledPeerEndsTheDaemonWithinTwoSeconds) {
    enum class Stall { EngineStopped, EngineHeldByItsHost };
    enum class Stop { Sigterm, CliShutdown };
    const struct {
        const char* name;
        Stall stall;
        Stop stop;
    } cases[] = {{"SIGTERM, the engine stopped", Stall::EngineStopped, Stop::Sigterm},
                 {"SIGTERM, the engine held by its host", Stall::EngineHeldByItsHost, Stop::Sigterm},
                 {"cli --shutdown, the engine stopped", Stall::EngineStopped, Stop::CliShutdown},
                 {"cli --shutdown, the engine held by its host", Stall::EngineHeldByItsHost, Stop::CliShutdown}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json answered = {{"result", {{"status", 0}, {"version", "v7.6.2"}, {"gain", -6.0}}}};
        json held = answered;
        held["delay_ms"] = 60000;
        json methods = {{"qvctl_version", json::array({answered})}, {"qvctl_init", json::array({answered})}};
        if (c.stall == Stall::EngineHeldByItsHost) {
            // Answered as long as the daemon starts; every call after that is held.
            methods["qvctl_version"] = json::array({answered, answered, held});
            for (const char* m : {"qvctl_stimuli_start", "qvctl_drc_enable", "qvctl_delay_enable", "qvctl_gain_enable"})
                methods[m] = json::array({held});
        }
        engine_.setScript({{"starts", startsPath()}, {"methods", methods}});
        std::remove(startsPath().c_str());
        auto daemon = startDaemon("-l TRACE");
        ASSERT_TRUE(daemon);
        ASSERT_TRUE(waitForInits(1));
        const auto starts = engineStarts();
        ASSERT_EQ(starts.size(), 1u);
        if (c.stall == Stall::EngineStopped) {
            ASSERT_EQ(::kill(starts[0], SIGSTOP), 0);
        }

        struct Caller {
            std::string endpoint;
            const char* method;
        };
        std::vector<Caller> callers;
        for (int i = 0; i < 4; ++i) {
            callers.push_back({url("fc"), "vantrel_version_info_get"});
            callers.push_back({url("fc"), "vantrel_active_slot_set"});
            callers.push_back({url("st"), "vantrel_stimuli_start"});
        }
        std::vector<std::future<Outcome>> outcomes;
        for (const auto& caller : callers) {
            outcomes.push_back(std::async(std::launch::async, [caller] {
                try {
                    orpc::Client client(caller.endpoint, 30000);
                    const std::string method = caller.method;
                    if (method == "vantrel_version_info_get") {
                        version_info_msg version{};
                        client.call(caller.method, &version);
                    } else if (method == "vantrel_active_slot_set") {
                        client.call(caller.method, index_msg{0});
                    } else {
                        // The record and its one entry (channel 0), as the client sends a start.
                        alignas(start_stimuli_msg) unsigned char start[sizeof(start_stimuli_msg) +
                                                                       sizeof(start_stimuli_channel)] = {};
                        const int32_t count = 1;
                        std::memcpy(start + offsetof(start_stimuli_msg, count), &count, sizeof count);
                        client.call(caller.method, *reinterpret_cast<const start_stimuli_msg*>(start), sizeof start);
                    }
                    return Outcome{};
                } catch (const orpc::ClientException& e) {
                    return Outcome{e.status, e.what()};
                }
            }));
        }
        // Each request has reached its handler.
        const auto taken = [&] { return countOf(daemon->err(), "] RPC: vantrel_"); };
        for (const auto end = Clock::now() + std::chrono::seconds(30); taken() < callers.size() && Clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(taken(), callers.size()) << daemon->err();

        const auto stopped = Clock::now();
        std::future<Finished> cli;
        if (c.stop == Stop::Sigterm) {
            ASSERT_TRUE(daemon->signal(SIGTERM));
        } else {
            cli = std::async(std::launch::async, [] { return runProgram("cli --shutdown"); });
        }
        const bool stopDone = daemon->waitForErr(kBin + " shutdown", std::chrono::seconds(40));
        const auto tookToLastLine = Clock::now() - stopped;
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(tookToLastLine).count();
        EXPECT_TRUE(stopDone) << daemon->err();
        EXPECT_LT(tookToLastLine, std::chrono::seconds(2)) << ms << " ms to the last line\n" << daemon->err();
        std::printf("%s: last line %lld ms after the stop was asked\n", c.name, ms);
        if (c.stop == Stop::CliShutdown) {
            const Finished asked = cli.get();
            EXPECT_EQ(asked.status, 0) << asked.err;
            EXPECT_EQ(asked.out, "");
            EXPECT_EQ(asked.err, "");
            EXPECT_NE(lineAt(daemon->err(), "INFO", "Received shutdown message"), std::string::npos);
        }
        for (size_t i = 0; i < outcomes.size(); ++i) {
            ASSERT_EQ(outcomes[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << callers[i].method;
            const Outcome outcome = outcomes[i].get();
            // Cut off, refused or not reached any more: never a time-out of the caller's own.
            EXPECT_NE(outcome.status, STATUS_RPC_TIMEOUT) << callers[i].method << ": " << outcome.text;
        }
        if (c.stall == Stall::EngineStopped) ::kill(starts[0], SIGCONT);
        expectCleanEnd(*daemon);
    }
}

}  // namespace
