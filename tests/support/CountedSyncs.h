// Wrappers of fsync, fdatasync and the rename calls that check the order a
// replace-by-rename write must keep: the new content is synced before its temporary file
// is renamed into place, or a power loss after the rename can leave the new name on an
// empty or partial file.
//
// Every sync notes the file (device and inode) it synced; every rename of a temporary
// file (utils::AtomicFile's names: the writes that bring new content) checks that its
// file was synced before, and records it otherwise. A rename of a temporary directory (a
// set of files swapped in as one unit) checks the directory and each new file in it the
// same way, and that the directory it lands in is synced after the swap. Renames of
// anything else (a slot directory moved away for removal, a file kept for a restore) are
// not checked. A file renamed out of a temporary directory (a unit that could not be
// swapped in, its files renamed in one by one) is checked as a new file, and the
// directory it lands in must be synced after. refuseNextExchange() makes the next
// RENAME_EXCHANGE answer EINVAL, as a file system without it does, so that path runs.
//
// Include in exactly one source file of a test executable linked with
// -Wl,--wrap=fsync -Wl,--wrap=fdatasync -Wl,--wrap=rename -Wl,--wrap=renameat
// -Wl,--wrap=renameat2: they replace the calls of the whole program's static objects, so
// a second inclusion fails the link, and an executable without those options fails it on
// the missing __real_ functions.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <map>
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

    void refuseNextExchange() { refuseExchange_ = true; }
    bool exchangeRefusalPending() const { return refuseExchange_; }
    // True once for a RENAME_EXCHANGE while a refusal is pending.
    bool takeExchangeRefusal(unsigned int flags) {
        if ((flags & RENAME_EXCHANGE) == 0) return false;
        bool expected = true;
        return refuseExchange_.compare_exchange_strong(expected, false);
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        synced_.clear();
        unsynced_.clear();
        unsyncedParents_.clear();
        syncs_ = 0;
        checked_ = 0;
    }

    void noteSync(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        synced_.insert({status.st_dev, status.st_ino});
        unsyncedParents_.erase({status.st_dev, status.st_ino});
        ++syncs_;
    }

    // Before a rename of `from` (relative to dirfd): a temporary file must have been
    // synced. A temporary directory (a unit swapped in whole) must have been synced
    // itself, and so must every file in it that is new (a file carried over from the
    // directory it replaces, a second link to one there, was synced when it was written).
    // True when it was such a directory: its parent must then be synced after the swap.
    bool checkRename(int dirfd, const char* from, const char* to) {
        const std::string name = std::filesystem::path(from).filename().string();
        if (!utils::AtomicFile::isTemporaryName(name)) {
            // A file of a unit's new set renamed in on its own.
            struct stat status {};
            if (!inTemporaryDirectory(dirfd) || ::fstatat(dirfd, from, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(status.st_mode)) {
                return false;
            }
            checkFile(status, std::string(from) + " -> " + to + " (one by one)");
            return true;
        }
        struct stat status {};
        if (::fstatat(dirfd, from, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISREG(status.st_mode)) {
            checkFile(status, std::string(from) + " -> " + to);
            return false;
        }
        if (!S_ISDIR(status.st_mode)) return false;
        checkFile(status, std::string(from) + "/ -> " + to + "/");
        std::set<std::pair<dev_t, ino_t>> carried;
        for (const auto& [entry, entryStatus] : filesIn(dirfd, to)) carried.insert({entryStatus.st_dev, entryStatus.st_ino});
        for (const auto& [entry, entryStatus] : filesIn(dirfd, from)) {
            if (carried.count({entryStatus.st_dev, entryStatus.st_ino}) == 0) {
                checkFile(entryStatus, std::string(from) + "/" + entry + " -> " + to + "/" + entry);
            }
        }
        return true;
    }

    // After a successful swap of a directory into dirfd: dirfd must be synced after it.
    void swapped(int dirfd, const char* to) {
        struct stat status {};
        if (::fstat(dirfd, &status) != 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        unsyncedParents_[{status.st_dev, status.st_ino}] = std::string("parent of ") + to + " not synced after the swap";
    }

    // The renames of temporary files whose content was never synced, as "from -> to".
    // And the directories a unit was swapped into that were not synced after.
    std::vector<std::string> unsyncedRenames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out = unsynced_;
        for (const auto& entry : unsyncedParents_) out.push_back(entry.second);
        return out;
    }
    // Files and directories checked (new content made visible by a rename), and syncs
    // seen, since the last reset.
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

    void checkFile(const struct stat& status, const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++checked_;
        if (synced_.count({status.st_dev, status.st_ino}) == 0) unsynced_.push_back(what);
    }

    static bool inTemporaryDirectory(int dirfd) {
        if (dirfd == AT_FDCWD) return false;
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) return false;
        return utils::AtomicFile::isTemporaryName(std::filesystem::path(std::string(target, static_cast<size_t>(n))).filename().string());
    }

    // The regular files of the directory `name` below dirfd (none when it is missing).
    static std::vector<std::pair<std::string, struct stat>> filesIn(int dirfd, const char* name) {
        std::vector<std::pair<std::string, struct stat>> out;
        const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return out;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return out;
        }
        while (const struct dirent* entry = ::readdir(dir)) {
            struct stat status {};
            if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
                out.emplace_back(entry->d_name, status);
            }
        }
        ::closedir(dir);
        return out;
    }

    mutable std::mutex mutex_;
    std::set<std::pair<dev_t, ino_t>> synced_;
    std::vector<std::string> unsynced_;
    std::map<std::pair<dev_t, ino_t>, std::string> unsyncedParents_;
    size_t syncs_ = 0;
    size_t checked_ = 0;
    std::atomic<bool> refuseExchange_{false};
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
    const bool unit = testsupport::SyncRecorder::instance().checkRename(fromDir, from, to);
    const int result = __real_renameat(fromDir, from, toDir, to);
    if (unit && result == 0) testsupport::SyncRecorder::instance().swapped(toDir, to);
    return result;
}
int __wrap_renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    if (testsupport::SyncRecorder::instance().takeExchangeRefusal(flags)) {
        errno = EINVAL;
        return -1;
    }
    const bool unit = testsupport::SyncRecorder::instance().checkRename(fromDir, from, to);
    const int result = __real_renameat2(fromDir, from, toDir, to, flags);
    if (unit && result == 0) testsupport::SyncRecorder::instance().swapped(toDir, to);
    return result;
}
}
