// The capture and notification clients against the real daemons as processes:
// vantrel_capture on the "vmicin" test device (reader-paced queue) and the notification
// stand-in, each on a private endpoint in a directory of its own.
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orpc/Messages.h"
#include "orpc/Protocol.h"
#include "orpc/TypeName.h"
#include "tests/backends/capture/AlsaTestConfig.h"
#include "tests/orpc/RawPeer.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/TempDir.h"

using orpctest::Bytes;
using orpctest::word;
using Clock = std::chrono::steady_clock;

namespace {

capturetest::AlsaTestConfig* alsa = nullptr;

// "vmicin" is always ready (libasound's null and file plug-ins keep no clock), so the
// daemon's audio thread, which raises itself to the highest round-robin priority, runs
// its cycles back to back at that priority for as long as a capture runs: a core taken
// from the client programs and the test, which no ordinary thread can win back. Under
// an emulator, with other tests on the same cores, the clients' calls then wait for
// seconds. The children of this program may not raise their priority, so the daemon
// keeps its audio thread at normal priority, as on a machine that refuses it. Root
// raises it regardless of the limit, so the capability goes from the bounding set too
// (a process without the right to drop it has no such capability to hand on).
void forbidRealTimePriorityToChildren() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
    prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
}

class AlsaEnv : public ::testing::Environment {
public:
    void SetUp() override {
        forbidRealTimePriorityToChildren();
        alsa = new capturetest::AlsaTestConfig(16384);
    }
    void TearDown() override { delete alsa; }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AlsaEnv);

std::string quoted(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& w : words) line += " '" + w + "'";
    return line;
}

// A child with both streams collected, started on its own argument words.
struct Child : testsupport::ChildProgram {
    Child(const std::string& binary, const std::vector<std::string>& args) : ChildProgram(binary, quoted(args)) {}
};

struct Result {
    int status;
    std::string out, err;
};

Result run(const std::string& binary, const std::vector<std::string>& args) {
    Child child(binary, args);
    const int status = child.wait();
    return {status, child.out(), child.err()};
}

