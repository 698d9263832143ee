// ALSA devices: enumeration of the PCM names from the device-name hints, one device
// per usable name with the probing of its capture and playback directions, stream
// configuration, and the real-time audio thread that moves one buffer per cycle.
//
// What you may rely on:
// - Probing opens each direction once and closes it at once; an idle device holds no
//   PCM. While open, the audio thread is the only thread that touches the PCMs.
// - The audio cycle allocates nothing: buffers, views and the poll table are built
//   once per open.
// - Every failure of the audio thread ends it and reaches the sessions'
//   session-terminated callbacks; the device stays open until it is closed.
// - Reads, writes and recoveries are bounded: nothing loops forever at real-time
//   priority.
// - The card list is re-read once a second; the device list is rebuilt only when its
//   content changed. A failed name-hint call keeps the known devices.
#pragma once

#include <alsa/asoundlib.h>
#include <regex.h>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oaudio/Device.h"
#include "oaudio/DeviceType.h"
#include "oaudio/SampleFormat.h"
#include "oaudio/TimerThread.h"

namespace dminternal {

// The libasound calls of enumeration, opening and the audio cycle, called through this table so
// that tests can inject the failures no plug-in produces (a busy device, a failing
// recovery, a short read, a refused or granted link). Defaults are the library's own;
// replace entries only while no device is open.
struct AlsaCalls {
    int (*open)(snd_pcm_t**, const char*, snd_pcm_stream_t, int) = snd_pcm_open;
    int (*availDelay)(snd_pcm_t*, snd_pcm_sframes_t*, snd_pcm_sframes_t*) = snd_pcm_avail_delay;
    int (*recover)(snd_pcm_t*, int, int) = snd_pcm_recover;
    snd_pcm_sframes_t (*readi)(snd_pcm_t*, void*, snd_pcm_uframes_t) = snd_pcm_readi;
    snd_pcm_sframes_t (*readn)(snd_pcm_t*, void**, snd_pcm_uframes_t) = snd_pcm_readn;
    snd_pcm_sframes_t (*writei)(snd_pcm_t*, const void*, snd_pcm_uframes_t) = snd_pcm_writei;
    snd_pcm_sframes_t (*writen)(snd_pcm_t*, void**, snd_pcm_uframes_t) = snd_pcm_writen;
    int (*prepare)(snd_pcm_t*) = snd_pcm_prepare;
    int (*start)(snd_pcm_t*) = snd_pcm_start;
    int (*drop)(snd_pcm_t*) = snd_pcm_drop;
    int (*link)(snd_pcm_t*, snd_pcm_t*) = snd_pcm_link;
    int (*unlink)(snd_pcm_t*) = snd_pcm_unlink;
    snd_pcm_state_t (*state)(snd_pcm_t*) = snd_pcm_state;
    int (*nameHint)(int, const char*, void***) = snd_device_name_hint;
};
AlsaCalls& alsaCalls();

// One usable PCM name found by the enumeration.
struct AlsaSoundcard {
    std::string pcmName;
    bool hasCapture = false;
    bool hasPlayback = false;
    oaudio::AudioDevice info;
};

// The compiled entries of OAUDIO_ALSA_IGNORE_LIST (POSIX extended expressions).
class IgnoreList {
public:
    IgnoreList() = default;
    // Splits at "," (empty entries kept, a trailing comma adds nothing); an entry that
    // does not compile is logged and skipped.
    explicit IgnoreList(const std::string& value);

    bool matches(const std::string& name) const;
    size_t size() const { return patterns.size(); }

private:
    struct Free {
        void operator()(regex_t* pattern) const;
    };
    std::vector<std::unique_ptr<regex_t, Free>> patterns;
};

// The record one hint yields, or nothing: names containing "null", names the ignore
// list matches and hints usable in neither direction give nothing.
std::optional<AlsaSoundcard> soundcardFromHint(const std::string& name, std::string desc, const std::string& ioid,
                                               const IgnoreList& ignoreList);
// One enumeration of the PCM hints; std::nullopt when the hint call itself failed.
std::optional<std::vector<AlsaSoundcard>> getAlsaSoundcards(const IgnoreList& ignoreList);

// The file whose content change triggers a re-enumeration; "/proc/asound/cards"
// unless set (tests simulate card changes with a file of their own).
void setAlsaCardsPath(const std::string& path);
std::string getAlsaCardsPath();

// A thread running one body; the constructor returns once the body has reported that
// it started. A body that ends before that releases the constructor, which then
// throws the body's error (or a std::runtime_error when it gave none).
class AudioThread {
public:
    using Body = std::function<void(std::atomic<bool>& started, std::atomic<bool>& stop)>;
    explicit AudioThread(Body body);
    ~AudioThread();
    AudioThread(const AudioThread&) = delete;
    AudioThread& operator=(const AudioThread&) = delete;

private:
    Body body;
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    std::exception_ptr earlyError;  // written by the thread before `ended`
    std::thread thread;
};

// One direction of one PCM name.
class AlsaDeviceBase {
public:
    // Probes the direction (opens and closes the PCM); throws std::runtime_error.
    AlsaDeviceBase(const std::string& pcmName, bool forInput);
    ~AlsaDeviceBase();
    AlsaDeviceBase(const AlsaDeviceBase&) = delete;
    AlsaDeviceBase& operator=(const AlsaDeviceBase&) = delete;

