/*
 * Checks the two transports of the node: x7m::Com, which sends a request and reads its answer
 * under a lock, and x7m::ComReadOnly, which passes records from an event node to a callback on its
 * own thread. The Com tests talk to a fake node through a seam that must exist before a Com is
 * opened, and script its answers and errors. The ComReadOnly tests write to a real FIFO and
 * collect the records in a list shared with the reader thread. Construction and destruction matter
 * in both: a Com holds the lock for its whole life, and destroying a reader ends its callbacks.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/X7mCom.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "sim/x7m_node/EventFifo.h"
#include "sim/x7m_node/FakeRequestNode.h"
#include "tests/backends/vantrel_plugin/plugins/LogCapture.h"
#include "tests/support/Failure.h"

namespace {

using x7m::sim::FakeRequestNode;
using Step = FakeRequestNode::Step;
using Call = FakeRequestNode::Call;
using testsupport::failure;
using namespace std::chrono_literals;

const std::string kPath = FakeRequestNode::Settings{}.path;
const std::string kDsp = "pipeline0/qvdsp_x7m.elt/qvdsp0";

// A fake node installed as the process-wide seam for the test's lifetime.
class ComTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeRequestNode> node = std::make_shared<FakeRequestNode>();
    // Declared after the node because it is initialised from it.
    x7m::ScopedNodeIo seam{node};

    // The match text stays empty, so the step applies to whatever request comes next. The pieces
    // are the sizes in which the answer is handed out; an empty list sets no split.
    Step answer(const std::string& text, std::vector<size_t> pieces = {}) {
        Step s;
        s.answer = text;
        s.pieces = std::move(pieces);
        return s;
    }
};

TEST_F(ComTest, RequestsAreWrittenExactlyInOneWrite) {
    struct Case {
        x7m::Method method;
        std::string url;
        std::string property;
        std::string value;
        std::string written;
    };
    // The cases cover the joining rules: a slash is added only if the URL doesn't end in one, a
    // GET drops its value, and an empty value for a PUT becomes {}.
    const Case cases[] = {
        {x7m::GET, kDsp, "loglevel", "", "GET " + kDsp + "/loglevel"},
        {x7m::GET, "pipeline0/pipeline.elt/0/", "src_device", "", "GET pipeline0/pipeline.elt/0/src_device"},
        {x7m::GET, kDsp, "loglevel", "ignored", "GET " + kDsp + "/loglevel"},
        {x7m::PUT, kDsp, "dispatch", "", "PUT " + kDsp + "/dispatch={}"},
        {x7m::PUT, "pipeline0/volume.elt/0", "gain", "0.5", "PUT pipeline0/volume.elt/0/gain=0.5"},
        {x7m::POST, "a/b/", "c", "{\"x\":1}", "POST a/b/c={\"x\":1}"},
    };
    {
        // The inner scope closes the connection before the checks below, which expect no open
        // connection and no lock holder.
        x7m::Com com(kPath);
        for (const auto& c : cases) {
            com.request(c.method, c.url, c.property, c.value);
        }
    }
    const auto requests = node->requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (size_t i = 0; i < requests.size(); ++i) {
        // The fake records a request per write, so equal counts and texts prove that no request
        // was split or merged and that no terminator was added.
        EXPECT_EQ(requests[i].bytes, cases[i].written);
        EXPECT_TRUE(requests[i].locked) << cases[i].written;
    }
    EXPECT_TRUE(node->failures().empty());
    EXPECT_EQ(node->openConnections(), 0);
    EXPECT_EQ(node->lockHolder(), -1);
}

TEST_F(ComTest, MethodNames) {
    EXPECT_EQ(x7m::methodFromString("GET"), x7m::GET);
    EXPECT_EQ(x7m::methodFromString("PUT"), x7m::PUT);
    EXPECT_EQ(x7m::methodFromString("POST"), x7m::POST);
    // Names are compared with their case. An empty name leaves two blanks in the message, because
    // nothing stands between them.
    EXPECT_EQ(failure([] { x7m::methodFromString("get"); }), "Method get invalid");
    EXPECT_EQ(failure([] { x7m::methodFromString(""); }), "Method  invalid");
    x7m::Com com(kPath);
    // The values 3 and -1 lie on either side of the known methods. Both are rejected before
    // anything is written, as the empty request list shows.
    EXPECT_THROW(x7m::send_raw(com.fd(), static_cast<x7m::Method>(3), "x"), std::logic_error);
    EXPECT_EQ(failure([&] { x7m::send_raw(com.fd(), static_cast<x7m::Method>(-1), "x"); }), "Method not in enum");
    EXPECT_TRUE(node->requests().empty());
}

TEST_F(ComTest, AnswersComeBackWholeAndUntrimmed) {
    // 1 + 1498 + 1 = 1500 bytes, handed out as 1024 and 476. The blank and the newline at the ends
    // show that nothing is trimmed.
    const std::string long_answer = " " + std::string(1498, 'x') + "\n";
    // For lengths of 1024 and 2048 a full block doesn't tell whether more follows, so the end has
    // to come from the next read.
    const std::string exact(1024, 'y');
    const std::string twice(2048, 'z');
    node->script(answer(long_answer, {1024, 476}));
    node->script(answer(exact));
    node->script(answer(twice));
    x7m::Com com(kPath);
    EXPECT_EQ(com.request(x7m::GET, "a", "b"), long_answer);
    // A read of 0 bytes after answer bytes ends the answer, however long it is.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(com.request(x7m::GET, "a", "c"), exact);
    EXPECT_EQ(com.request(x7m::GET, "a", "d"), twice);
    // Far below the read timeout of at least 2 s, so the end was recognised and not merely waited
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ComTest, FailuresOfTheNode) {
    node->failNext(Call::Open, ENOENT);
    EXPECT_EQ(failure([] { x7m::Com com(kPath); }), "Failed to connect to PPP device: 2");
    // An interrupted lock call is not repeated but fails the constructor. The count of open
    // connections shows that the descriptor was closed although no object came into being.
    node->failNext(Call::Flock, EINTR);
    EXPECT_EQ(failure([] { x7m::Com com(kPath); }), "error locking file");
    EXPECT_EQ(node->openConnections(), 0);

    // One connection serves the remaining cases, so each of them also shows that the failure
    // before it left the connection usable.
    x7m::Com com(kPath);
    Step write_error;
    write_error.writeError = EIO;
    node->script(write_error);
    // The numbers in these messages are Linux errno values: EIO is 5, ESPIPE is 29 and EBADF is 9.
    EXPECT_EQ(failure([&] { com.request(x7m::GET, "a", "b"); }), "write error: 5");
    Step lseek_error;
    lseek_error.lseekError = ESPIPE;
    node->script(lseek_error);
    EXPECT_EQ(failure([&] { com.request(x7m::GET, "a", "b"); }), "lseek error: 29");
    Step read_error;
    read_error.readError = EBADF;
    node->script(read_error);
    EXPECT_EQ(failure([&] { com.request(x7m::GET, "a", "b"); }), "read error: 9");
    // The connection is still usable after each.
    EXPECT_EQ(com.request(x7m::GET, kDsp, "loglevel"), "loglevel=3");

    Step silent;
    silent.noAnswer = true;
    node->script(silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { com.request(x7m::GET, "a", "b"); }), "read timeout");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that a slow node is given two full seconds before the request fails.
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 3s);
}

TEST_F(ComTest, NegativeDescriptorIsNotUsed) {
    testplugin::LogCapture log(orvan::log::WARNING);
    int fd = -1;
    // A negative descriptor gives an empty answer and a warning instead of an exception, and no
    // request goes out.
    EXPECT_EQ(x7m::send_raw(fd, x7m::GET, "a/b"), "");
    EXPECT_TRUE(log.sink.has("WARNING File descriptor -1"));
    EXPECT_TRUE(node->requests().empty());
}

TEST_F(ComTest, ConnectionsOnTwoThreadsSerialise) {
    // The lock is held from here until reset(), not just during a request.
    auto first = std::make_unique<x7m::Com>(kPath);
    const int holder = node->lockHolder();
    std::atomic<bool> done{false};
    std::thread other([&] {
        x7m::Com second(kPath);
        second.request(x7m::GET, kDsp, "loglevel");
        done = true;
    });
    // Once a waiter is seen, the second connection is stuck in its constructor, so the order of
    // the two requests is fixed from here on.
    ASSERT_TRUE(node->waitForLockWaiters(1));
    first->request(x7m::GET, "a", "first");
    // A completed request doesn't release the lock; the same holder keeps it until the first
    // connection is destroyed.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(node->lockHolder(), holder);
    first.reset();
    other.join();
    EXPECT_TRUE(done.load());
    const auto texts = node->requestTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "GET a/first");
    EXPECT_EQ(texts[1], "GET " + kDsp + "/loglevel");
}

// Records of the event reader, waited for with a bound.
class Records {
public:
    // Called from the reader's thread while the test thread may be waiting, hence the lock and the
    // notification.
    void add(const std::string& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
        changed_.notify_all();
    }
    // Gives up after 5 s and returns a copy of what there is, so a missing record shows up as a
    // failed comparison and not as a hang.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return records_.size() >= count; });
        return records_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> records_;
};

TEST(ComReadOnly, RecordsAreSplitAtTheirZeroBytesHoweverTheyArrive) {
    // The splits put the cuts in awkward places. With {5, 1} the first piece is "a b=1" without
    // its zero byte and the second is that zero byte alone; {} sends everything at once.
    const std::vector<std::vector<size_t>> splits = {{}, {1}, {3, 1, 1}, {4}, {5, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}};
    for (const auto& pieces : splits) {
        x7m::sim::EventFifo fifo;
        // Declared before the reader, whose callback refers to it, so it is destroyed after the
        // reader has ended.
        Records records;
        x7m::ComReadOnly reader(fifo.path(), [&](const std::string& r) { records.add(r); });
        // The length is given because the text contains zero bytes: 5 + 1 + 5 + 1 = 12. Without it
        // the string would end at the first one.
        fifo.writePieces(std::string("a b=1\0c d=2\0", 12), pieces);
        EXPECT_EQ(records.waitFor(2), (std::vector<std::string>{"a b=1", "c d=2"})) << pieces.size();
    }
}

TEST(ComReadOnly, LongRecordsAreCutAndUnterminatedOnesDropped) {
    x7m::sim::EventFifo fifo;
    Records records;
    auto reader = std::make_unique<x7m::ComReadOnly>(fifo.path(), [&](const std::string& r) { records.add(r); });
    // 600 characters, cut to 512: all 300 of 'a' and 212 of 'b'. The other 88 are discarded up to
    // the zero byte and don't appear as a record of their own, so "x y=1" comes second.
    const std::string long_record = std::string(300, 'a') + std::string(300, 'b');
    fifo.writeRecords({long_record, "x y=1"});
    fifo.write("cut off");
    // The reader must have taken the bytes before the FIFO is closed, so that it meets the end of
    // input with an unfinished record in hand.
    fifo.waitDrained();
    fifo.close();
    const auto got = records.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], long_record.substr(0, 512));
    EXPECT_EQ(got[1], "x y=1");
    // The reader has ended at end of input: "cut off" never becomes a record.
    reader.reset();
    EXPECT_EQ(records.waitFor(2).size(), 2u);
}

TEST(ComReadOnly, StopsPromptlyAndKeepsWhatTheCallbackThrew) {
    x7m::sim::EventFifo fifo;
    {
        auto reader = std::make_unique<x7m::ComReadOnly>(fifo.path(), [](const std::string&) {});
        // Gives the reader time to settle into waiting for input, the state from which it has to
        // stop.
        std::this_thread::sleep_for(30ms);
        const auto start = std::chrono::steady_clock::now();
        reader.reset();
        // The reader looks at its stop flag every 10 ms; the bound leaves room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    }
    x7m::sim::EventFifo second;
    std::atomic<int> calls{0};
    auto reader = std::make_unique<x7m::ComReadOnly>(second.path(), [&](const std::string&) {
        ++calls;
        throw std::runtime_error("callback failed");
    });
    second.writeRecords({"a b=1", "c d=2"});
    // Both records have left the FIFO before the reader is destroyed, so the single call below
    // isn't due to the second record arriving late.
    second.waitDrained();
    // The callback's exception stays inside the reader: it ends the reading after the first record
    // and isn't thrown at whoever destroys the object.
    EXPECT_NO_THROW(reader.reset());
    EXPECT_EQ(calls.load(), 1);
}

TEST(ComReadOnly, MissingNodeFails) {
    try {
        // The node is opened in the constructor, so the error reaches the caller directly and not
        // the reader's thread.
        x7m::ComReadOnly reader("/nonexistent/af-event", [](const std::string&) {});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to connect to device '/nonexistent/af-event': 2");
    }
}

}  // namespace