// Generous: these machines are loaded, and only a broken run reaches the bound.
template <typename Predicate>
bool waitFor(Predicate done, std::chrono::seconds bound = std::chrono::seconds(20)) {
    for (const auto deadline = Clock::now() + testsupport::scaled(bound); Clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Takes blocks from a reader-paced capture on a thread of the test until released, so
// that a reader program that is still starting finds the capture alive: the queue holds
// one block and the capture overflows for good once a block has waited a second for
// room, while an emulated client needs most of that second just to start. Its requests
// before a start, or with no block, are answered at once and it simply asks again.
// Given a first request, it sends that before it takes any block, and takes blocks from
// the moment that is answered (firstReply()). It notes the longest time it went without
// an answer (longestGap()): a second of it is the daemon's rule for a lost block.
class QueueKeeper {
public:
    explicit QueueKeeper(const std::string& url, const Bytes& first = {})
        : thread_([this, url, first] {
              if (!first.empty()) {
                  std::optional<Bytes> reply;
                  try {
                      reply = orpctest::rawRequest(url, first, testsupport::scaledMs(2000));
                  } catch (const std::exception&) {
                  }
                  first_reply_.set_value(reply);
              }
              const Bytes request = word(orpc_tag("vantrel_capture_data_get"));
              auto last = Clock::now();
              while (!released_.load()) {
                  const auto reply = orpctest::rawRequest(url, request, testsupport::scaledMs(2000));
                  const auto now = Clock::now();
                  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
                  if (gap > longest_gap_ms_.load()) longest_gap_ms_.store(gap);
                  last = now;
                  if (!reply || reply->size() < 4 || Bytes(reply->begin(), reply->begin() + 4) != word(0)) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  }
              }
          }) {}
    ~QueueKeeper() { release(); }
    QueueKeeper(const QueueKeeper&) = delete;
    QueueKeeper& operator=(const QueueKeeper&) = delete;

    // The reply to the first request (none when it had none in time); once only.
    std::optional<Bytes> firstReply() { return first_reply_.get_future().get(); }
    std::chrono::milliseconds longestGap() const { return std::chrono::milliseconds(longest_gap_ms_.load()); }

    // Returns once its last request has been answered (or has timed out).
    void release() {
        released_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> released_{false};
    std::atomic<int64_t> longest_gap_ms_{0};
    std::promise<std::optional<Bytes>> first_reply_;
    std::thread thread_;
};

// vantrel_capture on "vmicin" with the reader-paced queue, serving a private URL.
class CaptureDaemon : public ::testing::Test {
protected:
    virtual const char* settings() const { return R"({"deviceName": "vmicin", "wait_for_fifo": true})"; }

    void SetUp() override {
        config_.write("vantrel_capture.json", settings());
        config_.write("vantrel_log.json", R"({"level": "ERROR", "stderr": true})");
        setenv("VANTREL_CONFIG_DIR", config_.path().c_str(), 1);
        url_ = "ipc://" + config_.path().string() + "/capture.ipc";
        daemon_ = std::make_unique<Child>(VANTREL_CAPTURE_BIN, std::vector<std::string>{"-d", "vmicin", "--url", url_});
        // Ready once the device is selected: the info getter answers with status 0.
        const bool ready = waitFor([&] {
            try {
                auto reply =
                    orpctest::rawRequest(url_, word(orpc_tag("vantrel_capture_info_get")), testsupport::scaledMs(2000));
                return reply && reply->size() >= 4 && Bytes(reply->begin(), reply->begin() + 4) == word(0);
            } catch (const std::exception&) {
                return false;
            }
        });
        ASSERT_TRUE(ready) << daemon_->err();
    }
    void TearDown() override {
        // The daemon outlives every client run and still shuts down cleanly.
        ASSERT_TRUE(daemon_->running()) << daemon_->err();
        daemon_->signal(SIGTERM);
        EXPECT_EQ(daemon_->wait(), 0) << daemon_->err();
    }

    std::vector<std::string> cli(const std::string& rpc, std::vector<std::string> args = {}) const {
        std::vector<std::string> all = {"-u", url_, "-r", rpc};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    Result capture(const std::string& rpc, std::vector<std::string> args = {}) const {
        return run(VANTREL_CAPTURE_CLI_BIN, cli(rpc, std::move(args)));
    }

    // A reader that ended on a bound of its own (2 s for a reply) or of the daemon's (a
    // block within ten waits of a block's time): on a loaded machine either can be met
    // while the capture serves, and the reader's end then says nothing about the stop.
    static bool endedOnABound(const std::string& out) {
        return out.find(" vantrel_capture_data_get STATUS_RPC_TIMEOUT ") != std::string::npos ||
               out.find(" vantrel_capture_data_get STATUS_NACK Retries exceeded") != std::string::npos;
    }
    // The stop judged by its event: the capture is gone.
    void expectNoCapture() const {
        const auto reply =
            orpctest::rawRequest(url_, word(orpc_tag("vantrel_capture_data_get")), testsupport::scaledMs(10000));
        ASSERT_TRUE(reply && reply->size() >= 4) << "no answer after the stop";
        EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 4), word(static_cast<uint32_t>(STATUS_INVALID_STATE)))
            << orpctest::hex(*reply);
    }

    testsupport::TempDir config_;
    std::string url_;
    std::unique_ptr<Child> daemon_;
};

const Result kOk{0, "OK\n", ""};

void expectResult(const Result& got, const Result& expected, const char* what) {
    EXPECT_EQ(got.status, expected.status) << what;
    EXPECT_EQ(got.out, expected.out) << what;
    EXPECT_EQ(got.err, expected.err) << what;
}

}  // namespace

TEST_F(CaptureDaemon, CaptureDataWithoutACaptureEndsAtOnceWithNothing) {
    expectResult(capture("capture_data", {"2", "256"}), {0, "", ""}, "before any capture");
    expectResult(capture("capture_start", {"2", "256", "48000"}), kOk, "start");
    expectResult(capture("capture_stop"), kOk, "stop");
    expectResult(capture("capture_data", {"2", "256"}), {0, "", ""}, "after the capture was stopped");
}

