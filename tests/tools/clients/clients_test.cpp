// The four back-end clients, run as processes against peers that are not orpc: nngcat
// (to catch request bytes) and a raw nng REP stub with scripted replies.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orpc/Messages.h"
#include "orpc/Protocol.h"
#include "orpc/TypeName.h"
#include "tests/orpc/RawPeer.h"
#include "tests/support/Emulator.h"
#include "tests/support/TimeScale.h"

using orpctest::Bytes;
using orpctest::bytesOf;
using orpctest::concat;
using orpctest::word;
using Clock = std::chrono::steady_clock;

namespace {

// A default value, status -1 and both texts empty, is what runProgram returns when it could not
// make its pipes. No ended process maps to -1, so a check of the status fails then as well.
struct ProgramRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Reads the environment at each call and falls back to the current directory. The result holds a
// slash in either case, so it names a file directly and is not looked up on the PATH.
std::string programPath(const std::string& program) {
    const char* dir = std::getenv("VANTREL_CLIENTS_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/" + program;
}

// Runs a client with the arguments until it ends. A client that repeats is ended by
// SIGTERM as soon as `enough` holds (asked every few milliseconds); any client that is
// still running after 30 s (stretched by the suite's time factor) is ended so too.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::function<bool()>& enough = {}) {
    // Two pipes rather than one, because the tests check what went to standard output and to
    // standard error separately, often that one of them stayed empty.
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const std::string path = programPath(program);
    // The words from emulatorWords() go before the client's path. execv runs argv[0], so that is
    // the first of those words when there are some and the client itself when there are none.
    std::vector<std::string> words = testsupport::emulatorWords();
    words.push_back(path);
    std::vector<char*> argv;
    // argv borrows the characters of `words` and `args` and copies nothing. `words` therefore has
    // to be complete before the first pointer is taken: a later push_back could move its strings
    // and leave argv pointing at freed memory.
    for (auto& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    // Strings and argv are built before the fork, so that the child only makes plain system calls.
    // The test process has other threads when a stub is serving, and a lock one of them held at
    // the fork, such as the allocator's, would stay locked in the child.
    pid_t pid = ::fork();
    // The child puts the pipes on its streams 1 and 2 and drops the original descriptors. If execv
    // fails, _exit gives status 127, which the caller sees as the client's status, and skips the
    // exit handlers and buffered output inherited from the test process.
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProgramRun run;
    const auto deadline = Clock::now() + testsupport::scaled(std::chrono::seconds(30));
    bool killed = false;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // Counts the pipes that have not yet reported end of file, which is how the loop learns that
    // the client has finished. A pipe reports it only when every write end is closed, so the
    // parent had to close its own copies first.
    int open_fds = 2;
    while (open_fds > 0) {
        // `killed` makes the SIGTERM a single one and stops further calls of `enough`. The loop
        // goes on after it, to collect what the client had already written.
        if (!killed && (Clock::now() >= deadline || (enough && enough()))) {
            ::kill(pid, SIGTERM);
            killed = true;
        }
        // Clamped at 0 because poll takes a negative time as "wait without limit", and the
        // deadline may pass between the check above and this line. With a predicate the wait is at
        // most 10 ms, so a silent client does not keep `enough` from being asked.
        int wait_ms = static_cast<int>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        if (enough) {
            wait_ms = std::min(wait_ms, 10);
        }
        // After the signal the time left to the deadline no longer counts: the loop then waits up
        // to 5 s for more output or the end of a pipe, and gives up reading if neither comes.
        int n = ::poll(fds, 2, killed ? 5000 : wait_ms);
        if (n == 0) {
            if (killed) {
                break;
            }
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // Linux reports a pipe whose writers are gone and which holds no data as POLLHUP
            // without POLLIN, so both are accepted; with POLLIN alone the end would go unread and
            // poll would return at once over and over. Output longer than 4096 bytes is taken in
            // several passes, and only a read of 0 or less closes the pipe.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[4096];
                ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got <= 0) {
                    ::close(fds[i].fd);
                    // poll ignores an entry with a negative descriptor, so the other pipe can be
                    // read on with the same array.
                    fds[i].fd = -1;
                    --open_fds;
                } else {
                    (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(got));
                }
            }
        }
    }
    // Pipes are still open here only when the loop was left by the break after the signal.
    for (auto& f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // A client ended by SIGTERM (15) gives 128 + 15 = 143, the form a shell reports too. Tests
    // that stop a repeating client can compare with 128 + SIGTERM.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

// The extra words follow the method name and may be its arguments or further options: "slot_get"
// with {"-n", "1000"} becomes -u <url> -r slot_get -n 1000.
std::vector<std::string> withUrl(const std::string& url, const std::string& rpc, std::vector<std::string> args) {
    std::vector<std::string> all = {"-u", url, "-r", rpc};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// Builds the start of a reply: the status word, the length of the text, then the text without a
// terminating zero. header(0) is 8 zero bytes, and header(STATUS_NACK, "refused") is 4 + 4 + 7 =
// 15 bytes.
Bytes header(int32_t status, const std::string& text = "") {
    return concat({word(static_cast<uint32_t>(status)), word(static_cast<uint32_t>(text.size())),
                   Bytes(text.begin(), text.end())});
}

// A successful reply with a record: 8 bytes of header, the 4-byte tag of the type name, then the
// record's bytes as they lie in memory. Tests that need a faulty reply put the same three parts
// together by hand.
template <typename T>
Bytes typedReply(const T& record) {
    return concat({header(0), word(orpc_tag(orpc::typeName<T>().c_str())), bytesOf(record)});
}

// A request has no status and no text length. Without a record it is just the 4-byte method tag.
Bytes request(const char* method) { return word(orpc_tag(method)); }

// With a record the request has 8 bytes ahead of it, the method tag and the type tag.
template <typename T>
Bytes request(const char* method, const T& record) {
    return concat({word(orpc_tag(method)), word(orpc_tag(orpc::typeName<T>().c_str())), bytesOf(record)});
}

// Parses nngcat's --hex lines ("\x06\x34...") into bytes, one request per line.
std::vector<Bytes> parseNngcatHex(const std::string& text) {
    // Each byte takes four characters, a backslash, an x and two digits, so the loop steps by 4
    // and reads the digits at i + 2. For "\x06\x34" with its opening quote at 0, i = 1 reads "06"
    // and i = 5 reads "34". A quote that is never closed ends the parsing, and that unfinished
    // line is dropped.
    std::vector<Bytes> out;
    size_t pos = 0;
    while ((pos = text.find('"', pos)) != std::string::npos) {
        size_t end = text.find('"', pos + 1);
        if (end == std::string::npos) {
            break;
        }
        Bytes b;
        for (size_t i = pos + 1; i + 3 < end + 1; i += 4) {
            b.push_back(static_cast<uint8_t>(std::stoul(text.substr(i + 2, 2), nullptr, 16)));
        }
        out.push_back(b);
        pos = end + 1;
    }
    return out;
}

// An nngcat REP peer answering every request with the 8-byte success reply.
class NngcatPeer {
public:
    // The output and reply files lie in the endpoint's directory, so the endpoint has to be
    // declared before the peer and outlive it.
    explicit NngcatPeer(const orpctest::Endpoint& ep) : out_(ep.dir().path() / "nngcat.out") {
        // Eight zero bytes are the same as header(0): status 0 and a text of length 0, with no
        // record behind them.
        std::string reply = ep.dir().write("reply.bin", std::string(8, '\0')).string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // nngcat prints the requests to its standard output, which is turned into this file
            // before the program starts. execlp looks nngcat up on the PATH; if it is not there
            // the child ends with 127 and no socket file appears.
            int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::execlp("nngcat", "nngcat", "--rep0", "--listen", ep.url().c_str(), "--hex", "--file", reply.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Ready once the socket file exists.
        for (int i = 0; i < 200 && !std::filesystem::exists(ep.path()); ++i) {
            // At most 200 waits of 10 ms, so about 2 s. The constructor returns after that in
            // either case, and a peer that never came up then shows as failing client runs in the
            // test.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The waitpid after the signal collects the child, so no ended process is left behind and the
    // peer is gone before its directory can be.
    ~NngcatPeer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Reads the whole file anew at every call while nngcat is still running, so the result covers
    // the requests printed up to that moment, in the order they came.
    std::vector<Bytes> requests() const {
        std::ifstream in(out_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return parseNngcatHex(text);
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

// A stub answering by method: a table of replies, or a fixed status -98 for the rest.
orpctest::RepStub::Script byMethod(std::vector<std::pair<const char*, Bytes>> table) {
    // The table is copied into the returned function, because the stub calls it long after the
    // caller's braced list is gone. Only the first 4 bytes of a request are compared, so a record
    // behind the tag plays no part, and the first matching entry wins. A client that sends a wrong
    // tag gets an error status and fails its case instead of waiting for an answer.
    return [table](const Bytes& req) -> std::optional<Bytes> {
        for (const auto& entry : table) {
            if (req.size() >= 4 && Bytes(req.begin(), req.begin() + 4) == word(orpc_tag(entry.first))) {
                return entry.second;
            }
        }
        return header(STATUS_UNIMPLEMENTED);
    };
}

const char* kFc = "vantrel_filter_control_cli";
const char* kSt = "vantrel_stimuli_cli";
const char* kCap = "vantrel_capture_cli";
const char* kNot = "vantrel_notification_cli";

}  // namespace

// The expected bytes are compared with what a foreign program received, so a client and the
// project's own server code that were wrong in the same way could not hide it.
TEST(BackendClients, RequestBytesSeenByAnIndependentPeer) {
    orpctest::Endpoint ep;
    NngcatPeer peer(ep);

    // In both stimuli records byte 24 holds the number of channels and byte 28 the first channel.
    // "sweep 0 1" gives count 2, channel 0 at byte 28 (left zero) and channel 1 at byte 36; "noise
    // 3" gives count 1 and a 3 at byte 28. Setting one byte is enough because the values are small
    // and stored low byte first.
    Bytes sweep(56, 0);  // 8 x (3 + 4)
    sweep[24] = 2;       // count
    sweep[36] = 1;       // second entry's channel; first entry {0, 0}
    Bytes noise(48, 0);  // 8 x (2 + 4)
    noise[0] = 2;
    noise[24] = 1;
    noise[28] = 3;
    // Zeroed as a whole because the request is compared byte by byte: the fields the command line
    // does not set must be sent as zeros.
    capture_info_msg start{};
    start.num_channels = 2;
    start.frames_per_block = 256;
    start.sample_rate = 48000;

    // `words` starts with the method name and goes right after -r. Some rows fix how loosely
    // arguments are read: "12abc" is sent as 12, and the extra 7 of slot_get is ignored. The
    // slot_get row also shows that a success without a record prints a record of zeros.
    struct Case {
        const char* program;
        std::vector<std::string> words;
        Bytes request;
        std::string printed;
    } cases[] = {
        {kFc, {"state_set", "1", "0", "2"}, request("vantrel_filtering_state_set", filter_control_state_msg{1, 0, 2}), "OK\n"},
        {kFc, {"slot_deleted", "3"}, request("vantrel_slot_deleted", slot_index_msg{3, -1}), "OK\n"},
        {kFc, {"slot_updated_begin", "3"}, request("vantrel_slot_updated_begin", slot_index_msg{3, -1}), "OK\n"},
        {kFc, {"volume_set", "-12.5"}, request("vantrel_master_volume_set", gain_msg{0, -12.5f}), "OK\n"},
        {kFc, {"slot_set", "-1"}, request("vantrel_active_slot_set", index_msg{-1}), "OK\n"},
        {kFc, {"slot_set", "12abc"}, request("vantrel_active_slot_set", index_msg{12}), "OK\n"},
        {kFc, {"slot_get", "7"}, request("vantrel_active_slot_get"), "{\"index\":0}\n"},
        {kFc, {"slot_updated_end"}, request("vantrel_slot_updated_end"), "OK\n"},
        {kSt, {"stimuli_start", "sweep", "0", "1"},
         concat({word(orpc_tag("vantrel_stimuli_start")), word(orpc_tag("start_stimuli_msg")), sweep}), "OK\n"},
        {kSt, {"stimuli_start", "noise", "3"},
         concat({word(orpc_tag("vantrel_stimuli_start")), word(orpc_tag("start_stimuli_msg")), noise}), "OK\n"},
        {kSt, {"gain_set", "2", "-6"}, request("vantrel_stimuli_gain_set", gain_msg{2, -6.0f}), "OK\n"},
        {kSt, {"measurement_mode", "2"}, request("vantrel_stimuli_measurement_mode_set", boolean_msg{2}), "OK\n"},
        {kSt, {"stimuli_stop"}, request("vantrel_stimuli_stop"), "OK\n"},
        {kCap, {"capture_start", "2", "256", "48000"}, request("vantrel_capture_start", start), "OK\n"},
        {kCap, {"gain_set", "-3"}, request("vantrel_capture_gain_set", gain_msg{0, -3.0f}), "OK\n"},
        {kNot, {"notification_change_set", "MIC_GAIN"}, request("vantrel_notification_change_set", notification_change_msg{1}),
         "OK\n"},
    };
    // The clients run one after the other and each sends one request, so the peer's list comes out
    // in the order of the table and can be compared by index.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-u", ep.url(), "-r"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        ProgramRun r = runProgram(c.program, args);
        EXPECT_EQ(r.status, 0) << c.words[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.printed) << c.words[0];
        EXPECT_EQ(r.err, "") << c.words[0];
    }
    auto seen = peer.requests();
    // Has to stop the test on a mismatch, since the loop and the fixed indices below rely on both
    // lists having the same length.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(orpctest::hex(seen[i]), orpctest::hex(cases[i].request)) << cases[i].words[0];
    }
    // Rows 8 and 13 are the sweep and capture_start. The 8 bytes are the two tags, so these lines
    // fix the records at 56 and 76 bytes; a row added before them shifts both indices.
    EXPECT_EQ(seen[8].size(), 8u + 56u);
    EXPECT_EQ(seen[13].size(), 8u + 76u);
}

// Every getter of every program, with the keys of its table.
TEST(BackendClients, GetterKeysPerProgram) {
    orpctest::Endpoint ep;
    filter_control_bass_control_info_msg bass{};
    std::memset(&bass, 0, sizeof bass);
    // Written as a raw byte so that the record really carries a 2. The client has to print true
    // for it, not the number, and false for the field left at zero.
    reinterpret_cast<unsigned char*>(&bass)[0] = 2;  // any non-zero byte is true
    version_info_msg version{};
    std::memset(version.version_str, 'v', sizeof version.version_str);  // no NUL: stops at 32
    gain_info_msg with_units{6.0f, -60.0f, 0.5f, "dB"};
    gain_info_msg no_units{0.0f, -80.0f, 1.0f, ""};
    stimuli_progress_msg progress{};
    progress.progress = 0.5f;
    // 2^63 + 5 = 9223372036854775813. Taken as a signed number it would print negative, and as a
    // double it would lose the 5, so this value shows that the mask is printed as a full unsigned
    // 64-bit integer.
    progress.channel_mask = (1ull << 63) | 5;
    capture_info_msg cinfo{};
    cinfo.num_channels = 2;
    cinfo.frames_per_block = 256;
    cinfo.sample_rate = 48000;
    // Set although capture_info_get is expected to print only the three numbers: the device name
    // must not turn up in the output.
    std::strcpy(cinfo.device_name, "hw:0");

    orpctest::RepStub stub(ep.url(), byMethod({
        {"vantrel_section_bass_control_info_get", typedReply(bass)},
        {"vantrel_section_info_get", typedReply(filter_control_section_info_msg{2, 4, 8, 3})},
        {"vantrel_sections_count_get", typedReply(index_msg{6})},
        {"vantrel_active_slot_get", typedReply(index_msg{3})},
        {"vantrel_slot_updated_progress", typedReply(progress_msg{0.25f, 1})},
        {"vantrel_filtering_state_get", typedReply(filter_control_state_msg{1, 0, 1})},
        {"vantrel_version_info_get", typedReply(version)},
        {"vantrel_master_volume_get", typedReply(gain_msg{0, -10.0f})},
        {"vantrel_master_volume_info_get", typedReply(no_units)},
        {"vantrel_stimuli_gain_get", typedReply(gain_msg{1, 0.1f})},
        {"vantrel_stimuli_gain_info_get", typedReply(with_units)},
        {"vantrel_stimuli_info_get", typedReply(stimuli_info_msg{48000, 512})},
        {"vantrel_stimuli_progress_get", typedReply(progress)},
        {"vantrel_capture_info_get", typedReply(cinfo)},
        {"vantrel_capture_gain_get", typedReply(gain_msg{0, std::numeric_limits<float>::quiet_NaN()})},
        {"vantrel_capture_gain_info_get", typedReply(with_units)},
    }));
    // Expected lines have their keys in alphabetical order, not in the order of the record's
    // fields: state {1, 0, 1} prints delay false, filtering true, gain true. Floats are widened to
    // double before printing, so 0.1f comes out as 0.10000000149011612 while 0.25 and 0.5 stay
    // short. JSON has no NaN, so the capture gain becomes null.
    struct Case {
        const char* program;
        std::vector<std::string> words;
        std::string printed;
    } cases[] = {
        {kFc, {"bass_control_info_get"}, R"({"bass_control_enabled":true,"bass_control_full":false})"},
        {kFc, {"section_get", "1"}, R"({"num_cells":8,"num_inputs":2,"num_outputs":4,"type":3})"},
        {kFc, {"sections_count"}, R"({"count":6})"},
        {kFc, {"slot_get"}, R"({"index":3})"},
        {kFc, {"slot_updated_progress"}, R"({"progress":0.25})"},
        {kFc, {"state_get"}, R"({"delay":false,"filtering":true,"gain":true})"},
        {kFc, {"version_info_get"}, "{\"version_str\":\"" + std::string(32, 'v') + "\"}"},
        {kFc, {"volume_get"}, R"({"gain":-10.0})"},
        {kFc, {"volume_info_get"}, R"({"max_value":0.0,"min_value":-80.0,"step_size":1.0})"},
        {kSt, {"gain_get", "1"}, R"({"gain":0.10000000149011612})"},
        {kSt, {"gain_info_get"}, R"({"max_value":6.0,"min_value":-60.0,"step_size":0.5,"units":"dB"})"},
        {kSt, {"stimuli_info_get"}, R"({"buffer_size":512,"sample_rate":48000})"},
        {kSt, {"stimuli_progress"}, R"({"channel_mask":9223372036854775813,"progress":0.5})"},
        {kCap, {"capture_info_get"}, R"({"frames_per_block":256,"num_channels":2,"sample_rate":48000})"},
        {kCap, {"gain_get"}, R"({"gain":null})"},
        {kCap, {"gain_info_get"}, R"({"max_value":6.0,"min_value":-60.0,"step_size":0.5,"units":"dB"})"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-u", ep.url(), "-r"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        ProgramRun r = runProgram(c.program, args);
        EXPECT_EQ(r.status, 0) << c.words[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.printed + "\n") << c.words[0];
    }
}

// The capture service refuses with an empty text; the client adds what the refusal
// means for the request, after the status, and leaves a refusal with a text of its own
// and every other status as they are. A method the server does not have (an empty text
// too) is explained by every client.
TEST(BackendClients, CaptureRefusalsWithoutATextGetTheirMeaning) {
    orpctest::Endpoint ep;
    // The stub's function runs on another thread than the test, so the reply they share is
    // guarded. It is set before a client is started and left alone until that client has ended.
    std::mutex mutex;
    Bytes next_reply;
    orpctest::RepStub stub(ep.url(), [&](const Bytes&) -> std::optional<Bytes> {
        std::lock_guard<std::mutex> lock(mutex);
        return next_reply;
    });
    const std::string noState = "STATUS_INVALID_STATE ";
    const std::string badArgument = "STATUS_INVALID_ARGUMENT ";
    struct Case {
        std::vector<std::string> words;
        int32_t status;
        std::string text;    // the service's own
        std::string method;
        std::string printed;  // what follows "<method> "
    } cases[] = {
        {{"gain_get"}, STATUS_INVALID_STATE, "", "vantrel_capture_gain_get", noState + "(no capture gain: the capture daemon"},
        {{"gain_info_get"}, STATUS_INVALID_STATE, "", "vantrel_capture_gain_info_get", noState + "(no capture gain: "},
        {{"gain_set", "1"}, STATUS_INVALID_STATE, "", "vantrel_capture_gain_set", noState + "(no capture gain: "},
        {{"capture_info_get"}, STATUS_INVALID_STATE, "", "vantrel_capture_info_get",
         noState + "(no capture device in use: none matches"},
        {{"capture_start", "2", "256", "48000"}, STATUS_INVALID_STATE, "", "vantrel_capture_start",
         noState + "(no capture device in use: "},
        {{"capture_start", "2", "256", "44100"}, STATUS_INVALID_ARGUMENT, "", "vantrel_capture_start",
         badArgument + "(the device does not take these parameters: "},
        {{"capture_start", "2", "256", "44100"}, STATUS_INVALID_ARGUMENT, "its own", "vantrel_capture_start",
         badArgument + "its own\n"},
        {{"capture_stop"}, STATUS_INVALID_STATE, "", "vantrel_capture_stop", noState + "\n"},
        // Any client: a server without the method.
        {{"capture_stop"}, STATUS_UNIMPLEMENTED, "", "vantrel_capture_stop",
         "STATUS_UNIMPLEMENTED (the server at the endpoint has no such method: it is not the capture service"},
        {{"gain_get"}, STATUS_UNIMPLEMENTED, "", "vantrel_capture_gain_get",
         "STATUS_UNIMPLEMENTED (the server at the endpoint has no such method: it is not the capture service"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            next_reply = header(c.status, c.text);
        }
        const std::vector<std::string> rest(c.words.begin() + 1, c.words.end());
        ProgramRun r = runProgram(kCap, withUrl(ep.url(), c.words[0], rest));
        EXPECT_EQ(r.status, 1) << c.words[0];
        const std::string head = "ERROR orpc::ClientException " + ep.url() + " " + c.method + " ";
        // rfind with position 0 tests for a prefix: the explanation may go on after the part given
        // in the table. A row that ends in a newline fixes the whole message, because the next
        // check allows only one newline in the output.
        EXPECT_EQ(r.err.rfind(head + c.printed, 0), 0u) << c.words[0] << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(BackendClients, FloatsTextsAndReplyShapes) {
    orpctest::Endpoint ep;
    std::mutex mutex;
    Bytes next_reply;
    orpctest::RepStub stub(ep.url(), [&](const Bytes&) -> std::optional<Bytes> {
        std::lock_guard<std::mutex> lock(mutex);
        return next_reply;
    });
    // Sets the reply first and then runs one volume_get against it, so each row tests how the same
    // call takes a different reply.
    auto volumeGet = [&](const Bytes& reply) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            next_reply = reply;
        }
        return runProgram(kFc, withUrl(ep.url(), "volume_get", {}));
    };
    // Each row changes one thing about a good gain_msg reply. Surplus bytes behind the record are
    // ignored, while a record of 4 bytes is a length error. The wrong tag comes with 8 bytes so
    // that the type is what fails. The % signs in the status text must reach the output unchanged,
    // which they would not if the text were used as a printf format.
    struct Case {
        const char* what;
        Bytes reply;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"infinity", typedReply(gain_msg{0, std::numeric_limits<float>::infinity()}), 0, "{\"gain\":null}\n", ""},
        {"longer payload is cut", concat({typedReply(gain_msg{0, 0.5f}), Bytes{9, 9, 9}}), 0, "{\"gain\":0.5}\n", ""},
        {"negative status", header(-95, "bad %s %n"), 1, "",
         "ERROR orpc::ClientException " + ep.url() + " vantrel_master_volume_get STATUS_INVALID_ARGUMENT bad %s %n\n"},
        {"short payload", concat({header(0), word(orpc_tag("gain_msg")), Bytes{0, 0, 0, 0}}), 1, "",
         "ERROR orpc::ClientException " + ep.url() +
             " vantrel_master_volume_get STATUS_FAILED orpc_client_receive (type = 'gain_msg'): CLIENT_RECV_LENGTH_ERROR\n"},
        {"wrong type tag", concat({header(0), word(orpc_tag("index_msg")), Bytes(8, 0)}), 1, "",
         "ERROR orpc::ClientException " + ep.url() +
             " vantrel_master_volume_get STATUS_FAILED orpc_client_receive (type = 'gain_msg'): CLIENT_RECV_TYPE_ERROR\n"},
    };
    for (const auto& c : cases) {
        ProgramRun r = volumeGet(c.reply);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    // A text field that is not UTF-8.
    version_info_msg bad{};
    // The byte 0xFF occurs in no valid UTF-8 text. The JSON library throws when it is asked to
    // print it, and the client has to turn that into status 1 and one error line, with nothing on
    // standard output.
    bad.version_str[0] = static_cast<char>(0xFF);
    {
        std::lock_guard<std::mutex> lock(mutex);
        next_reply = typedReply(bad);
    }
    ProgramRun r = runProgram(kFc, withUrl(ep.url(), "version_info_get", {}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF\n");
}

TEST(BackendClients, ReplyTimeOutAfterTwoSeconds) {
    orpctest::Endpoint ep;
    orpctest::RepStub stub(ep.url(), [](const Bytes&) -> std::optional<Bytes> {
        // 300 ms beyond the client's 2 s bound, so the answer exists but comes too late.
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        return header(0);
    });
    auto start = Clock::now();
    ProgramRun r = runProgram(kFc, withUrl(ep.url(), "slot_get", {}));
    auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR orpc::ClientException " + ep.url() +
                         " vantrel_active_slot_get STATUS_RPC_TIMEOUT orpc_client_receive (type = 'index_msg'): "
                         "CLIENT_TIMEOUT\n");
    // The reply would come at 2300 ms; the text above shows it was not waited for.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
}

TEST(BackendClients, CommandLine) {
    orpctest::Endpoint ep;
    orpctest::RepStub stub(ep.url(), [](const Bytes&) { return header(0); });
    const std::pair<const char*, const char*> programs[] = {
        {kFc, "filter_control"}, {kSt, "stimuli"}, {kCap, "capture"}, {kNot, "notification"}};
    for (const auto& p : programs) {
        ProgramRun help = runProgram(p.first, {"-h"});
        EXPECT_EQ(help.status, 0) << p.first;
        EXPECT_NE(help.out.find(std::string("vantrel ") + p.second + " backend client"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find(std::string("ipc:///tmp/orvan/vantrel/") + p.second + ".ipc"), std::string::npos)
            << help.out;
        EXPECT_NE(help.out.find("Set the URL for " + std::string(p.second) + " API"), std::string::npos);
        EXPECT_NE(help.out.find("Repeat command with given interval in milliseconds"), std::string::npos);
    }
    // A missing -r and an unknown method have exit statuses of their own, 106 and 105, unlike the
    // 1 of a failed call. The request count of 0 below shows that neither run sent a request.
    EXPECT_EQ(runProgram(kFc, {"-u", ep.url()}).status, 106);
    EXPECT_EQ(runProgram(kFc, {"-u", ep.url(), "-r", "no_such"}).status, 105);
    EXPECT_EQ(stub.requests().size(), 0u);
    // An interval of zero or less means no repetition: each run prints one OK and ends by itself.
    // Two runs make the two requests counted at the end.
    for (const char* n : {"0", "-5"}) {
        ProgramRun once = runProgram(kSt, {"-u", ep.url(), "-n", n, "-r", "stimuli_stop"});
        EXPECT_EQ(once.status, 0) << n;
        EXPECT_EQ(once.out, "OK\n") << n;
    }
    EXPECT_EQ(stub.requests().size(), 2u);
}

// --help lists every method with the arguments it takes, so nobody needs a failed try to
// learn them.
TEST(BackendClients, HelpNamesEveryMethodWithItsArguments) {
    // The keys are compared as pointers, so the programs come in no fixed order, which does not
    // matter as each is checked alone. An entry that ends in a newline says that nothing follows
    // the arguments; one without it leaves the rest of the line open.
    const std::map<const char*, std::vector<std::string>> methods = {
        {kFc,
         {"bass_control_info_get\n", "section_get <section index>\n", "sections_count\n", "slot_deleted <slot index>\n",
          "slot_get\n", "slot_set <slot index>\n", "slot_updated_begin <slot index>\n", "slot_updated_end\n",
          "slot_updated_progress\n", "state_get\n", "state_set <filtering 1/0> <delay 1/0> <gain 1/0>\n",
          "version_info_get\n", "volume_get\n", "volume_info_get\n", "volume_set <volume in dB"}},
        {kSt,
         {"gain_get <channel index>\n", "gain_info_get\n", "gain_set <channel index> <gain in dB",
          "measurement_mode <0|1>", "stimuli_info_get\n", "stimuli_progress\n",
          "stimuli_start <sweep|noise> <channel index>...\n", "stimuli_stop\n"}},
        {kCap,
         {"capture_data <num_channels> <frames_per_block>", "capture_info_get\n",
          "capture_start <num_channels> <frames_per_block> <sample_rate>\n", "capture_stop\n", "gain_get\n",
          "gain_info_get\n", "gain_set <gain in dB>\n"}},
        {kNot, {"notification_change_set <ACTIVE_SLOT|CAPTURE_DEVICE_CHANGED|FILTERING_STATE|MASTER_VOLUME|MIC_GAIN>\n"}},
    };
    for (const auto& [program, lines] : methods) {
        ProgramRun help = runProgram(program, {"--help"});
        EXPECT_EQ(help.status, 0) << program;
        const size_t list = help.out.find("Methods (-r) and their arguments:\n");
        // Stops the test if the heading is missing, because its position is where the search for
        // the method lines begins.
        ASSERT_NE(list, std::string::npos) << help.out;
        for (const std::string& line : lines) {
            // The newline and two spaces in front tie the match to the start of a list line, so a
            // name that is only part of another line is not accepted.
            EXPECT_NE(help.out.find("\n  " + line, list), std::string::npos) << program << ": " << line << "\n" << help.out;
        }
    }
}

TEST(BackendClients, ArgumentChecksAndTheirOrder) {
    // With no server, the error shows how far a client got: a message about the arguments means
    // they were checked before dialling, and "Failed to connect" means that check was passed. A
    // wrong number of arguments is found first, and so are an unknown notification name and bad
    // numbers for capture_data.
    orpctest::Endpoint absent;  // nothing listens here
    struct Case {
        const char* program;
        std::vector<std::string> words;
        std::string err;
    } no_backend[] = {
        {kFc, {"state_set", "1", "0"}, "expects filter delay gain arguments (1/0)"},
        {kFc, {"section_get"}, "expects index"},
        {kFc, {"slot_set", "1", "2"}, "expects index"},
        {kFc, {"volume_set"}, "expects volume"},
        {kSt, {"gain_get"}, "expects channel index"},
        {kSt, {"gain_set", "1"}, "expects channel index and gain value"},
        {kSt, {"measurement_mode"}, "expects 0 or 1 as argument"},
        {kSt, {"stimuli_start", "sweep"}, "expects type {'sweep','noise'} and channels to play stimuli upon"},
        {kCap, {"capture_data", "2"}, "expects num_channels frames_per_block as parameters"},
        {kCap, {"capture_data", "65536", "32768"}, "expects num_channels frames_per_block as parameters"},
        {kCap, {"capture_start", "2", "256"}, "expects num_channels frames_per_block and sample_rate as parameters"},
        {kCap, {"gain_set"}, "expects gain parameter"},
        {kNot, {"notification_change_set"},
         "expects change parameter [ACTIVE_SLOT,CAPTURE_DEVICE_CHANGED,FILTERING_STATE,MASTER_VOLUME,MIC_GAIN]"},
        {kNot, {"notification_change_set", "A", "B"},
         "expects change parameter [ACTIVE_SLOT,CAPTURE_DEVICE_CHANGED,FILTERING_STATE,MASTER_VOLUME,MIC_GAIN]"},
        {kNot, {"notification_change_set", "mic_gain"}, "parameter 'mic_gain' not recognized"},
        // Conversions come after connecting, except for capture_data.
        {kFc, {"section_get", "x"}, "Failed to connect to " + absent.url()},
        {kSt, {"stimuli_start", "Sweep", "1"}, "Failed to connect to " + absent.url()},
        {kCap, {"capture_data", "x", "256"}, "stoi: num_channels 'x' is not a 32-bit integer"},
        {kCap, {"capture_data", "-1", "256"}, "num_channels '-1' is out of range: expects 0 or more"},
        {kCap, {"capture_data", "2", "-256"}, "frames_per_block '-256' is out of range: expects 0 or more"},
        {kFc, {"slot_get"}, "Failed to connect to " + absent.url()},
    };
    for (const auto& c : no_backend) {
        ProgramRun r = runProgram(c.program, withUrl(absent.url(), c.words[0], {c.words.begin() + 1, c.words.end()}));
        EXPECT_EQ(r.status, 1) << c.words[0];
        EXPECT_EQ(r.out, "") << c.words[0];
        EXPECT_EQ(r.err, "ERROR " + c.err + "\n") << c.words[0];
    }

    orpctest::Endpoint ep;
    orpctest::RepStub stub(ep.url(), [](const Bytes&) { return header(0); });
    // The same kind of bad values with a server listening, so the connection succeeds and the
    // conversion error comes to light. 99999999999 is above 2147483647, and 1e-50 is below the
    // smallest single-precision number, about 1.4e-45, so both are range errors and not syntax
    // errors.
    Case with_backend[] = {
        {kFc, {"section_get", "x"}, "stoi: section index 'x' is not a 32-bit integer"},
        {kFc, {"slot_set", "99999999999"}, "stoi: slot index '99999999999' is out of the range of a 32-bit integer"},
        {kFc, {"volume_set", "abc"}, "stof: volume 'abc' is not a single-precision number"},
        {kFc, {"volume_set", "1e-50"}, "stof: volume '1e-50' is out of the range of a single-precision number"},
        {kSt, {"gain_set", "1", "x"}, "stof: gain 'x' is not a single-precision number"},
        {kSt, {"gain_set", "y", "1"}, "stoi: channel index 'y' is not a 32-bit integer"},
        {kSt, {"stimuli_start", "Sweep", "1"}, "Stimuli type 'Sweep' not recognized"},
        {kSt, {"stimuli_start", "sweep", "1", "y"}, "stoi: channel index 'y' is not a 32-bit integer"},
    };
    for (const auto& c : with_backend) {
        ProgramRun r = runProgram(c.program, withUrl(ep.url(), c.words[0], {c.words.begin() + 1, c.words.end()}));
        EXPECT_EQ(r.status, 1) << c.words[0];
        EXPECT_EQ(r.err, "ERROR " + c.err + "\n") << c.words[0];
    }
    // The arguments are converted before anything is sent: even "sweep 1 y", whose first channel
    // is good, reaches the server with no request.
    EXPECT_EQ(stub.requests().size(), 0u);
}

TEST(BackendClients, CaptureDataPrintsOneDotPerBlock) {
    orpctest::Endpoint ep;
    // A block of 2 channels x 256 frames: 4 bytes and then 4 * 2 * 256 = 2048 bytes of samples. A
    // client told 4 channels expects 4 + 4096 bytes and reports a length error; one told 1 x 16
    // needs only 4 + 64 and takes the start of the block.
    Bytes block = concat({header(0), word(orpc_tag("capture_data_msg")), Bytes(4 + 4 * 2 * 256, 0)});
    struct Case {
        const char* what;
        std::vector<Bytes> replies;  // the last one repeats
        std::vector<std::string> args;
        int status;
        // The error text of capture_data goes to standard output, directly behind the dots and
        // without the "ERROR " of the other methods, so `err` is empty in every row. The closing
        // newline is printed only after at least one dot: with no capture the output is empty.
        std::string out;
    } cases[] = {
        {"no capture", {header(STATUS_INVALID_STATE)}, {"2", "256"}, 0, ""},
        {"stopped after two blocks", {block, block, header(STATUS_INVALID_STATE)}, {"2", "256"}, 0, "..\n"},
        {"cancelled counts as a block", {block, header(STATUS_CANCELLED), header(STATUS_INVALID_STATE)}, {"2", "256"}, 0,
         "..\n"},
        {"overflow after two blocks", {block, block, header(STATUS_DATA_LOSS, "fifo overflow")}, {"2", "256"}, 1,
         "..orpc::ClientException " + ep.url() + " vantrel_capture_data_get STATUS_DATA_LOSS fifo overflow\n"},
        {"more channels than the capture", {block}, {"4", "256"}, 1,
         "orpc::ClientException " + ep.url() +
             " vantrel_capture_data_get STATUS_FAILED orpc_client_receive (type = 'capture_data_msg'): "
             "CLIENT_RECV_LENGTH_ERROR\n"},
        {"fewer frames read the start of each block", {block, header(STATUS_INVALID_STATE)}, {"1", "16"}, 0, ".\n"},
    };
    for (const auto& c : cases) {
        // The stub is made anew for each row on the same URL and uses the mutex and the counter by
        // reference. It is declared after them so that it is destroyed first.
        std::mutex mutex;
        size_t served = 0;
        orpctest::RepStub stub(ep.url(), [&](const Bytes& req) -> std::optional<Bytes> {
            // The request is the bare method tag: the channel and frame counts of the command line
            // are not sent and only set what the client expects to receive.
            EXPECT_EQ(req, word(orpc_tag("vantrel_capture_data_get")));
            std::lock_guard<std::mutex> lock(mutex);
            // The index stops at the last reply. With three replies the calls get numbers 0, 1, 2,
            // 2 and so on, so a client that failed to stop would keep getting the final status.
            return c.replies[std::min(served++, c.replies.size() - 1)];
        });
        ProgramRun r = runProgram(kCap, withUrl(ep.url(), "capture_data", c.args));
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

namespace {

// Start times of the requests a stub receives, relative to the first.
std::vector<int64_t> relativeStarts(const std::vector<Clock::time_point>& times) {
    // An empty list gives an empty result, since front() is only called inside the loop.
    std::vector<int64_t> ms;
    for (auto t : times) {
        ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - times.front()).count());
    }
    return ms;
}

}  // namespace

TEST(BackendClients, RepetitionKeepsFixedSlots) {
    orpctest::Endpoint ep;
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    Clock::time_point first_reply;
    orpctest::RepStub stub(ep.url(), [&](const Bytes&) -> std::optional<Bytes> {
        size_t n;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Noted before the sleep, so the list holds when requests came in and not when they
            // were answered.
            arrivals.push_back(Clock::now());
            n = arrivals.size();
        }
        // Sleeps without holding the mutex. The test thread takes it every few milliseconds to ask
        // whether enough calls have come, and would otherwise be held up for 1.5 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(n == 1 ? 1500 : 100));
        if (n == 1) {
            std::lock_guard<std::mutex> lock(mutex);
            first_reply = Clock::now();
        }
        return typedReply(index_msg{1});
    });
    const auto launch = Clock::now();
    ProgramRun r = runProgram(kFc, withUrl(ep.url(), "slot_get", {"-n", "1000"}), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals.size() >= 5;
    });
    // The client repeats until it is stopped, so ending by the signal is the expected result here;
    // any other status means it gave up by itself.
    EXPECT_EQ(r.status, 128 + SIGTERM);
    // The stub is still alive, so its list is read under the lock. The lock is declared after the
    // stub and therefore released before the stub is destroyed.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_GE(arrivals.size(), 5u);
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // Slots at 0, 1000, 2000, 3000, 4000 ms of the program's own clock, which starts just
    // before its first call: after the launch, before the first arrival, by how much a
    // loaded machine or an emulator decides (its first call is the slowest). The slow first
    // reply (1500 ms) overruns the 1000 slot, so the second call follows that reply at
    // once, and the 2000 slot comes less than a whole interval after it; the last two
    // calls keep their slots one interval apart. Counting four intervals back from the
    // last call finds the clock's start in its window: a program that skipped the missed
    // slot, or timed each call from the one before, would put it an interval or more
    // after the first arrival.
    constexpr int64_t kMargin = 250;
    // Calls on schedule come at about 0, 1500, 2000, 3000 and 4000 ms. The second follows the
    // first reply within the margin, and the third comes 500 ms after the second because it keeps
    // its own slot.
    EXPECT_LE(ms(arrivals[1] - first_reply), 2 * kMargin);
    EXPECT_LE(ms(arrivals[2] - arrivals[1]), 500 + kMargin);
    EXPECT_NEAR(ms(arrivals[4] - arrivals[3]), 1000, kMargin);
    // On schedule this is close to the first arrival. A program that skipped the missed slot would
    // call at 0, 2000, 3000, 4000 and 5000 ms, which puts the computed start 1000 ms after the
    // first arrival, far over the 250 ms allowed.
    const auto clock_start = arrivals[4] - std::chrono::milliseconds(4000);
    EXPECT_GE(ms(clock_start - launch), -kMargin);
    EXPECT_LE(ms(clock_start - arrivals[0]), kMargin);
    // Only the first 12 characters, one whole line, are compared: how many more replies were
    // printed before the signal is not fixed.
    EXPECT_EQ(r.out.substr(0, 12), "{\"index\":1}\n");
}

// Every call dials afresh within the client's 2 s bound, and on a loaded machine a dial
// or a reply can miss it: a failure too, at which the repetition must end just as well.
// The NACK of the third call is then waited for with a new stub.
TEST(BackendClients, RepetitionEndsAtTheFirstFailure) {
    const auto deadline = Clock::now() + testsupport::scaled(std::chrono::seconds(120));
    for (int run = 1;; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A new endpoint, counter and stub for every run, so nothing of a run that failed early
        // counts in the next.
        orpctest::Endpoint ep;
        std::mutex mutex;
        int served = 0;
        ProgramRun r;
        {
            // The stub lives only inside this block, so it is gone before `served` is read below
            // without the lock.
            orpctest::RepStub stub(ep.url(), [&](const Bytes&) -> std::optional<Bytes> {
                std::lock_guard<std::mutex> lock(mutex);
                // Calls 1 and 2 succeed and the third is refused, as would be any later one. A
                // client that went on after the refusal would raise the counter above 3 and fail
                // the check below.
                return ++served < 3 ? header(0) : header(STATUS_NACK, "refused");
            });
            r = runProgram(kFc, withUrl(ep.url(), "slot_updated_end", {"-n", "50"}));
        }
        EXPECT_EQ(r.status, 1);
        if (r.err == "ERROR orpc::ClientException " + ep.url() + " vantrel_slot_updated_end STATUS_NACK refused\n") {
            EXPECT_EQ(r.out, "OK\nOK\n");
            EXPECT_EQ(served, 3);
            return;
        }
        // A call that failed on its own bound: every call before it answered, none after.
        const bool dial = r.err == "ERROR Failed to connect to " + ep.url() + "\n";
        const bool reply =
            r.err.rfind("ERROR orpc::ClientException " + ep.url() + " vantrel_slot_updated_end STATUS_RPC_TIMEOUT ", 0) == 0;
        ASSERT_TRUE(dial || reply) << r.err;
        // A reply can time out on any of the three calls, but a failed dial sends nothing: it can
        // follow at most two answered calls, because the third answer would already have ended the
        // client.
        ASSERT_LE(served, reply ? 3 : 2) << r.err;
        std::string answered;
        // A request whose reply timed out was counted by the stub but printed no OK, so it is
        // taken off. With served = 2, a timed-out reply leaves one OK expected and a failed dial
        // leaves two.
        for (int i = 0; i < served - (reply ? 1 : 0); ++i) answered += "OK\n";
        ASSERT_EQ(r.out, answered) << r.err;
        ASSERT_LT(Clock::now(), deadline) << "no run reached the NACK; the last ended with " << r.err;
    }
}

TEST(BackendClients, NotificationEveryInterval) {
    orpctest::Endpoint ep;
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    orpctest::RepStub stub(ep.url(), [&](const Bytes& req) -> std::optional<Bytes> {
        // The name on the command line must arrive as its number in the record, and the same bytes
        // are expected at every repetition.
        EXPECT_EQ(req, request("vantrel_notification_change_set", notification_change_msg{CAPTURE_DEVICE_CHANGED}));
        std::lock_guard<std::mutex> lock(mutex);
        arrivals.push_back(Clock::now());
        return header(0);
    });
    // The fourth request is sent only after the third reply has been printed.
    ProgramRun r = runProgram(kNot, withUrl(ep.url(), "notification_change_set", {"CAPTURE_DEVICE_CHANGED", "-n", "500"}), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals.size() >= 4;
    });
    // Three times "OK\n" is 9 characters. The answer to the fourth request may or may not be
    // printed before the signal, so what follows is not compared.
    EXPECT_EQ(r.out.substr(0, 9), "OK\nOK\nOK\n");
    std::lock_guard<std::mutex> lock(mutex);
    auto starts = relativeStarts(arrivals);
    // The checks below use the first three arrivals only, although the client is normally stopped
    // at the fourth.
    ASSERT_GE(starts.size(), 3u);
    // Sends keep fixed slots of the program's own clock. A loaded machine delays the first
    // arrival most (the program's start and first dial), and the next send then follows
    // sooner, never later than one interval; after it, one interval each.
    EXPECT_LE(starts[1], 500 + 250);
    // If the first arrival is 200 ms late in its slot, the others come 300 and 800 ms after it:
    // the first gap shrinks to 300, but this one is still 500.
    EXPECT_NEAR(starts[2] - starts[1], 500, 250);
}
