/*
 * Drives a simulated request node through the open, flock, write, lseek, read and close calls a
 * client would make on a device file. An exchange writes one request, rewinds to offset 0 and
 * reads the answer, which ends with a read of 0. Plain cases go through MiniClient, while cases
 * about read sizes, timing or errno make the raw calls with the helpers below. Settings fix
 * addresses, first values and limits; script() and failNext() plant faults that later calls use
 * up. The tests then compare the node's state, its request log and failures().
 */
#include "sim/x7m_node/FakeRequestNode.h"
#include "tests/sim/x7m_node/MiniClient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <vector>

namespace {

using x7m::sim::FakeRequestNode;
using Step = FakeRequestNode::Step;
using Call = FakeRequestNode::Call;
using namespace std::chrono_literals;

// These prefixes match the node's default settings and end in a slash, so a property name can be
// appended directly.
const std::string kDsp = "pipeline0/qvdsp_x7m.elt/qvdsp0/";
const std::string kPipeline = "pipeline0/pipeline.elt/0/";
const std::string kVolume = "pipeline0/volume.elt/0/";

FakeRequestNode::Settings settings() { return FakeRequestNode::Settings{}; }

// Starts from a default Step and lets the lambda change it, so a script() call names just the
// fields that matter to its case.
template <typename Set>
Step step(Set set) {
    Step s;
    set(s);
    return s;
}

// Raw exchange on an open connection: write, rewind, then the sizes of the reads that
// follow (at most `reads` of them, each with a buffer of `buffer` bytes).
struct Reads {
    std::vector<ssize_t> sizes;
    std::string text;
};

// Makes exactly `reads` calls and does not stop at 0 or -1, so a test also sees what follows the
// end of an answer. Each result goes into sizes, but only positive ones add to text.
Reads readAll(FakeRequestNode& node, int fd, std::size_t buffer, int reads) {
    Reads out;
    std::vector<char> bytes(buffer);
    for (int i = 0; i < reads; ++i) {
        const ssize_t n = node.read(fd, bytes.data(), bytes.size());
        out.sizes.push_back(n);
        if (n > 0) {
            out.text.append(bytes.data(), static_cast<std::size_t>(n));
        }
    }
    return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value, which does not compile in a
// function returning int.
int openLocked(FakeRequestNode& node) {
    const int fd = node.open(FakeRequestNode::Settings{}.path, O_RDWR);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(node.flock(fd, LOCK_EX), 0);
    return fd;
}

// The rewind belongs to sending, since the answer cannot be read before it. A failed ASSERT leaves
// only send(); the calling test runs on.
void send(FakeRequestNode& node, int fd, const std::string& request) {
    ASSERT_EQ(node.write(fd, request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    ASSERT_EQ(node.lseek(fd, 0, SEEK_SET), 0);
}

TEST(FakeRequestNode, AnswersAsTheFramework) {
    FakeRequestNode node;
    testx7m::MiniClient client(node, settings().path);
    struct Case {
        std::string request;
        std::string answer;
    };
    // Order matters, because one node serves all the cases and keeps its state: src_device reads
    // spdif-input, is set, and then reads alsa-input. A PUT moved elsewhere changes the answers
    // after it.
    const std::vector<Case> cases = {
        {"GET " + kDsp + "loglevel", "loglevel=3"},
        {"GET " + kPipeline + "src_device", "src_device=spdif-input"},
        {"PUT " + kPipeline + "state=NULL", "OK"},
        {"PUT " + kPipeline + "src_device=alsa-input", "OK"},
        {"GET " + kPipeline + "src_device", "src_device=alsa-input"},
        {"PUT " + kPipeline + "state=PLAYING", "OK"},
        {"GET " + kVolume + "gain", "gain=1.000000"},
        {"PUT " + kVolume + "gain=0.501187", "OK"},
        {"GET " + kVolume + "gain", "gain=0.501187"},
        // Without a dispatch function, and for what no element knows.
        {"PUT " + kDsp + "dispatch={}", "error"},
        {"PUT " + kPipeline + "state=PAUSED", "error"},
        {"POST " + kDsp + "reset={}", "error"},
        {"GET " + kDsp + "nothing", "error"},
        {"GET " + kVolume + "gain=0.5", "error"},
        {"PUT " + kVolume + "gain", "error"},
        {"garbage", "error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client.exchange(c.request), c.answer) << c.request;
    }
    // The refused state=PAUSED must leave the earlier PLAYING in place. An "error" answer is
    // ordinary protocol, so it adds nothing to failures().
    EXPECT_EQ(node.source(), "alsa-input");
    EXPECT_EQ(node.pipelineState(), "PLAYING");
    EXPECT_EQ(node.gain(), "0.501187");
    EXPECT_TRUE(node.failures().empty());
}

TEST(FakeRequestNode, UrlsAndFirstValuesAreSettings) {
    FakeRequestNode::Settings s;
    s.path = "/tmp/other-node";
    // One URL is given with a trailing slash and the next without; the requests below put a single
    // slash before the property in both cases.
    s.dspUrl = "p/dsp.elt/";
    s.volumeUrl = "p/vol.elt/master";
    s.source = "hdmi";
    s.gain = "0.25";
    s.unknownAnswer = "unknown";
    FakeRequestNode node(s);
    errno = 0;
    // The node exists only at its configured path, so the default path is now missing. Clearing
    // errno first keeps a stale value from passing the check.
    EXPECT_EQ(node.open(settings().path, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    testx7m::MiniClient client(node, s.path);
    EXPECT_EQ(client.exchange("GET p/dsp.elt/loglevel"), "loglevel=3");
    EXPECT_EQ(client.exchange("GET p/vol.elt/master/gain"), "gain=0.25");
    EXPECT_EQ(client.exchange("GET " + kPipeline + "src_device"), "src_device=hdmi");
    // Moving the DSP element takes it away from its default URL, and the refusal uses the
    // configured text instead of "error".
    EXPECT_EQ(client.exchange("GET " + kDsp + "loglevel"), "unknown");
}

TEST(FakeRequestNode, DispatchAnswersWithTheFunctionsReply) {
    std::vector<std::string> seen;
    FakeRequestNode::Settings s;
    // The request is recorded before the throw, so "boom" still shows up in `seen`.
    s.dispatch = [&](const std::string& request) {
        seen.push_back(request);
        if (request == "boom") {
            throw std::runtime_error("dispatcher failed");
        }
        return "reply to " + request;
    };
    FakeRequestNode node(s);
    testx7m::MiniClient client(node, s.path);
    // The value itself holds an equals sign in "b=c", so the node must split the PUT at the first
    // one and hand over the rest unchanged.
    const std::string request = R"({"id":0,"jsonrpc":"2.0","method":"m","params":{"a":"b=c"}})";
    EXPECT_EQ(client.exchange("PUT " + kDsp + "dispatch=" + request), "reply to " + request);
    EXPECT_EQ(client.exchange("PUT " + kDsp + "dispatch={}"), "reply to {}");
    EXPECT_TRUE(node.failures().empty());
    // An exception from the dispatch function must not escape through the node's calls: the client
    // reads "error" and the message is kept in failures().
    EXPECT_EQ(client.exchange("PUT " + kDsp + "dispatch=boom"), "error");
    EXPECT_EQ(seen, (std::vector<std::string>{request, "{}", "boom"}));
    ASSERT_EQ(node.failures().size(), 1u);
    EXPECT_NE(node.failures()[0].find("dispatcher failed"), std::string::npos);
}

TEST(FakeRequestNode, AnswerComesAfterARewindInReadsOfAtMost1024AndDrains) {
    // Longer than one read can carry: 1500 bytes come as 1024 and then 476.
    const std::string long_answer(1500, 'x');
    FakeRequestNode::Settings s;
    s.dispatch = [&](const std::string&) { return long_answer; };
    FakeRequestNode node(s);
    const int fd = openLocked(node);

    // Nothing is pending on a fresh connection: the opening drain ends at once.
    EXPECT_EQ(node.lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(readAll(node, fd, 256, 1).sizes, std::vector<ssize_t>{0});

    const std::string request = "PUT " + kDsp + "dispatch={}";
    // Written by hand instead of with send(), because the reads below must happen before the
    // rewind.
    ASSERT_EQ(node.write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Not rewound yet: the answer is not there.
    EXPECT_EQ(readAll(node, fd, 2048, 2).sizes, (std::vector<ssize_t>{0, 0}));
    ASSERT_EQ(node.lseek(fd, 0, SEEK_SET), 0);
    // The buffer of 2048 could hold the whole answer, so the split at 1024 comes from the node and
    // not from the caller.
    Reads r = readAll(node, fd, 2048, 3);
    EXPECT_EQ(r.sizes, (std::vector<ssize_t>{1024, 476, 0}));
    EXPECT_EQ(r.text, long_answer);
    // Rewinding after the answer is drained must not replay it, unlike on a regular file.
    ASSERT_EQ(node.lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(readAll(node, fd, 256, 1).sizes, std::vector<ssize_t>{0});

    // A small buffer gets no more than it asks for.
    send(node, fd, "GET " + kDsp + "loglevel");
    // The answer has 10 bytes, so a buffer of 4 gets 4, 4 and 2 before the closing 0.
    r = readAll(node, fd, 4, 4);
    EXPECT_EQ(r.sizes, (std::vector<ssize_t>{4, 4, 2, 0}));
    EXPECT_EQ(r.text, "loglevel=3");

    // A new request replaces an answer left unread.
    send(node, fd, "GET " + kPipeline + "src_device");
    send(node, fd, "GET " + kDsp + "loglevel");
    EXPECT_EQ(readAll(node, fd, 1024, 2).text, "loglevel=3");
    EXPECT_EQ(node.close(fd), 0);
}

TEST(FakeRequestNode, ScriptedAnswers) {
    FakeRequestNode node;
    testx7m::MiniClient client(node, settings().path);
    const std::string loglevel = "GET " + kDsp + "loglevel";

    // The step serves three matching requests and is then used up, so the fourth gets the normal
    // answer.
    node.script(step([&](Step& s) { s.match = loglevel; s.times = 3; s.answer = "error"; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.exchange(loglevel), "error");
    }
    EXPECT_EQ(client.exchange(loglevel), "loglevel=3");

    // A step waits for the request it matches; others pass it by.
    node.script(step([&](Step& s) { s.match = "PUT " + kPipeline + "src_device="; s.answer = "Failed to set source device"; }));
    // This request does not match, so it is handled normally and the step stays queued for the
    // next one. The match text is just the start of the request it catches.
    EXPECT_EQ(client.exchange("PUT " + kPipeline + "state=NULL"), "OK");
    EXPECT_EQ(client.exchange("PUT " + kPipeline + "src_device=alsa-input"),
              "Failed to set source device");
    // A scripted answer replaces the normal handling, so the PUT it caught has not changed the
    // source.
    EXPECT_EQ(node.source(), "spdif-input");
    EXPECT_EQ(node.pipelineState(), "NULL");

    // Padded to exactly 1024 bytes: one full read, then 0.
    node.script(step([&](Step& s) { s.padTo = 1024; }));
    const int fd = client.fd();
    send(node, fd, loglevel);
    // "loglevel=3" is 10 bytes, so 1014 spaces fill it up to 1024. A client that expects a short
    // read to mark the end has to cope with this.
    Reads r = readAll(node, fd, 2048, 2);
    EXPECT_EQ(r.sizes, (std::vector<ssize_t>{1024, 0}));
    EXPECT_EQ(r.text, "loglevel=3" + std::string(1014, ' '));

    node.script(step([&](Step& s) { s.answer = std::string(1500, 'y'); s.pieces = {1024, 476}; }));
    send(node, fd, loglevel);
    EXPECT_EQ(readAll(node, fd, 2048, 3).sizes, (std::vector<ssize_t>{1024, 476, 0}));

    // The pieces cover 7 of the 10 bytes; what is left over, 3 bytes, comes in one further read.
    node.script(step([&](Step& s) { s.pieces = {3, 4}; }));
    send(node, fd, loglevel);
    r = readAll(node, fd, 1024, 4);
    EXPECT_EQ(r.sizes, (std::vector<ssize_t>{3, 4, 3, 0}));
    EXPECT_EQ(r.text, "loglevel=3");

    // Never answered: the client's deadline ends the wait and nothing changes.
    node.script(step([&](Step& s) { s.noAnswer = true; }));
    // EXPECT_THROW checks only the type, so the inner handler compares the message and rethrows.
    EXPECT_THROW(
        {
            try {
                client.exchange("PUT " + kPipeline + "src_device=x", 50ms);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "read timeout");
                throw;
            }
        },
        std::runtime_error);
    // Had the unanswered PUT been carried out, the source would now be "x". The client gave up by
    // itself, so the node reports no failure.
    EXPECT_EQ(node.source(), "spdif-input");
    EXPECT_TRUE(node.failures().empty());
}

TEST(FakeRequestNode, DelayedAnswerReadsZeroUntilDue) {
    FakeRequestNode node;
    const int fd = openLocked(node);
    node.script(step([&](Step& s) { s.delay = 60ms; }));
    // Taken before the request is written, so the measured time cannot come out shorter than the
    // delay.
    const auto start = std::chrono::steady_clock::now();
    send(node, fd, "GET " + kDsp + "loglevel");
    char buffer[1024];
    ssize_t n = 0;
    int empty = 0;
    // A read before the answer is due returns 0 at once, which looks the same as an end of data; a
    // client has to keep polling until its own deadline.
    while ((n = node.read(fd, buffer, sizeof buffer)) == 0) {
        ++empty;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 60ms);
    EXPECT_GT(empty, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "loglevel=3");
    EXPECT_TRUE(node.failures().empty());
}

TEST(FakeRequestNode, ScriptedCallFailures) {
    FakeRequestNode node;
    const std::string path = settings().path;
    char buffer[16];

    // failNext() spoils one call of the given kind: the second open, with the same arguments,
    // succeeds.
    node.failNext(Call::Open, ENOENT);
    errno = 0;
    EXPECT_EQ(node.open(path, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    const int fd = node.open(path, O_RDWR);
    ASSERT_GE(fd, 0);

    node.failNext(Call::Flock, EINTR);
    errno = 0;
    EXPECT_EQ(node.flock(fd, LOCK_EX), -1);
    EXPECT_EQ(errno, EINTR);
    // A failed flock must not leave the lock taken; -1 means nobody holds it.
    EXPECT_EQ(node.lockHolder(), -1);
    ASSERT_EQ(node.flock(fd, LOCK_EX), 0);

    const std::string request = "GET " + kDsp + "loglevel";
    // This write fails, yet it is still logged with its error, as the first log entry shows at the
    // end.
    node.failNext(Call::Write, EIO);
    errno = 0;
    EXPECT_EQ(node.write(fd, request.data(), request.size()), -1);
    EXPECT_EQ(errno, EIO);
    node.failNext(Call::Lseek, ESPIPE);
    errno = 0;
    EXPECT_EQ(node.lseek(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    node.failNext(Call::Read, EAGAIN);
    errno = 0;
    EXPECT_EQ(node.read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);

    // Per request: the write itself, the rewind after it, the read after it.
    node.script(step([&](Step& s) { s.writeError = ENOSPC; }));
    errno = 0;
    EXPECT_EQ(node.write(fd, request.data(), request.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    // Both errors belong to this one request and strike once each: the first rewind and first read
    // fail, the second of each works and yields the full 10 bytes.
    node.script(step([&](Step& s) { s.match = request; s.lseekError = EINVAL; s.readError = EFAULT; }));
    ASSERT_EQ(node.write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    errno = 0;
    EXPECT_EQ(node.lseek(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(node.lseek(fd, 0, SEEK_SET), 0);
    errno = 0;
    EXPECT_EQ(node.read(fd, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(node.read(fd, buffer, sizeof buffer), 10);

    node.failNext(Call::Close, EIO);
    errno = 0;
    EXPECT_EQ(node.close(fd), -1);
    EXPECT_EQ(errno, EIO);
    // The failed close keeps the connection open and counted, so the same descriptor can be closed
    // again, and that second close also frees the lock.
    EXPECT_EQ(node.openConnections(), 1);
    EXPECT_EQ(node.close(fd), 0);
    EXPECT_EQ(node.openConnections(), 0);
    EXPECT_EQ(node.lockHolder(), -1);

    // A closed or unknown descriptor is EBADF on every call.
    for (int bad : {fd, -1}) {
        errno = 0;
        EXPECT_EQ(node.flock(bad, LOCK_EX), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(node.write(bad, "x", 1), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(node.lseek(bad, 0, SEEK_SET), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(node.read(bad, buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, EBADF);
        errno = 0;
        EXPECT_EQ(node.close(bad), -1);
        EXPECT_EQ(errno, EBADF);
    }

    // Three writes reached an open connection: EIO, ENOSPC and the one that succeeded. Those on
    // bad descriptors are not logged, and requestTexts() leaves out the failed ones.
    const auto log = node.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].error, EIO);
    EXPECT_EQ(log[1].error, ENOSPC);
    EXPECT_EQ(log[2].error, 0);
    EXPECT_EQ(node.requestTexts(), std::vector<std::string>{request});
}

TEST(FakeRequestNode, LogsEveryRequestWithItsConnectionAndLock) {
    FakeRequestNode node;
    const std::string path = settings().path;
    const int locked = openLocked(node);
    const int unlocked = node.open(path, O_RDWR);
    ASSERT_GE(unlocked, 0);
    const std::string a = "GET " + kDsp + "loglevel";
    // The length is explicit because the string would otherwise end at the NUL: 6 characters of
    // "PUT x=", the NUL and "y" make 8.
    const std::string b = std::string("PUT x=\0y", 8);
    ASSERT_EQ(node.write(locked, a.data(), a.size()), static_cast<ssize_t>(a.size()));
    // The node accepts a request from a connection without the lock and only records that fact, so
    // a test can detect a client that forgot to lock.
    ASSERT_EQ(node.write(unlocked, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    const auto log = node.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].connection, locked);
    EXPECT_EQ(log[0].bytes, a);
    EXPECT_TRUE(log[0].locked);
    EXPECT_EQ(log[1].connection, unlocked);
    EXPECT_EQ(log[1].bytes, b);
    EXPECT_FALSE(log[1].locked);
    // Both requests are logged already, so the wait is satisfied at once.
    EXPECT_TRUE(node.waitForRequests(2));
}

TEST(FakeRequestNode, LockIsExclusiveUntilReleasedOrClosed) {
    FakeRequestNode node;
    const std::string path = settings().path;
    // Two opens of the same path compete for the lock even within one process, as flock() treats
    // separately opened files.
    const int a = node.open(path, O_RDWR);
    const int b = node.open(path, O_RDWR);
    ASSERT_EQ(node.flock(a, LOCK_EX), 0);
    EXPECT_EQ(node.flock(a, LOCK_EX), 0);  // held already
    EXPECT_EQ(node.lockHolder(), a);
    errno = 0;
    EXPECT_EQ(node.flock(b, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    errno = 0;
    // Shared locks are refused as an invalid operation, whoever holds the lock.
    EXPECT_EQ(node.flock(b, LOCK_SH), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(node.flock(b, LOCK_UN), 0);  // not b's: changes nothing
    EXPECT_EQ(node.lockHolder(), a);
    EXPECT_EQ(node.flock(a, LOCK_UN), 0);
    EXPECT_EQ(node.flock(b, LOCK_EX | LOCK_NB), 0);
    // Closing without LOCK_UN must release the lock too, or the next attempt from `a` would be
    // refused.
    EXPECT_EQ(node.close(b), 0);
    EXPECT_EQ(node.lockHolder(), -1);
    EXPECT_EQ(node.flock(a, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(node.close(a), 0);
}

TEST(FakeRequestNode, WaitsEndAtTheLimitWithAFailure) {
    FakeRequestNode::Settings s;
    s.waitLimit = 80ms;
    FakeRequestNode node(s);
    const int holder = openLocked(node);
    const int other = node.open(s.path, O_RDWR);

    auto start = std::chrono::steady_clock::now();
    errno = 0;
    // A real blocking flock() would wait here for as long as the holder keeps the lock; the node
    // gives up after waitLimit, so a deadlocked client fails its test instead of hanging it.
    EXPECT_EQ(node.flock(other, LOCK_EX), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
    ASSERT_EQ(node.failures().size(), 1u);
    EXPECT_NE(node.failures()[0].find("held by connection " + std::to_string(holder)),
              std::string::npos);

    // A client without a deadline: never answered, answered too late, never rewound.
    const std::string request = "GET " + kDsp + "loglevel";
    // The 10 s delay lies far beyond the 80 ms limit. The last step is a plain default; its fault
    // is the rewind skipped below for i == 2.
    std::vector<Step> steps = {step([&](Step& s) { s.noAnswer = true; }), step([&](Step& s) { s.delay = 10s; }), {}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        node.script(steps[i]);
        ASSERT_EQ(node.write(holder, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        if (i < 2) {
            ASSERT_EQ(node.lseek(holder, 0, SEEK_SET), 0);
        }
        start = std::chrono::steady_clock::now();
        char buffer[1024];
        ssize_t n = 0;
        // The loop has no deadline of its own and relies on the node to turn endless zeros into
        // -1.
        while ((n = node.read(holder, buffer, sizeof buffer)) == 0) {
        }
        EXPECT_EQ(n, -1) << i;
        EXPECT_EQ(errno, ETIMEDOUT) << i;
        // Generous for slow machines, yet below the 10 s delay, so it proves that the limit ended
        // the wait and not the late answer.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << i;
        // One failure is left from the flock above and each round adds one, so round 0 expects 2.
        EXPECT_EQ(node.failures().size(), i + 2);
    }
    ASSERT_FALSE(node.failures().empty());
    EXPECT_NE(node.failures().back().find("never rewound"), std::string::npos);
    // The failed wait dropped the answer: reading goes on with 0.
    char buffer[16];
    EXPECT_EQ(node.read(holder, buffer, sizeof buffer), 0);
}

}  // namespace
