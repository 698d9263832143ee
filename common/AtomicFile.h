// Replace-by-rename writing: the one way the filter store (and anything else that must
// never leave a half-written file) writes a file.
//
// What you may rely on:
// - The new content goes to a temporary file in the target's own directory; commit()
//   flushes it to disk and renames it over the target. Until then the target is
//   untouched, and a failed or abandoned write (an exception, a destructor without
//   commit) removes the temporary file: readers see the old file whole or the new file
//   whole, never a part.
// - Temporary names start with "." and end in ".tmp-" plus random characters, so they
//   never match the names the store reads (slot directories, section files,
//   "filter.bin", "sub_sampling_filters.bin") and isTemporaryName() tells them apart.
// - The target's directory entry is replaced, never opened: a symbolic link planted at
//   the target is replaced by the new file, not written through. The temporary file is
//   created exclusively, so nothing planted under its name is followed either.
// - A replaced regular file keeps its permission bits; a new file gets the process's
//   usual default (0666 less the umask).
// - While its writer holds it, a temporary file is locked (flock, exclusive); the lock
//   goes with the writer, also when the writer is killed. removeStaleTemporaries()
//   removes only temporary files nobody holds, so a cleaner never takes the temporary
//   of a write in progress in another thread or process.
// - One object per write; objects are independent and may be used on any thread.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <system_error>

namespace utils {

class AtomicFile {
public:
    explicit AtomicFile(std::string target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file. False when it cannot be created (for example when
    // the directory does not exist); error() then tells why.
    bool open();
    bool isOpen() const;
    std::error_code error() const { return error_; }

    // The stream over the temporary file; valid between open() and commit().
    std::ostream& stream();

    // Flushes and syncs the temporary file and gives it the mode of the file it
    // replaces, without renaming it: the content is then complete on disk. Throws as
    // commit() does, after removing the temporary file. Lets a caller make several
    // files complete before it renames any of them.
    void complete();

    // complete() (unless done), then renames the temporary file over the target.
    // Throws std::filesystem::filesystem_error (the operating system's text and the
    // target) on any failure, after removing the temporary file; the target is then as
    // it was.
    void commit();

    // As commit(), but the target must not exist: it appears whole or not at all, and
    // an existing target (whatever it is) is left alone and fails with "File exists".
    void commitNew();

    // Drops the new content: the temporary file is removed, the target untouched.
    void abandon();

    const std::string& target() const { return target_; }
    // The temporary file's path while it exists, else empty.
    const std::string& temporaryPath() const { return temporary_; }
    // The temporary file's descriptor while open, else -1.
    int descriptor() const { return fd_; }

    static bool isTemporaryName(const std::string& fileName);
    // True for a temporary name of a write to a file named targetName.
    static bool isTemporaryNameOf(const std::string& fileName, const std::string& targetName);

    // Removes the temporary files left in the directory by writes that were interrupted
    // (a killed process): every temporary name, or with a non-empty targetName only
    // those of writes to that name. Files a live writer holds are kept, and nothing but
    // regular files is removed. Returns the number removed; never throws.
    static size_t removeStaleTemporaries(const std::string& directory, const std::string& targetName = std::string());

private:
    class FdBuffer;

    void fail(const char* what, int errnum);
    void publish(bool replace);

    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    bool completed_ = false;
    std::error_code error_;
    std::unique_ptr<FdBuffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

// Keeps the regular file at a path reachable under a temporary name (a second link,
// locked like a writer's temporary file) while the caller replaces the path, so that
// restore() can put the old file back. Nothing is kept when the path names no regular
// file. The second name is removed on destruction (or left to removeStaleTemporaries()
// when the process is killed). Throws std::filesystem::filesystem_error when the link
// cannot be made.
class KeptFile {
public:
    explicit KeptFile(const std::string& path);
    ~KeptFile();
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    // Renames the kept file back over the path; with nothing kept, removes the path.
    // Best effort: it runs while another failure is being reported.
    void restore();

private:
    std::string path_;
    std::string kept_;
    int fd_ = -1;
};

// Writes bytes to path through an AtomicFile. Throws std::filesystem::filesystem_error
// when the temporary file cannot be created or the write fails.
void writeFileAtomically(const std::string& path, const std::string& bytes);

// A new temporary name for `name` in its directory: "." + name + ".tmp-" and random
// characters, the form AtomicFile::isTemporaryName() recognises. Creating it must still be
// exclusive: a collision is unlikely, not impossible.
std::string temporaryNameFor(const std::string& name);

}  // namespace utils
