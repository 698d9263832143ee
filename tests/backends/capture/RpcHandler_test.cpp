// The capture service over real sockets on the ALSA test configuration and loopback
// devices: the read and set operations, starts and stops, data replies and their
// statuses, device selection and the handler's life cycle under concurrent requests.
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <cmath>

#include "backends/capture/RpcHandler.h"
#include "oaudio/oaudio.h"
#include "orpc/Client.h"
#include "tests/backends/capture/AlsaTestConfig.h"
#include "tests/oaudio/LogCapture.h"
#include "tests/orpc/RawPeer.h"

using orpctest::Bytes;
using orpctest::concat;
using orpctest::word;

namespace {

capturetest::AlsaTestConfig* alsa = nullptr;
constexpr size_t kInfileFrames = 65536;
const std::string kLongDescription(70, 'd');

class AlsaEnv : public ::testing::Environment {
public:
    void SetUp() override {
        alsa = new capturetest::AlsaTestConfig(kInfileFrames);
        alsa->setExtraPcms("pcm.vlongdesc { type asym capture.pcm { type null } hint.description \"" + kLongDescription +
                           "\" }\n");
        oaudio::getDevices();  // the manager starts on a listing, not on a re-configuration
        oaudio::enableLoopback(true);
    }
    void TearDown() override {
        oaudio::deinit();
        delete alsa;
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AlsaEnv);

struct Reply {
    int32_t status = -1000;
    std::string text;
    Bytes payload;  // after the type tag
    uint32_t tag = 0;
};

uint32_t beWord(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

template <typename T>
Bytes recordBytes(const T& record) {
    return orpctest::bytesOf(record);
}

Reply call(const std::string& url, const char* method, const char* type = nullptr, const Bytes& record = {}) {
    Bytes request = word(orpc_tag(method));
    if (type != nullptr) request = concat({request, word(orpc_tag(type)), record});
    Reply r;
    std::optional<Bytes> raw;
    try {
        raw = orpctest::rawRequest(url, request, 5000);
    } catch (const std::exception&) {  // no socket (any more)
        return r;
    }
    if (!raw || raw->size() < 8) return r;
    r.status = int32_t(beWord(*raw, 0));
    const uint32_t length = beWord(*raw, 4);
    r.text.assign(raw->begin() + 8, raw->begin() + 8 + length);
    if (raw->size() >= 12 + length) {
        r.tag = beWord(*raw, 8 + length);
        r.payload.assign(raw->begin() + 12 + length, raw->end());
    }
    return r;
}

capture_info_msg startRecord(int32_t channels, int32_t frames, int32_t rate) {
    capture_info_msg m{};
    m.num_channels = channels;
    m.frames_per_block = frames;
    m.sample_rate = rate;
    return m;
}

Reply start(const std::string& url, int32_t channels, int32_t frames, int32_t rate) {
    return call(url, "vantrel_capture_start", "capture_info_msg", recordBytes(startRecord(channels, frames, rate)));
}

std::vector<float> samplesOf(const Reply& r) {
    std::vector<float> s((r.payload.size() - 4) / 4);
    std::memcpy(s.data(), r.payload.data() + 4, s.size() * 4);
    return s;
}

int32_t framesOf(const Reply& r) {
    int32_t f = 0;
    std::memcpy(&f, r.payload.data(), 4);
    return f;
}

// The handler lives on the heap: its mutexes have no destroy call, so ThreadSanitizer
// forgets them only when their memory is freed. On the stack, the next test's handler
// could take up the same addresses with other mutexes, and the lock orders of the two
// would be joined into cycles that no single handler has.
struct Fixture {
    explicit Fixture(const std::string& json, const std::string& name = "vmicin")
        : props(properties::createFromString(json)),
          notification("notice"),
          handler(std::make_unique<capture::RpcHandler>(props, name, endpoint.url(), notification.url())) {}
    std::shared_ptr<properties::Props> props;
    orpctest::Endpoint endpoint;
    orpctest::Endpoint notification;  // nobody serves it
    std::unique_ptr<capture::RpcHandler> handler;
    const std::string& url() const { return endpoint.url(); }
};

// The first data request of a capture just started: on a loaded machine the device's
// first cycle can come after a request's ten tries, which then ends in -99 "Retries
// exceeded" and is asked again.
Reply firstData(const std::string& url) {
    Reply r;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < end;) {
        r = call(url, "vantrel_capture_data_get");
        if (r.status != -99 || r.text != "Retries exceeded") break;
    }
    return r;
}

bool hasLine(const std::vector<orvan::log::LogEvent>& events, int level, const std::string& text) {
    for (const auto& e : events) {
        if (e.level == level && e.message == text) return true;
    }
    return false;
}

}  // namespace

TEST(CaptureRpc, WithoutDeviceEveryOperationAnswersInvalidState) {
    Fixture f("{}", "nosuchdev");
    oaudiotest::LogCapture log(orvan::log::INFO);
    for (const auto& [method, type, size] : std::vector<std::tuple<const char*, const char*, size_t>>{
             {"vantrel_capture_info_get", nullptr, 0},
             {"vantrel_capture_channel_info_get", "index_msg", 4},
             {"vantrel_capture_gain_info_get", nullptr, 0},
             {"vantrel_capture_gain_get", nullptr, 0},
             {"vantrel_capture_gain_set", "gain_msg", 8},
             {"vantrel_capture_start", "capture_info_msg", 76}}) {
        Reply r = call(f.url(), method, type, Bytes(size, 0));
        EXPECT_EQ(r.status, -94) << method;
        EXPECT_EQ(r.text, "") << method;
        // The reply stays bare; the daemon's log says why.
        EXPECT_TRUE(hasLine(log.take(), orvan::log::WARNING,
                            std::string(method) +
                                " refused: no capture device in use: 'nosuchdev' was not found or could not be opened"))
            << method;
    }
    Reply data = call(f.url(), "vantrel_capture_data_get");
    EXPECT_EQ(data.status, -94);
    EXPECT_EQ(data.text, "user_data == null");
    EXPECT_EQ(call(f.url(), "vantrel_capture_stop").status, 0);
}

TEST(CaptureRpc, InfoChannelsAndGainOfTheDevice) {
    {
        Fixture f("{}");
        Reply r = call(f.url(), "vantrel_capture_info_get");
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.payload.size(), sizeof(capture_info_msg));
        capture_info_msg info;
        std::memcpy(&info, r.payload.data(), sizeof(info));
        EXPECT_EQ(info.num_channels, 32);
        EXPECT_EQ(info.sample_rate, 48000);
        EXPECT_EQ(info.frames_per_block, 512);
        EXPECT_EQ(std::string(info.device_name), "Virtual mic input");
        EXPECT_EQ(std::count(info.device_name, info.device_name + 64, '\0'), 64 - 17);

        for (int32_t bad : {-1, 32}) {
            EXPECT_EQ(call(f.url(), "vantrel_capture_channel_info_get", "index_msg", recordBytes(index_msg{bad})).status, -95);
        }
        Reply ch = call(f.url(), "vantrel_capture_channel_info_get", "index_msg", recordBytes(index_msg{0}));
        ASSERT_EQ(ch.status, 0);
        ASSERT_EQ(ch.payload.size(), 64u);
        const auto names = f.handler->currentDevice().getInputChannelNames();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ch.payload.data())), names[0]);
        // An ALSA device without a "gain" object has no gain.
        oaudiotest::LogCapture log(orvan::log::INFO);
        EXPECT_EQ(call(f.url(), "vantrel_capture_gain_get").status, -94);
        EXPECT_EQ(call(f.url(), "vantrel_capture_gain_info_get").status, -94);
        EXPECT_TRUE(hasLine(log.take(), orvan::log::WARNING,
                            "vantrel_capture_gain_info_get refused: no capture gain: device '" +
                                f.handler->currentDevice().name +
                                "' has no input gain control and vantrel_capture.json has no \"gain\" section"));
    }
    {
        Fixture f(R"({"samplerate": 96000, "buffer_size": 256, "sum_channels": true})");
        Reply r = call(f.url(), "vantrel_capture_info_get");
        capture_info_msg info;
        std::memcpy(&info, r.payload.data(), sizeof(info));
        EXPECT_EQ(info.num_channels, 1);
        EXPECT_EQ(info.sample_rate, 96000);
        EXPECT_EQ(info.frames_per_block, 256);
    }
    {
        // A loopback device: its input gain, set through any index, read back as index 0.
        const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(3, 1);
        Fixture f("{}", loop.name + "$");
        Reply gi = call(f.url(), "vantrel_capture_gain_info_get");
        ASSERT_EQ(gi.status, 0);
        gain_info_msg info;
        std::memcpy(&info, gi.payload.data(), sizeof(info));
        EXPECT_EQ(info.max_value, 100.0f);
        EXPECT_EQ(info.min_value, 0.0f);
        EXPECT_EQ(info.step_size, 1.0f);
        EXPECT_EQ(std::string(info.units), "%");
        EXPECT_EQ(call(f.url(), "vantrel_capture_gain_set", "gain_msg", recordBytes(gain_msg{3, 40.0f})).status, 0);
        EXPECT_FLOAT_EQ(loop.getInputGain(), 0.4f);
        Reply g = call(f.url(), "vantrel_capture_gain_get");
        ASSERT_EQ(g.status, 0);
        gain_msg value;
        std::memcpy(&value, g.payload.data(), sizeof(value));
        EXPECT_EQ(value.index, 0);
        EXPECT_FLOAT_EQ(value.gain, 40.0f);
        // A loopback device has no description: its name stands in.
        capture_info_msg ci;
        Reply r = call(f.url(), "vantrel_capture_info_get");
        std::memcpy(&ci, r.payload.data(), sizeof(ci));
        EXPECT_EQ(std::string(ci.device_name), loop.name);
        // A gain that is not finite is the service's bad-parameter answer.
        Reply nan = call(f.url(), "vantrel_capture_gain_set", "gain_msg", recordBytes(gain_msg{0, NAN}));
        EXPECT_EQ(nan.status, -95);
        EXPECT_EQ(nan.text, "");
        EXPECT_FLOAT_EQ(loop.getInputGain(), 0.4f);
    }
}

