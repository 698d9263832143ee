// ALSA devices over libasound's own plug-ins (see alsa/devices.conf.in): the process
// points ALSA_CONFIG_PATH at a copy of that configuration before its first ALSA call.
#include "oaudio/devices/Alsa.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "tests/oaudio/LogCapture.h"

namespace alsa_test {

#ifndef OAUDIO_TEST_DATA
#error "OAUDIO_TEST_DATA names the folder of the test's PCM files"
#endif

namespace {

using dminternal::AlsaDevice;
using dminternal::AlsaSoundcard;
using oaudio::ActiveChannels;
using oaudio::AudioBufferView;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const fs::path kData = OAUDIO_TEST_DATA;

template <typename F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// Builds the record by hand, without enumeration, so a test can claim directions for a pcm that
// the hints would not offer or that does not exist.
AlsaSoundcard card(const std::string& name, bool capture, bool playback) {
    AlsaSoundcard c;
    c.pcmName = name;
    c.hasCapture = capture;
    c.hasPlayback = playback;
    c.info = oaudio::AudioDevice(name, oaudio::ALSA, -1, -1, false);
    return c;
}

// init() may throw; tests that expect this construct the device themselves and call init() inside
// errorText.
std::shared_ptr<AlsaDevice> probed(const std::string& name, bool capture = true, bool playback = true) {
    auto d = std::make_shared<AlsaDevice>(card(name, capture, playback));
    d->init();
    return d;
}

// Raw native floats without a header. Existing content is truncated, so nothing of an earlier run
// can remain behind the new samples.
void writeFloats(const fs::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
}

// Bytes that do not fill a whole float are dropped: 10 bytes give 2 samples. The copy goes through
// memcpy because a char buffer may not be read as floats directly.
std::vector<float> readFloats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The count includes the descriptor that the directory iteration itself holds open. Both sides of
// a comparison contain it, so only differences between two results mean something.
int openDescriptors() {
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// Sample k of channel c of the capture input file and of the playback ramp.
float sampleAt(size_t k, size_t c) { return float((k % 1000) * 8 + c) / 65536.0f; }

class AlsaEnv : public ::testing::Environment {
public:
    void SetUp() override {
        fs::create_directories(kData);
        // The tests change the configuration (cards coming and going), so they work on
        // a copy of their own, set before the first ALSA call of the process.
        const char* configured = std::getenv("ALSA_CONFIG_PATH");
        ASSERT_NE(configured, nullptr);
        fs::copy_file(configured, kData / "alsa.conf", fs::copy_options::overwrite_existing);
        setenv("ALSA_CONFIG_PATH", (kData / "alsa.conf").c_str(), 1);
        std::vector<float> in;
        // One second at 48 kHz: 48000 frames of two interleaved floats, 384000 bytes. 48000 is a
        // multiple of the ramp's period of 1000, so the pattern continues without a jump even when
        // the file is read again from its start.
        for (size_t k = 0; k < 48000; ++k) {
            for (size_t c = 0; c < 2; ++c) in.push_back(sampleAt(k, c));
        }
        writeFloats(kData / "in.raw", in);
    }
};
// Initialised before main, which registers the environment in time for gtest to run its SetUp
// ahead of the first test. gtest takes ownership of the object, so nothing here deletes it.
const auto* const env = ::testing::AddGlobalTestEnvironment(new AlsaEnv);

TEST(AlsaHints, RecordsFromHintTexts) {
    dminternal::IgnoreList none;
    // Inputs are the three hint texts, the rest is the expected record. For a row with listed =
    // false the loop stops after that check and the remaining columns are not looked at.
    struct Row {
        const char* name;
        const char* desc;
        const char* ioid;
        bool listed;
        bool capture;
        bool playback;
        const char* display;
        const char* description;
        bool isDefault;
    };
    // Rules covered: with no direction given both are assumed, except that dmix only plays and
    // dsnoop only captures; dmix hinted as an input has no direction left and is dropped. A name
    // containing "null" anywhere is dropped as well. The description ends at the first comma, and
    // a line break in a name is shown as "; ". "default:CARD=X" counts as a default device, plain
    // "default" does not.
    const Row rows[] = {
        {"hw:CARD=USB,DEV=0", "USB Audio Device, USB Audio\nUSB Audio", "", true, true, true,
         "hw:CARD=USB,DEV=0 (USB Audio Device)", "USB Audio Device", false},
        {"dmix:CARD=USB,DEV=0", "Direct mixing", "", true, false, true, "dmix:CARD=USB,DEV=0 (Direct mixing)",
         "Direct mixing", false},
        {"dsnoop:CARD=USB,DEV=0", "", "", true, true, false, "dsnoop:CARD=USB,DEV=0", "", false},
        {"dmix:CARD=X", "", "Input", false, false, false, "", "", false},
        {"front:CARD=X", "", "Output", true, false, true, "front:CARD=X", "", false},
        {"mic", "", "Input", true, true, false, "mic", "", false},
        {"default:CARD=X", "Default", "", true, true, true, "default:CARD=X (Default)", "Default", true},
        {"default", "Default", "", true, true, true, "default (Default)", "Default", false},
        {"null", "Discard all samples", "", false, false, false, "", "", false},
        {"mynullsink", "", "", false, false, false, "", "", false},
        {"two\nlines", "", "", true, true, true, "two; lines", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = dminternal::soundcardFromHint(row.name, row.desc, row.ioid, none);
        ASSERT_EQ(c.has_value(), row.listed);
        if (!c) continue;
        // The name used for opening stays untouched, line break included; only the display name is
        // rewritten.
        EXPECT_EQ(c->pcmName, row.name);
        EXPECT_EQ(c->hasCapture, row.capture);
        EXPECT_EQ(c->hasPlayback, row.playback);
        EXPECT_EQ(c->info.name, row.display);
        EXPECT_EQ(c->info.description, row.description);
        EXPECT_EQ(c->info.isDefault, row.isDefault);
        EXPECT_EQ(c->info.api, oaudio::ALSA);
        // Compared with a record that has no description and is not a default, even for rows that
        // have both, so this also checks that neither takes part in the equality of devices.
        EXPECT_EQ(c->info, oaudio::AudioDevice(row.display, oaudio::ALSA, -1, -1, false));
    }
}

TEST(AlsaHints, IgnoreList) {
    auto listed = [](const dminternal::IgnoreList& list, const char* name) {
        return dminternal::soundcardFromHint(name, "", "", list).has_value();
    };
    // Patterns are separated by commas and searched for anywhere in the name, so "hw:" alone would
    // already hit "plughw:". Anchoring to the start takes an explicit "^", as the next list shows.
    dminternal::IgnoreList hw("hw:,plughw:");
    EXPECT_FALSE(listed(hw, "hw:CARD=X,DEV=0"));
    EXPECT_FALSE(listed(hw, "plughw:CARD=X"));
    EXPECT_TRUE(listed(hw, "front:CARD=X"));
    dminternal::IgnoreList front("^front");
    EXPECT_FALSE(listed(front, "front:CARD=X"));
    EXPECT_TRUE(listed(front, "surround40:front"));
    // Two adjacent commas enclose an empty pattern, which counts as an entry and matches every
    // name, so this list hides everything. A trailing comma, by contrast, adds no entry.
    dminternal::IgnoreList adjacent("abc,,def");
    EXPECT_EQ(adjacent.size(), 3u);
    EXPECT_FALSE(listed(adjacent, "anything"));
    dminternal::IgnoreList trailing("abc,");
    EXPECT_EQ(trailing.size(), 1u);
    EXPECT_TRUE(listed(trailing, "front"));

    // Must exist before the list is built, because the warning comes from the constructor.
    oaudiotest::LogCapture capture(orvan::log::WARNING);
    // The first pattern is no valid regular expression: it is skipped with one warning, while the
    // valid one after it still applies. The skipped text is not matched literally either, so a
    // device of that name stays listed.
    dminternal::IgnoreList invalid("(unclosed,^hw:");
    EXPECT_EQ(invalid.size(), 1u);
    EXPECT_FALSE(listed(invalid, "hw:0"));
    EXPECT_TRUE(listed(invalid, "(unclosed"));
    EXPECT_EQ(capture.take().size(), 1u);
}

TEST(AlsaEnumeration, HintsOfTheTestConfiguration) {
    dminternal::IgnoreList none;
    auto list = dminternal::getAlsaSoundcards(none);
    ASSERT_TRUE(list.has_value());
    std::map<std::string, AlsaSoundcard> byName;
    for (const auto& c : *list) byName[c.pcmName] = c;
    EXPECT_EQ(byName.count("thidden"), 0u);  // no description: not hinted
    // Asserted before the map is indexed: operator[] would insert an empty record for a missing
    // name and hide the real cause behind a text mismatch.
    ASSERT_EQ(byName.count("tplayfile"), 1u);
    EXPECT_EQ(byName["tplayfile"].info.name, "tplayfile (Test playback)");
    EXPECT_EQ(byName["tplayfile"].info.description, "Test playback");
    ASSERT_EQ(byName.count("tduplex"), 1u);
    EXPECT_EQ(byName["tduplex"].info.name, "tduplex (Test duplex)");
    // Configuration hints carry no direction: both are offered.
    EXPECT_TRUE(byName["tduplex"].hasCapture && byName["tduplex"].hasPlayback);
    for (const auto& c : *list) EXPECT_EQ(c.pcmName.find("null"), std::string::npos);
}

TEST(AlsaProbe, FixedRateAndChannels) {
    auto d = probed("tplug48");
    EXPECT_EQ(errorText([&] { d->getInputGain(); }), "not supported");
    EXPECT_FALSE(d->hasOutputVolume());
    EXPECT_EQ(d->getSupportedSampleRates(), std::vector<float>{48000});
    EXPECT_EQ(d->getDefaultSampleRate(), 48000.0f);
    EXPECT_EQ(d->getInfo().numInputs, 2);
    EXPECT_EQ(d->getInfo().numOutputs, 2);
    EXPECT_EQ(d->getInputChannelNames(), (std::vector<std::string>{"Channel #1", "Channel #2"}));
    // The probe has filled in 2 inputs and 2 outputs by now, yet the device still equals the
    // record it was created from, so the channel counts are no part of its identity.
    EXPECT_EQ(d->getInfo(), oaudio::AudioDevice("tplug48", oaudio::ALSA, -1, -1, false));  // id kept
    // 512 frames at 48000 Hz last about 10.7 ms. The device fixed at 44100 Hz in a later test gets
    // 384 frames, about 8.7 ms.
    EXPECT_EQ(d->getDefaultBufferSize(), 512);
    EXPECT_EQ(d->getKeyValueMap().count("alsa.capture.card"), 1u);
    // The pcm is a plug-in and not a numbered sound card, so the key is present with -1 instead of
    // being left out.
    EXPECT_EQ(d->getKeyValueMap().at("alsa.playback.card"), "-1");
    EXPECT_FALSE(d->hasInputGain());
}

TEST(AlsaProbe, BufferSizesOfAnUnlimitedPlugin) {
    // The plug-in reports an unlimited buffer size; the list still stops at 8192.
    auto d = probed("tplug48");
    EXPECT_EQ(d->getSupportedBufferSizes(), dminternal::bufferSizesInRange(16, 8192));
}

TEST(AlsaProbe, DefaultsAt44100AndSixteenBits) {
    auto d = probed("tplug441s16");
    EXPECT_EQ(d->getSupportedSampleRates(), std::vector<float>{44100});
    EXPECT_EQ(d->getDefaultBufferSize(), 384);
    EXPECT_EQ(d->getInfo().numOutputs, 6);
}

TEST(AlsaProbe, PlaybackOnlyAndNoSharedRate) {
    // Only playback is claimed here, so capture is never offered: no inputs and no capture keys.
    // This pcm fixes no rate, which leaves the full list of standard rates.
    auto play = probed("tplayfile", false, true);
    EXPECT_TRUE(play->hasPlayback());
    EXPECT_FALSE(play->hasCapture());
    EXPECT_EQ(play->getInfo().numInputs, 0);
    EXPECT_EQ(play->getKeyValueMap().count("alsa.capture.card"), 0u);
    EXPECT_EQ(play->getSupportedSampleRates(), dminternal::standardSampleRates());
    EXPECT_EQ(play->getDefaultSampleRate(), 48000.0f);

    // Both directions exist here, but no rate suits both. init() throws in that case; it does not
    // fall back to one direction.
    auto noShare = std::make_shared<AlsaDevice>(card("tnoshare", true, true));
    EXPECT_EQ(errorText([&] { noShare->init(); }), "capture&render does not share any sample rates");
    auto missing = std::make_shared<AlsaDevice>(card("tnosuchpcm", true, true));
    const std::string text = errorText([&] { missing->init(); });
    // rfind with position 0 can match only at the start, which makes this a prefix check. The rest
    // of the text depends on the reason given for the missing pcm.
    EXPECT_EQ(text.rfind("init error: ", 0), 0u) << text;
}

TEST(AlsaOpen, FormatAndChannelsOfTheStream) {
    struct Row {
        const char* pcm;
        int bits;
        bool isFloat;
        unsigned channels;  // for two active channels
    };
    // The plug-in converts formats (the device opens without disabling that), so both
    // offer the first format of the preference list, 32-bit float.
    for (const Row& row : {Row{"tplug48", 32, true, 2}, Row{"tplug441s16", 32, true, 6}}) {
        // Two active inputs open two channels on the first device but six on the second, whose
        // channel count is fixed. The stream's channel count may therefore exceed what the
        // callback gets to see.
        SCOPED_TRACE(row.pcm);
        auto d = probed(row.pcm);
        std::atomic<int> cycles{0};
        std::atomic<bool> shape{true};
        auto rw = d->addCallback([&](const AudioBufferView<const float>& in, AudioBufferView<float>& out) {
            // The callback receives active channels only: two inputs and one output, however many
            // the stream itself was opened with. The flag is never set back, so a single wrong
            // cycle is enough to fail.
            if (in.channels.size() != 2 || out.channels.size() != 1) shape = false;
            out.silent = false;
            ++cycles;
        });
        // The input mask has three entries for two wanted channels. On the two-channel device this
        // still passes, because the set bits are counted and their positions are not checked
        // against the device.
        d->open(d->getDefaultSampleRate(), 256, ActiveChannels{{false, true, true}}, ActiveChannels{{false, true}});
        const auto* capture = d->getCapture();
        ASSERT_NE(capture, nullptr);
        ASSERT_NE(capture->format, nullptr);
        EXPECT_EQ(capture->format->bits, row.bits);
        EXPECT_EQ(capture->format->isFloat, row.isFloat);
        EXPECT_EQ(capture->channels, row.channels);  // only the count of set bits matters
        // With four-byte samples this is 8 bytes for the two-channel device and 24 for the
        // six-channel one.
        EXPECT_EQ(capture->bytesPerFrame, capture->format->bytesPerSample * int(row.channels));
        // One output is active, but the stream is never opened with fewer channels than the
        // device's minimum.
        EXPECT_EQ(d->getPlayback()->channels, std::max(1u, d->getPlayback()->minChannels));
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (cycles < 10 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        d->close();
        EXPECT_GE(cycles, 10);
        EXPECT_TRUE(shape);
    }
}

TEST(AlsaOpen, RefusedSelectionsAndRates) {
    auto d = probed("tplug48");
    EXPECT_EQ(errorText([&] { d->openSession(44100, 512); }), "invalid sample rate");
    EXPECT_FALSE(d->isOpen());
    // Three set bits on a device with two inputs. The output mask two lines further on is refused
    // in the same way.
    EXPECT_EQ(errorText([&] { d->open(48000, 512, ActiveChannels{{true, true, true}}, {}); }), "invalid input mask");
    EXPECT_THROW(d->open(48000, 512, {}, ActiveChannels{{true, true, true}}), std::invalid_argument);
    // Empty masks in both directions leave nothing to open, which is an error and not an idle
    // device.
    const std::string none = errorText([&] { d->open(48000, 512, {}, {}); });
    EXPECT_NE(none.find("no stream"), std::string::npos) << none;
    EXPECT_FALSE(d->isOpen());
    // A failed open leaves nothing behind: the next one works.
    auto s = d->openSession(48000, 256);
    EXPECT_TRUE(d->isOpen());
    EXPECT_EQ(d->getBufferSize(), 256);
}

TEST(AlsaOpen, PlaybackWritesExactlyWhatTheCallbackProduced) {
    // A file left by an earlier run would hold the same ramp and could let the test pass without a
    // single write.
    fs::remove(kData / "out.raw");
    auto d = probed("tplayfile", false, true);
    // Shared with the waiting test thread, hence atomic. frameIndex below is used only inside the
    // callback and can stay a plain variable.
    std::atomic<size_t> produced{0};
    size_t frameIndex = 0;
    auto rw = d->addCallback([&](const AudioBufferView<const float>&, AudioBufferView<float>& out) {
        const size_t frames = out.channels[0].size();
        // With 128 frames a block the ramp ends after 20 blocks, at 2560 frames, exactly the
        // stretch compared below. Later cycles deliver silence and leave both counters alone.
        if (produced >= 20 * frames) {
            out.silent = true;  // after the checked stretch: silence
            return;
        }
        for (size_t k = 0; k < frames; ++k) {
            for (size_t c = 0; c < out.channels.size(); ++c) out.channels[c][k] = sampleAt(frameIndex + k, c);
        }
        frameIndex += frames;
        produced += frames;
        out.silent = false;
    });
    // Opened directly: a session registers its own callback right after the open, and
    // the cycle that meets that registration is skipped (silence, no callbacks).
    d->open(48000, 128, {}, ActiveChannels{{true, true}});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (produced < 20 * 128 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Closing first ends the callbacks and completes the file before it is read back.
    d->close();
    rw.reset();
    auto written = readFloats(kData / "out.raw");
    // 2560 frames of two channels are 5120 floats. The file may be longer, since silence can
    // follow until the close.
    ASSERT_GE(written.size(), 20u * 128 * 2);
    for (size_t k = 0; k < 20 * 128; ++k) {
        // Exact comparison is possible because the ramp values are small integers divided by
        // 65536, which a float holds without rounding. Checking from the first float on also means
        // that nothing may precede the first block.
        for (size_t c = 0; c < 2; ++c) ASSERT_EQ(written[k * 2 + c], sampleAt(k, c)) << "frame " << k;
    }
}

TEST(AlsaOpen, CaptureDeliversTheFileInOrder) {
    auto d = probed("tcapfile", true, false);
    std::mutex mutex;
    std::vector<float> heard;  // interleaved like the file
    auto ro = d->addReadOnlyCallback([&](const AudioBufferView<const float>& in) {
        std::lock_guard<std::mutex> lock(mutex);
        // Stops at 40 blocks of 64 frames and two channels, 5120 floats, so the vector does not
        // keep growing until the test thread notices.
        if (heard.size() >= 40 * 64 * 2) return;
        for (size_t k = 0; k < in.channels[0].size(); ++k) {
            for (const auto& ch : in.channels) heard.push_back(ch[k]);
        }
    });
    std::string failure;
    // The error arrives as an exception_ptr, and rethrowing it is the only way to get at its text.
    // The text is stored under the same mutex as the samples because the test thread reads both.
    auto terminated = d->addSessionTerminatedCallback([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            std::lock_guard<std::mutex> lock(mutex);
            failure = x.what();
        }
    });
    // Opened without a session for the reason given in the playback test: a cycle skipped without
    // callbacks would leave a gap in the samples and break the comparison frame by frame.
    d->open(48000, 64, ActiveChannels{{true, true}}, {});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The lock lives only in the inner block and is released before the sleep; otherwise the
    // callback would have to wait for it while the test sleeps.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (heard.size() >= 40 * 64 * 2 || Clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    d->close();
    ro.reset();
    std::lock_guard<std::mutex> lock(mutex);
    // Checked ahead of the sample count, so a stream that ended early shows its own error text and
    // not just too few samples.
    EXPECT_EQ(failure, "");
    ASSERT_GE(heard.size(), 40u * 64 * 2);
    for (size_t k = 0; k < 40 * 64; ++k) {
        for (size_t c = 0; c < 2; ++c) ASSERT_EQ(heard[k * 2 + c], sampleAt(k, c)) << "frame " << k;
    }
}

TEST(AlsaOpen, DuplexThroughAsym) {
    fs::remove(kData / "out.raw");
    auto d = probed("tduplex");
    ASSERT_TRUE(d->hasCapture() && d->hasPlayback());
    std::atomic<int> cycles{0};
    std::atomic<bool> inputSeen{false};
    auto rw = d->addCallback([&](const AudioBufferView<const float>& in, AudioBufferView<float>& out) {
        // A block of the input file, consecutive frames from wherever the stream is.
        const size_t k0 = size_t(std::lround(in.channels[0][0] * 65536 / 8));
        bool block = true;
        for (size_t j = 0; j < in.channels[0].size(); ++j) {
            // Silence cannot pass for a block: zeros give k0 = 0, but channel 1 of frame 0 is 1 /
            // 65536 and not 0.
            for (size_t c = 0; c < 2; ++c) block = block && in.channels[c][j] == sampleAt(k0 + j, c);
        }
        // One matching block is enough and the flag stays set, so cycles without intact file data
        // do not fail the test.
        if (block) inputSeen = true;
        for (size_t c = 0; c < out.channels.size(); ++c) {
            std::copy(in.channels[c].begin(), in.channels[c].end(), out.channels[c].begin());
        }
        out.silent = false;
        ++cycles;
    });
    auto session = d->openSession(48000, 64, ActiveChannels{{true, true}}, ActiveChannels{{true, true}});
    EXPECT_EQ(d->getBufferSize(), 64);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (cycles < 20 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Rethrows the error if the stream has already ended with one, so a dead stream is reported
    // here by its cause and not only by too few cycles.
    session->waitTerminated(0);
    rw.reset();
    session.reset();
    EXPECT_GE(cycles, 20);
    EXPECT_TRUE(inputSeen);
}

TEST(AlsaOpen, ManyOpenAndCloseCyclesAndFailingOpensLeakNothing) {
    auto d = probed("tplug48");
    for (int i = 0; i < 200; ++i) {
        // The session lives for one pass of the loop, and its destruction closes the device; if it
        // did not, isOpen would still be true after the loop.
        auto s = d->openSession(48000, 256);
        ASSERT_TRUE(d->isOpen()) << i;
    }
    EXPECT_FALSE(d->isOpen());
    // Taken after the 200 successful opens, so descriptors that stay open from first use are
    // already included. The comparison at the end thus covers the 100 refused opens.
    const int before = openDescriptors();
    for (int i = 0; i < 100; ++i) {
        EXPECT_THROW(d->openSession(44100, 256), std::invalid_argument);
    }
    EXPECT_EQ(openDescriptors(), before);
}

// Writes a file next to its target and renames it over, so that readers (libasound's
// configuration check among them) see a new file.
void replaceFile(const fs::path& path, const std::string& text) {
    // Same folder as the target, hence the same file system, which rename needs in order to
    // replace the target in one step.
    const fs::path temporary = path.string() + ".new";
    { std::ofstream(temporary, std::ios::trunc) << text; }
    // The stream above is closed by the end of its block, so the text is completely written before
    // the file appears under its final name. A reader finds either the old content or the new,
    // never half of it.
    fs::rename(temporary, path);
}

TEST(AlsaType, CardChangesAddAndRemoveDevices) {
    const fs::path cards = kData / "cards";
    // AlsaEnv has pointed the variable at the test's own copy, so the edits below do not touch the
    // configuration the tests were started with.
    const fs::path config = std::getenv("ALSA_CONFIG_PATH");
    // Read before the first change, because the text serves twice: cut short to unplug devices and
    // in full to bring them back.
    const std::string original = [&] {
        std::ifstream in(config);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    replaceFile(cards, "0 [Test]: first\n");
    dminternal::setAlsaCardsPath(cards.string());
    std::atomic<int> notices{0};
    auto type = dminternal::createAlsaDeviceType([&] { ++notices; });
    EXPECT_EQ(notices, 1);  // the first pass ran inside the factory
    auto names = [&] {
        std::set<std::string> result;
        for (const auto& d : type->devices()) result.insert(d.name);
        return result;
    };
    const auto first = names();
    EXPECT_EQ(first.count("tplug48 (Fixed 48000 Hz)"), 1u);
    EXPECT_EQ(first.count("tplayfile (Test playback)"), 1u);
    EXPECT_EQ(first.count("tnoshare (Capture and playback without a shared rate)"), 0u);  // init failed
    for (const auto& d : type->devices()) {
        ASSERT_NE(type->getDevice(d.id), nullptr);
        EXPECT_EQ(type->getDevice(d.id)->getId(), d.id);
    }
    EXPECT_EQ(type->getDevice(42), nullptr);
    // Keeps a reference across the removal below, as an application would that still uses a device
    // when it disappears.
    auto held = type->getDevice(type->devices().front().id);

    // Of two more completed checks, the second began after this point.
    auto& alsa = dynamic_cast<dminternal::AlsaDeviceType&>(*type);
    const uint64_t checked = alsa.completedChecks() + 2;
    for (const auto end = Clock::now() + std::chrono::seconds(20); alsa.completedChecks() < checked && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(alsa.completedChecks(), checked);
    EXPECT_EQ(notices, 1);  // same content: nothing enumerated, nothing told

    // "Unplug" the plug-in devices: the next tick drops them and tells once.
    const auto cut = original.find("pcm.tplug48");
    ASSERT_NE(cut, std::string::npos);
    // Drops everything from the first mention of tplug48 to the end of the file; tplayfile is
    // defined before that point and has to survive. The configuration is replaced before the cards
    // file, since the change of cards is what triggers a new enumeration: in the other order it
    // could still read the old devices.
    replaceFile(config, original.substr(0, cut));
    replaceFile(cards, "0 [Test]: second\n");
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (notices < 2 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Exactly one more notice, although several devices vanish at once: a pass tells about its
    // changes as a whole.
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(names().count("tplug48 (Fixed 48000 Hz)"), 0u);
    EXPECT_EQ(names().count("tplayfile (Test playback)"), 1u);
    EXPECT_NE(held, nullptr);  // a removed device stays valid for whoever holds it

    // Plug them back.
    replaceFile(config, original);
    // The text equals the very first one, but a change is judged against the content seen last, so
    // it counts again. As before, the configuration is already in place when the cards change.
    replaceFile(cards, "0 [Test]: first\n");
    // Extends the earlier deadline, so unplugging and plugging back share a budget of ten seconds.
    while (notices < 3 && Clock::now() < deadline + std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(notices, 3);
    // Comparing the whole set shows that every device is back under its old name and that no
    // additional one has appeared.
    EXPECT_EQ(names(), first);
}

}  // namespace

}  // namespace alsa_test
