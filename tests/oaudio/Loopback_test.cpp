/*
 * Drives the loopback device with callbacks that write known values to its outputs and checks what
 * arrives on its inputs one cycle later. The callbacks run on the device's own pacing thread, so
 * whatever they share with the test thread is atomic, held under a mutex or read after the device
 * has stopped. Recorder is the usual bridge: a read-only callback feeds it rows and the test
 * blocks until enough have come. Tests that compare cycles from the first one on register their
 * callbacks before opening the device. Many switch to non-realtime mode first, so that cycles
 * follow each other without waiting for the clock.
 */
#include "oaudio/devices/Loopback.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TimeScale.h"

namespace loopback_test {

namespace {

using dminternal::Loopback;
using dminternal::LoopbackDeviceType;
using oaudio::ActiveChannels;
using oaudio::AudioBufferView;
using Clock = std::chrono::steady_clock;

ActiveChannels mask(std::vector<bool> m) { return ActiveChannels{std::move(m)}; }

// Records, per cycle, the first sample of every input channel (NaN when the channel's
// samples differ) until `cycles` cycles have been seen.
class Recorder {
public:
    explicit Recorder(size_t cycles) : wanted(cycles) {}

    // Runs on the device's thread and builds the row before taking the lock, so the waiting test
    // is held up just for the push. A channel of {0.5, 0.5} is recorded as 0.5, one of {0.5, 0.25}
    // as NaN, which equals nothing and so fails a later comparison of rows.
    void record(const AudioBufferView<const float>& in) {
        std::vector<float> row;
        for (const auto& ch : in.channels) {
            // An empty channel is recorded as -99, a value that no test here expects.
            float first = ch.size() ? ch[0] : -99.0f;
            for (float x : ch) {
                // Once first is NaN, each further comparison is true as well, so the mark lasts to
                // the end of the channel.
                if (x != first) first = std::numeric_limits<float>::quiet_NaN();
            }
            row.push_back(first);
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Rows beyond the wanted number are dropped. The size therefore stays equal to wanted
        // while the device keeps running, and the test for equality in wait() cannot be overshot.
        if (rows.size() < wanted) rows.push_back(row);
        if (rows.size() == wanted) done.notify_all();
    }
    std::vector<std::vector<float>> wait() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before sleeping, so rows completed before this call are not
        // missed. A timeout marks the test as failed but does not leave the function: the rows
        // seen so far are still returned.
        EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return rows.size() == wanted; }));
        return rows;
    }

private:
    size_t wanted;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::vector<float>> rows;
};

TEST(LoopbackType, BuiltInDevicesAndIndexes) {
    auto type = dminternal::createLoopbackDeviceType([] { FAIL() << "the loopback type never notifies"; });
    // createDevice is called through the concrete type, so the pointer from the factory has to be
    // cast down first.
    auto* loopbacks = dynamic_cast<LoopbackDeviceType*>(type.get());
    ASSERT_NE(loopbacks, nullptr);
    auto devices = type->devices();
    ASSERT_EQ(devices.size(), 7u);
    const int counts[] = {2, 4, 6, 8, 12, 16, 32};
    for (size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        // Names count from 1 while the vector counts from 0: index 0 is Loopback-1 with 2 channels
        // each way, index 6 is Loopback-7 with 32.
        EXPECT_EQ(d.name, "Loopback-" + std::to_string(i + 1));
        EXPECT_EQ(d.api, oaudio::Loopback);
        EXPECT_EQ(d.numInputs, counts[i]);
        EXPECT_EQ(d.numOutputs, counts[i]);
        EXPECT_FALSE(d.isDefault);
        // No id is passed to this constructor, so equality must hold for a description built from
        // these five values alone.
        EXPECT_EQ(d, oaudio::AudioDevice(d.name, oaudio::Loopback, counts[i], counts[i], false));
        auto live = type->getDevice(d.id);
        ASSERT_NE(live, nullptr);
        EXPECT_EQ(live->getId(), d.id);
    }
    EXPECT_EQ(loopbacks->createDevice(1, 1).name, "Loopback-8");
    try {
        loopbacks->createDevice(-1, 2);
        FAIL() << "accepted a negative count";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "number of inputs/outputs must be non-negative");
    }
    EXPECT_EQ(type->devices().size(), 8u);
    // The refused call added no device, yet it used up a number: after the seven built-in ones and
    // Loopback-8 the next name is Loopback-10.
    auto tenth = loopbacks->createDevice(0, 3);
    EXPECT_EQ(tenth.name, "Loopback-10");
    ASSERT_FALSE(type->devices().empty());
    EXPECT_EQ(type->devices().back(), tenth);
    EXPECT_EQ(type->getDevice(12345), nullptr);
}

