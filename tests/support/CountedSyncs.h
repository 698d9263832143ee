// Wrappers of fsync, fdatasync and the rename calls that check the order a
// replace-by-rename write must keep: the new content is synced before its temporary file
// is renamed into place, or a power loss after the rename can leave the new name on an
// empty or partial file.
//
// Every sync notes the file (device and inode) it synced; every rename of a temporary
// file (utils::AtomicFile's names: the writes that bring new content) checks that its
// file was synced before, and records it otherwise. Renames of anything else (a
// directory, a file kept for a restore) are not checked.
//
// Include in exactly one source file of a test executable linked with
// -Wl,--wrap=fsync -Wl,--wrap=fdatasync -Wl,--wrap=rename -Wl,--wrap=renameat
// -Wl,--wrap=renameat2: they replace the calls of the whole program's static objects, so
// a second inclusion fails the link, and an executable without those options fails it on
// the missing __real_ functions.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/AtomicFile.h"

namespace testsupport {

class SyncRecorder {
public:
    static SyncRecorder& instance() {
        static SyncRecorder* recorder = new SyncRecorder();  // outlives every static destructor
        return *recorder;
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        synced_.clear();
        unsynced_.clear();
        syncs_ = 0;
        checked_ = 0;
    }

    void noteSync(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        synced_.insert({status.st_dev, status.st_ino});
        ++syncs_;
    }

    // Before a rename of `from` (relative to dirfd): a temporary file must have been synced.
    void checkRename(int dirfd, const char* from, const char* to) {
        const std::string name = std::filesystem::path(from).filename().string();
        if (!utils::AtomicFile::isTemporaryName(name)) return;
        struct stat status {};
        if (::fstatat(dirfd, from, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ++checked_;
        if (synced_.count({status.st_dev, status.st_ino}) == 0) {
            unsynced_.push_back(std::string(from) + " -> " + to);
        }
    }

    // The renames of temporary files whose content was never synced, as "from -> to".
    std::vector<std::string> unsyncedRenames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return unsynced_;
    }
    // Renames of temporary files checked, and syncs seen, since the last reset.
    size_t checkedRenames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return checked_;
    }
    size_t syncs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return syncs_;
    }

private:
    SyncRecorder() = default;

    mutable std::mutex mutex_;
    std::set<std::pair<dev_t, ino_t>> synced_;
    std::vector<std::string> unsynced_;
    size_t syncs_ = 0;
    size_t checked_ = 0;
};

}  // namespace testsupport

extern "C" {
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_rename(const char* from, const char* to);
int __real_renameat(int fromDir, const char* from, int toDir, const char* to);
int __real_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags);

int __wrap_fsync(int fd) {
    const int result = __real_fsync(fd);
    if (result == 0) testsupport::SyncRecorder::instance().noteSync(fd);
    return result;
}
int __wrap_fdatasync(int fd) {
    const int result = __real_fdatasync(fd);
    if (result == 0) testsupport::SyncRecorder::instance().noteSync(fd);
    return result;
}
int __wrap_rename(const char* from, const char* to) {
    testsupport::SyncRecorder::instance().checkRename(AT_FDCWD, from, to);
    return __real_rename(from, to);
}
int __wrap_renameat(int fromDir, const char* from, int toDir, const char* to) {
    testsupport::SyncRecorder::instance().checkRename(fromDir, from, to);
    return __real_renameat(fromDir, from, toDir, to);
}
int __wrap_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    testsupport::SyncRecorder::instance().checkRename(fromDir, from, to);
    return __real_renameat2(fromDir, from, toDir, to, flags);
}
}
