// Value types of the audio device layer: the api enumeration, the record that names a
// device, channel selections, the per-cycle buffer views handed to processing
// callbacks, and the two abstract handles (session, callback registration).
//
// What you may rely on:
// - None of these needs a live device, the device manager or a lock.
// - An AudioDevice's `id` is computed once, from name, api and the channel counts it
//   was constructed with; changing `numInputs`/`numOutputs` later keeps the id, and
//   `==` / `!=` compare ids only. The id is the only key by which live devices are
//   looked up.
// - A buffer view and the samples it points to are valid only during the callback that
//   receives it; the device owns the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace oaudio {

class AudioSession;
class CallbackToken;
template <typename T>
struct AudioBufferView;

enum AudioApi : int32_t {
    ALSA = 0,
    ASIO = 1,
    CoreAudio = 2,
    OpenSLES = 3,
    Oboe = 4,
    WASAPI = 5,
    PortAudio = 6,
    Loopback = 7,
    Unknown = 8,  // also "no single api selected" for the device manager
};

// "Unknown" for every value outside 0..8.
std::string audioApiName(AudioApi api);
// Exact, case-sensitive; no match gives Unknown.
AudioApi audioApiFromName(const std::string& name);

// Channel selection of one direction of a session: mask[i] selects device channel i.
struct ActiveChannels {
    std::vector<bool> mask;
    // Carried along unchanged for the programs that fill it in; the layer itself only
    // reads `mask`.
    int extra = -1;
};

class AudioDevice {
public:
    // The record that names no device: empty, api Unknown, no channels, id 0.
    AudioDevice() = default;
    AudioDevice(std::string name, AudioApi api, int numInputs, int numOutputs, bool isDefault);

    bool operator==(const AudioDevice& other) const { return id == other.id; }
    bool operator!=(const AudioDevice& other) const { return id != other.id; }

    std::string getApiName() const { return audioApiName(api); }
    // Every channel on in both directions; a count of -1 (not yet known) gives an
    // empty mask.
    std::pair<ActiveChannels, ActiveChannels> getAllChannels() const;

    // Operations on the live device: each looks it up again by `id` and throws
    // std::invalid_argument "device id not found" when it is gone. Gain and volume
    // operations of a device that has none throw std::logic_error "not supported".
    std::vector<float> getSupportedSampleRates() const;
    float getDefaultSampleRate() const;
    std::vector<int> getSupportedBufferSizes() const;
    int getDefaultBufferSize() const;
    std::vector<std::string> getInputChannelNames() const;
    std::vector<std::string> getOutputChannelNames() const;
    bool isInUse() const;
    std::map<std::string, std::string> getKeyValueMap() const;
    bool hasInputGain() const;
    float getInputGain() const;
    void setInputGain(float gain) const;
    bool isInputMuted() const;
    void setInputMuted(bool muted) const;
    std::unique_ptr<CallbackToken> addInputGainChangeCallback(std::function<void(float, bool, bool)> callback) const;
    bool hasOutputVolume() const;
    float getOutputVolume() const;
    void setOutputVolume(float volume) const;
    bool isOutputMuted() const;
    void setOutputMuted(bool muted) const;
    std::unique_ptr<CallbackToken> addOutputVolumeChangeCallback(std::function<void(float, bool, bool)> callback) const;
    // The first session opens the device; a further one must fit what is open
    // ("invalid sample rate", "invalid buffer size", "invalid input mask",
    // "invalid output mask"). Shorter forms take the defaults, or what is in use.
    std::unique_ptr<AudioSession> openSession(float sampleRate, int bufferSize, const ActiveChannels& inputs,
                                              const ActiveChannels& outputs) const;
    std::unique_ptr<AudioSession> openSession(float sampleRate, int bufferSize) const;
    std::unique_ptr<AudioSession> openSession(float sampleRate) const;
    std::unique_ptr<AudioSession> openSession() const;

    std::string name;
    std::string description;
    AudioApi api = Unknown;
    int32_t numInputs = 0;   // -1 while not yet known
    int32_t numOutputs = 0;  // -1 while not yet known
    bool isDefault = false;
    size_t id = 0;
};

// The text an AudioDevice's id is the hash of: name + api name + "in/out".
std::string deviceIdentityText(const std::string& name, AudioApi api, int numInputs,
                               int numOutputs);

// One contiguous block of non-interleaved float samples: [first, second).
template <typename T>
struct ChannelRange {
    T* first = nullptr;
    T* second = nullptr;

    T* begin() const { return first; }
    T* end() const { return second; }
    T* data() const { return first; }
    size_t size() const { return static_cast<size_t>(second - first); }
    T& operator[](size_t i) const { return first[i]; }
};

// The buffers of one direction for one processing cycle, one range per selected
// channel in ascending channel order, each holding the session's buffer size.
// Inputs: `silent` is true when there are no ranges. Outputs: `silent` is true on entry
// to the read/write callbacks only when none is registered; still true after them,
// the device zero-fills every range.
template <typename T>
struct AudioBufferView {
    bool silent = true;
    std::vector<ChannelRange<T>> channels;
};

using ProcessCallback =
    std::function<void(const AudioBufferView<const float>& inputs, AudioBufferView<float>& outputs)>;
using ReadOnlyCallback = std::function<void(const AudioBufferView<const float>& inputs)>;
using GainChangeCallback = std::function<void(float value, bool, bool)>;
using DevicesChangedCallback = std::function<void()>;

// Handle of a registration; destroying it unregisters the callback.
class CallbackToken {
public:
    virtual ~CallbackToken() = default;
};

// Handle of an open session; destroying it releases the session (the last session of
// a device closes it).
class AudioSession {
public:
    virtual ~AudioSession() = default;

    // The open device's values. std::invalid_argument "invalid session object" for a
    // handle of another implementation, "device id not found" when the device is gone,
    // "session closed" when it has no session any more.
    float getSampleRate();
    int getBufferSize();
    ActiveChannels getActiveInputs();
    ActiveChannels getActiveOutputs();
    AudioDevice getDevice();
    // Registered on the device, not the session: a registration lives until its token
    // is destroyed (destroy it before the session).
    std::unique_ptr<CallbackToken> addCallback(
        std::function<void(const AudioBufferView<const float>&, AudioBufferView<float>&)> callback);
    std::unique_ptr<CallbackToken> addReadOnlyCallback(std::function<void(const AudioBufferView<const float>&)> callback);

    // Returns when the time-out passes; once the device's processing has failed, throws
    // the exception that ended it (at once on every later call). A negative time-out
    // waits without limit. std::bad_cast for a handle of another implementation.
    void waitTerminated(int timeoutMs);
};

}  // namespace oaudio