TEST(Loopback, Capabilities) {
    // The second and third arguments are the input and output counts, which the channel names
    // below confirm with two inputs and three speakers.
    auto d = std::make_shared<Loopback>(1, 2, 3);
    EXPECT_EQ(d->getDefaultSampleRate(), 48000.0f);
    EXPECT_EQ(d->getDefaultBufferSize(), 512);
    EXPECT_EQ(d->getSupportedSampleRates(),
              (std::vector<float>{32000, 44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000}));
    EXPECT_EQ(d->getSupportedBufferSizes(), dminternal::bufferSizesInRange(64, 8192));
    EXPECT_EQ(d->getInputChannelNames(), (std::vector<std::string>{"Input 0", "Input 1"}));
    EXPECT_EQ(d->getOutputChannelNames(), (std::vector<std::string>{"Speaker 0", "Speaker 1", "Speaker 2"}));
    EXPECT_TRUE(d->hasInputGain());
    EXPECT_EQ(d->getInputGain(), 1.0f);
    EXPECT_FALSE(d->isInputMuted());
    EXPECT_FALSE(d->hasOutputVolume());
    EXPECT_THROW(d->getOutputVolume(), std::logic_error);
    d->setNonRealtimeMode(true);  // supported here
}

TEST(Loopback, PeriodAndOpenState) {
    auto d = std::make_shared<Loopback>(1, 2, 2);
    d->setNonRealtimeMode(true);
    d->open(48000, 512, mask({true}), mask({true}));
    EXPECT_TRUE(d->isOpen());
    // 512 frames at 48000 Hz last 10666666.67 ns, and the fraction is cut off. The later 441
    // frames at 44100 Hz give exactly 10000000 ns.
    EXPECT_EQ(d->getPeriodNs(), 10666666);
    EXPECT_EQ(d->getSampleRate(), 48000.0f);
    EXPECT_EQ(d->getBufferSize(), 512);
    d->open(44100, 441, mask({true, true}), mask({}));  // already open: nothing changes
    EXPECT_EQ(d->getBufferSize(), 512);
    EXPECT_EQ(d->getActiveInputs().mask, std::vector<bool>{true});
    d->close();
    EXPECT_FALSE(d->isOpen());
    // Closing a closed device must be harmless, and the open after it must take the new settings
    // that were ignored while the device was open.
    d->close();
    d->open(44100, 441, mask({true, true}), mask({}));
    EXPECT_EQ(d->getPeriodNs(), 10000000);
    EXPECT_EQ(d->getActiveInputs().mask, (std::vector<bool>{true, true}));
}

TEST(Loopback, RefusesRatesAndSizesOfZeroOrLess) {
    auto d = std::make_shared<Loopback>(1, 2, 2);
    EXPECT_THROW(d->open(0, 512, {}, {}), std::invalid_argument);
    EXPECT_THROW(d->open(-48000, 512, {}, {}), std::invalid_argument);
    EXPECT_THROW(d->open(48000, 0, {}, {}), std::invalid_argument);
    EXPECT_THROW(d->open(48000, -1, {}, {}), std::invalid_argument);
    // A refused open must leave the device closed, and a refused session below must not count as a
    // user of it.
    EXPECT_FALSE(d->isOpen());
    EXPECT_THROW(d->openSession(48000, 0), std::invalid_argument);
    EXPECT_FALSE(d->isInUse());
}