TEST(CaptureRpc, RepliesContinueTheInfileWithTheGainApplied) {
    Fixture f(R"({"wait_for_fifo": true, "capture_gain_db": 6})");
    const float gain = std::pow(10.0f, 6.0f / 20.0f);
    // The plug-in behind vmicin is not paced and may have read through much of its
    // file before the first request; an attempt whose replies reach the file's end
    // (past which blocks repeat) says nothing about gaps, so it is tried again.
    // Neither does one whose reader (this test, on a loaded machine) came more than the
    // queue's one second after a block: the capture then rightly reports the loss. A
    // queue that overflows for a prompt reader fails every attempt.
    const size_t total = kInfileFrames * capturetest::AlsaTestConfig::kInfileChannels;
    int conclusive = 0;
    int overflowed = 0;
    for (int attempt = 0; attempt < 3 && conclusive == 0; ++attempt) {
        ASSERT_EQ(start(f.url(), 2, 256, 48000).status, 0);
        std::vector<size_t> firsts;
        bool lost = false;
        for (int block = 0; block < 6; ++block) {
            Reply r = call(f.url(), "vantrel_capture_data_get");
            if (r.status == -93 && r.text == "fifo overflow") {
                lost = true;
                break;
            }
            ASSERT_EQ(r.status, 0) << r.text;
            ASSERT_EQ(r.payload.size(), 2052u);
            EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
            EXPECT_EQ(framesOf(r), 256);
            const auto s = samplesOf(r);
            // Two channels open: the file is read as two-channel frames.
            const size_t first = size_t(std::lround(s[0] / gain - 1));
            firsts.push_back(first);
            for (size_t fr = 0; fr < 256 && first + 512 <= total; ++fr) {
                for (size_t c = 0; c < 2; ++c) {
                    ASSERT_EQ(s[fr * 2 + c], capturetest::AlsaTestConfig::valueAt(first + fr * 2 + c) * gain)
                        << fr << " " << c;
                }
            }
        }
        EXPECT_EQ(call(f.url(), "vantrel_capture_stop").status, 0);
        if (lost) {
            ++overflowed;
            continue;
        }
        if (firsts.back() + 512 >= total) continue;
        ++conclusive;
        for (size_t i = 1; i < firsts.size(); ++i) EXPECT_EQ(firsts[i], firsts[i - 1] + 512) << i;
    }
    EXPECT_LT(overflowed, 3) << "every attempt overflowed";
    if (conclusive == 0) std::cerr << "note: no attempt was conclusive (" << overflowed << " overflowed)\n";
    Reply after = call(f.url(), "vantrel_capture_data_get");
    EXPECT_EQ(after.status, -94);
    EXPECT_EQ(after.text, "user_data == null");
}

