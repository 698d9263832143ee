// The DSP host stand-in, run as a process on private endpoints.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/base64.h"
#include "common/utils/Process.h"
#include "orpc/Client.h"
#include "orpc/Server.h"
#include "qvdsp_rt/qvdsp.h"
#include "tests/sim/dsp_host/HostFixtures.h"
#include "tests/support/ChildProgram.h"
#include "tests/support/TempDir.h"

namespace {

using ::testing::HasSubstr;
using dsphost_test::fiirBlob;
using dsphost_test::readRecord;
using dsphost_test::recordFrames;
using dsphost_test::taps;
using Clock = std::chrono::steady_clock;

// Both figures are also written out as text in allocParams and must be changed there too. The rate
// doubles as the distance between input impulses, which come once every 48000 frames.
constexpr int kRate = 48000;
constexpr int kBlock = 256;

// The tests look for "listening" in the output right after construction, so the base class has to
// wait for that word before it returns.
class Host : public testsupport::ChildProgram {
public:
    explicit Host(const std::string& args) : ChildProgram(VANTREL_DSP_HOST_SIM_BIN, args, "listening") {}
};

// The calls the engine's DSP-host back end makes for one request.
std::string dispatch(const std::string& url, const std::string& request, int timeout_ms = 2000) {
    // A new client is made for each call, so no connection state carries over between requests.
    // Connection, time-out and status errors leave this function as orpc::ClientException, which
    // the fault tests catch.
    orpc::Client client(url, timeout_ms);
    client.send("dispatch", "const char", request.data(), request.size());
    std::string reply;
    client.check(client.receiveString(reply, "dispatch"), "dispatch");
    return reply;
}

// The params text is inserted as it stands and must already be valid JSON, "null" included;
// nothing is quoted or escaped here.
std::string request(int id, const std::string& method, const std::string& params) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\",\"params\":" + params +
           "}";
}

// Replies are compared as text, so the key order and the lack of spaces must match what the host
// writes.
std::string result(int id, const std::string& object) {
    return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + object + "}";
}

// The result object of the reply, which must carry the request's id; else the whole reply.
std::string call(const std::string& url, int& id, const std::string& method, const std::string& params) {
    // The counter is raised before use, so the caller's id names the last request sent and no two
    // calls of one test share an id.
    const int mine = ++id;
    const std::string reply = dispatch(url, request(mine, method, params));
    const std::string head = "{\"id\":" + std::to_string(mine) + ",\"jsonrpc\":\"2.0\",\"result\":";
    // rfind with position 0 is a prefix test. An error reply or one with a foreign id fails it and
    // is returned whole, so the caller's comparison prints the full text.
    if (reply.rfind(head, 0) != 0 || reply.empty() || reply.back() != '}') return reply;
    // Cuts the head and the outer closing brace: for id 1,
    // {"id":1,"jsonrpc":"2.0","result":{"status":0}} becomes {"status":0}.
    return reply.substr(head.size(), reply.size() - head.size() - 1);
}

// An empty config leaves the key out altogether, so the host falls back on its own configuration.
// Otherwise config must be a complete JSON object. Both inputs belong to group 0 and the two
// outputs are 0 and 1, which gives the two-channel layout the filter blob is made for.
std::string allocParams(const std::string& config) {
    return "{\"_instance\":0," + (config.empty() ? std::string() : "\"config\":" + config + ",") +
           "\"input_groups\":[0,0],\"max_block_size\":256,\"output_channels\":[0,1],\"samplerate\":48000,"
           "\"stimuli_samplerate\":48000}";
}

// The first call, without a target, only asks for the buffer size. The result is returned as a C
// string, so that size has to include the terminating zero. The range from at to at + n must lie
// inside bytes.
std::string base64(const std::vector<uint8_t>& bytes, size_t at, size_t n) {
    std::vector<char> text(nxdsp_base64_encode(nullptr, n, nullptr));
    nxdsp_base64_encode(reinterpret_cast<const char*>(bytes.data()) + at, n, text.data());
    return text.data();
}