TEST(Loopback, MixesEveryOutputIntoEveryInput) {
    auto d = std::make_shared<Loopback>(1, 4, 4);
    d->setNonRealtimeMode(true);
    auto writer = d->addCallback([](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
        float value = 0.25f;
        for (auto& ch : out.channels) {
            std::fill(ch.begin(), ch.end(), value);
            value += 0.25f;
        }
        out.silent = false;
    });
    Recorder recorder(5);
    auto reader = d->addReadOnlyCallback([&](const AudioBufferView<const float>& in) { recorder.record(in); });
    // Inactive channels do not appear in the views. Inputs 0, 2 and 3 make rows of three values,
    // and the writer sees two outputs, which it fills with 0.25 and 0.5.
    d->open(48000, 64, mask({true, false, true, true}), mask({false, true, true}));
    auto rows = recorder.wait();
    d->close();
    // Nothing was written before the first cycle, so it reads zeros. From then on each active
    // input holds the sum of both outputs, 0.25 + 0.5 = 0.75, whatever its own index.
    EXPECT_EQ(rows[0], (std::vector<float>{0.0f, 0.0f, 0.0f}));
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], (std::vector<float>{0.75f, 0.75f, 0.75f})) << "cycle " << i;
    }
}

TEST(Loopback, FirstCycleIsSilentAndTheLoopDelaysOneBuffer) {
    auto d = std::make_shared<Loopback>(1, 1, 1);
    d->setNonRealtimeMode(true);
    std::mutex mutex;
    std::vector<float> seen;
    int cycle = 0;
    auto rw = d->addCallback([&](const AudioBufferView<const float>& in, AudioBufferView<float>& out) {
        std::lock_guard<std::mutex> lock(mutex);
        // The input is read before the output is written: cycle 1 sees 0 and writes 1, cycle 2
        // sees that 1 and writes 2, which gives the expected 0, 1, 2, 3.
        if (seen.size() < 4) seen.push_back(in.channels[0][0]);
        std::fill(out.channels[0].begin(), out.channels[0].end(), float(++cycle));
        out.silent = false;
    });
    // Opened directly: a session's own registration would race with the first cycles
    // and make one of them silent (as a registration in progress must).
    d->open(48000, 32, mask({true}), mask({true}));
    for (int i = 0; i < 1000; ++i) {
        {
            // The inner scope gives the mutex back before the sleep, because the callback needs it
            // to make progress. If four values never arrive, the loop runs out and the comparison
            // at the end fails.
            std::lock_guard<std::mutex> lock(mutex);
            if (seen.size() == 4) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    d->close();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, (std::vector<float>{0, 1, 2, 3}));
}

TEST(Loopback, PerChannelModeFeedsOutputIIntoInputI) {
    auto d = std::make_shared<Loopback>(1, 4, 2);
    d->setNonRealtimeMode(true);
    d->setPerChannelLoopback(true);
    std::atomic<int> cycle{0};
    auto rw = d->addCallback([&](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
        // One copy of the counter serves both channels, so they carry the same number with
        // opposite signs within a cycle.
        const int c = ++cycle;
        std::fill(out.channels[0].begin(), out.channels[0].end(), float(c));
        std::fill(out.channels[1].begin(), out.channels[1].end(), float(-c));
        out.silent = false;
    });
    Recorder recorder(6);
    auto reader = d->addReadOnlyCallback([&](const AudioBufferView<const float>& in) { recorder.record(in); });
    d->open(48000, 64, mask({true, true, true, true}), mask({true, true}));
    auto rows = recorder.wait();
    d->close();
    // Row 0 is skipped because no buffer precedes it. Row 1 should be {1, -1, 0, 0} and row 2 {2,
    // -2, 0, 0}: inputs 2 and 3 have no output of the same index and stay at zero.
    for (size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 4u);
        // Inputs 0 and 1 hold what the previous cycle wrote.
        EXPECT_EQ(rows[i][0], -rows[i][1]);
        EXPECT_GT(rows[i][0], 0.0f);
        if (i > 1) {
            EXPECT_EQ(rows[i][0], rows[i - 1][0] + 1);
        }
        EXPECT_EQ(rows[i][2], 0.0f);
        EXPECT_EQ(rows[i][3], 0.0f);
    }
}