TEST(CaptureRpc, SummedChannelsAddEveryInputInOrder) {
    Fixture f(R"({"wait_for_fifo": true, "sum_channels": true})");
    ASSERT_EQ(start(f.url(), 1, 256, 48000).status, 0);
    Reply r = call(f.url(), "vantrel_capture_data_get");
    ASSERT_EQ(r.status, 0) << r.text;
    ASSERT_EQ(r.payload.size(), 1028u);
    const auto s = samplesOf(r);
    const auto frameOf = [](float v) {
        // The sum over 32 channels of f*32+c+1 is 1024 f + 528.
        return size_t(std::lround((v - 528.0f) / 1024.0f));
    };
    const size_t first = frameOf(s[0]);
    for (size_t fr = 0; fr < 256; ++fr) {
        float sum = 0.0f;
        for (size_t c = 0; c < 32; ++c) sum += capturetest::AlsaTestConfig::sample(first + fr, c);
        ASSERT_EQ(s[fr], sum) << fr;
    }
}

TEST(CaptureRpc, StartRefusals) {
    oaudiotest::LogCapture log(orvan::log::DEBUG);
    Fixture f("{}");
    struct Case {
        int32_t channels, frames, rate;
        int32_t status;
        const char* line;
    } cases[] = {
        {2, 100, 48000, -95, "channels=2,frames=100,samplerate=48000"},
        {2, 256, 12345, -95, "channels=2,frames=256,samplerate=12345"},
        {0, 256, 48000, -95, "channels=0,frames=256,samplerate=48000"},
        {-3, 256, 48000, -95, "channels=-3,frames=256,samplerate=48000"},
        {33, 256, 48000, -95, "channels=33,frames=256,samplerate=48000"},
    };
    for (const auto& c : cases) {
        log.take();
        Reply r = start(f.url(), c.channels, c.frames, c.rate);
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_EQ(r.text, "") << c.line;
        EXPECT_TRUE(hasLine(log.take(), orvan::log::ERROR, c.line)) << c.line;
    }
    Fixture summed(R"({"sum_channels": true})");
    log.take();
    EXPECT_EQ(start(summed.url(), 2, 256, 48000).status, -95);
    EXPECT_TRUE(hasLine(log.take(), orvan::log::ERROR, "Channel summation active, only one channel allowed"));
}

