/*
 * Simulates a request node in memory: numbered connections share one exclusive lock, and each
 * holds at most one pending answer. A write logs the request, takes its answer from a scripted
 * step or the built-in model, and leaves it on the connection; a seek to 0 then lets reads hand it
 * out. Failures queued for a call are used up before its other checks. One mutex guards the
 * changing state, and one condition variable serves both blocked lockers and tests waiting for a
 * count.
 */
#include "sim/x7m_node/FakeRequestNode.h"

#include "common/log/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <unistd.h>

namespace x7m {
namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxRead = 1024;
const std::string kPipelineUrl = "pipeline0/pipeline.elt/0/";

// Lets a configured URL end with or without a slash: "a/b" and "a/b/" both give "a/b/".
std::string withSlash(const std::string& url) {
    return (!url.empty() && url.back() == '/') ? url : url + '/';
}

long long millis(std::chrono::milliseconds d) { return static_cast<long long>(d.count()); }

}  // namespace

FakeRequestNode::FakeRequestNode() : FakeRequestNode(Settings{}) {}

// settings_ is declared before source_ and gain_, so it is already filled when they copy their
// first values from it.
FakeRequestNode::FakeRequestNode(Settings settings)
    : settings_(std::move(settings)), source_(settings_.source), gain_(settings_.gain) {}

FakeRequestNode::~FakeRequestNode() = default;

// Caller holds mutex_, since failures_ is changed here without locking.
void FakeRequestNode::fail(const std::string& text) {
    failures_.push_back(text);
    ORVAN_LOG_ERROR("fake request node: " << text);
}

// Uses up the oldest failure queued for this kind of call; error stays untouched when there is
// none. Caller holds mutex_.
bool FakeRequestNode::takeFailure(Call call, int& error) {
    auto it = callFailures_.find(call);
    if (it == callFailures_.end() || it->second.empty()) {
        return false;
    }
    error = it->second.front();
    it->second.pop_front();
    return true;
}

// A queued failure is taken before the lookup, so a call on an unknown descriptor uses it up too.
// The pointer is good only while mutex_ stays held, because a close on another thread erases the
// entry.
FakeRequestNode::Connection* FakeRequestNode::connectionFor(Call call, int fd) {
    int error = 0;
    if (takeFailure(call, error)) {
        errno = error;
        return nullptr;
    }
    auto it = connections_.find(fd);
    if (it == connections_.end()) {
        errno = EBADF;
        return nullptr;
    }
    return &it->second;
}

// Returns a copy, because the last use erases the entry. A step with times 2 stays in its place
// with times 1 after the first match and goes at the second; steps passed over keep their turn.
// Caller holds mutex_.
std::optional<FakeRequestNode::Step> FakeRequestNode::takeStep(const std::string& text) {
    for (auto it = steps_.begin(); it != steps_.end(); ++it) {
        // Compares only the beginning: "GET" matches "GET x", while a text shorter than the match
        // never does.
        if (text.compare(0, it->match.size(), it->match) != 0) {
            continue;
        }
        Step step = *it;
        if (it->times <= 1) {
            steps_.erase(it);
        } else {
            --it->times;
        }
        return step;
    }
    return std::nullopt;
}

