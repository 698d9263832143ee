// Failures that libasound's plug-ins never produce (busy devices, failing recoveries,
// short reads, removed devices, a granted link), injected through the table of ALSA
// calls over the plug-in devices of alsa/devices.conf.in.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <mutex>
#include <string>
#include <vector>

#include "oaudio/devices/Alsa.h"
#include "tests/oaudio/LogCapture.h"

namespace alsa_failures_test {

namespace {

using dminternal::AlsaCalls;
using dminternal::AlsaDevice;
using oaudio::ActiveChannels;
using oaudio::AudioBufferView;

// Default-constructed table that the tests copy from, forward to and restore from. The hooks
// capture nothing, so they can reach it only because it lives at namespace scope.
const AlsaCalls kReal;

// Atomic because hooks may count on the audio thread while the test thread resets the value
// between rows.
std::atomic<int> calls{0};
std::atomic<int> failAfter{0};  // the hooks below fail once `calls` exceeds this
std::mutex logMutex;
std::vector<std::string> callLog;
// Filled by the link hook and read by the start hook of the same test; captureless hooks have no
// other way to hand the pair of streams over.
snd_pcm_t* linkedCapture = nullptr;
snd_pcm_t* linkedPlayback = nullptr;

bool isCapture(snd_pcm_t* pcm) { return snd_pcm_stream(pcm) == SND_PCM_STREAM_CAPTURE; }
// Counts first, then compares: with failAfter = 4 calls 1 to 4 go through and call 5 is the first
// to fail; with 0 the very first call fails. Each use consumes one count, so a hook must ask only
// once per call.
bool failing() { return ++calls > failAfter; }
// Hooks run on both the opening thread and the audio thread, so the entry is added under the lock.
// A caller that already holds logMutex must not trigger a recording hook.
void record(const std::string& what, snd_pcm_t* pcm) {
    std::lock_guard<std::mutex> lock(logMutex);
    callLog.push_back(what + (isCapture(pcm) ? ":capture" : ":playback"));
}

// Turns a throw into comparable text. The fallback string makes a missing exception show up as an
// ordinary mismatch in EXPECT_EQ.
template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// init() does the probing through whatever table is installed at that moment, so a hook meant to
// affect the probe has to be set before this call.
std::shared_ptr<AlsaDevice> probed(const std::string& name) {
    dminternal::AlsaSoundcard card;
    card.pcmName = name;
    card.hasCapture = card.hasPlayback = true;
    card.info = oaudio::AudioDevice(name, oaudio::ALSA, -1, -1, false);
    auto d = std::make_shared<AlsaDevice>(card);
    d->init();
    return d;
}

const ActiveChannels kTwo{{true, true}};

class AlsaFailures : public ::testing::Test {
protected:
    // The device is probed before the test body installs its hooks, so its capabilities come from
    // the real calls.
    void SetUp() override {
        calls = 0;
        failAfter = 0;
        callLog.clear();
        device = probed("tplug48");
    }
    // Runs after a failed assertion too, so no hook leaks into the next test. The fixture lets go
    // of its device before the table is overwritten.
    void TearDown() override {
        device.reset();
        dminternal::alsaCalls() = kReal;
    }
    // Opens a session, lets the audio thread run into the injected failure and returns
    // the text that waitTerminated rethrows.
    std::string terminationText(const ActiveChannels& inputs, const ActiveChannels& outputs) {
        // The samples are left as they are: these tests check only how the stream ends, not what
        // it plays.
        auto token = device->addCallback([](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
            out.silent = false;
        });
        // Stands outside errorText on purpose of the check: an error thrown by the open itself
        // escapes this helper instead of passing for a failure of the running stream. The 64
        // frames reappear in the short-read messages.
        auto session = device->openSession(48000, 64, inputs, outputs);
        std::string text = errorText([&] { session->waitTerminated(5000); });
        // The session has to be gone before the check below, since the device is expected to be
        // closed once nobody holds it open.
        token.reset();
        session.reset();
        EXPECT_FALSE(device->isOpen());
        return text;
    }
    std::shared_ptr<AlsaDevice> device;
};

TEST_F(AlsaFailures, BusyCaptureLeavesAPlaybackOnlyDevice) {
    oaudiotest::LogCapture capture(orvan::log::ERROR);
    // Refuses capture only and forwards playback, so init() has one usable direction left and must
    // settle for it instead of throwing.
    dminternal::alsaCalls().open = [](snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
        return stream == SND_PCM_STREAM_CAPTURE ? -EBUSY : kReal.open(pcm, name, stream, mode);
    };
    auto d = probed("tplug48");
    EXPECT_FALSE(d->hasCapture());
    EXPECT_TRUE(d->hasPlayback());
    EXPECT_EQ(d->getInfo().numInputs, 0);
    EXPECT_EQ(d->getInfo().numOutputs, 2);
    EXPECT_EQ(d->getKeyValueMap().count("alsa.capture.card"), 0u);
    EXPECT_EQ(d->getKeyValueMap().count("alsa.playback.card"), 1u);
    auto events = capture.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].message, "The device \"tplug48\" is busy (another application is using it).");