TEST(CaptureRpc, RestartsReplaceAndRefusalsKeepTheRunningCapture) {
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(2, 0);
    Fixture f("{}", loop.name + "$");
    ASSERT_EQ(start(f.url(), 2, 256, 48000).status, 0);
    EXPECT_EQ(call(f.url(), "vantrel_capture_data_get").status, 0);
    Reply other = start(f.url(), 2, 256, 44100);
    EXPECT_EQ(other.status, -99);
    EXPECT_EQ(other.text, "invalid sample rate");
    EXPECT_EQ(call(f.url(), "vantrel_capture_data_get").status, 0);
    // The device stays open with two inputs: a start for one is refused, not cut.
    EXPECT_EQ(start(f.url(), 1, 256, 48000).status, -95);
    EXPECT_EQ(call(f.url(), "vantrel_capture_data_get").status, 0);
    EXPECT_EQ(start(f.url(), 2, 256, 48000).status, 0);
    Reply r = call(f.url(), "vantrel_capture_data_get");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.payload.size(), 2052u);
    EXPECT_EQ(call(f.url(), "vantrel_capture_stop").status, 0);
    EXPECT_EQ(call(f.url(), "vantrel_capture_stop").status, 0);
}

TEST(CaptureRpc, AnUnreadPacedCaptureOverflowsUntilRestarted) {
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(2, 0);
    Fixture f("{}", loop.name + "$");
    ASSERT_EQ(start(f.url(), 2, 256, 48000).status, 0);
    EXPECT_EQ(firstData(f.url()).status, 0);
    {
        // Counts the device's cycles from here on without reading the capture's queue. It
        // is registered after the capture's own callback, so it runs after that one in
        // every cycle: once it has counted a queue's worth of cycles and one more, the
        // capture's callback has met a full queue.
        const uint32_t capacity =
            audio::Fifo(1, 1, capture::AudioCallbackHandler::depthFor(256, 48000, false), false).capacity();
        std::atomic<uint32_t> cycles{0};
        auto session = loop.openSession(48000, 256);
        auto token = session->addReadOnlyCallback([&](const oaudio::AudioBufferView<const float>&) { ++cycles; });
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             cycles < capacity + 2 && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_GE(cycles, capacity + 2) << "the device stopped cycling";
        token.reset();
    }
    for (int i = 0; i < 3; ++i) {
        Reply r = call(f.url(), "vantrel_capture_data_get");
        EXPECT_EQ(r.status, -93);
        EXPECT_EQ(r.text, "fifo overflow");
    }
    ASSERT_EQ(start(f.url(), 2, 256, 48000).status, 0);
    EXPECT_EQ(firstData(f.url()).status, 0);
}