int FakeRequestNode::open(const std::string& path, int /*flags*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    int error = 0;
    if (takeFailure(Call::Open, error)) {
        errno = error;
        return -1;
    }
    if (path != settings_.path) {
        errno = ENOENT;
        return -1;
    }
    const int fd = nextFd_++;
    connections_[fd] = Connection{};
    return fd;
}

int FakeRequestNode::flock(int fd, int operation) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (connectionFor(Call::Flock, fd) == nullptr) {
        return -1;
    }
    // Without LOCK_NB, LOCK_EX | LOCK_NB compares equal to LOCK_EX; the flag itself is tested
    // further down.
    const int kind = operation & ~LOCK_NB;
    if (kind == LOCK_UN) {
        // Unlocking from a connection that is not the holder succeeds but leaves the holder's lock
        // alone.
        if (holder_ == fd) {
            holder_ = -1;
            changed_.notify_all();
        }
        return 0;
    }
    if (kind != LOCK_EX) {
        // The node is only ever locked exclusively.
        errno = EINVAL;
        return -1;
    }
    // Locks do not nest, so one LOCK_UN is enough after a repeated LOCK_EX. Without this check the
    // holder would wait for itself until the deadline.
    if (holder_ == fd) {
        return 0;
    }
    if (holder_ != -1 && (operation & LOCK_NB) != 0) {
        errno = EWOULDBLOCK;
        return -1;
    }
    const auto deadline = Clock::now() + settings_.waitLimit;
    // Wakes waitForLockWaiters(). When the lock is free the wait below returns without giving up
    // the mutex, so other threads see only callers that really blocked.
    ++waiters_;
    changed_.notify_all();
    const bool free = changed_.wait_until(lock, deadline, [&] {
        return holder_ == -1 || connections_.count(fd) == 0;
    });
    --waiters_;
    // Comes before the other outcomes, because closing this connection also ends the wait. Taking
    // the lock for an erased descriptor would leave it held for good, as neither LOCK_UN nor close
    // accepts that descriptor any more.
    if (connections_.count(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    if (!free) {
        fail("lock on connection " + std::to_string(fd) + " not free after " +
             std::to_string(millis(settings_.waitLimit)) + " ms (held by connection " +
             std::to_string(holder_) + ")");
        errno = ETIMEDOUT;
        return -1;
    }
    holder_ = fd;
    return 0;
}

off_t FakeRequestNode::lseek(int fd, off_t offset, int whence) {
    std::lock_guard<std::mutex> lock(mutex_);
    Connection* found = connectionFor(Call::Lseek, fd);
    if (found == nullptr) {
        return -1;
    }
    Connection& connection = *found;
    // Fires once and leaves rewound as it was, so the client has to seek again before the answer
    // can be read.
    if (connection.answer && connection.answer->lseekError != 0) {
        errno = connection.answer->lseekError;
        connection.answer->lseekError = 0;
        return -1;
    }
    if (whence != SEEK_SET || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    // Only the fact of a rewind is kept. The answer's own offset does not move, so a second rewind
    // does not replay it, and a seek elsewhere holds the answer back again.
    connection.rewound = offset == 0;
    return offset;
}

ssize_t FakeRequestNode::read(int fd, void* buffer, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Connection* found = connectionFor(Call::Read, fd);
    if (found == nullptr) {
        return -1;
    }
    Connection& connection = *found;
    if (!connection.answer) {
        return 0;
    }
    Answer& answer = *connection.answer;
    // Comes before the due check, so the scripted error shows even when the answer is not yet due
    // or the connection not rewound.
    if (answer.readError != 0) {
        errno = answer.readError;
        answer.readError = 0;
        return -1;
    }
    const auto now = Clock::now();
    if (!connection.rewound || answer.never || now < answer.due) {
        // The limit runs from the write, not from the first read: with 5000 ms, a poll at 4999 ms
        // gets 0 bytes and one at 5000 ms fails. Dropping the answer makes later reads return 0
        // instead of failing again.
        if (now - answer.written >= settings_.waitLimit) {
            fail("answer on connection " + std::to_string(fd) + " still awaited after " +
                 std::to_string(millis(settings_.waitLimit)) + " ms" +
                 (connection.rewound ? "" : " (the connection never rewound)"));
            connection.answer.reset();
            errno = ETIMEDOUT;
            return -1;
        }
        return 0;
    }
    // The offset never passes the text's size, so the subtraction cannot wrap. A piece larger than
    // one read is carried over: an 8-byte answer with pieces {5} and a 3-byte buffer comes as 3, 2
    // and 3 bytes. A piece of 0 gives one read of 0 bytes.
    std::size_t n = std::min({count, kMaxRead, answer.text.size() - answer.offset});
    if (!answer.pieces.empty()) {
        n = std::min(n, answer.pieces.front());
        answer.pieces.front() -= n;
        if (answer.pieces.front() == 0) {
            answer.pieces.pop_front();
        }
    }
    if (n > 0) {
        std::memcpy(buffer, answer.text.data() + answer.offset, n);
        answer.offset += n;
    }
    return static_cast<ssize_t>(n);
}

ssize_t FakeRequestNode::write(int fd, const void* buffer, std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Taken before any dispatch runs, so time spent there counts toward the limit in read().
    const auto written = Clock::now();
    const std::string text(static_cast<const char*>(buffer), count);
    int error = 0;
    const bool failed = takeFailure(Call::Write, error);
    if (connections_.count(fd) == 0) {
        errno = failed ? error : EBADF;
        return -1;
    }
    // An empty write is no request: it is not logged and uses up no step.
    if (count == 0 && !failed) {
        return 0;
    }
    // The lock state is recorded, not enforced; a write without the lock is still answered.
    const bool locked = holder_ == fd;
    std::optional<Step> step;
    if (!failed) {
        // Reached only without a queued failure, so such a failure does not cost a scripted step.
        step = takeStep(text);
        if (step && step->writeError != 0) {
            error = step->writeError;
        }
    }
    if (error != 0) {
        requests_.push_back({fd, text, locked, error});
        changed_.notify_all();
        errno = error;
        return -1;
    }
    // Logged before the answer is made, so waitForRequests() can return while the dispatch
    // function is still running.
    requests_.push_back({fd, text, locked, 0});
    changed_.notify_all();
    ORVAN_LOG_TRACE("fake request node: connection " << fd << " sent '" << text << "'");

    Answer answer;
    answer.written = written;
    if (step && step->noAnswer) {
        answer.never = true;
    } else if (step && step->answer) {
        answer.text = *step->answer;
    } else {
        answer.text = answerFor(text, lock);
    }
    if (step) {
        // Padding only lengthens: "OK" with padTo 5 gains three blanks, and a longer answer is not
        // cut.
        if (answer.text.size() < step->padTo) {
            answer.text.resize(step->padTo, ' ');
        }
        answer.pieces.assign(step->pieces.begin(), step->pieces.end());
        answer.lseekError = step->lseekError;
        answer.readError = step->readError;
    }
    // Counted from after any dispatch, so the delay comes on top of the time that took.
    answer.due = Clock::now() + (step ? step->delay : std::chrono::milliseconds(0));
    // Looked up afresh, because answerFor() may have released the mutex and the connection may be
    // closed by now; the write succeeds even then. A new answer replaces an unread one and needs a
    // rewind of its own.
    auto it = connections_.find(fd);
    if (it != connections_.end()) {
        it->second.answer = std::move(answer);
        it->second.rewound = false;
    }
    return static_cast<ssize_t>(count);
}

int FakeRequestNode::close(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    int error = 0;
    // A queued failure leaves the connection open and its lock held.
    if (takeFailure(Call::Close, error)) {
        errno = error;
        return -1;
    }
    if (connections_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    if (holder_ == fd) {
        holder_ = -1;
    }
    // Notifies even when the lock was not held here, since a thread may be blocked in flock() on
    // this very descriptor.
    changed_.notify_all();
    return 0;
}

// Entered and left with the mutex held, but it is released around a dispatch, so the caller must
// keep no pointer into connections_ across this call. The text splits at the first blank and the
// first '=' after it: "PUT a/gain=x=y" gives target "a/gain" and value "x=y".
std::string FakeRequestNode::answerFor(const std::string& text,
                                       std::unique_lock<std::mutex>& lock) {
    const auto blank = text.find(' ');
    if (blank == std::string::npos) {
        return settings_.unknownAnswer;
    }
    const std::string method = text.substr(0, blank);
    const std::string path = text.substr(blank + 1);
    const std::string dsp = withSlash(settings_.dspUrl);
    const std::string volume = withSlash(settings_.volumeUrl);

    if (method == "GET") {
        if (path == dsp + "loglevel") {
            return "loglevel=3";
        }
        if (path == kPipelineUrl + "src_device") {
            return "src_device=" + source_;
        }
        if (path == volume + "gain") {
            return "gain=" + gain_;
        }
        return settings_.unknownAnswer;
    }
    if (method != "PUT") {
        return settings_.unknownAnswer;
    }
    const auto equals = path.find('=');
    if (equals == std::string::npos) {
        return settings_.unknownAnswer;
    }
    const std::string target = path.substr(0, equals);
    const std::string value = path.substr(equals + 1);
    if (target == kPipelineUrl + "state") {
        if (value != "NULL" && value != "PLAYING") {
            return settings_.unknownAnswer;
        }
        state_ = value;
        return "OK";
    }
    if (target == kPipelineUrl + "src_device") {
        // Stored as sent, without a check, so a later GET returns exactly this text.
        source_ = value;
        return "OK";
    }
    if (target == volume + "gain") {
        gain_ = value;
        return "OK";
    }
    if (target == dsp + "dispatch" && settings_.dispatch) {
        // The dispatcher may take its time; the node stays usable meanwhile.
        lock.unlock();
        // settings_ is const, so its dispatch function can be read without the mutex. An
        // exception's text is kept until the mutex is held again, as fail() needs it.
        std::string reply;
        std::string thrown;
        try {
            reply = settings_.dispatch(value);
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        lock.lock();
        if (!thrown.empty()) {
            fail("dispatch threw: " + thrown);
            return settings_.unknownAnswer;
        }
        return reply;
    }
    return settings_.unknownAnswer;
}

void FakeRequestNode::script(Step step) {
    // Queued with times 0, a step would still apply once, because takeStep() returns it before
    // erasing it.
    if (step.times == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(std::move(step));
}

void FakeRequestNode::failNext(Call call, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    callFailures_[call].push_back(error);
}

std::vector<FakeRequestNode::Request> FakeRequestNode::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeRequestNode::requestTexts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Request& request : requests_) {
        // Failed writes are in the log too, with their errno, and are left out here.
        if (request.error == 0) {
            texts.push_back(request.bytes);
        }
    }
    return texts;
}

std::vector<std::string> FakeRequestNode::failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

std::string FakeRequestNode::source() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return source_;
}

std::string FakeRequestNode::pipelineState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::string FakeRequestNode::gain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return gain_;
}

int FakeRequestNode::lockHolder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holder_;
}

int FakeRequestNode::openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connections_.size());
}

bool FakeRequestNode::waitForLockWaiters(int count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, settings_.waitLimit, [&] { return waiters_ >= count; });
}

// Counts failed writes as well, so requestTexts() may hold fewer than count entries when this
// returns true.
bool FakeRequestNode::waitForRequests(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, settings_.waitLimit,
                             [&] { return requests_.size() >= count; });
}

}  // namespace sim
}  // namespace x7m
