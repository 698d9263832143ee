// Directories whose files belong together (a filter slot, a blob directory): replaced
// and removed as one unit, so that after a crash, a kill or a power loss a reader that
// opens the directory by name finds the whole old set of files or the whole new one.
//
// What you may rely on:
// - A replacement builds the new set in a temporary sibling directory (a name that
//   AtomicFile::isTemporaryName() takes, flock-ed while its builder holds it). Every entry
//   of the current directory that the caller does not replace is carried into it as a
//   second hard link (a copy with the same mode and times where the file system refuses
//   links), so nothing is read into memory. commit() syncs the new directory, swaps it in
//   with renameat2(RENAME_EXCHANGE) (a directory that did not exist: RENAME_NOREPLACE),
//   syncs the parent (the swap is then durable) and removes the old set. After a crash
//   the old or the new set is at the name, and the other one is a temporary sibling,
//   which removeStaleDirectories() removes.
// - A current directory that holds something that cannot be carried over (a FIFO, a
//   subdirectory, a device) is refused at construction with an error naming that entry,
//   which stays where it is: the set could only be changed file by file around it.
// - Where the file system refuses the exchange, commit() falls back to renaming the new
//   files into the current directory one by one, in the order the caller gave, and
//   removing the names it dropped: each file is then whole, the set is not. The first
//   fallback of a process is logged at WARNING.
// - Nothing another writer puts into the current directory while the new set is built
//   (an `mv` into the slot, a file of the slot's own user) is lost: after the exchange
//   commit() moves it from the old set into the new one, unless the new set wrote that
//   name itself, which is then logged.
// - removeDirectoryUnit() renames the directory to a temporary sibling, syncs the parent,
//   then removes it: a crash leaves the directory whole or gone (the sibling is stale).
// - Every path is resolved from a directory descriptor the caller opened; the directory
//   itself is opened with O_NOFOLLOW, so a link planted in its place is never followed.
// - Failures throw std::filesystem::filesystem_error naming the path and the system's
//   error; a replacement that fails before its swap leaves the current directory as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace utils {

class DirectoryReplacement {
public:
    // parentFd: an open directory the caller keeps open for this object's life; name:
    // the directory's entry in it (it need not exist); path: its path, for messages.
    // currentFd: the current directory opened from parentFd (owned from now on), or -1
    // when there is none. replaced: the entry names the new set writes or drops; every
    // other entry is carried over. Creates the temporary sibling and carries over.
    DirectoryReplacement(int parentFd, std::string name, std::string path, int currentFd,
                         std::vector<std::string> replaced);
    ~DirectoryReplacement();  // removes a new set that was not committed
    DirectoryReplacement(const DirectoryReplacement&) = delete;
    DirectoryReplacement& operator=(const DirectoryReplacement&) = delete;

    int currentFd() const { return currentFd_; }  // -1 when there is none
    int newFd() const { return newFd_; }
    // The path of the new directory, for writers that take a path.
    std::string newPath() const;
    const std::string& path() const { return path_; }

    // Puts the new set in place as described above. The fallback renames the replaced
    // names in the order given to the constructor.
    void commit();

private:
    void fallBack();
    // After the exchange: moves what another writer put into the old set while the new
    // one was built (a name the old set did not hold, or another file under one it held)
    // into the new set, unless the new set wrote that name itself.
    void carryBack();

    int parentFd_;
    std::string name_;
    std::string path_;
    int currentFd_;
    std::vector<std::string> replaced_;
    std::string temporaryName_;
    // The entries of the current directory when the new set was built: name to device
    // and inode.
    std::map<std::string, std::pair<uint64_t, uint64_t>> seen_;
    int newFd_ = -1;
    bool committed_ = false;
};

// Opens the directory `name` below parentFd without following a link (O_NOFOLLOW); -1
// with errno set when it cannot (ENOENT: there is none; ELOOP or ENOTDIR: a link or not
// a directory).
int openDirectoryAt(int parentFd, const std::string& name);

// Removes the directory `name` below parentFd as one unit (see above); a link in its
// place is removed itself, never followed. False when there was nothing to remove.
bool removeDirectoryUnit(int parentFd, const std::string& name, const std::string& path);

// Removes the temporary sibling directories that interrupted replacements and removals
// left below parentFd (with a non-empty name, only those of the directory of that name),
// except those a live builder holds. Never throws.
size_t removeStaleDirectories(int parentFd, const std::string& name = std::string());

// Puts the file fromName of fromDir into toDir as toName without reading it into memory:
// a second hard link, or a copy with the same mode and times where links are refused.
// The new name must not exist. Throws naming path.
void carryFile(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
               const std::string& path);

// The lock of a DirectoryLock stayed with another holder for the whole wait. what()
// is the filesystem_error's ("cannot lock: Resource temporarily unavailable [path]")
// followed by the holder when the system names it ("; held by process 812 (flock)").
class LockUnavailable : public std::filesystem::filesystem_error {
public:
    LockUnavailable(const std::string& path, std::error_code cause, std::string holder);
    const char* what() const noexcept override { return text_.c_str(); }
    // "process <pid> (<command>)", or empty when no holder could be found.
    const std::string& holder() const { return holder_; }

private:
    std::string holder_;
    std::string text_;
};

// An advisory lock (flock, exclusive) on the directory dirFd itself and then on the file
// `name` below it (created when missing), both held for the object's life: removing or
// replacing the file lets no second holder in; waits up to `wait` for another holder, then
// throws LockUnavailable; any other failure throws a filesystem_error naming path and
// the system's error.
class DirectoryLock {
public:
    DirectoryLock(int dirFd, const std::string& name, const std::string& path, std::chrono::milliseconds wait);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;

private:
    int directoryFd_;
    int fd_;
};

// Modes the units make their directories and files with, whatever the umask: no one but
// the owner writes into a directory that holds files another program trusts. A carried
// or copied file keeps its mode without group or other write.
constexpr unsigned int kDirectoryMode = 0755;
constexpr unsigned int kFileMode = 0644;
constexpr unsigned int kCarriedMode = 0755;

// Creates the file `name` below dirFd (it must not exist; a link is not followed), writes
// the bytes and syncs them. 0, or the system's error; `opened` tells whether the file was
// created, for the caller's message.
int writeNewFileAt(int dirFd, const std::string& name, const std::string& bytes, bool& opened);

// fsync of a directory; throws naming the path.
void syncDirectory(int fd, const std::string& path);

}  // namespace utils