TEST(CaptureRpc, SizesFollowTheSession) {
    using capture::AudioCallbackHandler;
    EXPECT_EQ(AudioCallbackHandler::waitTimeFor(256, 48000), 5);
    EXPECT_EQ(AudioCallbackHandler::waitTimeFor(1024, 48000), 21);
    EXPECT_EQ(AudioCallbackHandler::waitTimeFor(16, 48000), 0);
    EXPECT_EQ(AudioCallbackHandler::depthFor(256, 48000, false), 187u);
    EXPECT_EQ(AudioCallbackHandler::depthFor(1024, 48000, false), 46u);
    EXPECT_EQ(AudioCallbackHandler::depthFor(8192, 8000, false), 1u);
    EXPECT_EQ(AudioCallbackHandler::depthFor(256, 48000, true), 1u);
}

TEST(CaptureRpc, ClientsLoopWhileCapturesStartAndStop) {
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(2, 0);
    auto f = std::make_unique<Fixture>("{}", loop.name + "$");
    const std::string url = f->url();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    // Each client keeps one connection, as a client dialling per call would race the
    // server's close with a new connection (which nng itself does not clean up).
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            orpc::Client client(url, 500);
            std::vector<uint8_t> buffer(4 + 4 * 2 * 64);
            while (!done) {
                try {
                    client.send("vantrel_capture_data_get");
                    auto status = client.receive("capture_data_msg", buffer.data(), buffer.size());
                    if (status) ++answered;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        start(url, 2, 64, 48000);
        if (i % 3 == 0) f->handler->onUpdatedDeviceList();
        call(url, "vantrel_capture_stop");
    }
    start(url, 2, 64, 48000);
    // The clients leave before the server closes: nng's close of a socket whose peers
    // keep sending does not return under ThreadSanitizer's scheduling, and a client
    // blocked in a send to a closed endpoint never returns.
    done = true;
    for (auto& t : clients) t.join();
    f.reset();
    EXPECT_GT(answered.load(), 0);
}

namespace {

Reply serve(capture::AudioCallbackHandler& capture) {
    nng_msg* msg = nullptr;
    Reply r;
    if (nng_msg_alloc(&msg, 0) != 0) return r;
    capture.getCaptureData(msg);
    const auto* body = static_cast<const uint8_t*>(nng_msg_body(msg));
    Bytes bytes(body, body + nng_msg_len(msg));
    nng_msg_free(msg);
    r.status = int32_t(beWord(bytes, 0));
    const uint32_t length = beWord(bytes, 4);
    r.text.assign(bytes.begin() + 8, bytes.begin() + 8 + length);
    return r;
}

}  // namespace

TEST(CaptureRpc, AReleasedCaptureAnswersCancelledAndReportsWhatWasLeft) {
    oaudiotest::LogCapture log(orvan::log::DEBUG);
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(2, 0);
    oaudio::ActiveChannels inputs;
    inputs.mask = {true, true};
    capture::Settings settings;
    auto capture = std::make_shared<capture::AudioCallbackHandler>(
        loop.openSession(48000, 256, inputs, oaudio::ActiveChannels()), settings);
    EXPECT_EQ(capture->channels(), 2);
    EXPECT_EQ(capture->framesPerBlock(), 256);
    EXPECT_EQ(capture->waitTimeMs(), 5);
    EXPECT_EQ(capture->fifo().capacity(), 256u);
    // A request finds a block once the device has cycled (on a loaded machine its first
    // cycle can come later than the request's ten tries).
    const auto blockQueued = [&] {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             capture->fifo().isEmpty() && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !capture->fifo().isEmpty();
    };
    ASSERT_TRUE(blockQueued()) << "no block arrived";
    EXPECT_EQ(serve(*capture).status, 0);
    // Blocks keep arriving; the request that still holds the capture after a stop
    // is cancelled.
    ASSERT_TRUE(blockQueued()) << "no block arrived";
    capture->stop();
    Reply r = serve(*capture);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.text, "cancelled");
    log.take();
    capture.reset();
    bool reported = false;
    for (const auto& e : log.take()) {
        if (e.level == orvan::log::DEBUG && e.message.rfind("FIFO num samples left = ", 0) == 0) reported = true;
    }
    EXPECT_TRUE(reported);
}

TEST(CaptureRpc, ADrainedQueueWithoutWaitTimeGivesUpAfterTenTries) {
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(1, 0);
    oaudio::ActiveChannels inputs;
    inputs.mask = {true};
    auto capture = std::make_shared<capture::AudioCallbackHandler>(
        loop.openSession(48000, 16, inputs, oaudio::ActiveChannels()), capture::Settings());
    ASSERT_EQ(capture->waitTimeMs(), 0);
    // Blocks come every third of a millisecond; ten immediate tries outrun them.
    Reply r;
    for (int i = 0; i < 100000; ++i) {
        r = serve(*capture);
        if (r.status != 0) break;
    }
    EXPECT_EQ(r.status, -99);
    EXPECT_EQ(r.text, "Retries exceeded");
}

TEST(CaptureRpc, ALongDescriptionIsCutTo63Characters) {
    Fixture f("{}", "vlongdesc");
    Reply r = call(f.url(), "vantrel_capture_info_get");
    ASSERT_EQ(r.status, 0);
    capture_info_msg info;
    std::memcpy(&info, r.payload.data(), sizeof(info));
    EXPECT_EQ(std::string(info.device_name, 63), kLongDescription.substr(0, 63));
    EXPECT_EQ(info.device_name[63], '\0');
}
