/*
 * Checks EventFifo against a reader on its own thread: how written pieces map to reads, what a
 * late reader gets, and how closing and time limits behave. The tests that read close the fifo
 * before they call finish(), because the reader thread stops at end of file, on a read error or
 * after five idle seconds. Reads are kept apart, so a test can check where the bytes were split as
 * well as what they were.
 */
#include "sim/x7m_node/EventFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using x7m::sim::EventFifo;
using namespace std::chrono_literals;

// Reads the FIFO as the engine's event reader does (poll, reads of up to 512 bytes)
// until end of file, keeping each read apart.
class Reader {
public:
    // Opening a FIFO for reading blocks until a writer has it open, so the EventFifo must exist
    // first. A failed open leaves -1, which poll ignores, and the thread then ends by its
    // time-out.
    explicit Reader(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY);
        thread_ = std::thread([this] {
            char buffer[512];
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 5000) <= 0) {
                    timedOut_ = true;
                    break;
                }
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                reads_.emplace_back(buffer, static_cast<std::size_t>(n));
            }
            ended_ = true;
        });
    }
    // Joins here when a failed ASSERT left the test before finish(), since destroying a joinable
    // thread terminates the program.
    ~Reader() {
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    bool opened() const { return fd_ >= 0; }
    bool ended() const { return ended_; }
    // Call once, after closing the fifo: a second join would throw. reads_ and timedOut_ are not
    // atomic, so they are read only after the join.
    std::vector<std::string> finish() {
        thread_.join();
        EXPECT_FALSE(timedOut_);
        return reads_;
    }

private:
    int fd_ = -1;
    std::thread thread_;
    std::vector<std::string> reads_;
    // Atomic because tests read it while the thread still runs.
    std::atomic<bool> ended_{false};
    bool timedOut_ = false;
};

// Splits at the NUL that ends a record; bytes after the last NUL are dropped.
std::vector<std::string> records(const std::string& bytes) {
    std::vector<std::string> out;
    std::string record;
    for (char c : bytes) {
        if (c == '\0') {
            out.push_back(record);
            record.clear();
        } else {
            record.push_back(c);
        }
    }
    return out;
}

TEST(EventFifo, RecordsSplitAtAnyByteArriveInOrder) {
    const std::vector<std::string> sent = {"a b=1", "c d=2"};
    const std::string bytes = EventFifo::encode(sent);
    // The length is given because the literal holds NULs: two records of 5 bytes plus a NUL each
    // make 12, so cut runs from 1 to 11.
    ASSERT_EQ(bytes, std::string("a b=1\0c d=2\0", 12));
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        EventFifo fifo;
        Reader reader(fifo.path());
        ASSERT_TRUE(reader.opened());
        fifo.writeRecords(sent, {cut});
        fifo.close();
        const auto reads = reader.finish();
        EXPECT_EQ(reads, (std::vector<std::string>{bytes.substr(0, cut), bytes.substr(cut)}))
            << "cut at " << cut;
    }

    EventFifo fifo;
    Reader reader(fifo.path());
    fifo.writePieces(bytes, std::vector<std::size_t>(bytes.size(), 1));
    fifo.close();
    const auto reads = reader.finish();
    ASSERT_EQ(reads.size(), bytes.size());
    std::string joined;
    for (const auto& r : reads) {
        joined += r;
    }
    EXPECT_EQ(records(joined), sent);
}

TEST(EventFifo, BytesWrittenBeforeTheReaderOpensWaitForIt) {
    EventFifo fifo;
    fifo.write(EventFifo::encode({"qvdsp start={\"fs\":44100,\"block\":256}"}));
    Reader reader(fifo.path());
    fifo.waitDrained();
    EXPECT_FALSE(reader.ended());
    fifo.close();
    const auto reads = reader.finish();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(records(reads[0]), std::vector<std::string>{"qvdsp start={\"fs\":44100,\"block\":256}"});
}

TEST(EventFifo, ClosingEndsTheReadersInput) {
    EventFifo fifo;
    Reader reader(fifo.path());
    fifo.writeRecords({"volume level=10"});
    EXPECT_FALSE(reader.ended());
    fifo.close();
    EXPECT_EQ(reader.finish().size(), 1u);
    // The flag is set as the thread's last step, so it is certain after the join in finish().
    EXPECT_TRUE(reader.ended());
    EXPECT_THROW(fifo.write("x"), std::runtime_error);
}

TEST(EventFifo, WaitsAreBoundedAndTheFifoIsRemoved) {
    std::string path;
    {
        EventFifo fifo(50ms);
        path = fifo.path();
        EXPECT_EQ(std::filesystem::status(path).type(), std::filesystem::file_type::fifo);
        // Stays in the pipe with no reader, so waitDrained() must run into the 50 ms limit.
        fifo.write("unread");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(fifo.waitDrained(), std::runtime_error);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
        // A pipe nobody drains fills up; the write then gives up instead of blocking.
        EXPECT_THROW(fifo.write(std::string(1 << 20, 'z')), std::runtime_error);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

}  // namespace
