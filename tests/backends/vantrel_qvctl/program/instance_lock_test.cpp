// The lock that keeps a second control daemon from starting, in-process: a second taker
// is refused with the holder's pid (or "unknown" when the holder never wrote it), the
// lock file goes with its holder, a symbolic link or a folder others may write to is
// refused, and the descriptor never reaches a child.
#include "vantrel_qvctl/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
protected:
    std::string folder() const { return (dir_.path() / "sockets").string(); }
    std::string url() const { return "ipc://" + folder() + "/cli.ipc"; }
    std::string lockPath() const { return folder() + "/vantrel_qvctl.lock"; }

    std::string refusal() {
        try {
            vantrel_qvctl_cli::InstanceLock second(url(), orpc::SocketAccess());
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(taken)";
    }

    testsupport::TempDir dir_;
};

TEST_F(InstanceLockTest, ASecondTakerIsRefusedWithTheHoldersPidAndTheFileGoesWithItsHolder) {
    EXPECT_EQ(vantrel_qvctl_cli::instanceLockPath(url()), lockPath());
    {
        vantrel_qvctl_cli::InstanceLock held(url(), orpc::SocketAccess());
        struct stat st {};
        ASSERT_EQ(::stat(folder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0770u);
        std::string pid;
        std::getline(std::ifstream(lockPath()), pid);
        EXPECT_EQ(pid, std::to_string(::getpid()));
        EXPECT_EQ(refusal(), "Another control daemon (pid " + std::to_string(::getpid()) + ") holds " + lockPath() +
                                 "; this one ends before it starts an engine");
        // Close-on-exec: no engine or other child inherits it.
        int locked = -1;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) == fs::path(lockPath()))
                locked = std::stoi(entry.path().filename().string());
        }
        ASSERT_GE(locked, 0);
        EXPECT_NE(::fcntl(locked, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_FALSE(fs::exists(lockPath()));
    vantrel_qvctl_cli::InstanceLock again(url(), orpc::SocketAccess());
    EXPECT_TRUE(fs::exists(lockPath()));
}

// Someone holds the file's lock but never wrote a pid: refused within about a second.
TEST_F(InstanceLockTest, AHolderThatWroteNoPidIsNamedUnknown) {
    fs::create_directories(folder());
    const int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(refusal(), HasSubstr("Another control daemon (pid unknown) holds " + lockPath()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    ::close(fd);
}

TEST_F(InstanceLockTest, ALinkInPlaceOfTheFileOrAFolderOthersMayWriteToIsRefused) {
    fs::create_directories(folder());
    const std::string target = (dir_.path() / "elsewhere").string();
    std::ofstream(target) << "kept\n";
    fs::create_symlink(target, lockPath());
    EXPECT_THAT(refusal(), HasSubstr("Cannot open the control daemon's lock file " + lockPath()));
    std::string kept;
    std::getline(std::ifstream(target), kept);
    EXPECT_EQ(kept, "kept");
    fs::remove(lockPath());
    ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
    EXPECT_THAT(refusal(), HasSubstr("Unsafe socket directory " + folder()));
    EXPECT_FALSE(fs::exists(lockPath()));
}

}  // namespace
