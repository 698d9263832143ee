// vantrel_capture as a real process: the device listing, the command-line errors and
// their exit codes, fatal start-up failures, and serving until SIGTERM with the
// notification stand-in on the fixed endpoint (in a /tmp/orvan of this program's own).
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orpc/Messages.h"
#include "orpc/Protocol.h"
#include "tests/backends/capture/AlsaTestConfig.h"
#include "tests/orpc/RawPeer.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/PrivateOrvan.h"
#include "tests/support/TempDir.h"

using orpctest::Bytes;
using orpctest::concat;
using orpctest::word;
using Clock = std::chrono::steady_clock;

namespace {

const bool kPrivateOrvan = testsupport::enterPrivateOrvan();

capturetest::AlsaTestConfig* alsa = nullptr;

// The daemon runs in child processes, so the configuration has to be in place before the first one
// starts and stay until the last test ends.
class AlsaEnv : public ::testing::Environment {
public:
    void SetUp() override { alsa = new capturetest::AlsaTestConfig(16384); }
    void TearDown() override { delete alsa; }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AlsaEnv);

// The capture daemon unless another binary is named, its two streams collected.
struct Child : testsupport::ChildProgram {
    // Takes the arguments first, the reverse of the base class, so that the binary can have a
    // default.
    explicit Child(const std::string& args, const std::string& binary = VANTREL_CAPTURE_BIN)
        : ChildProgram(binary, args) {}
};

// The scratch configuration directory of one run. Construct it before the Child, which inherits
// the environment as it is at its start, and keep it alive while the child runs. withFile = false
// leaves the daemon's own file out.
class Config {
public:
    explicit Config(const std::string& capture, bool withFile = true) {
        if (withFile) dir.write("vantrel_capture.json", capture);
        // Logging to stderr at INFO is what lets the tests find log lines in err().
        dir.write("vantrel_log.json", R"({"level": "INFO", "stderr": true})");
        // The last argument overwrites the value left by an earlier Config.
        setenv("VANTREL_CONFIG_DIR", dir.path().c_str(), 1);
    }
    testsupport::TempDir dir;
};

// The log line holding text, at the level named; npos when none.
size_t lineAt(const std::string& log, const std::string& level, const std::string& text, size_t from = 0) {
    // Goes through the occurrences of text and accepts the first whose line has "| level" ahead of
    // it. The position returned is that of the text, so two results can be compared for their
    // order in the log. On the first line begin is npos, and at - begin wraps round to at + 1,
    // which still covers the line's start.
    for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) {
        const size_t begin = log.rfind('\n', at);
        const std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
        if (line.find("| " + level) != std::string::npos) return at;
    }
    return std::string::npos;
}

}  // namespace

TEST(CaptureProgram, ListsTheInputOnlyDevices) {
    Config c(R"({"deviceName": "vmicin"})");
    Child run("-L");
    EXPECT_EQ(run.wait(), 0);
    // The whole of stdout is compared, which works because the log goes to stderr.
    EXPECT_EQ(run.out(), "Device name: vmicin (Virtual mic input)\n     Inputs: 32\n Default SR: 48000\n");
    EXPECT_NE(run.err().find("Log level set to INFO"), std::string::npos) << run.err();
    // Listing ends the program before it creates its server.
    EXPECT_EQ(run.err().find("server created"), std::string::npos);
}

TEST(CaptureProgram, CommandLineErrorsEndWithTheParsersCodes) {
    {
        Config c(R"({"deviceName": "vmicin"})");
        // Level names are case-sensitive: "debug" is refused here, while "DEBUG" is accepted
        // below.
        const std::pair<const char*, int> cases[] = {{"-l debug", 105}, {"-L extra", 109}, {"-h", 0}};
        for (auto [args, code] : cases) {
            Child run(args);
            EXPECT_EQ(run.wait(), code) << args;
        }
        // The option overrides the INFO level from vantrel_log.json.
        Child debug("-L -l DEBUG");
        EXPECT_EQ(debug.wait(), 0);
        EXPECT_NE(lineAt(debug.err(), "DEBUG", "Log level set to DEBUG"), std::string::npos) << debug.err();
        // WARN is the log core's WARNING.
        Child warn("-L -l WARN");
        EXPECT_EQ(warn.wait(), 0);
        EXPECT_NE(lineAt(warn.err(), "WARNING", "Log level set to WARNING"), std::string::npos) << warn.err();
    }
    {
        Config c("{}");
        // The configured deviceName satisfied the option in the runs above. With neither present
        // the parser refuses to go on, even for a listing.
        for (const char* args : {"", "-L"}) {
            Child run(args);
            EXPECT_EQ(run.wait(), 106) << args;
            EXPECT_NE(run.err().find("--use-dev is required"), std::string::npos) << run.err();
        }
    }
}