// Polls the file size because the audio thread appends while the test runs. The 30 seconds only
// bound a failing run. The size is read once more after the loop, so frames that arrive during the
// last sleep still count.
void waitForFrames(const std::string& path, size_t frames) {
    for (const auto end = Clock::now() + std::chrono::seconds(30); recordFrames(path) < frames && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(recordFrames(path), frames);
}

// Standard output and error go into one string, so a failure message of the tool shows up in the
// comparison. The exit status is dropped; the call is there so that the command has ended before
// its output is used.
std::string runCommand(const std::string& command) {
    std::string out;
    utils::Process::Options options;
    options.readStdout = [&out](const char* b, size_t n) { out.append(b, n); };
    options.readStderr = [&out](const char* b, size_t n) { out.append(b, n); };
    utils::Process p(command, std::move(options));
    p.getExitStatus();
    return out;
}

std::string hexOf(const std::string& bytes) {
    std::string hex;
    // The unsigned type matters: a byte such as 0xca would be negative as a signed char and print
    // as ffffffca, of which only the first two digits would fit.
    for (unsigned char c : bytes) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", c);
        hex += h;
    }
    return hex;
}

// googletest makes a new fixture for each test, so every test has its own directory, socket and
// record. The directory path must stay short, because the host refuses URLs above 64 characters.
class DspHostSim : public ::testing::Test {
protected:
    std::string url() const { return "ipc://" + dir_.path().string() + "/host.ipc"; }
    std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
    testsupport::TempDir dir_;
};

TEST_F(DspHostSim, ARawPeerGetsTheWireReply) {
    Host host("--url " + url());
    ASSERT_THAT(host.out(), HasSubstr("listening " + url() + "\n"));
    const std::string text = "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"qvctl_version\",\"params\":null}";
    struct Case {
        std::string prefix;
        std::string reply_hex;
    };
    const std::string expected_text = "{\"id\":0,\"jsonrpc\":\"2.0\",\"result\":{\"status\":0,\"version\":\"v7.6.16\"}}";
    const std::string hex_text = hexOf(expected_text);
    // The explicit lengths keep the zero bytes of the prefixes, which would otherwise end the
    // strings. The good reply repeats the request's type word before the text; the refused ones
    // are checked by their first four bytes alone.
    const std::vector<Case> cases = {
        {std::string("\x6c\x70\x81\x35\x71\x7d\x4b\xca", 8), "0000000000000000717d4bca" + hex_text},
        {std::string("\x6c\x70\x81\x35\x00\x00\x15\x05", 8), "ffffffa0"},  // another argument type
        {std::string("\x00\x00\x00\x01", 4), "ffffff9e"},                  // no such method
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = file("request" + std::to_string(i));
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the tool reads it. The third request carries its prefix and no text.
        std::ofstream(path, std::ios::binary) << cases[i].prefix << (i < 2 ? text : "");
        // The outside tool may lose its first dial to a slow start: a few attempts.
        std::string hex;
        // The first eight hex digits, four bytes, decide whether an attempt counts as answered.
        // Once they match, the loop ends and the full comparison below judges the rest.
        for (int attempt = 0; attempt < 5 && hex.rfind(cases[i].reply_hex.substr(0, 8), 0) != 0; ++attempt) {
            hex = hexOf(runCommand("nngcat --req --dial '" + url() + "' --file '" + path + "' --raw --recv-timeout 5"));
        }
        EXPECT_EQ(hex.substr(0, cases[i].reply_hex.size()), cases[i].reply_hex) << i;
    }
    EXPECT_EQ(host.stop(), 0);
}

