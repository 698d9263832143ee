/*
 * Drives the temporary-file-and-rename writer against real directories and checks what is on disk
 * after each way a write can end. A write goes through open(), stream() and then one of commit(),
 * commitNew() or abandon(), or it ends when the object is destroyed uncommitted. After each ending
 * the tests compare the target's bytes and the directory's complete name list, so a leftover
 * temporary file fails them just as a wrong target does. The last two tests cover the sweep for
 * stale temporaries and KeptFile, which lets a caller undo a replacement already made.
 */
#include "common/AtomicFile.h"

#include "tests/common/filterstore/StoreFixture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace atomic_file_test {

namespace {

namespace fs = std::filesystem;
using filterstore_test::readBytes;
using filterstore_test::writeBytes;

// Sorted because directory_iterator gives entries in no set order and the tests compare whole
// lists. Names that start with a dot are included, which is what makes a forgotten temporary file
// visible.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// lstat() reads the entry itself and would not follow a link. The mask drops the file type bits
// and keeps the permission, set-id and sticky bits, so results compare directly with values such
// as 0640.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheTargetOnlyAtCommitAndKeepsItsMode) {
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "filter.bin";
    writeBytes(target, "old content");
    // With a umask of 022 a new file would come out as 0644, so finding 0640 after the commit
    // shows that the mode was taken over from the old file.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

    utils::AtomicFile file(target.string());
    ASSERT_TRUE(file.open());
    file.stream() << "new content, longer than the old";
    // While the write is in progress the old file is whole and the temporary file is
    // named so that no reader of the store takes it for one of its files.
    EXPECT_EQ(readBytes(target), "old content");
    std::vector<std::string> names = namesIn(dir.path());
    // Fatal on a mismatch, since the next line indexes both names.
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

// The expected modes are 0666 with the umask's bits cleared: 022 gives 0644 and 027 gives 0640.
// The umask belongs to the whole process, so the old value is put back before the modes are
// checked.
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
        // Leaving the block by an exception destroys the file object without a commit, so its
        // destructor has to remove the temporary file that already holds data.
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
        // After abandon() there is nothing left to rename, and a later commit() must throw instead
        // of returning as if the content were in place.
        EXPECT_THROW(file.commit(), fs::filesystem_error);
    }
    EXPECT_EQ(readBytes(target), "keep me");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"section_1.bin"});

    // The rename cannot replace a directory: the error names the target, nothing is left.
    fs::create_directory(dir.path() / "filter.bin");
    // Opening succeeds because the temporary file is created beside the directory; the conflict
    // shows up at the rename.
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
    // onDir is still alive here, so it is the failed commit() that removed the temporary file and
    // not the destructor.
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"filter.bin", "section_1.bin"}));
}

// The same failure is seen through both interfaces: open() returns false and leaves the code in
// error(), while writeFileAtomically() throws with that code and the target as path1.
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

// A rename acts on the directory entry, so the link itself is replaced. Opening the target for
// writing would follow the link and change the file outside the slot.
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
    // Had the link been followed, the write would have had to create or fail on this directory.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

// commitNew() puts a file in place only where nothing is: an existing file, link or
// directory of the target's name is left alone and the write fails with "File exists".
TEST(AtomicFile, CommitNewNeverReplacesAnything) {
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "new.bin";
    {
        utils::AtomicFile file(target.string());
        ASSERT_TRUE(file.open());
        file.stream() << "first";
        file.commitNew();
    }
    EXPECT_EQ(readBytes(target), "first");
    // The link dangles on purpose: a test for existence that follows links would take this name as
    // free.
    fs::create_symlink("elsewhere", dir.path() / "link.bin");
    fs::create_directory(dir.path() / "dir.bin");
    for (const char* name : {"new.bin", "link.bin", "dir.bin"}) {
        SCOPED_TRACE(name);
        utils::AtomicFile file((dir.path() / name).string());
        // An occupied name is no obstacle to opening; it is reported at commitNew(), when the name
        // is claimed.
        ASSERT_TRUE(file.open());
        file.stream() << "second";
        try {
            file.commitNew();
            ADD_FAILURE() << "replaced";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_exists);
        }
    }
    EXPECT_EQ(readBytes(target), "first");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.bin"));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"dir.bin", "link.bin", "new.bin"}));
}

// Stale temporary files are removed by name (all, or one target's), never while a
// writer holds one, and never when they are not regular files.
TEST(AtomicFile, RemoveStaleTemporariesSparesLiveWritesAndOtherNames) {
    testsupport::TempDir dir;
    utils::AtomicFile live((dir.path() / "a.bin").string());
    ASSERT_TRUE(live.open());
    // Taken from the writer, because the last part of the name is not known beforehand.
    const std::string held = fs::path(live.temporaryPath()).filename().string();
    writeBytes(dir.path() / ".a.bin.tmp-aaaaaaaa", "stale");
    writeBytes(dir.path() / ".b.bin.tmp-bbbbbbbb", "stale, another target's");
    writeBytes(dir.path() / ".a.bin.tmp-short", "not a temporary name");
    fs::create_directory(dir.path() / ".a.bin.tmp-dddddddd");
    // Of the four names for a.bin one is removed: the held one has a live writer, the one ending
    // in "short" has too few characters after the dash, and the third is a directory.
    EXPECT_EQ(utils::AtomicFile::removeStaleTemporaries(dir.path().string(), "a.bin"), 1u);
    std::vector<std::string> expected = {held, ".a.bin.tmp-dddddddd", ".a.bin.tmp-short", ".b.bin.tmp-bbbbbbbb"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(dir.path()), expected);
    // Without a target name the sweep takes in b.bin's temporary as well, and the live one is
    // still spared.
    EXPECT_EQ(utils::AtomicFile::removeStaleTemporaries(dir.path().string()), 1u);
    live.stream() << "done";
    live.commit();
    expected = {".a.bin.tmp-dddddddd", ".a.bin.tmp-short", "a.bin"};
    EXPECT_EQ(namesIn(dir.path()), expected);
    EXPECT_EQ(readBytes(dir.path() / "a.bin"), "done");
}

// A kept file is put back over its path, or the path is cleared when nothing was kept;
// either way the second name goes.
TEST(AtomicFile, KeptFileRestoresTheOldFile) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "twin.json";
    writeBytes(path, "old");
    {
        // Must be constructed before the write, while the path still leads to the old content.
        utils::KeptFile kept(path.string());
        utils::writeFileAtomically(path.string(), "new");
        kept.restore();
    }
    EXPECT_EQ(readBytes(path), "old");
    {
        utils::KeptFile kept(path.string());
        // Without restore() the new content stays when the object goes out of scope.
        utils::writeFileAtomically(path.string(), "new");
    }
    EXPECT_EQ(readBytes(path), "new");
    fs::remove(path);
    {
        utils::KeptFile nothing(path.string());
        utils::writeFileAtomically(path.string(), "new");
        nothing.restore();
    }
    // An empty directory proves two things: restore() cleared the path that did not exist before,
    // and none of the three blocks left a second name behind.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
}

}  // namespace

}  // namespace atomic_file_test
