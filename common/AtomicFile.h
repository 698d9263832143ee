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

    // Flushes and syncs the temporary file, gives it the mode of the file it replaces
    // and renames it over the target. Throws std::filesystem::filesystem_error (the
    // operating system's text and the target) on any failure, after removing the
    // temporary file; the target is then as it was.
    void commit();

    // Drops the new content: the temporary file is removed, the target untouched.
    void abandon();

    const std::string& target() const { return target_; }
    static bool isTemporaryName(const std::string& fileName);

private:
    class FdBuffer;

    void fail(const char* what, int errnum);

    std::string target_;
    std::string temporary_;
    int fd_ = -1;
    std::error_code error_;
    std::unique_ptr<FdBuffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

// Writes bytes to path through an AtomicFile. Throws std::filesystem::filesystem_error
// when the temporary file cannot be created or the write fails.
void writeFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace utils
