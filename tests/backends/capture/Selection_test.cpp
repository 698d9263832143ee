// Device selection on the ALSA test configuration: the configured expression, hot-plug
// through the audio layer's device-changed callback, and the notices to the
// notification back-end (a scripted stand-in on a temporary endpoint).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/capture/RpcHandler.h"
#include "oaudio/oaudio.h"
#include "tests/backends/capture/AlsaTestConfig.h"
#include "tests/oaudio/LogCapture.h"
#include "tests/orpc/RawPeer.h"
#include "tests/support/TimeScale.h"

using orpctest::Bytes;
using orpctest::concat;
using orpctest::word;
using Clock = std::chrono::steady_clock;

namespace {

capturetest::AlsaTestConfig* alsa = nullptr;

class AlsaEnv : public ::testing::Environment {
public:
    void SetUp() override {
        alsa = new capturetest::AlsaTestConfig(64);
        oaudio::getDevices();
        oaudio::enableLoopback(true);
    }
    void TearDown() override {
        oaudio::deinit();
        delete alsa;
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new AlsaEnv);

const Bytes kNotice = concat({word(orpc_tag("vantrel_notification_change_set")), word(orpc_tag("notification_change_msg")),
                              orpctest::bytesOf(notification_change_msg{4})});
const Bytes kOk = concat({word(0), word(0)});

const char* const kHotPcm = R"(pcm.vhotmic {
    type asym
    capture.pcm { type null }
    hint.description "Hot-plugged mic"
}
)";

std::vector<std::string> lines(const std::vector<orvan::log::LogEvent>& events, int level) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.level == level) out.push_back(e.message);
    }
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The notices the handler has sent to a test's back-end, counted on a machine of any
// speed. A notice that cannot be delivered within its 100 ms (the handler's own bound) is
// a WARNING and nothing else: when its dial did not complete ("Failed to connect") it
// never reaches the back-end; when it was sent and only its reply came late, the back-end
// still gets it, later. So the count is the back-end's requests plus the notices that
// never left, and `expect` waits for the late ones. The capture's other lines are kept
// for `take`.
class Notices {
public:
    Notices(int level, const orpctest::RepStub& backend) : log_(level), backend_(backend) {}

