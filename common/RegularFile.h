// Reading a file that must be a regular file: the filter store's files, the property
// files (the filter state file among them) and the daemon's own files in the store.
//
// What you may rely on:
// - Opening never blocks: the path is opened with O_NONBLOCK (links followed, as for any
//   plain read), then examined on the descriptor itself, so a FIFO, a socket or a device
//   node put in a file's place, or swapped in between a check and the open, is refused
//   at once instead of hanging the reader. A regular file reads as usual (O_NONBLOCK does
//   nothing to one).
// - A refusal says why: failure() is the system's error text of the open, or "not a
//   regular file (a FIFO)" and the like; failureText() puts it after the path.
// - stream() reads the file through the descriptor; a read error makes the stream fail
//   and is kept in readError(), so a caller can tell a read error from content that does
//   not parse.
// - One object per read; the descriptor is closed on destruction.
#pragma once

#include <istream>
#include <memory>
#include <string>

namespace utils {

class RegularFile {
public:
    explicit RegularFile(const std::string& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // Why the file did not open (empty when it did).
    const std::string& failure() const { return failure_; }
    // True when the path names something that is not a regular file (refused unread).
    bool notRegular() const { return notRegular_; }
    // The stream over the file; at end of file at once when it did not open.
    std::istream& stream();
    // The errno of the first failed read, else 0.
    int readError() const;
    // "<path>: <why>" for the first failure, open or read; empty when there was none.
    std::string failureText() const;

private:
    class Buffer;

    std::string path_;
    int fd_ = -1;
    bool notRegular_ = false;
    std::string failure_;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::istream> stream_;
};

// What a file of that mode is, for a refusal: "a FIFO", "a socket", "a character
// device", "a block device", "a directory", "a symbolic link" or "of unknown type".
std::string fileKindOf(unsigned int mode);

}  // namespace utils