// Follows one instance through its whole life: play unfiltered, load a filter in pieces, enable
// it, then run a sweep. The record proves what was heard at each stage and the request log proves
// what was called. The order matters, since the filter must be committed before it is enabled and
// the unfiltered frames must be recorded before that.
TEST_F(DspHostSim, FilterAndStimulusRoadsWithRecordAndRequestLog) {
    Host host("--url " + url() + " --record " + file("record.f32") + " --request-log " + file("requests.log"));
    ASSERT_THAT(host.out(), HasSubstr("listening"));
    int id = 0;
    const std::string sweep = "{\"log_sweep_options.length\":0.25,\"log_sweep_options.start_freq\":200,"
                              "\"log_sweep_options.end_freq\":2000}";
    ASSERT_EQ(call(url(), id, "qvctl_alloc", allocParams(sweep)), "{\"status\":0}");
    ASSERT_EQ(call(url(), id, "qvctl_init", allocParams(sweep)), "{\"status\":0}");
    waitForFrames(file("record.f32"), kRate + kBlock);

    const std::vector<uint8_t> blob = fiirBlob();
    ASSERT_EQ(call(url(), id, "qvctl_drc_load_filter",
                                      "{\"_instance\":0,\"filter_id\":1,\"filter_tech\":1,\"ignore_cache\":true,"
                                      "\"legacy_id\":0,\"sample_rate\":48000,\"size\":" + std::to_string(blob.size()) +
                                          ",\"slot_index\":0,\"sub_sampling_factor\":1}"),
              "{\"status\":0}");
    std::vector<size_t> chunks;
    // The last piece is usually shorter: 2500 bytes would go out as 1024, 1024 and 452. Only the
    // piece that completes the announced size may answer ready to commit. The sizes are kept
    // because the request log must list them later.
    for (size_t at = 0; at < blob.size(); at += 1024) {
        const size_t n = std::min<size_t>(1024, blob.size() - at);
        chunks.push_back(n);
        const int status = at + n == blob.size() ? QVDSP_READY_TO_COMMIT : QVDSP_LOAD_MORE;
        // Each piece is encoded on its own. As 1024 is not a multiple of 3, the texts carry their
        // own padding and cannot be joined and decoded as one.
        ASSERT_EQ(call(url(), id, "qvctl_filter_loader_write",
                                          "{\"_instance\":0,\"data\":\"" + base64(blob, at, n) + "\",\"loader\":\"rc\"}"),
                  "{\"status\":" + std::to_string(status) + ",\"bytes_written\":" + std::to_string(n) + "}");
    }
    ASSERT_EQ(call(url(), id, "qvctl_filter_loader_commit", "{\"_instance\":0,\"loader\":\"rc\"}"),
              "{\"status\":0}");
    // Read before the enable call, so the fade-in cannot begin earlier than this frame. With 60000
    // here, (60000 + 24000) / 48000 rounds down to 1 and the chosen impulse is at 96000. The
    // formula leaves more than half a second for the fade.
    const size_t enabled_at = recordFrames(file("record.f32"));
    ASSERT_EQ(call(url(), id, "qvctl_drc_enable", "{\"_instance\":0,\"should_be_enabled\":true}"),
              "{\"status\":0}");
    // The first impulse after the fade-in, and the one after it.
    const size_t first = (enabled_at + kRate / 2) / kRate * kRate + kRate;
    // Covers two impulses one second apart and the 800 frames checked after each; for a first
    // impulse at 96000 this waits for 145024 frames.
    waitForFrames(file("record.f32"), first + kRate + 1024);

    const std::vector<float> record = readRecord(file("record.f32"));
    const float gain = qvdsp_default_config()->dsp_gain;
    // Before enabling: the input scaled by dsp_gain.
    for (size_t f = 0; f < 2 * static_cast<size_t>(kBlock); ++f) {
        const float expected = f == 0 ? gain : 0.0f;
        ASSERT_NEAR(record[2 * f], expected, 1e-6f) << f;
        ASSERT_NEAR(record[2 * f + 1], expected, 1e-6f) << f;
    }
    const std::vector<float> t0 = taps(0), t1 = taps(1);
    for (size_t impulse : {first, first + kRate}) {
        // An impulse through the filter plays back its taps, so frame impulse + k must hold tap k
        // times the gain, with no added delay. The 100 frames beyond the last tap must be silent,
        // which would expose a filter that is too long or a tail left from another block.
        for (size_t k = 0; k < t0.size() + 100; ++k) {
            const float e0 = k < t0.size() ? t0[k] * gain : 0.0f;
            const float e1 = k < t1.size() ? t1[k] * gain : 0.0f;
            ASSERT_NEAR(record[2 * (impulse + k)], e0, 1e-5f) << impulse << "+" << k;
            ASSERT_NEAR(record[2 * (impulse + k) + 1], e1, 1e-5f) << impulse << "+" << k;
        }
    }

    // The sweep on channel 0; the watchdog's progress rises to its end.
    const size_t sweep_from = recordFrames(file("record.f32"));
    ASSERT_EQ(call(url(), id, "qvctl_stimuli_start", "{\"_instance\":0,\"channels\":[0]}"),
              "{\"status\":0}");
    std::vector<float> progress;
    // The loop ends when the channel mask is empty and the progress has reached 1; the 10 seconds
    // bound a sweep that does not finish. The offset 11 is the length of the searched key with its
    // quotes and colon.
    for (const auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
        const std::string reply = call(url(), id, "qvctl_stimuli_watchdog", "{\"_instance\":0}");
        const size_t at = reply.find("\"progress\":");
        ASSERT_NE(at, std::string::npos) << reply;
        progress.push_back(std::stof(reply.substr(at + 11)));
        if (reply.find("\"current_channel_mask\":0}") != std::string::npos && progress.back() >= 1.0f) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A single reading would count as sorted, so at least two are needed for the check to say
    // something.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_FLOAT_EQ(progress.back(), 1.0f);
    // Four more blocks, 1024 frames, let the end of the sweep reach the file before it is read.
    waitForFrames(file("record.f32"), recordFrames(file("record.f32")) + 4 * kBlock);
    const std::vector<float> after = readRecord(file("record.f32"));

    // Channel 0 from the start of the stimulus to the end of the record. Sound there comes
    // in runs above -60 dBFS separated by silence: the sweep, and on a slow machine the
    // filtered input impulses that come back after it. The sweep is the longest run; a
    // run ends at 10 ms of silence, longer than any half period of the 200 Hz..2 kHz sweep.
    constexpr float kSilence = 0.001f;
    // 480 frames at this rate. Half a period at 200 Hz is 120 frames, so the zero crossings of the
    // sweep do not split it.
    constexpr size_t kGap = kRate / 100;
    struct Run {
        size_t first = 0, last = 0;
        float peak = 0.0f;
    };
    std::vector<Run> runs;
    for (size_t f = sweep_from; 2 * f < after.size(); ++f) {
        const float level = std::fabs(after[2 * f]);
        if (level <= kSilence) continue;
        // The empty test must come first, as back() needs an element. Sound at frames 1000 and
        // 1480 joins one run, while 1000 and 1481 make two.
        if (runs.empty() || f - runs.back().last > kGap) runs.push_back({f, f, 0.0f});
        runs.back().last = f;
        runs.back().peak = std::max(runs.back().peak, level);
    }
    ASSERT_FALSE(runs.empty()) << "no sound on channel 0 after frame " << sweep_from;
    // A filtered impulse lasts 700 frames at most and the sweep about 12000, so the length tells
    // them apart. The assertion above guarantees an element to dereference.
    const Run sweep_run = *std::max_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        return a.last - a.first < b.last - b.first;
    });
    // Both ends belong to the run, hence the + 1: frames 0 to 11999 make 0.25 s.
    const double length = static_cast<double>(sweep_run.last - sweep_run.first + 1) / kRate;
    EXPECT_NEAR(length, 0.25, 0.06) << "from frame " << sweep_run.first << " to " << sweep_run.last;
    EXPECT_GT(sweep_run.peak, 0.05f);
    EXPECT_LE(sweep_run.peak, 1.0f);

    // The host is stopped before the log is read, so all its lines are written.
    EXPECT_EQ(host.stop(), 0) << host.err();
    std::string expected_log = "qvctl_alloc\nqvctl_init\nqvctl_drc_load_filter\n";
    for (size_t n : chunks) expected_log += "qvctl_filter_loader_write " + std::to_string(n) + "\n";
    expected_log += "qvctl_filter_loader_commit\nqvctl_drc_enable\nqvctl_stimuli_start\n";
    const std::string log = testsupport::readFile(file("requests.log"));
    // The number of watchdog calls depends on timing. The fixed calls are therefore compared
    // exactly as a prefix, and the watchdog is only looked for after them.
    EXPECT_EQ(log.substr(0, expected_log.size()), expected_log);
    EXPECT_THAT(log.substr(expected_log.size()), HasSubstr("qvctl_stimuli_watchdog\n"));
}