TEST(Loopback, InputGainAndMute) {
    struct Row {
        float gain;
        bool muted;
        float expected;
    };
    // The single active output writes 0.5. Gain 0.5 turns that into 0.25, while gain 2 is reported
    // back as set but is expected to leave the signal at 0.5. Mute gives zero whatever the gain.
    for (const Row& row : {Row{0.5f, false, 0.25f}, Row{2.0f, false, 0.5f}, Row{1.0f, false, 0.5f},
                           Row{0.5f, true, 0.0f}, Row{2.0f, true, 0.0f}}) {
        SCOPED_TRACE(row.gain);
        auto d = std::make_shared<Loopback>(1, 2, 2);
        d->setNonRealtimeMode(true);
        d->setInputGain(row.gain);
        d->setInputMuted(row.muted);
        EXPECT_EQ(d->getInputGain(), row.gain);
        EXPECT_EQ(d->isInputMuted(), row.muted);
        auto rw = d->addCallback([](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
            std::fill(out.channels[0].begin(), out.channels[0].end(), 0.5f);
            out.silent = false;
        });
        Recorder recorder(4);
        auto reader = d->addReadOnlyCallback([&](const AudioBufferView<const float>& in) { recorder.record(in); });
        d->open(48000, 64, mask({true, true}), mask({true}));
        auto rows = recorder.wait();
        d->close();
        for (size_t i = 1; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i], (std::vector<float>{row.expected, row.expected}));
        }
    }
}

TEST(Loopback, RunsWithNoActiveChannels) {
    auto d = std::make_shared<Loopback>(1, 2, 2);
    d->setNonRealtimeMode(true);
    std::atomic<int> cycles{0};
    // Starts true and is only ever cleared, so one bad cycle is remembered however many good ones
    // follow.
    std::atomic<bool> emptyViews{true};
    auto rw = d->addCallback([&](const AudioBufferView<const float>& in, AudioBufferView<float>& out) {
        if (!in.channels.empty() || !out.channels.empty() || !in.silent) emptyViews = false;
        ++cycles;
    });
    // With nothing active the device must still call back, handing over empty views and an input
    // marked silent.
    auto session = d->openSession(48000, 64, ActiveChannels{}, ActiveChannels{});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (cycles < 10 && Clock::now() < deadline) std::this_thread::yield();
    session.reset();
    EXPECT_GE(cycles, 10);
    EXPECT_TRUE(emptyViews);
}

TEST(Loopback, AThrowingCallbackEndsTheThreadAndReachesEverySession) {
    auto d = std::make_shared<Loopback>(1, 2, 2);
    // Both sessions exist before the failing callback is added, so each of them must learn of a
    // failure that happens later.
    auto a = d->openSession(48000, 64);
    auto b = d->openSession(48000, 64);
    std::atomic<int> calls{0};
    std::atomic<pid_t> pacer{0};
    auto rw = d->addCallback([&](const AudioBufferView<const float>&, AudioBufferView<float>&) {
        // The kernel's thread id is needed because the entries of /proc/self/task are named by it.
        // It is stored before the throw, so it is known once a session reports the error.
        pacer = static_cast<pid_t>(::syscall(SYS_gettid));
        ++calls;
        throw std::runtime_error("callback failed");
    });
    for (auto* session : {a.get(), b.get()}) {
        try {
            // The callback's exception is rethrown here in the test thread, once for each session,
            // with its type and message kept.
            session->waitTerminated(testsupport::scaledMs(10000));
            ADD_FAILURE() << "no termination";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "callback failed");
        }
    }
    // The pacing thread has ended once its task is gone from the process; a thread that
    // went on would have called again.
    const std::string task = "/proc/self/task/" + std::to_string(pacer.load());
    bool ended = false;
    for (const auto end = Clock::now() + testsupport::scaled(std::chrono::seconds(10)); !ended && Clock::now() < end;) {
        // access returns non-zero once the entry is gone. The loop polls because the thread may
        // still be winding down when the sessions already have the error.
        ended = ::access(task.c_str(), F_OK) != 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(ended) << "the pacing thread still runs";
    EXPECT_EQ(calls, 1);
    // The end of the thread does not close the device. It counts as open until the last of the two
    // sessions is released.
    EXPECT_TRUE(d->isOpen());
    rw.reset();
    a.reset();
    b.reset();
    EXPECT_FALSE(d->isOpen());
}

