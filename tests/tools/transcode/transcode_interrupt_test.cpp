// The conversion tool interrupted while it writes its output: by SIGINT, SIGTERM, a
// file size limit (SIGXFSZ) and SIGKILL. The output always holds its old or its new
// content; the handled signals leave no temporary file, and the temporary file a
// SIGKILL leaves is removed by the next write of the same output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/AtomicFile.h"
#include "common/filterstore/FilterHooks.h"
#include "tests/support/Emulator.h"
#include "tests/support/Files.h"
#include "tests/support/Interrupt.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::waitForExit;

std::vector<std::string> temporariesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (utils::AtomicFile::isTemporaryName(e.path().filename().string())) out.push_back(e.path().filename().string());
    }
    return out;
}

// Sees a temporary file of the output created in its folder: watched from before the tool
// starts, so a write that is over before the test looks (a short one, or an emulated test
// that runs late) is still seen, and the test wakes the moment the file appears.
class TemporaryWatch {
public:
    explicit TemporaryWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~TemporaryWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    TemporaryWatch(const TemporaryWatch&) = delete;
    TemporaryWatch& operator=(const TemporaryWatch&) = delete;

    // True once a temporary file was created, within the deadline.
    bool await(std::chrono::seconds bound = std::chrono::seconds(60)) const {
        if (fd_ < 0) return false;
        alignas(struct inotify_event) char buffer[4096];
        for (const auto end = std::chrono::steady_clock::now() + bound;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            struct pollfd ready {fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if (event->len > 0 && utils::AtomicFile::isTemporaryName(event->name)) return true;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

private:
    int fd_;
};

// Runs the tool with the arguments (through the build's emulator when it names one: the
// signals reach the emulated tool as they would the tool itself); a file size limit when
// fileSizeLimit is not zero.
pid_t start(const std::vector<std::string>& args, rlim_t fileSizeLimit = 0) {
    std::vector<std::string> words = testsupport::emulatorWords();
    words.push_back(VANTREL_TRANSCODE_BIN);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (fileSizeLimit != 0) {
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = fileSizeLimit;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

class TranscodeInterrupt : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(output().parent_path());
        oxi::endpoint::FilterSlot slot;
        slot.mutable_info()->set_name("big");
        auto& matrix = (*(*slot.mutable_sections())[1].mutable_rates())[48000];
        auto* fir = matrix.add_cells()->mutable_fir();
        for (int t = 0; t < 120000; ++t) fir->add_fir_taps(0.25f + 1e-6f * static_cast<float>(t));
        std::ofstream(input()) << std::string(reinterpret_cast<const char*>(filter::kFilterContainerMagic), 8)
                               << slot.SerializeAsString();
        // The output the interrupted runs would replace, and the one they write.
        std::ofstream(output()) << "{\"old\": true}";
        ASSERT_EQ(waitForExit(start({"-i", input().string(), "--in-fmt", "vantrel", "-o", fresh().string()})), 0);
        newContent_ = readFile(fresh());
        ASSERT_GT(newContent_.size(), 600000u);
    }
    fs::path input() const { return dir_.path() / "in.bin"; }
    fs::path output() const { return dir_.path() / "out" / "filter.json"; }
    fs::path fresh() const { return dir_.path() / "fresh.json"; }
    std::vector<std::string> args() const { return {"-i", input().string(), "--in-fmt", "vantrel", "-o", output().string()}; }

    bool outputIsWhole() const {
        const std::string now = readFile(output());
        return now == "{\"old\": true}" || now == newContent_;
    }

    testsupport::TempDir dir_;
    std::string newContent_;
};

TEST_F(TranscodeInterrupt, SignalsDuringTheWriteLeaveNoTemporaryFile) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signalNumber));
        std::ofstream(output()) << "{\"old\": true}";
        const TemporaryWatch watch(output().parent_path());
        const pid_t pid = start(args());
        const bool caught = watch.await();
        ::kill(pid, signalNumber);
        const int status = waitForExit(pid);
        ASSERT_TRUE(caught) << "the tool never began its write";
        EXPECT_TRUE(outputIsWhole());
        EXPECT_TRUE(temporariesIn(output().parent_path()).empty()) << temporariesIn(output().parent_path())[0];
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signalNumber) << "ends by the signal it was sent";
        }
    }

    // A file size limit below the output's size: SIGXFSZ ends the tool during its write.
    std::ofstream(output()) << "{\"old\": true}";
    const int status = waitForExit(start(args(), 256 * 1024));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(readFile(output()), "{\"old\": true}");
    EXPECT_TRUE(temporariesIn(output().parent_path()).empty()) << temporariesIn(output().parent_path())[0];
}

TEST_F(TranscodeInterrupt, TheNextWriteRemovesWhatAKilledWriteLeft) {
    std::ofstream(output()) << "{\"old\": true}";
    const TemporaryWatch watch(output().parent_path());
    const pid_t pid = start(args());
    ASSERT_TRUE(watch.await());
    ::kill(pid, SIGKILL);
    waitForExit(pid);
    EXPECT_TRUE(outputIsWhole());
    // Stale temporaries of another output stay; those of this output go.
    std::ofstream(output().parent_path() / ".other.json.tmp-abcdefgh") << "another output's";
    std::ofstream(output().parent_path() / ".filter.json.tmp-abcdefgh") << "left by a killed run";
    ASSERT_EQ(waitForExit(start(args())), 0);
    EXPECT_TRUE(readFile(output()) == newContent_);
    EXPECT_EQ(temporariesIn(output().parent_path()), std::vector<std::string>{".other.json.tmp-abcdefgh"});
}

}  // namespace