TEST(CaptureProgram, FatalStartUpFailures) {
    {
        Config c(R"({"deviceName": ""})");
        // An empty name counts as given, so the parser accepts it and the failure comes at
        // start-up, with exit code 1 instead of a parser code.
        Child run("-d '' --url ipc://" + c.dir.path().string() + "/capture.ipc");
        EXPECT_EQ(run.wait(), 1);
        const std::string log = run.err();
        const size_t shutdown = lineAt(log, "INFO", std::string(VANTREL_CAPTURE_BIN) + " shutdown");
        const size_t fatal = lineAt(log, "FATAL", "Exception: Capture: No device name given");
        // Both lines must be found before their order is compared: npos is the largest size_t, so
        // a missing fatal line would pass as the later one.
        ASSERT_NE(shutdown, std::string::npos) << log;
        ASSERT_NE(fatal, std::string::npos) << log;
        EXPECT_LT(shutdown, fatal);
    }
    {
        Config c("", false);
        Child run("-L");
        EXPECT_EQ(run.wait(), 1);
        // With no configuration file the message must be the very first output, in a plain "FATAL:
        // " form without the log's "| LEVEL" columns.
        EXPECT_EQ(run.err().rfind("FATAL: ", 0), 0u) << run.err();
    }
    {
        Config c(R"({"deviceName": "vmicin", "ipc_socket_mode": "rw"})");
        Child run("--url ipc://" + c.dir.path().string() + "/capture.ipc");
        EXPECT_EQ(run.wait(), 1);
        EXPECT_NE(lineAt(run.err(), "FATAL", "Exception: Invalid 'ipc_socket_mode' in vantrel_capture.json: rw"), std::string::npos);
    }
}

TEST(CaptureProgram, ServesUntilSigtermAndAnnouncesTheDevice) {
    // Started once, ahead of both daemons, so its output adds up the notices of the two runs.
    testsupport::ChildProgram notices(VANTREL_NOTIFICATION_SIM_BIN, "", "serving", std::chrono::seconds(10));
    for (const char* device : {"nosuchdev", "vmicin"}) {
        // The -d option has to win over this "x" for either device to be tried.
        Config c(R"({"deviceName": "x", "wait_for_fifo": true})");
        const std::string url = "ipc://" + c.dir.path().string() + "/capture.ipc";
        Child run(std::string("-d ") + device + " --url " + url);
        // The socket may not exist yet, so a refused or unanswered request is repeated every 50 ms
        // for up to 10 s. An empty result means no reply came, and the size check below then
        // fails.
        auto ask = [&](const Bytes& request) {
            for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
                try {
                    if (auto r = orpctest::rawRequest(url, request, 2000)) return *r;
                } catch (const std::exception&) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return Bytes();
        };
        // The service answers from its start; the device is selected just after.
        Bytes info = ask(word(orpc_tag("vantrel_capture_info_get")));
        // A negative status begins with the byte 0xFF, the high byte coming first, so vmicin is
        // asked again until the device is selected. For nosuchdev the error is the expected answer
        // and is not waited out.
        for (auto deadline = Clock::now() + std::chrono::seconds(10);
             std::string(device) == "vmicin" && info.size() >= 4 && info[0] == 0xFF && Clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            info = ask(word(orpc_tag("vantrel_capture_info_get")));
        }
        ASSERT_GE(info.size(), 4u);
        if (std::string(device) == "nosuchdev") {
            // An unknown device does not end the daemon: it goes on serving and answers with an
            // error status.
            EXPECT_EQ(Bytes(info.begin(), info.begin() + 4), word(uint32_t(-94)));
        } else {
            EXPECT_EQ(Bytes(info.begin(), info.begin() + 4), word(0));
            capture_info_msg start{};
            start.num_channels = 1;
            start.frames_per_block = 256;
            start.sample_rate = 48000;
            const Bytes started = ask(concat({word(orpc_tag("vantrel_capture_start")), word(orpc_tag("capture_info_msg")),
                                              orpctest::bytesOf(start)}));
            EXPECT_EQ(Bytes(started.begin(), started.begin() + 8), concat({word(0), word(0)}));
            const Bytes data = ask(word(orpc_tag("vantrel_capture_data_get")));
            // Four words, 16 bytes, come before 256 samples of 4 bytes for the single channel:
            // 1040 bytes in total. That is why the floats are copied from offsets 16 and 20.
            ASSERT_EQ(data.size(), 8u + 4u + 4u + 256u * 4u);
            float first = 0;
            std::memcpy(&first, data.data() + 16, 4);
            float second = 0;
            std::memcpy(&second, data.data() + 20, 4);
            EXPECT_EQ(second, first + 1.0f);  // one channel: consecutive floats of the infile
        }
        ASSERT_TRUE(run.signal(SIGTERM));
        EXPECT_EQ(run.wait(), 0);
        // Read after the wait, when the process has ended and can add nothing more to its log. The
        // last INFO line must be the one about the shutdown.
        const std::string log = run.err();
        const size_t last = log.rfind("| INFO");
        ASSERT_NE(last, std::string::npos);
        const size_t end = log.find('\n', last);
        EXPECT_NE(log.substr(last, end - last).find(" shutdown"), std::string::npos) << log;
    }
    // Stopped before its output is read, so the notice sent while the second daemon was closing
    // down is counted too.
    EXPECT_EQ(notices.stop(), 0);
    // nosuchdev: the destruction's notice only; vmicin: selection and destruction.
    const std::string seen = notices.out();
    size_t count = 0;
    for (size_t at = seen.find("vantrel_notification_change_set {4}"); at != std::string::npos;
         at = seen.find("vantrel_notification_change_set {4}", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u) << seen;
}