TEST_F(CaptureDaemon, CaptureDataPrintsDotsUntilAnotherClientStopsTheCapture) {
    // A reader that a loaded machine keeps from asking for a second loses a block by the
    // daemon's own rule before the stop, or meets its own or the daemon's bound before three
    // blocks: such a run is the machine's, and the scenario runs again.
    const auto deadline = Clock::now() + testsupport::scaled(std::chrono::seconds(120));
    for (int run = 1;; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Fed until the reader below has taken its first block; from then on only the
        // reader paces the capture.
        QueueKeeper keeper(url_);
        expectResult(capture("capture_start", {"2", "256", "48000"}), kOk, "start");
        if (run == 1) {
            // Blocks of 2 x 256 are shorter than a 4-channel buffer: the first reply fails.
            expectResult(capture("capture_data", {"4", "256"}),
                         {1,
                          "orpc::ClientException " + url_ +
                              " vantrel_capture_data_get STATUS_FAILED orpc_client_receive"
                              " (type = 'capture_data_msg'): CLIENT_RECV_LENGTH_ERROR\n",
                          ""},
                         "more channels than the capture");
        }

        Child reader(VANTREL_CAPTURE_CLI_BIN, cli("capture_data", {"2", "256"}));
        ASSERT_TRUE(waitFor([&] { return !reader.out().empty() || !reader.running(); })) << reader.err();
        keeper.release();
        ASSERT_TRUE(waitFor([&] { return countOf(reader.out(), ".") >= 3 || !reader.running(); }))
            << reader.out();
        if (!reader.running() && (reader.out().find("STATUS_DATA_LOSS fifo overflow") != std::string::npos ||
                                  endedOnABound(reader.out()))) {
            ASSERT_LT(Clock::now(), deadline) << "every run lost blocks to a machine that kept no reader in time";
            continue;
        }
        ASSERT_TRUE(reader.running()) << reader.out() << reader.err();
        expectResult(capture("capture_stop"), kOk, "stop from another client");
        const int status = reader.wait();
        const std::string out = reader.out();
        if (status != 0 && endedOnABound(out)) {
            expectNoCapture();
            return;
        }
        EXPECT_EQ(status, 0) << out << reader.err();
        ASSERT_GE(out.size(), 4u) << out;
        EXPECT_EQ(out.find_first_not_of('.'), out.size() - 1) << out;
        EXPECT_EQ(out.back(), '\n');
        EXPECT_EQ(reader.err(), "");
        return;
    }
}

// The service replaces a running capture, also while the reader-paced recording callback
// of the running one waits for a reader under the device's callback lock (the unpaced
// test device keeps its queue full).
TEST_F(CaptureDaemon, ASecondStartWhileACaptureRunsSucceeds) {
    // On a machine loaded far beyond its cores even the keeper can go a second without an
    // answer, and the capture then loses a block by the daemon's own rule: such a run is the
    // machine's, and the scenario runs again, as it does when the reader meets its own or the
    // daemon's bound before three blocks. A stop whose answer misses the client's own 2 s
    // bound is judged by its event, the reader's end.
    const auto deadline = Clock::now() + testsupport::scaled(std::chrono::seconds(120));
    for (int run = 1;; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        expectResult(capture("capture_start", {"2", "256", "48000"}), kOk, "start");
        // Only now: the first capture has to be waiting for a reader when the second starts.
        // The keeper sends the second start itself and takes blocks from its answer on,
        // beside the reader program, until the reader has ended: the second capture
        // overflows for good once a block has waited a second, and on a loaded machine a
        // program can take longer than that to end (the client of the second start) or to
        // ask again (the reader). What is judged is that the second capture serves its
        // readers.
        capture_info_msg info{};
        info.num_channels = 2;
        info.frames_per_block = 256;
        info.sample_rate = 48000;
        QueueKeeper keeper(url_, orpctest::concat({word(orpc_tag("vantrel_capture_start")),
                                                   word(orpc_tag(orpc::typeName<capture_info_msg>().c_str())),
                                                   orpctest::bytesOf(info)}));
        const std::optional<Bytes> started = keeper.firstReply();
        ASSERT_TRUE(started && started->size() >= 4 && Bytes(started->begin(), started->begin() + 4) == word(0))
            << "second start: " << (started ? orpctest::hex(*started) : std::string("no reply"));
        Child reader(VANTREL_CAPTURE_CLI_BIN, cli("capture_data", {"2", "256"}));
        ASSERT_TRUE(waitFor([&] { return countOf(reader.out(), ".") >= 3 || !reader.running(); }))
            << reader.out() << reader.err();
        const Result stopped = capture("capture_stop");
        if (stopped.err.find(" vantrel_capture_stop STATUS_RPC_TIMEOUT ") == std::string::npos) {
            expectResult(stopped, kOk, "stop");
        }
        ASSERT_TRUE(waitFor([&] { return !reader.running(); })) << reader.out() << reader.err();
        keeper.release();
        const int status = reader.wait();
        if (status != 0 && reader.out().find("STATUS_DATA_LOSS fifo overflow") != std::string::npos) {
            ASSERT_GE(keeper.longestGap(), std::chrono::milliseconds(900))
                << "blocks were lost while the keeper was answered in time: " << reader.out();
            ASSERT_LT(Clock::now(), deadline) << "every run lost blocks to a machine that kept no reader in time";
            continue;
        }
        if (status != 0 && endedOnABound(reader.out()) && countOf(reader.out(), ".") < 3) {
            ASSERT_LT(Clock::now(), deadline) << "every run met a bound before three blocks: " << reader.out();
            continue;
        }
        EXPECT_GE(countOf(reader.out(), "."), 3u) << reader.out();
        if (status != 0 && endedOnABound(reader.out())) {
            // Met once the second capture had served.
            expectNoCapture();
            return;
        }
        EXPECT_EQ(status, 0) << reader.out() << reader.err();
        return;
    }
}