    void openDevice();
    // Nothing for a selection without a set bit. std::invalid_argument for more set
    // bits than the direction has channels.
    void openStream(unsigned sampleRate, int bufferSize, const oaudio::ActiveChannels& selection);
    void prepare();
    void start();
    void closePcm();
    void readAll(const oaudio::AudioBufferView<const float>& inputs);
    void writeAll(const oaudio::AudioBufferView<float>& outputs);

    snd_pcm_t* pcm = nullptr;
    unsigned minChannels = 0;
    unsigned maxChannels = 0;
    bool interleaved = false;
    oaudio::ActiveChannels activeChannels;
    unsigned channels = 0;
    std::vector<float> sampleRates;
    float defaultSampleRate = 0.0f;
    std::vector<int> bufferSizes;
    unsigned periodSize = 0;
    std::unique_ptr<SampleFormat> format;
    int bytesPerFrame = 0;
    std::string pcmName;
    bool forInput = false;
    int card = -1;
    std::vector<uint8_t> rawBuffer;
    std::vector<float> scratch;
    int pollTimeoutMs = 100;  // bound of one wait for the stream inside readAll/writeAll

private:
    // Waits for the stream; throws once it has moved nothing for pollTimeoutMs.
    void waitForStream(int64_t& stalledSinceNs);
};

class AlsaDevice final : public Device {
public:
    explicit AlsaDevice(const AlsaSoundcard& soundcard);
    ~AlsaDevice() override;

    // Probes the directions; std::runtime_error when none is usable or when the two
    // share no rate or no buffer size.
    void init();

    float getDefaultSampleRate() override { return defaultSampleRate; }
    int getDefaultBufferSize() override { return defaultBufferSize; }
    std::vector<float> getSupportedSampleRates() override { return sampleRates; }
    std::vector<int> getSupportedBufferSizes() override { return bufferSizes; }
    std::vector<std::string> getInputChannelNames() override;
    std::vector<std::string> getOutputChannelNames() override;
    void open(float sampleRate, int bufferSize, oaudio::ActiveChannels inputs,
              oaudio::ActiveChannels outputs) override;
    void close() override;
    bool isOpen() override { return opened.load(); }
    float getSampleRate() override { return sampleRate; }
    int getBufferSize() override { return bufferSize; }
    const oaudio::ActiveChannels& getActiveInputs() override;
    const oaudio::ActiveChannels& getActiveOutputs() override;

    const AlsaSoundcard& getSoundcard() const { return soundcard; }
    void setDefault(bool isDefault) { info.isDefault = isDefault; }
    bool isLinked() const { return linked.load(); }
    bool hasCapture() const { return capture != nullptr; }
    bool hasPlayback() const { return playback != nullptr; }
    // The directions, for inspection (null when absent).
    const AlsaDeviceBase* getCapture() const { return capture.get(); }
    const AlsaDeviceBase* getPlayback() const { return playback.get(); }

private:
    void audioLoop(std::atomic<bool>& started, std::atomic<bool>& stop);

    std::unique_ptr<AlsaDeviceBase> capture;
    std::unique_ptr<AlsaDeviceBase> playback;
    std::vector<float> sampleRates;
    float defaultSampleRate = 0.0f;
    float sampleRate = 0.0f;
    std::vector<int> bufferSizes;
    int defaultBufferSize = 0;
    int bufferSize = 0;
    std::atomic<bool> opened{false};
    std::atomic<bool> linked{false};
    AlsaSoundcard soundcard;
    std::unique_ptr<AudioThread> audioThread;
};

class AlsaDeviceType final : public DeviceType {
public:
    AlsaDeviceType() = default;
    ~AlsaDeviceType() override;

    std::vector<oaudio::AudioDevice> devices() override;
    std::shared_ptr<Device> getDevice(uint64_t id) override;

    // Brings the device map in line with the list; true when anything changed.
    bool updateDevices(const std::vector<AlsaSoundcard>& list);
    // One tick of the timer: re-enumerates when the card list's content changed.
    void checkCards(const std::function<void()>& notify);
    // Card checks completed so far (TimerThread::completedCalls); 0 without a check.
    uint64_t completedChecks() const { return timer ? timer->completedCalls() : 0; }

private:
    friend std::unique_ptr<DeviceType> createAlsaDeviceType(std::function<void()> notify);

    IgnoreList ignoreList;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<AlsaDevice>> deviceMap;  // guarded by mutex
    std::unique_ptr<TimerThread> timer;
    size_t cardsHash = 0;  // timer thread only
};

// Reads OAUDIO_ALSA_IGNORE_LIST, silences libasound's own error printing and, when
// notify is not empty, starts the card check and returns after its first pass.
std::unique_ptr<DeviceType> createAlsaDeviceType(std::function<void()> notify);

}  // namespace dminternal