    std::vector<orvan::log::LogEvent> take() {
        collect();
        return std::move(kept_);
    }
    size_t undelivered() {
        collect();
        return undelivered_;
    }
    size_t count() { return backend_.requests().size() + undelivered(); }
    // Waits for `n` notices in all, then says whether there are exactly `n`.
    bool expect(size_t n) {
        const auto deadline = Clock::now() + testsupport::scaled(std::chrono::seconds(8));
        while (count() < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return count() == n;
    }

private:
    void collect() {
        for (auto& e : log_.take()) {
            if (e.level == orvan::log::WARNING && e.message.rfind("Failed to connect", 0) == 0) ++undelivered_;
            kept_.push_back(std::move(e));
        }
    }
    oaudiotest::LogCapture log_;
    const orpctest::RepStub& backend_;
    std::vector<orvan::log::LogEvent> kept_;
    size_t undelivered_ = 0;
};

template <typename F>
bool waitFor(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    const auto deadline = Clock::now() + testsupport::scaled(limit);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// Every handler is made on the heap: its mutexes have no destroy call, so ThreadSanitizer
// forgets them only when their memory is freed. On the stack, a later test's handler could
// take up the same addresses with other mutexes, joining the lock orders of the two.
TEST(CaptureSelection, ExpressionsSearchDeviceNamesInOrder) {
    orpctest::Endpoint ep;
    orpctest::Endpoint notices("notice");
    orpctest::RepStub backend(notices.url(), [](const Bytes&) { return kOk; });
    Notices sent(orvan::log::WARNING, backend);
    auto props = properties::createFromString("{}");
    auto handler = std::make_unique<capture::RpcHandler>(props, "VMIC", ep.url(), notices.url());
    EXPECT_EQ(handler->currentDevice().name, "vmicin (Virtual mic input)");
    EXPECT_TRUE(sent.expect(1));
    for (const auto& request : backend.requests()) EXPECT_EQ(request, kNotice);

    const auto devices = oaudio::getDevices();
    std::string firstOfTwo;
    for (const auto& d : devices) {
        if (d.name.find("vduplex") == 0 || d.name.find("vmicin") == 0) {
            firstOfTwo = d.name;
            break;
        }
    }
    EXPECT_EQ(handler->findDevice("vduplex|vmicin").name, firstOfTwo);
    EXPECT_EQ(handler->findDevice("DUPLEX").name, "vduplex (Virtual duplex)");
    EXPECT_EQ(handler->findDevice("vspeaker"), oaudio::AudioDevice());
    EXPECT_EQ(handler->findDevice("nothing here"), oaudio::AudioDevice());
    EXPECT_THROW(handler->findDevice("["), std::runtime_error);

    // A change that keeps the first match sends nothing.
    handler->onUpdatedDeviceList();
    EXPECT_EQ(sent.count(), 1u);
}

TEST(CaptureSelection, InvalidExpressionLeavesNoDevice) {
    oaudiotest::LogCapture log(orvan::log::INFO);
    orpctest::Endpoint ep;
    orpctest::Endpoint notices("notice");
    orpctest::RepStub backend(notices.url(), [](const Bytes&) { return kOk; });
    auto handler = std::make_unique<capture::RpcHandler>(properties::createFromString("{}"), "[", ep.url(), notices.url());
    handler->onUpdatedDeviceList();
    EXPECT_EQ(handler->currentDevice(), oaudio::AudioDevice());
    EXPECT_EQ(lines(log.take(), orvan::log::ERROR).size(), 2u);
    EXPECT_TRUE(backend.requests().empty());
}

TEST(CaptureSelection, HotPlugAnnouncesAdditionAndRemovalOnce) {
    orpctest::Endpoint ep;
    orpctest::Endpoint notices("notice");
    // A back-end that asks the service again on each notice: a removed device must
    // already be gone by then.
    std::mutex seenMutex;
    std::vector<uint32_t> seen;
    orpctest::RepStub backend(notices.url(), [&](const Bytes&) {
        try {
            auto r = orpctest::rawRequest(ep.url(), word(orpc_tag("vantrel_capture_info_get")), testsupport::scaledMs(1000));
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(r ? uint32_t((*r)[0]) << 24 | uint32_t((*r)[1]) << 16 | uint32_t((*r)[2]) << 8 | (*r)[3] : 1u);
        } catch (const std::exception&) {
        }
        return kOk;
    });
    Notices log(orvan::log::INFO, backend);
    auto handler = std::make_unique<capture::RpcHandler>(properties::createFromString("{}"), "vhot", ep.url(), notices.url());
    auto events = log.take();
    EXPECT_TRUE(contains(lines(events, orvan::log::INFO), "Devices updated"));
    EXPECT_TRUE(contains(lines(events, orvan::log::ERROR), "Device 'vhot' not found"));
    EXPECT_EQ(log.count(), 0u);

    alsa->setExtraPcms(kHotPcm);
    ASSERT_TRUE(waitFor([&] { return handler->currentDevice().name == "vhotmic (Hot-plugged mic)"; }));
    ASSERT_TRUE(log.expect(1));
    EXPECT_TRUE(contains(lines(log.take(), orvan::log::INFO), "Setting device to use 'vhotmic (Hot-plugged mic)'"));

    // A capture started on the device outlives its removal until it is stopped.
    capture_info_msg start{};
    start.num_channels = 1;
    start.frames_per_block = 256;
    start.sample_rate = 48000;
    auto reply = orpctest::rawRequest(ep.url(), concat({word(orpc_tag("vantrel_capture_start")),
                                                        word(orpc_tag("capture_info_msg")), orpctest::bytesOf(start)}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 4), word(0));

    alsa->setExtraPcms("");
    ASSERT_TRUE(waitFor([&] { return handler->currentDevice() == oaudio::AudioDevice(); }));
    ASSERT_TRUE(waitFor([&] { return contains(lines(log.take(), orvan::log::ERROR), "Device 'vhotmic (Hot-plugged mic)' removed"); }));
    EXPECT_TRUE(log.expect(2));
    handler->onUpdatedDeviceList();
    events = log.take();
    EXPECT_TRUE(contains(lines(events, orvan::log::ERROR), "Device 'vhot' not found"));
    EXPECT_EQ(log.count(), 2u);
    // The back-end's own question is answered after its notice arrived: the device while
    // it is there, "no device" once it is gone. A notice that never left asks nothing.
    const size_t delivered = backend.requests().size();
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(seenMutex);
        return seen.size() >= delivered;
    }));
    if (log.undelivered() == 0) {
        std::lock_guard<std::mutex> lock(seenMutex);
        EXPECT_EQ(seen, (std::vector<uint32_t>{0u, uint32_t(-94)}));
    }
    auto stop = orpctest::rawRequest(ep.url(), word(orpc_tag("vantrel_capture_stop")));
    ASSERT_TRUE(stop);
    EXPECT_EQ(Bytes(stop->begin(), stop->begin() + 4), word(0));
}