// A queue the callback never waits on.
class UnpacedCaptureDaemon : public CaptureDaemon {
protected:
    const char* settings() const override { return R"({"deviceName": "vmicin"})"; }
};

TEST_F(UnpacedCaptureDaemon, ASecondStartWhileACaptureRunsSucceeds) {
    expectResult(capture("capture_start", {"2", "256", "48000"}), kOk, "start");
    expectResult(capture("capture_start", {"2", "256", "48000"}), kOk, "second start");
    expectResult(capture("capture_stop"), kOk, "stop");
    expectResult(capture("capture_data", {"2", "256"}), {0, "", ""}, "after the stop");
}

TEST(NotificationStandIn, OneNoticeEveryIntervalUntilStopped) {
    testsupport::TempDir dir;
    const std::string url = "ipc://" + dir.path().string() + "/notification.ipc";
    testsupport::ChildProgram standIn(VANTREL_NOTIFICATION_SIM_BIN, quoted({"--url", url}), "serving",
                                      std::chrono::seconds(20));
    ASSERT_NE(standIn.out().find("serving"), std::string::npos) << standIn.err();

    Child sender(VANTREL_NOTIFICATION_CLI_BIN, {"-u", url, "-r", "notification_change_set", "MIC_GAIN", "-n", "500"});
    const std::string notice = "vantrel_notification_change_set {" + std::to_string(MIC_GAIN) + "}";
    ASSERT_TRUE(waitFor([&] { return countOf(standIn.out(), notice) >= 5 || !sender.running(); }))
        << standIn.out();
    ASSERT_TRUE(sender.running()) << sender.out() << sender.err();
    sender.signal(SIGTERM);
    sender.wait();
    standIn.signal(SIGTERM);
    EXPECT_EQ(standIn.wait(), 0);

    // Lines are "HH:MM:SS.mmm method {record}"; every one after "serving" is the notice.
    const std::string printed = standIn.out();
    std::vector<int64_t> ms;
    size_t at = printed.find('\n') + 1;
    for (size_t end; (end = printed.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = printed.substr(at, end - at);
        ASSERT_EQ(line.substr(13), notice) << line;
        ms.push_back(((std::stoll(line.substr(0, 2)) * 60 + std::stoll(line.substr(3, 2))) * 60 +
                      std::stoll(line.substr(6, 2))) * 1000 + std::stoll(line.substr(9, 3)));
    }
    ASSERT_GE(ms.size(), 5u);
    // Each notice answered was printed as OK; the last may have been cut by the signal.
    const size_t oks = countOf(sender.out(), "OK\n");
    EXPECT_TRUE(oks == ms.size() || oks + 1 == ms.size()) << oks << " OK for " << ms.size() << " notices";
    EXPECT_EQ(sender.err(), "");
    // Fixed slots of the sender's own clock, which starts just before its first call. A
    // notice may come late in its slot (the first, which connects, by far under an
    // emulator; any other on a busy machine) but never early, so the notice earliest
    // against its slot shows where the slots start. From the second on, every notice lies
    // in its own slot: none skipped, none added, no drift (midnight aside).
    size_t ordered = 1;
    while (ordered < ms.size() && ms[ordered] >= ms[ordered - 1]) ++ordered;
    int64_t start = ms[0];
    for (size_t i = 1; i < ordered; ++i) start = std::min(start, ms[i] - int64_t(i) * 500);
    for (size_t i = 1; i < ordered; ++i) {
        const int64_t late = ms[i] - int64_t(i) * 500 - start;
        EXPECT_LT(late, 500) << "notice " << i << " comes " << late << " ms into its slot";
    }
}
