// A stand-in for the framework's event node: a FIFO in a private temporary directory
// whose writing end this object holds. A reader (the client's event reader) opens
// path() read-only and sees the bytes written here; close() ends its input.
//
// What you may rely on:
// - The writing end is open from construction on, so the reader's read-only open never
//   waits, and writes never fail for want of a reader (bytes wait in the pipe).
// - writePieces() hands each piece to the pipe only after the reader has taken the one
//   before, so each piece reaches a reader that reads whatever is there as one read.
// - Nothing here waits without a bound: a reader that does not take a piece, or a full
//   pipe, ends the wait after the limit (steady clock) with std::runtime_error.
// - close() ends the reader's input only once the reader has opened the FIFO; a reader
//   that opens after close() waits for a writer that never comes.
// - The destructor closes the writing end and removes the FIFO and its directory.
// - One thread at a time uses an EventFifo.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace x7m {
namespace sim {

class EventFifo {
public:
    explicit EventFifo(std::chrono::milliseconds waitLimit = std::chrono::milliseconds(5000));
    ~EventFifo();
    EventFifo(const EventFifo&) = delete;
    EventFifo& operator=(const EventFifo&) = delete;

    const std::string& path() const { return path_; }

    // Each record followed by its zero byte.
    static std::string encode(const std::vector<std::string>& records);

    // Writes all the bytes (in one or more writes, as the pipe takes them).
    void write(const std::string& bytes);
    // Writes the bytes in pieces of the given sizes, then the rest as one last piece,
    // waiting after each piece until the reader has taken it.
    void writePieces(const std::string& bytes, const std::vector<std::size_t>& pieces);
    void writeRecords(const std::vector<std::string>& records,
                      const std::vector<std::size_t>& pieces = {});
    // Waits until the reader has taken every byte written.
    void waitDrained();
    // Closes the writing end: the reader gets end of file once it has taken the rest.
    void close();

private:
    std::chrono::milliseconds waitLimit_;
    std::string directory_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace sim
}  // namespace x7m