    // With every open refused no direction remains, so init() has to throw. The expected text
    // carries the message twice, joined by a comma.
    dminternal::alsaCalls().open = [](snd_pcm_t**, const char*, snd_pcm_stream_t, int) { return -ENOENT; };
    auto none = std::make_shared<AlsaDevice>(d->getSoundcard());
    EXPECT_EQ(errorText([&] { none->init(); }),
              "init error: The device \"tplug48\" is not available., The device \"tplug48\" is not available.");
}

TEST_F(AlsaFailures, CaptureFailuresReachTheSession) {
    // A null text marks the row whose message may take one of two forms.
    struct Row {
        const char* what;
        AlsaCalls calls;
        const char* text;
    };
    // Each variant begins as a full copy of the real table and changes only the entries under
    // test, so the rest of the stream keeps working.
    AlsaCalls removed = kReal;
    removed.availDelay = [](snd_pcm_t*, snd_pcm_sframes_t*, snd_pcm_sframes_t*) { return -ENODEV; };
    AlsaCalls xruns = kReal;
    // ALSA reports an xrun as -EPIPE. Recovery still works in this variant, but the next query
    // fails again, and the session ends when the error counter overflows.
    xruns.availDelay = [](snd_pcm_t*, snd_pcm_sframes_t*, snd_pcm_sframes_t*) { return -EPIPE; };
    // Built on xruns, not on kReal: without a failing query nothing would call recover.
    AlsaCalls noRecovery = xruns;
    noRecovery.recover = [](snd_pcm_t*, int, int) { return -EIO; };
    AlsaCalls shortRead = kReal;
    // Both read calls are replaced because either may be used, depending on whether the stream is
    // opened non-interleaved (readn) or interleaved (readi).
    shortRead.readn = [](snd_pcm_t*, void**, snd_pcm_uframes_t) -> snd_pcm_sframes_t { return 3; };
    shortRead.readi = [](snd_pcm_t*, void*, snd_pcm_uframes_t) -> snd_pcm_sframes_t { return 3; };
    const Row rows[] = {
        {"removed", removed, "device removed"},
        {"xrun on every query", xruns, "input error counter overflow"},
        {"recovery fails", noRecovery, "input pcm recover failed"},
        {"short read", shortRead, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        dminternal::alsaCalls() = row.calls;
        const std::string text = terminationText(kTwo, ActiveChannels{});
        if (row.text != nullptr) {
            EXPECT_EQ(text, row.text);
        } else {
            EXPECT_TRUE(text == "snd_pcm_readn returned 3, should be 64" ||
                        text == "snd_pcm_readi returned 3, should be 64")
                << text;
        }
        dminternal::alsaCalls() = kReal;
    }
}

TEST_F(AlsaFailures, PlaybackFailuresReachTheSession) {
    // Priming writes run inside the open; the failures start after them.
    failAfter = 4;
    struct Row {
        const char* what;
        AlsaCalls calls;
        const char* text;
    };
    AlsaCalls full = kReal;
    // The real query still runs and its result code is returned; only the free space is forced to
    // 0. The device therefore sees a successful call that never offers room.
    full.availDelay = [](snd_pcm_t* pcm, snd_pcm_sframes_t* avail, snd_pcm_sframes_t* delay) {
        const int rc = kReal.availDelay(pcm, avail, delay);
        if (failing()) *avail = 0;
        return rc;
    };
    AlsaCalls xruns = kReal;
    xruns.availDelay = [](snd_pcm_t* pcm, snd_pcm_sframes_t* avail, snd_pcm_sframes_t* delay) {
        return failing() ? -EPIPE : kReal.availDelay(pcm, avail, delay);
    };
    AlsaCalls writeAndPrepare = kReal;
    writeAndPrepare.writen = [](snd_pcm_t* pcm, void** bufs, snd_pcm_uframes_t n) -> snd_pcm_sframes_t {
        return failing() ? -EPIPE : kReal.writen(pcm, bufs, n);
    };
    writeAndPrepare.writei = [](snd_pcm_t* pcm, const void* buf, snd_pcm_uframes_t n) -> snd_pcm_sframes_t {
        return failing() ? -EPIPE : kReal.writei(pcm, buf, n);
    };
    // Looks at the counter without raising it, so prepares don't use up the allowance of writes.
    // During the open the count is at most 4 and prepare works; the fifth write fails, leaves the
    // count at 5, and the prepare that follows returns -EIO.
    writeAndPrepare.prepare = [](snd_pcm_t* pcm) { return calls > failAfter ? -EIO : kReal.prepare(pcm); };
    const Row rows[] = {
        {"no room at all", full, "device removed"},
        {"xrun on every query", xruns, "output error counter overflow"},
        {"write and prepare fail", writeAndPrepare, "writen prepare failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Every row needs its own allowance of four. The previous row's session is already closed
        // here, so nothing else is counting.
        calls = 0;
        dminternal::alsaCalls() = row.calls;
        EXPECT_EQ(terminationText(ActiveChannels{}, kTwo), row.text);
        dminternal::alsaCalls() = kReal;
    }
}

TEST_F(AlsaFailures, FailedOpensCloseEverythingAndTheNextOpenWorks) {
    dminternal::alsaCalls().prepare = [](snd_pcm_t*) { return -EIO; };
    EXPECT_EQ(errorText([&] { device->openSession(48000, 64); }),
              std::string("failed to prepare device: ") + snd_strerror(-EIO));
    EXPECT_FALSE(device->isOpen());
    EXPECT_FALSE(device->isInUse());
    dminternal::alsaCalls() = kReal;
    // Only the playback start fails. Together with the state hook below, which reports a prepared
    // stream, the open is led to issue that start and meet the error.
    dminternal::alsaCalls().start = [](snd_pcm_t* pcm) { return isCapture(pcm) ? kReal.start(pcm) : -EIO; };
    dminternal::alsaCalls().state = [](snd_pcm_t*) { return SND_PCM_STATE_PREPARED; };
    EXPECT_EQ(errorText([&] { device->openSession(48000, 64, ActiveChannels{}, kTwo); }),
              std::string("failed to start playback pcm device : ") + snd_strerror(-EIO));
    EXPECT_FALSE(device->isOpen());
    dminternal::alsaCalls() = kReal;
    // All calls are real again, so success here shows that the two failed opens released what they
    // had taken.
    auto session = device->openSession(48000, 64);
    EXPECT_TRUE(device->isOpen());
}

// The link entry stays real, and the plug-in devices do not grant it. Each stream is then prepared
// on its own, capture before playback, and capture is started explicitly.
TEST_F(AlsaFailures, RefusedLinkRunsUnlinkedCaptureFirst) {
    dminternal::alsaCalls().prepare = [](snd_pcm_t* pcm) {
        record("prepare", pcm);
        return kReal.prepare(pcm);
    };
    dminternal::alsaCalls().start = [](snd_pcm_t* pcm) {
        record("start", pcm);
        return kReal.start(pcm);
    };
    {
        auto session = device->openSession(48000, 64, kTwo, kTwo);
        EXPECT_FALSE(device->isLinked());
        session->waitTerminated(100);
    }
    // Taken only after the block above has closed the session; holding it during the close could
    // block a hook that records.
    std::lock_guard<std::mutex> lock(logMutex);
    ASSERT_GE(callLog.size(), 3u);
    EXPECT_EQ(callLog[0], "prepare:capture");
    EXPECT_EQ(callLog[1], "prepare:playback");
    EXPECT_EQ(callLog[2], "start:capture");
}

TEST_F(AlsaFailures, GrantedLinkPreparesStartsAndDropsThroughPlayback) {
    AlsaCalls& c = dminternal::alsaCalls();
    // Claims success without linking anything, which is why the start hook has to start both
    // streams itself and unlink has nothing real to undo.
    c.link = [](snd_pcm_t* playback, snd_pcm_t* capture) {
        linkedPlayback = playback;
        linkedCapture = capture;
        record("link", playback);
        return 0;
    };
    c.unlink = [](snd_pcm_t* pcm) {
        record("unlink", pcm);
        return 0;
    };
    c.prepare = [](snd_pcm_t* pcm) {
        record("prepare", pcm);
        return kReal.prepare(pcm);
    };
    // Starting the playback stream of a linked pair starts the capture stream too. The
    // priming writes have started playback already; the state reported here makes the
    // thread issue its start all the same, so that the call shows in the log.
    c.start = [](snd_pcm_t* pcm) {
        record("start", pcm);
        kReal.start(pcm);
        if (pcm == linkedPlayback) kReal.start(linkedCapture);
        return 0;
    };
    c.state = [](snd_pcm_t*) { return SND_PCM_STATE_PREPARED; };
    c.drop = [](snd_pcm_t* pcm) {
        record("drop", pcm);
        return kReal.drop(pcm);
    };
    std::atomic<int> cycles{0};
    auto token = device->addCallback([&](const AudioBufferView<const float>& in, AudioBufferView<float>& out) {
        // Counts only cycles that carry both directions with two channels each, so 20 cycles prove
        // that the pair really runs in duplex.
        if (in.channels.size() == 2 && out.channels.size() == 2) ++cycles;
        out.silent = false;
    });
    {
        auto session = device->openSession(48000, 64, kTwo, kTwo);
        EXPECT_TRUE(device->isLinked());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (cycles < 20 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        session->waitTerminated(0);
        token.reset();
    }
    EXPECT_GE(cycles, 20);
    std::lock_guard<std::mutex> lock(logMutex);
    // The whole log is compared, so an extra prepare, start or drop on the capture stream would
    // fail the test. The last two entries come from closing the session, which is why the block
    // above has to end first.
    EXPECT_EQ(callLog, (std::vector<std::string>{"link:playback", "prepare:playback", "start:playback", "drop:playback",
                                                 "unlink:capture"}));
}

TEST(AlsaTypeFailures, AFailedHintCallKeepsTheKnownDevices) {
    // The process id keeps test processes running side by side from sharing one cards file.
    const std::filesystem::path cards = std::filesystem::temp_directory_path() / ("oaudio-cards-" + std::to_string(getpid()));
    { std::ofstream(cards) << "0 [A]: one\n"; }
    dminternal::setAlsaCardsPath(cards.string());
    // Installed before the card check's thread exists; the test flips only the flag. The
    // checks run one after the other on that thread, so the hint call of the next check
    // shows that the check before it has ended.
    static std::atomic<bool> hintsFail{false};
    static std::atomic<int> failedHints{0};
    static std::atomic<int> workingHints{0};
    hintsFail = false;
    dminternal::alsaCalls().nameHint = [](int card, const char* iface, void*** hints) {
        if (hintsFail) {
            ++failedHints;
            return -ENOMEM;
        }
        ++workingHints;
        return kReal.nameHint(card, iface, hints);
    };
    std::atomic<int> notices{0};
    auto type = dminternal::createAlsaDeviceType([&] { ++notices; });
    const auto before = type->devices();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(notices, 1);
    // Polls for up to 30 seconds and reports whether the count was reached, so a stalled check
    // fails the test instead of hanging it.
    const auto waitFor = [](std::atomic<int>& counter, int count) {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             counter < count && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return counter >= count;
    };

    // Set before the cards file changes: in the other order a check could see the new content
    // while the hints still work, and the change would be done with.
    hintsFail = true;
    failedHints = 0;
    { std::ofstream(cards, std::ios::trunc) << "0 [B]: two\n"; }
    EXPECT_TRUE(waitFor(failedHints, 2)) << "the change was not looked at";
    EXPECT_EQ(type->devices().size(), before.size());
    EXPECT_EQ(notices, 1);

    // The change is still pending (the file stays as it is) and is looked at again once
    // the hints work.
    workingHints = 0;
    hintsFail = false;
    EXPECT_TRUE(waitFor(workingHints, 2)) << "the pending change was dropped";
    EXPECT_EQ(type->devices().size(), before.size());
    // The device type goes first, so its card check no longer needs the table and the file when
    // they are reset and removed. This test has no fixture and must restore the table itself.
    type.reset();
    dminternal::alsaCalls() = kReal;
    std::filesystem::remove(cards);
}

}  // namespace

}  // namespace alsa_failures_test
