/*
 * Tests the device base class and its sessions on TestDevice, whose audio cycles are run by hand
 * with runCycle. The first openSession opens the device, further ones must fit what is open, and
 * releasing the last one closes it. A cycle hands the input to the read-only callbacks and then
 * lets read/write callbacks fill the output. Callbacks stay registered for as long as their token
 * lives, and both tokens and sessions refer to the device without owning it. An error passed to
 * notifySessionTerminated comes out of waitTerminated in the sessions.
 */
#include "oaudio/Device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "oaudio/Session.h"
#include "tests/oaudio/TestDevice.h"

namespace device_test {

namespace {

using oaudio::ActiveChannels;
using oaudio::AudioBufferView;
using oaudiotest::TestDevice;

// Names the channels only and leaves the extra field at its default.
ActiveChannels mask(std::vector<bool> m) { return ActiveChannels{std::move(m)}; }

// Gives the message of a thrown std::exception, or a fixed text that no expected message matches.
template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// A new key is the largest present key plus one, so std::map's sorted order is also the order of
// insertion. Callback registries depend on this to run callbacks in the order they were added.
TEST(DeviceHelpers, KeysFollowTheLargestKey) {
    std::map<uint64_t, int> map;
    EXPECT_EQ(dminternal::insertWithNextKey(map, 10), 1u);
    EXPECT_EQ(dminternal::insertWithNextKey(map, 20), 2u);
    EXPECT_EQ(dminternal::insertWithNextKey(map, 30), 3u);
    map.erase(3);
    // With keys 1 and 2 left the next is 3 again: a key is reused only once the largest has gone.
    EXPECT_EQ(dminternal::insertWithNextKey(map, 40), 3u);
    map.erase(1);
    // The gap at 1 stays open: the largest key is 3, so the next is 4.
    EXPECT_EQ(dminternal::insertWithNextKey(map, 50), 4u);
    map.clear();
    EXPECT_EQ(dminternal::insertWithNextKey(map, 60), 1u);
}

TEST(DeviceHelpers, CapabilityLists) {
    EXPECT_EQ(dminternal::standardSampleRates(),
              (std::vector<float>{22050, 32000, 44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000}));
    // The sizes are powers of two with the value halfway between each pair, such as 32, 48, 64.
    // Both ends of the range count as inside.
    EXPECT_EQ(dminternal::bufferSizesInRange(16, 8192),
              (std::vector<int>{16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 3072,
                                4096, 6144, 8192}));
    // Starting at 64 drops 16, 24, 32 and 48 from the 19 sizes, which leaves 15.
    EXPECT_EQ(dminternal::bufferSizesInRange(64, 8192).size(), 15u);
    EXPECT_EQ(dminternal::bufferSizesInRange(16, 100), (std::vector<int>{16, 24, 32, 48, 64, 96}));
    // The limits themselves aren't added when they are not in the series: 100 and 300 don't
    // appear.
    EXPECT_EQ(dminternal::bufferSizesInRange(100, 300), (std::vector<int>{128, 192, 256}));
    // The series starts at 16 and stops at 8192, however wide the requested range is.
    EXPECT_EQ(dminternal::bufferSizesInRange(1, 40), (std::vector<int>{16, 24, 32}));
    EXPECT_TRUE(dminternal::bufferSizesInRange(9000, 20000).empty());
    EXPECT_EQ(dminternal::bufferSizesInRange(64, 1 << 30).back(), 8192);
}

TEST(Device, OptionalFeaturesAreMissingByDefault) {
    auto d = std::make_shared<TestDevice>(2, 2);
    EXPECT_FALSE(d->hasInputGain());
    EXPECT_FALSE(d->hasOutputVolume());
    EXPECT_EQ(errorText([&] { d->getInputGain(); }), "not supported");
    EXPECT_EQ(errorText([&] { d->setInputGain(1); }), "not supported");
    EXPECT_EQ(errorText([&] { d->isInputMuted(); }), "not supported");
    EXPECT_EQ(errorText([&] { d->setInputMuted(true); }), "not supported");
    EXPECT_EQ(errorText([&] { d->getOutputVolume(); }), "not supported");
    EXPECT_EQ(errorText([&] { d->setOutputVolume(1); }), "not supported");
    EXPECT_EQ(errorText([&] { d->isOutputMuted(); }), "not supported");
    EXPECT_EQ(errorText([&] { d->setOutputMuted(true); }), "not supported");
    EXPECT_THROW(d->getInputGain(), std::logic_error);
    EXPECT_EQ(errorText([&] { d->setNonRealtimeMode(true); }),
              "non-realtime mode is not supported for this type of device");
    // Unlike the setters above, this one is accepted by a device without the feature; a throw here
    // would fail the test.
    d->setPerChannelLoopback(true);
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_shared<TestDevice>(2, 2);
        // Two channels of four frames keep the buffers small enough to compare in full.
        session = device->openSession(48000, 4, mask({true, true}), mask({true, true}));
    }
    // Exact comparison is fine because the tests write values such as 0.5 and 0.75, which a float
    // holds exactly.
    bool allOutputs(float value) {
        for (auto& b : device->outBuffers) {
            for (float x : b) {
                if (x != value) return false;
            }
        }
        return true;
    }
    // Members are destroyed in reverse order, so the session goes first and can still close its
    // device. Swapping the two would leave it nothing to close.
    std::shared_ptr<TestDevice> device;
    std::unique_ptr<oaudio::AudioSession> session;
};

TEST_F(ProcessTest, WithoutCallbacksOutputsAreSilence) {
    device->runCycle();
    EXPECT_TRUE(allOutputs(0.0f));
    EXPECT_TRUE(device->outView.silent);
    // The input has active channels, so it isn't marked silent even though no callback looked at
    // it.
    EXPECT_FALSE(device->inView.silent);
}

TEST_F(ProcessTest, ReadOnlyCallbacksSeeInputAndOutputsAreSilence) {
    std::vector<float> seen;
    bool inputSilent = true;
    auto token = device->addReadOnlyCallback([&](const AudioBufferView<const float>& in) {
        inputSilent = in.silent;
        for (auto& ch : in.channels) seen.insert(seen.end(), ch.begin(), ch.end());
    });
    device->runCycle(0.5f);
    // Two input channels of four frames give eight samples, collected channel by channel.
    EXPECT_EQ(seen, std::vector<float>(8, 0.5f));
    EXPECT_FALSE(inputSilent);
    EXPECT_TRUE(allOutputs(0.0f));
}

TEST_F(ProcessTest, ReadWriteCallbackKeepsWhatItWroteUnlessItAsksForSilence) {
    bool askSilence = false;
    bool silentOnEntry = true;
    auto token = device->addCallback([&](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
        // The flag is false on entry, so a callback that only writes samples is heard. Setting it
        // to true discards what was written: the second cycle gives zeros although 0.75 was filled
        // in again.
        silentOnEntry = out.silent;
        for (auto& ch : out.channels) std::fill(ch.begin(), ch.end(), 0.75f);
        out.silent = askSilence;
    });
    device->runCycle();
    EXPECT_FALSE(silentOnEntry);
    EXPECT_TRUE(allOutputs(0.75f));
    askSilence = true;
    device->runCycle();
    EXPECT_TRUE(allOutputs(0.0f));
}

TEST_F(ProcessTest, CallbacksRunInKeyOrderAndTokensUnregister) {
    std::string order;
    auto add = [&](char c) {
        return device->addReadOnlyCallback([&order, c](const AudioBufferView<const float>&) { order += c; });
    };
    auto a = add('a');
    auto b = add('b');
    auto c = add('c');
    device->runCycle();
    EXPECT_EQ(order, "abc");
    // Keys are now a=1 and b=2, so d takes the freed 3. Once a is gone, e takes 4, and the cycle
    // runs 2, 3, 4: b, d, e.
    c.reset();
    auto d = add('d');
    a.reset();
    auto e = add('e');
    order.clear();
    device->runCycle();
    EXPECT_EQ(order, "bde");
    // Read-only callbacks run before read/write ones whatever the registration order.
    auto rw = device->addCallback([&](const AudioBufferView<const float>&, AudioBufferView<float>&) { order += 'W'; });
    b.reset();
    d.reset();
    e.reset();
    auto f = add('f');
    order.clear();
    device->runCycle();
    EXPECT_EQ(order, "fW");
}

TEST_F(ProcessTest, AThrowingCallbackLeavesTheRegistryUsable) {
    auto token = device->addCallback([](const AudioBufferView<const float>&, AudioBufferView<float>&) {
        throw std::runtime_error("callback failed");
    });
    // The exception leaves the cycle and reaches whoever runs it; the device doesn't swallow it.
    EXPECT_THROW(device->runCycle(), std::runtime_error);
    token.reset();  // would deadlock if the cycle had kept the mutex
    // An empty function is accepted at registration and fails only when a cycle calls it.
    auto empty = device->addCallback(oaudio::ProcessCallback());
    EXPECT_THROW(device->runCycle(), std::bad_function_call);
    empty.reset();
    device->runCycle();
    EXPECT_TRUE(allOutputs(0.0f));
}

// A cycle must not wait for the registry lock, as that would stall the audio. When another thread
// holds the lock, the cycle skips its callbacks and puts out zeros.
TEST_F(ProcessTest, BusyRegistryGivesSilenceAndSkipsCallbacks) {
    bool called = false;
    auto rw = device->addCallback([&](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
        called = true;
        for (auto& ch : out.channels) std::fill(ch.begin(), ch.end(), 1.0f);
        out.silent = false;
    });
    // A session-terminated callback holds the registry lock while it blocks.
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    // Works for a single notification only, because setting the promise a second time would throw.
    auto blocker = device->addSessionTerminatedCallback([&](std::exception_ptr) {
        entered.set_value();
        releaseFuture.wait();
    });
    std::thread holder([&] { device->notifySessionTerminated(nullptr); });
    // Returns only once the callback is running, so the lock is certainly held when the cycle
    // starts.
    entered.get_future().wait();
    // Runs on the thread that later releases the blocker, so a cycle that waited for the lock
    // would hang the test here.
    device->runCycle();
    EXPECT_FALSE(called);
    EXPECT_TRUE(allOutputs(0.0f));
    release.set_value();
    // Joining makes sure the lock has been given back before the next cycle tries it.
    holder.join();
    device->runCycle();
    EXPECT_TRUE(called);
    EXPECT_TRUE(allOutputs(1.0f));
}

TEST(Device, EmptyInputViewIsSilent) {
    auto device = std::make_shared<TestDevice>(2, 2);
    auto session = device->openSession(48000, 4, ActiveChannels{}, mask({true}));
    // Starts as false, so the final check also proves that the callback ran although no input
    // channel is active.
    bool inputSilent = false;
    auto token = device->addReadOnlyCallback([&](const AudioBufferView<const float>& in) { inputSilent = in.silent; });
    device->runCycle();
    EXPECT_TRUE(inputSilent);
}

TEST(Device, GainNoticesSkipAThrowingListener) {
    auto device = std::make_shared<TestDevice>(1, 1);
    std::vector<float> seen;
    // Registered first and so called first: the good listener is reached only if this throw is
    // caught inside the notification.
    auto bad = device->addInputGainChangeCallback([](float, bool, bool) { throw std::runtime_error("x"); });
    auto good = device->addInputGainChangeCallback([&](float v, bool a, bool b) {
        seen.push_back(v);
        EXPECT_TRUE(a);
        EXPECT_FALSE(b);
    });
    // The minus sign tells volume notices from gain notices in the shared list, which shows that
    // each kind reaches only its own listeners.
    auto volume = device->addOutputVolumeChangeCallback([&](float v, bool, bool) { seen.push_back(-v); });
    device->notifyInputGainChanged(0.5f, true, false);
    device->notifyOutputVolumeChanged(0.25f, false, false);
    EXPECT_EQ(seen, (std::vector<float>{0.5f, -0.25f}));
}

TEST(Session, SecondSessionMustFitTheOpenDevice) {
    auto device = std::make_shared<TestDevice>(4, 4);
    auto first = device->openSession(48000, 512, mask({true, true, false, false}), mask({true, false, false, false}));
    ASSERT_EQ(device->opens, 1);
    struct Row {
        const char* what;
        float rate;
        int size;
        std::vector<bool> in;
        std::vector<bool> out;
        const char* error;
    };
    // Rates are compared after truncation to whole numbers: 48000.7 becomes 48000 and fits, while
    // 47999.9 becomes 47999 and doesn't. Masks are compared by the number of active channels, not
    // by position: inputs 2 and 3 fit a device opened with 0 and 1, but three inputs exceed its
    // two.
    const Row rows[] = {
        {"truncated rate fits", 48000.7f, 512, {false, false, true, true}, {false, true}, nullptr},
        {"fewer channels fit", 48000.0f, 512, {true}, {}, nullptr},
        {"other rate", 44100.0f, 512, {true}, {true}, "invalid sample rate"},
        {"rate just below", 47999.9f, 512, {true}, {true}, "invalid sample rate"},
        {"other buffer size", 48000.0f, 256, {true}, {true}, "invalid buffer size"},
        {"three inputs", 48000.0f, 512, {true, true, true}, {true}, "invalid input mask"},
        {"two outputs", 48000.0f, 512, {true}, {true, true}, "invalid output mask"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.error == nullptr) {
            // The session ends with each pass, so the count is back to 1 for the rows that follow.
            auto s = device->openSession(row.rate, row.size, mask(row.in), mask(row.out));
            EXPECT_EQ(device->getSessionCount(), 2);
        } else {
            EXPECT_EQ(errorText([&] { device->openSession(row.rate, row.size, mask(row.in), mask(row.out)); }),
                      row.error);
            EXPECT_THROW(device->openSession(row.rate, row.size, mask(row.in), mask(row.out)),
                         std::invalid_argument);
            // A refused session isn't counted; otherwise the device could not close with its last
            // real session.
            EXPECT_EQ(device->getSessionCount(), 1);
        }
    }
    EXPECT_EQ(device->opens, 1);
    EXPECT_EQ(device->closes, 0);
    EXPECT_TRUE(device->isOpen());
}

TEST(Session, ShortOverloadsTakeDefaultsOrWhatIsInUse) {
    auto device = std::make_shared<TestDevice>(3, 2);
    {
        // The device is closed, so missing arguments take its defaults. Leaving the block closes
        // it again, which makes the next session a second open.
        auto s = device->openSession();
        EXPECT_EQ(device->sampleRate, 44100.0f);
        EXPECT_EQ(device->bufferSize, 256);
        EXPECT_EQ(device->inputs.mask, std::vector<bool>(3, true));
        EXPECT_EQ(device->outputs.mask, std::vector<bool>(2, true));
    }
    auto first = device->openSession(48000, 512, mask({false, true}), mask({true}));
    // With the device open, missing arguments take the values in use. The default rate of 44100
    // would be refused against the running 48000.
    auto second = device->openSession();
    auto third = device->openSession(48000);
    auto fourth = device->openSession(48000, 512);
    EXPECT_EQ(device->getSessionCount(), 4);
    EXPECT_EQ(device->opens, 2);
    auto fresh = std::make_shared<TestDevice>(1, 1);
    // On a closed device a given rate still combines with the default buffer size.
    auto s = fresh->openSession(96000);
    EXPECT_EQ(fresh->bufferSize, 256);
}

TEST(Session, OnlyTheLastSessionClosesTheDevice) {
    auto device = std::make_shared<TestDevice>(1, 1);
    auto a = device->openSession(48000, 64);
    auto b = device->openSession(48000, 64);
    EXPECT_TRUE(device->isInUse());
    // Takes the count from 2 to 1, which leaves the device running for b.
    a.reset();
    EXPECT_EQ(device->closes, 0);
    EXPECT_TRUE(device->isOpen());
    b.reset();
    EXPECT_EQ(device->closes, 1);
    EXPECT_FALSE(device->isInUse());
    // The next session opens again.
    auto c = device->openSession(44100, 128);
    EXPECT_EQ(device->opens, 2);
    EXPECT_EQ(device->sampleRate, 44100.0f);
}

// The error from open arrives with its own text, and the count stays at zero. If it had been
// raised, the next session would take the device for open and skip opening it.
TEST(Session, FailingOpenPassesUnchangedAndCountsNothing) {
    auto device = std::make_shared<TestDevice>(1, 1);
    device->failOpen = true;
    EXPECT_EQ(errorText([&] { device->openSession(48000, 64); }), "open failed");
    EXPECT_FALSE(device->isInUse());
    device->failOpen = false;
    auto s = device->openSession(48000, 64);
    EXPECT_EQ(device->getSessionCount(), 1);
}

TEST(Session, DestroyingTheLastSessionSwallowsAFailingClose) {
    auto device = std::make_shared<TestDevice>(1, 1);
    auto s = device->openSession(48000, 64);
    device->failClose = true;
    // Destructors are noexcept by default, so an error escaping from the close would end the
    // process. The count still drops to zero although the close failed.
    EXPECT_NO_THROW(s.reset());
    EXPECT_EQ(device->closes, 1);
    EXPECT_EQ(device->getSessionCount(), 0);
}

// Registering a callback or opening a session needs a weak reference to the device, and that
// exists only when a shared_ptr owns it.
TEST(Session, DeviceNotOwnedBySharedPointerIsRefused) {
    TestDevice device(1, 1);
    EXPECT_THROW(device.addCallback([](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
        for (auto& ch : out.channels) std::fill(ch.begin(), ch.end(), 1.0f);
        out.silent = false;
    }),
                 std::bad_weak_ptr);
    EXPECT_THROW(device.addReadOnlyCallback([](const AudioBufferView<const float>&) {}), std::bad_weak_ptr);
    EXPECT_THROW(device.openSession(48000, 64), std::bad_weak_ptr);
    // The refusal comes before the device is touched, so nothing has to be closed again.
    EXPECT_EQ(device.opens, 0);
    EXPECT_FALSE(device.isInUse());
    // Nothing was left registered: a cycle outputs silence.
    device.open(48000, 4, ActiveChannels{}, mask({true}));
    device.runCycle();
    EXPECT_EQ(device.outBuffers[0], std::vector<float>(4, 0.0f));
}

TEST(Session, TokensAndSessionsThatOutliveTheirDeviceAreHarmless) {
    auto device = std::make_shared<TestDevice>(1, 1);
    auto session = device->openSession(48000, 64);
    auto token = device->addReadOnlyCallback([](const AudioBufferView<const float>&) {});
    // The public type has no lockDevice, so the test casts down to the internal session. The
    // pointer is valid only until session is reset.
    auto raw = static_cast<dminternal::AudioSession*>(session.get());
    std::weak_ptr<TestDevice> weak = device;
    device.reset();
    EXPECT_TRUE(weak.expired());  // neither the session nor the token keeps it alive
    // Null tells that the device is gone; releasing the token and the session then has nothing to
    // undo.
    EXPECT_EQ(raw->lockDevice(), nullptr);
    EXPECT_NO_THROW(token.reset());
    EXPECT_NO_THROW(session.reset());
}

TEST(Session, WaitTerminatedTimesOutWhileRunning) {
    auto device = std::make_shared<TestDevice>(1, 1);
    auto session = device->openSession(48000, 64);
    const auto t0 = std::chrono::steady_clock::now();
    // Zero returns at once, and a positive time-out is in milliseconds. Running out of time is a
    // normal return without an exception.
    session->waitTerminated(0);
    session->waitTerminated(60);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(60));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(Session, TerminationReachesEveryWaitingSession) {
    auto device = std::make_shared<TestDevice>(1, 1);
    auto a = device->openSession(48000, 64);
    auto b = device->openSession(48000, 64);
    // Returns the address of the caught exception so that the test can compare identity and not
    // just text. It stays valid after the handler because the exception_ptr held below keeps the
    // object alive.
    auto wait = [](oaudio::AudioSession* s, int timeout) -> const std::exception* {
        try {
            s->waitTerminated(timeout);
        } catch (const std::runtime_error& e) {
            return &e;
        }
        return nullptr;
    };
    // One waiter has no time limit (-1) and the other a long one, so both kinds of wait must be
    // woken.
    auto fa = std::async(std::launch::async, wait, a.get(), -1);
    auto fb = std::async(std::launch::async, wait, b.get(), 10000);
    // Gives both waiters time to block. One that comes late still gets the error, since the
    // session keeps it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto error = std::make_exception_ptr(std::runtime_error("device failed"));
    std::thread audio([&] { device->notifySessionTerminated(error); });
    const std::exception* ea = fa.get();
    const std::exception* eb = fb.get();
    audio.join();
    ASSERT_NE(ea, nullptr);
    ASSERT_NE(eb, nullptr);
    EXPECT_STREQ(ea->what(), "device failed");
    EXPECT_EQ(ea, eb);  // the very object the audio thread caught
    // Later calls rethrow at once, whatever the time-out.
    EXPECT_EQ(wait(a.get(), 0), ea);
    EXPECT_EQ(wait(b.get(), -1), ea);
    // A terminated session still counts until destroyed; the last one closes.
    EXPECT_EQ(device->getSessionCount(), 2);
    // Neither the termination nor this release closes the device; the close comes with b, the last
    // session.
    a.reset();
    b.reset();
    EXPECT_EQ(device->closes, 1);
}

TEST(Session, AFailureBeforeTheSessionRegisteredIsNotLost) {
    auto device = std::make_shared<TestDevice>(1, 1);
    auto first = device->openSession(48000, 64);
    // Leaves an old error on this device, which the check at the end expects a new open to clear.
    device->notifySessionTerminated(std::make_exception_ptr(std::runtime_error("failed early")));
    first.reset();
    // The audio thread of a fresh open may fail before openSession has registered the
    // session; the device keeps the error for it.
    struct FailingOpen : TestDevice {
        FailingOpen() : TestDevice(1, 1) {}
        void open(float rate, int size, oaudio::ActiveChannels in, oaudio::ActiveChannels out) override {
            TestDevice::open(rate, size, std::move(in), std::move(out));
            // Runs inside open, on the thread that called openSession, so the session that should
            // receive the error isn't registered yet.
            notifySessionTerminated(std::make_exception_ptr(std::runtime_error("thread failed")));
        }
    };
    auto failing = std::make_shared<FailingOpen>();
    auto session = failing->openSession(48000, 64);
    // A time-out of 0 is enough because the error was kept before the session was returned.
    EXPECT_EQ(errorText([&] { session->waitTerminated(0); }), "thread failed");
    // A new open starts clean.
    auto again = device->openSession(48000, 64);
    EXPECT_NO_THROW(again->waitTerminated(0));
}

// The handle isn't of the internal session type, so there is no termination state to wait on, and
// the call fails instead of waiting.
TEST(Session, WaitTerminatedOnAForeignHandleIsABadCast) {
    struct Foreign : oaudio::AudioSession {};
    Foreign foreign;
    EXPECT_THROW(foreign.waitTerminated(0), std::bad_cast);
}

// Open and close each take a while and note whether the other was running meanwhile;
// `closing` tells a test that a close has begun.
class SlowDevice : public TestDevice {
public:
    SlowDevice() : TestDevice(1, 1) {}
    void open(float rate, int size, ActiveChannels in, ActiveChannels out) override {
        enter();
        TestDevice::open(rate, size, std::move(in), std::move(out));
        leave();
    }
    void close() override {
        enter();
        // Set after entering and before the sleep, so a thread that sees it has about 30 ms in
        // which the close is still running.
        closing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        TestDevice::close();
        leave();
    }

