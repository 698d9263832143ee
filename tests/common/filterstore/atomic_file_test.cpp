#include "common/AtomicFile.h"

#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using filterstore_test::readBytes;
using filterstore_test::writeBytes;

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheTargetOnlyAtCommitAndKeepsItsMode) {
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "filter.bin";
    writeBytes(target, "old content");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

    utils::AtomicFile file(target.string());
    ASSERT_TRUE(file.open());
    file.stream() << "new content, longer than the old";
    // While the write is in progress the old file is whole and the temporary file is
    // named so that no reader of the store takes it for one of its files.
    EXPECT_EQ(readBytes(target), "old content");
    std::vector<std::string> names = namesIn(dir.path());
    ASSERT_EQ(names.size(), 2u);
    const std::string temporary = names[0] == "filter.bin" ? names[1] : names[0];
    EXPECT_TRUE(utils::AtomicFile::isTemporaryName(temporary)) << temporary;
    EXPECT_EQ(temporary[0], '.');
    EXPECT_EQ(temporary.find("section_"), std::string::npos);
    EXPECT_FALSE(utils::AtomicFile::isTemporaryName("filter.bin"));
    EXPECT_FALSE(utils::AtomicFile::isTemporaryName("section_1.bin"));

    file.commit();
    EXPECT_EQ(readBytes(target), "new content, longer than the old");
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"filter.bin"});
}

TEST(AtomicFile, NewFilesGetTheUsualDefaultMode) {
    testsupport::TempDir dir;
    const mode_t old = ::umask(022);
    utils::writeFileAtomically((dir.path() / "a.bin").string(), "x");
    ::umask(027);
    utils::writeFileAtomically((dir.path() / "b.bin").string(), "y");
    ::umask(old);
    EXPECT_EQ(modeOf(dir.path() / "a.bin"), 0644u);
    EXPECT_EQ(modeOf(dir.path() / "b.bin"), 0640u);
}

TEST(AtomicFile, AnAbandonedOrFailedWriteLeavesTheOldFileAndNoTemporary) {
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "section_1.bin";
    writeBytes(target, "keep me");
    try {
        utils::AtomicFile file(target.string());
        ASSERT_TRUE(file.open());
        file.stream() << std::string(200000, 'z');  // past the buffer: bytes reach the disk
        throw std::runtime_error("writer gives up");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(readBytes(target), "keep me");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"section_1.bin"});

    {
        utils::AtomicFile file(target.string());
        ASSERT_TRUE(file.open());
        file.stream() << "dropped";
        file.abandon();
        EXPECT_THROW(file.commit(), fs::filesystem_error);
    }
    EXPECT_EQ(readBytes(target), "keep me");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"section_1.bin"});

    // The rename cannot replace a directory: the error names the target, nothing is left.
    fs::create_directory(dir.path() / "filter.bin");
    utils::AtomicFile onDir((dir.path() / "filter.bin").string());
    ASSERT_TRUE(onDir.open());
    onDir.stream() << "data";
    try {
        onDir.commit();
        ADD_FAILURE() << "commit over a directory succeeded";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), dir.path() / "filter.bin");
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "filter.bin"));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"filter.bin", "section_1.bin"}));
}

TEST(AtomicFile, AMissingDirectoryIsReportedAtOpen) {
    testsupport::TempDir dir;
    const std::string target = (dir.path() / "no-such-dir" / "filter.bin").string();
    utils::AtomicFile file(target);
    EXPECT_FALSE(file.open());
    EXPECT_EQ(file.error(), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(file.isOpen());
    try {
        utils::writeFileAtomically(target, "x");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), target);
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_such_file_or_directory));
    }
}

TEST(AtomicFile, APlantedLinkIsReplacedNotWrittenThrough) {
    testsupport::TempDir dir;
    const fs::path outside = dir.path() / "outside.txt";
    writeBytes(outside, "outside stays");
    fs::create_directory(dir.path() / "slot");
    const fs::path link = dir.path() / "slot" / "filter.bin";
    fs::create_symlink(outside, link);

    utils::writeFileAtomically(link.string(), "new filter");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readBytes(link), "new filter");
    EXPECT_EQ(readBytes(outside), "outside stays");

    // A dangling link is replaced the same way.
    const fs::path dangling = dir.path() / "slot" / "filter.json";
    fs::create_symlink(dir.path() / "nowhere" / "x", dangling);
    utils::writeFileAtomically(dangling.string(), "{}");
    EXPECT_FALSE(fs::is_symlink(dangling));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

}  // namespace