TEST(Loopback, RealTimePacing) {
    // Cycle k starts no earlier than k periods after the device opened, and a cycle that
    // overran is caught up: the cycles owed run back to back. Only these orders are
    // checked; how far behind a loaded machine falls is not the device's to promise.
    constexpr int kCycles = 120;
    constexpr int kStalled = 20;
    constexpr auto kStall = std::chrono::milliseconds(200);  // about 19 periods owed
    const auto period = std::chrono::nanoseconds(10666666);
    auto d = std::make_shared<Loopback>(1, 2, 2);
    std::vector<Clock::time_point> starts(kCycles);
    std::atomic<int> cycles{0};
    auto counter = d->addReadOnlyCallback([&](const AudioBufferView<const float>&) {
        // Relaxed is enough here because this callback is the only writer of the counter. The
        // release store below pairs with the acquire load in the waiting loop, which makes
        // starts[k] visible to the test thread.
        const int k = cycles.load(std::memory_order_relaxed);
        // Cycles go on until the session is released, so this keeps the index inside the vector.
        if (k >= kCycles) return;
        starts[k] = Clock::now();
        if (k == kStalled) std::this_thread::sleep_for(kStall);
        cycles.store(k + 1, std::memory_order_release);
    });
    // Read before the open, so the distance measured from it can only be longer than the one from
    // the real opening, never shorter.
    const auto t0 = Clock::now();
    auto session = d->openSession(48000, 512);
    const auto deadline = t0 + std::chrono::seconds(60);
    while (cycles.load(std::memory_order_acquire) < kCycles && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    session.reset();
    ASSERT_EQ(cycles.load(std::memory_order_acquire), kCycles);
    // For k = 3 the start must lie at least 31.999998 ms after t0, less 0.2 ms of slack.
    for (int k = 0; k < kCycles; ++k)
        EXPECT_GE(starts[k] - t0, k * period - std::chrono::microseconds(200)) << "cycle " << k << " came early";
    int backToBack = 0;
    // The gap at k = 21 contains the stall itself and cannot be short. That leaves 18 gaps that
    // may be under half a period, about 5.3 ms, and asking for 8 leaves room for a loaded machine.
    for (int k = kStalled + 1; k <= kStalled + 19; ++k)
        if (starts[k] - starts[k - 1] < period / 2) ++backToBack;
    // A device that restarted its schedule after the late cycle would have none.
    EXPECT_GE(backToBack, 8);
}

TEST(Loopback, NonRealtimeModeRunsBackToBack) {
    auto d = std::make_shared<Loopback>(1, 2, 2);
    d->setNonRealtimeMode(true);
    std::atomic<int> cycles{0};
    auto counter = d->addReadOnlyCallback([&](const AudioBufferView<const float>&) { ++cycles; });
    // In real time 50 periods of 8192 frames would take about 8.5 s, so finishing within 5 s shows
    // that the cycles were not paced.
    const auto t0 = Clock::now();
    auto session = d->openSession(48000, 8192);  // 170 ms a period in real time
    while (cycles < 50 && Clock::now() - t0 < std::chrono::seconds(5)) std::this_thread::yield();
    EXPECT_GE(cycles, 50);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST(Loopback, DestroyingAnOpenDeviceStopsItsThread) {
    auto d = std::make_shared<Loopback>(1, 2, 2);
    d->open(48000, 64, mask({true}), mask({true}));
    EXPECT_TRUE(d->isOpen());
    d.reset();  // joins the pacing thread; a sanitizer run reports a leak or race otherwise
}

// Two threads that each open and release the only session of one device: an open may
// meet a close of the pacing thread in progress and must wait for it.
TEST(Loopback, OpeningWhileTheLastSessionClosesIsOrdered) {
    auto d = std::make_shared<Loopback>(1, 2, 2);
    std::atomic<int> sessionsOnAClosedDevice{0};
    auto churn = [&] {
        for (int i = 0; i < 150; ++i) {
            auto session = d->openSession(48000, 64);
            // This thread holds a session here, so the device must be open even if the other
            // thread has just released its own. Misses are counted and checked after the joins.
            if (!d->isOpen()) ++sessionsOnAClosedDevice;
            session.reset();
        }
    };
    std::thread a(churn);
    std::thread b(churn);
    a.join();
    b.join();
    EXPECT_EQ(sessionsOnAClosedDevice, 0);
    EXPECT_EQ(d->getSessionCount(), 0);
    EXPECT_FALSE(d->isOpen());
}

}  // namespace

}  // namespace loopback_test