// The stand-in's reports of its audio thread ("started", "stopped"), in order.
std::vector<std::string> audioEvents(Host& host) {
    std::vector<std::string> events;
    const std::string out = host.out();
    // A match counts only at the start of a line, so the word inside another message is skipped. A
    // last line without its newline is still being written and is left for a later call.
    for (size_t at = out.find("audio "); at != std::string::npos; at = out.find("audio ", at + 1)) {
        if (at != 0 && out[at - 1] != '\n') continue;
        const size_t end = out.find('\n', at);
        if (end == std::string::npos) break;
        // "started" goes on with the rate and block size; the event is the first word.
        const std::string line = out.substr(at + 6, end - at - 6);
        // A line without a further space, such as "audio stopped", gives npos, and substr then
        // keeps the whole word.
        events.push_back(line.substr(0, line.find(' ')));
    }
    return events;
}

// Waits (bounded) until the stand-in has reported `count` events.
std::vector<std::string> waitForAudioEvents(Host& host, size_t count) {
    for (const auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
        if (audioEvents(host).size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return audioEvents(host);
}

// A run of the audio thread begins with the input impulse of position 0, which reaches the
// record scaled by dsp_gain on both outputs: the record continues at `frame` with a new run.
void expectRunStartsAt(const std::string& record, size_t frame) {
    const std::vector<float> frames = readRecord(record);
    // One full block from the given frame must exist, two samples per frame, before the loop
    // indexes it. For frame 2048 that is 4608 samples.
    ASSERT_GE(frames.size(), 2 * (frame + kBlock));
    const float gain = qvdsp_default_config()->dsp_gain;
    for (size_t f = frame; f < frame + kBlock; ++f) {
        const float expected = f == frame ? gain : 0.0f;
        ASSERT_NEAR(frames[2 * f], expected, 1e-6f) << f << " of a run from " << frame;
        ASSERT_NEAR(frames[2 * f + 1], expected, 1e-6f) << f << " of a run from " << frame;
    }
}

// The record is one file across all runs, so its length at a stop is the exact frame where the
// next run must begin. Extra blocks written between stop and start would push the impulse away
// from that frame and fail the check.
TEST_F(DspHostSim, ASecondAllocStopsTheAudioThreadUntilTheNextInit) {
    Host host("--url " + url() + " --record " + file("record.f32"));
    int id = 0;
    ASSERT_EQ(call(url(), id, "qvctl_alloc", allocParams("")), "{\"status\":0}");
    ASSERT_EQ(call(url(), id, "qvctl_init", allocParams("")), "{\"status\":0}");
    waitForFrames(file("record.f32"), 8 * kBlock);
    std::vector<std::string> expected = {"started"};
    for (int round = 0; round < 3; ++round) {
        // The thread is joined before the alloc is answered; the record then holds every
        // block it wrote, and the init's run continues it without a block in between.
        ASSERT_EQ(call(url(), id, "qvctl_alloc", allocParams("")), "{\"status\":0}");
        expected.push_back("stopped");
        ASSERT_EQ(waitForAudioEvents(host, expected.size()), expected) << "no stop by the alloc";
        // Taken after the stop is reported, when the length no longer changes; read earlier it
        // could miss the last blocks.
        const size_t stopped = recordFrames(file("record.f32"));
        ASSERT_EQ(call(url(), id, "qvctl_init", allocParams("")), "{\"status\":0}");
        expected.push_back("started");
        waitForFrames(file("record.f32"), stopped + 4 * kBlock);
        expectRunStartsAt(file("record.f32"), stopped);
    }
    // Destroying the instance must end the thread as a second alloc does, with its own "stopped"
    // report.
    ASSERT_EQ(call(url(), id, "qvctl_destroy", "{\"_instance\":0}"), "{\"status\":0}");
    expected.push_back("stopped");
    ASSERT_EQ(waitForAudioEvents(host, expected.size()), expected);
    // An init without a runtime starts nothing, so the next alloc runs under no thread.
    const size_t destroyed = recordFrames(file("record.f32"));
    // This init still answers status 0, so the reply alone cannot show that nothing started. The
    // event list compared at the end does, as it has no "started" for it.
    ASSERT_EQ(call(url(), id, "qvctl_init", allocParams("")), "{\"status\":0}");
    ASSERT_EQ(call(url(), id, "qvctl_alloc", allocParams("")), "{\"status\":0}");
    ASSERT_EQ(call(url(), id, "qvctl_init", allocParams("")), "{\"status\":0}");
    expected.push_back("started");
    waitForFrames(file("record.f32"), destroyed + 4 * kBlock);
    expectRunStartsAt(file("record.f32"), destroyed);
    EXPECT_EQ(host.stop(), 0) << host.err();
    // Read to its end: no start or stop in between that the waits above could have missed.
    expected.push_back("stopped");
    // Ten events in all: one start, three pairs of stop and start, the stop by destroy, the last
    // start and the stop at shutdown.
    EXPECT_EQ(audioEvents(host), expected);
}

// Checks that replies are not mixed up when nine threads send 20 requests each. Every request has
// its own id and the expected answers differ between clients and from call to call, so a reply
// handed to the wrong client shows as a mismatch.
TEST_F(DspHostSim, NineClientsAtOnceGetTheirOwnReplies) {
    Host host("--url " + url());
    ASSERT_EQ(dispatch(url(), request(1, "qvctl_alloc", allocParams(""))), result(1, "{\"status\":0}"));
    std::mutex mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> clients;
    for (int c = 0; c < 9; ++c) {
        clients.emplace_back([&, c] {
            for (int k = 0; k < 20; ++k) {
                // The ids of two clients cannot meet, since k stays below 100: client 2 uses 300
                // to 319 and client 3 uses 400 to 419.
                const int id = 100 + c * 100 + k;
                const int sos = (c + k) % 2 == 0 ? 0 : 2;
                const std::string params =
                    c % 2 == 0 ? "{\"_instance\":0,\"config\":{\"input_eq_num_sos\":" + std::to_string(sos) + "}}"
                               : "{\"_instance\":0,\"channel\":" + std::to_string(c) + "}";
                // Channel 1 exists on the two outputs, 3, 5 and 7 do not.
                const std::string expected = result(
                    id, c % 2 == 0 ? "{\"status\":0,\"num_sos\":" + std::to_string(sos) + "}"
                                   : c == 1 ? "{\"status\":0,\"atten_db\":0.000000}" : "{\"status\":28675}");
                std::string reply;
                // An exception that leaves a thread function ends the whole test program, so its
                // text is taken as the reply and reported as a mismatch. The longer time-out
                // allows for requests that wait behind those of the other clients.
                try {
                    const std::string method = c % 2 == 0 ? "qvctl_eq_get_num_sos" : "qvctl_stimuli_get_channel_atten";
                    reply = dispatch(url(), request(id, method, params), 10000);
                } catch (const std::exception& e) {
                    reply = e.what();
                }
                if (reply != expected) {
                    std::lock_guard<std::mutex> lock(mutex);
                    wrong.push_back(reply + " (expected " + expected + ")");
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    // The list is read without the lock because all threads have been joined. googletest evaluates
    // the streamed message only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// Each fault has to reach the caller as a client exception with its own status and text. The first
// attempt runs before a host exists and expects the connection error.
TEST_F(DspHostSim, FaultModes) {
    const std::string version = request(1, "qvctl_version", "null");
    try {
        dispatch(url(), version);
        ADD_FAILURE() << "no host";
    } catch (const orpc::ClientException& e) {
        EXPECT_EQ(e.status, -97);
        EXPECT_STREQ(e.what(), ("Failed to connect to " + url()).c_str());
    }
    struct Case {
        std::string args;
        int32_t status;
        std::string text;
    };
    // The delay of 2500 ms is chosen above the 2000 ms default of dispatch, and must stay above it
    // for the client to give up first. The time-out and the wrong type share status -100, so only
    // the text separates them.
    const std::vector<Case> cases = {
        {"--delay-ms 2500", -100, "CLIENT_TIMEOUT"},
        {"--fail-status -99", -99, "refused by the stand-in"},
        {"--wrong-type", -100, "CLIENT_RECV_TYPE_ERROR"},
    };
    for (const Case& c : cases) {
        // The host lives for one round, which frees the endpoint for the next fault mode.
        Host host("--url " + url() + " " + c.args);
        const auto start = Clock::now();
        try {
            dispatch(url(), version);
            ADD_FAILURE() << c.args;
        } catch (const orpc::ClientException& e) {
            EXPECT_EQ(e.status, c.status) << c.args << ": " << e.what();
            EXPECT_THAT(e.what(), HasSubstr(c.text)) << c.args;
        }
        if (c.args.find("delay") != std::string::npos) {
            // The limit lies 100 ms under the client's time-out to allow for timer differences. A
            // failure reported at once would not pass it.
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900)) << "the client's own time-out ends the call";
        }
        EXPECT_EQ(host.stop(), 0) << c.args;
    }
}

TEST_F(DspHostSim, TheSocketFollowsTheEndpointRulesAndSigtermEndsItPromptly) {
    Host host("--url " + url());
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / "host.ipc").c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions: read and write for owner and
    // group, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_NO_THROW(orpc::checkSocketDirectory(dir_.path().string(), orpc::SocketAccess()));
    const auto start = Clock::now();
    EXPECT_EQ(host.stop(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // The URL has 11 + 60 = 71 characters. The host must refuse it before it reports that it is
    // listening, and end with a status other than 0.
    Host refused("--url ipc:///tmp/" + std::string(60, 'x'));
    EXPECT_EQ(refused.out().find("listening"), std::string::npos);
    EXPECT_NE(refused.stop(), 0) << "a URL above 64 characters";
}

}  // namespace