TEST(CaptureSelection, AFailedReplacementIsAnnouncedOnce) {
    const oaudio::AudioDevice loop = oaudio::createLoopbackDevice(2, 0);
    orpctest::Endpoint ep;
    orpctest::Endpoint notices("notice");
    orpctest::RepStub backend(notices.url(), [](const Bytes&) { return kOk; });
    Notices log(orvan::log::INFO, backend);
    auto props = properties::createFromString("{}");
    auto handler = std::make_unique<capture::RpcHandler>(props, loop.name + "$", ep.url(), notices.url());
    EXPECT_EQ(handler->currentDevice(), loop);
    EXPECT_TRUE(log.expect(1));

    // Another device is current when the match's gain fails to build.
    for (const auto& d : oaudio::getDevices()) {
        if (d.name.find("vmicin") == 0) handler->setDevice(d);
    }
    {
        auto writer = props->getWriter();
        properties::set<std::string>(*writer, "gain/get/cmd", "x ${no.such.key}");
        properties::set<std::string>(*writer, "gain/get/regexp", "(.*)");
        properties::set<std::string>(*writer, "gain/set/cmd", "y");
    }
    log.take();
    handler->onUpdatedDeviceList();
    EXPECT_EQ(handler->currentDevice(), oaudio::AudioDevice());
    EXPECT_TRUE(contains(lines(log.take(), orvan::log::ERROR), "Key 'no.such.key' not found in device key/value map"));
    EXPECT_TRUE(log.expect(2));
    // Without a current device the same failure sends nothing.
    handler->onUpdatedDeviceList();
    EXPECT_EQ(log.count(), 2u);
    handler.reset();
    EXPECT_TRUE(log.expect(3));  // the destruction's notice
}

TEST(CaptureSelection, UndeliveredNoticesEndInOneWarning) {
    oaudiotest::LogCapture log(orvan::log::WARNING);
    orpctest::Endpoint ep;
    // Each case has a back-end of its own: a server started where another one just
    // stopped can miss a connection the earlier case's client is still making.
    orpctest::Endpoint notices("notice");
    orpctest::Endpoint slowNotices("slow-notice");
    orpctest::Endpoint refusingNotices("refusing-notice");
    auto props = properties::createFromString("{}");
    auto handler = std::make_unique<capture::RpcHandler>(props, "nosuchdev", ep.url(), notices.url());

    handler->sendDeviceInfoChangedNotification(notices.url());
    EXPECT_EQ(lines(log.take(), orvan::log::WARNING), std::vector<std::string>{"Failed to connect to " + notices.url()});
    {
        // The back-end holds the request until the sender has given up, so the notice can
        // only end by its own 100 ms time-out, however loaded the machine.
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
        orpctest::RepStub late(slowNotices.url(), [&](const Bytes&) {
            std::unique_lock<std::mutex> lock(mutex);
            held = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
            return kOk;
        });
        // On a loaded machine the dial alone can outlast the notice's 100 ms: that notice
        // fails to connect, as it would to an absent back-end, and the next one is sent.
        Clock::duration took{};
        size_t sent = 0;
        std::vector<std::string> warnings;
        do {
            const auto t0 = Clock::now();
            handler->sendDeviceInfoChangedNotification(slowNotices.url());
            took = Clock::now() - t0;
            ++sent;
            warnings = lines(log.take(), orvan::log::WARNING);
            ASSERT_EQ(warnings.size(), 1u);
        } while (warnings[0].find("Failed to connect") != std::string::npos && sent < 50);
        {
            std::unique_lock<std::mutex> lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held; }))
                << "the notice never reached the back-end";
            released = true;
        }
        changed.notify_all();
        EXPECT_GE(took, std::chrono::milliseconds(90));
        // Far below the 1000 ms and 2000 ms that other senders wait.
        EXPECT_LT(took, std::chrono::milliseconds(1000));
        EXPECT_EQ(late.requests().size(), 1u);
    }
    {
        const std::string text = "busy";
        orpctest::RepStub refusing(refusingNotices.url(), [&](const Bytes&) {
            return concat({word(uint32_t(-99)), word(uint32_t(text.size())), Bytes(text.begin(), text.end())});
        });
        // On a loaded machine the dial or the refusal can come later than the notice's
        // 100 ms: such a notice fails to connect or ends in its time-out, and the next one
        // is sent.
        size_t notices = 0;
        std::vector<std::string> warnings;
        do {
            handler->sendDeviceInfoChangedNotification(refusingNotices.url());
            ++notices;
            warnings = lines(log.take(), orvan::log::WARNING);
            ASSERT_EQ(warnings.size(), 1u);
        } while ((warnings[0].find("CLIENT_TIMEOUT") != std::string::npos ||
                  warnings[0].find("Failed to connect") != std::string::npos) &&
                 notices < 50);
        EXPECT_NE(warnings[0].find("busy"), std::string::npos) << warnings[0];
        EXPECT_LE(refusing.requests().size(), notices);  // never retried
    }
}