    std::atomic<bool> closing{false};
    std::atomic<bool> overlapped{false};

private:
    void enter() {
        // fetch_add returns the earlier value: 0 means nobody was inside, while 1 means that an
        // open or close was still running. The flag is not reset, so a test can check it at the
        // end.
        if (busy.fetch_add(1) != 0) overlapped = true;
    }
    void leave() { busy.fetch_sub(1); }

    std::atomic<int> busy{0};
};

// Gives up after five seconds and returns false. The callers then skip their step, and a later
// check fails instead of the test hanging.
bool waitFor(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return flag;
}

TEST(Session, ACloseInProgressCompletesBeforeTheNextOpen) {
    auto device = std::make_shared<SlowDevice>();
    auto first = device->openSession(48000, 64);
    std::unique_ptr<oaudio::AudioSession> second;
    std::thread opener([&] {
        // Asks for other settings than the first session had. Had the closing device still counted
        // as open, the call would be refused for its rate; success shows that it waited and then
        // opened afresh.
        if (waitFor(device->closing)) second = device->openSession(44100, 128);
    });
    // The last release runs the slow close on this thread while the opener is trying to get in.
    first.reset();
    // The join also orders the threads: second is written by the opener and may be read only after
    // this.
    opener.join();
    ASSERT_TRUE(second);
    EXPECT_FALSE(device->overlapped);
    EXPECT_EQ(device->opens, 2);
    EXPECT_EQ(device->closes, 1);
    // The new session runs on a device opened after the close, with its own settings.
    EXPECT_TRUE(device->isOpen());
    EXPECT_EQ(device->getSessionCount(), 1);
    EXPECT_EQ(device->getSampleRate(), 44100.0f);
    second.reset();
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(device->closes, 2);
}

TEST(Session, AnOwnersCloseWaitsForTheLastSessionsClose) {
    auto device = std::make_shared<SlowDevice>();
    auto session = device->openSession(48000, 64);
    std::thread owner([&] {
        // Arrives while the session's close is running, waits for it, and then finds the device
        // closed. A second close would raise the counter to 2.
        if (waitFor(device->closing)) device->forceClose();
    });
    session.reset();
    owner.join();
    EXPECT_FALSE(device->overlapped);
    EXPECT_EQ(device->closes, 1);
    EXPECT_FALSE(device->isOpen());

    // With sessions still open, the owner's close closes the device at once; their
    // later releases leave it closed and count down to no session.
    auto a = device->openSession(48000, 64);
    auto b = device->openSession(48000, 64);
    device->forceClose();
    EXPECT_FALSE(device->isOpen());
    // One close came from the first session and one from forceClose, though two sessions still
    // exist.
    EXPECT_EQ(device->closes, 2);
    a.reset();
    b.reset();
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(device->getSessionCount(), 0);
    EXPECT_FALSE(device->overlapped);
}

}  // namespace

}  // namespace device_test
