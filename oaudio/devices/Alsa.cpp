/*
 * Finds the ALSA PCM devices of the machine and streams float audio through them. A timer watches
 * the text of the card list and, on a difference, updates a map of devices, each probed by opening
 * its PCM for capture and playback. Opening a device negotiates parameters per direction, links
 * the two streams where possible and starts an audio thread that polls, reads, processes and
 * writes. That thread has to be joined before a PCM is dropped or closed. Errors before it reports
 * its start fail the open; later ones terminate the session.
 */
#include "oaudio/devices/Alsa.h"

#include <poll.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/log/Log.h"
#include "oaudio/threadutil.h"

namespace dminternal {

namespace {

// Also the size of the pointer tables that readAll and writeAll keep on the stack.
// getDeviceNumChannels caps a device's maximum at this value, so a stream's channel count cannot
// index past them.
constexpr unsigned kMaxChannels = 32;

std::mutex cardsPathMutex;
std::string& cardsPath() {
    static std::string path = "/proc/asound/cards";
    return path;
}

// Replaces alsa-lib's own handler, which prints to stderr. Failures still show in the return
// codes.
void silentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

bool failed(int rc, int line) {
    if (rc >= 0) return false;
    ORVAN_LOG_ERROR("ALSA error: " << snd_strerror(rc) << " (" << line << ")");
    return true;
}
// A macro, so that the logged number is the line of the call that failed and not a line inside
// failed().
#define ALSA_FAILED(rc) failed((rc), __LINE__)

// Owns a parameter container for one scope, so the many throwing paths of probing and opening free
// it.
struct HwParams {
    HwParams() {
        if (snd_pcm_hw_params_malloc(&p) < 0) throw std::bad_alloc();
    }
    ~HwParams() { snd_pcm_hw_params_free(p); }
    snd_pcm_hw_params_t* p = nullptr;
};

struct SwParams {
    SwParams() {
        if (snd_pcm_sw_params_malloc(&p) < 0) throw std::bad_alloc();
    }
    ~SwParams() { snd_pcm_sw_params_free(p); }
    snd_pcm_sw_params_t* p = nullptr;
};

size_t countSelected(const oaudio::ActiveChannels& channels) {
    return static_cast<size_t>(std::count(channels.mask.begin(), channels.mask.end(), true));
}

// An absent field gives an empty string; for IOID that means the device works in both directions.
// ALSA hands over a malloc'ed string, hence the copy and the free.
std::string hintText(void* hint, const char* id) {
    char* text = snd_device_name_get_hint(hint, id);
    if (text == nullptr) return std::string();
    std::string result(text);
    std::free(text);
    return result;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty string is found at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// A signal interrupts nanosleep, which then reports the time left; the loop sleeps for that rest,
// so signals do not shorten the pause.
void sleepNs(int64_t ns) {
    timespec request{time_t(ns / 1000000000), long(ns % 1000000000)};
    timespec left{};
    while (nanosleep(&request, &left) != 0 && errno == EINTR) request = left;
}

// Returns {0, 0} when no configuration can be read, which the AlsaDeviceBase constructor turns
// into an error. A reported maximum of 64 comes back as 32, and the minimum is held at or below
// the capped maximum.
std::pair<unsigned, unsigned> getDeviceNumChannels(snd_pcm_t* pcm) {
    HwParams params;
    if (snd_pcm_hw_params_any(pcm, params.p) < 0) return {0, 0};
    unsigned min = 0, max = 0, current = 0;
    snd_pcm_hw_params_get_channels_min(params.p, &min);
    snd_pcm_hw_params_get_channels_max(params.p, &max);
    snd_pcm_hw_params_get_channels(params.p, &current);
    ORVAN_LOG_TRACE("getDeviceNumChannels: " << min << "," << max << "," << current);
    const unsigned maxCapped = std::min(max, kMaxChannels);
    return {std::min(min, maxCapped), maxCapped};
}

std::pair<unsigned, unsigned> getDeviceBufferSizeMinMax(snd_pcm_t* pcm) {
    HwParams params;
    if (snd_pcm_hw_params_any(pcm, params.p) < 0) throw std::runtime_error("getDeviceBufferSizeMinMax failed");
    snd_pcm_uframes_t min = 0, max = 0;
    snd_pcm_hw_params_get_buffer_size_min(params.p, &min);
    snd_pcm_hw_params_get_buffer_size_max(params.p, &max);
    ORVAN_LOG_TRACE("getDeviceBufferSizeMinMax: " << min << "," << max);
    // Plug-ins report "unlimited" as the largest unsigned value; the sizes are used
    // as int further on.
    const auto clamp = [](snd_pcm_uframes_t v) { return unsigned(std::min<snd_pcm_uframes_t>(v, INT_MAX)); };
    return {clamp(min), clamp(max)};
}

// The default rate of a rate list: the largest rate not above 48000, else the lowest.
float defaultRateOf(const std::vector<float>& rates) {
    // The list must be ascending and not empty. From 44100, 48000, 96000 the loop keeps 48000 and
    // stops at 96000; from 96000, 192000 it stops at once and the first entry stands.
    float result = rates.front();
    for (float rate : rates) {
        if (rate > 48000.0f) break;
        result = rate;
    }
    return result;
}

}  // namespace

// One object for the whole process, created at the first call. Opening, hints, transfers and
// stream control go through it, while parameter negotiation, polling and closing call alsa-lib
// directly.
AlsaCalls& alsaCalls() {
    static AlsaCalls calls;
    return calls;
}

// ---------------------------------------------------------------------------------
// Ignore list and enumeration

void IgnoreList::Free::operator()(regex_t* pattern) const {
    regfree(pattern);
    delete pattern;
}

IgnoreList::IgnoreList(const std::string& value) {
    std::istringstream stream(value);
    std::string entry;
    // Entries end at each comma, so an expression cannot contain one: a{1,2} would be read as the
    // two entries a{1 and 2}. An empty value gives no entries.
    while (std::getline(stream, entry, ',')) {
        // Held by a plain unique_ptr until regcomp has succeeded, because regfree may only be
        // given a compiled pattern. After that the list takes it over.
        auto compiled = std::make_unique<regex_t>();
        const int rc = regcomp(compiled.get(), entry.c_str(), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char text[256];
            regerror(rc, compiled.get(), text, sizeof text);
            ORVAN_LOG_WARNING("OAUDIO_ALSA_IGNORE_LIST: skipping invalid expression \"" << entry << "\": " << text);
            continue;
        }
        patterns.emplace_back(compiled.release());
    }
}

// An expression matches anywhere in the name unless it is anchored: hw also hits plughw:0, while
// ^hw does not.
bool IgnoreList::matches(const std::string& name) const {
    for (const auto& pattern : patterns) {
        if (regexec(pattern.get(), name.c_str(), 0, nullptr, 0) == 0) return true;
    }
    return false;
}

// Gives nothing when the name contains "null", the ignore list matches or no direction is left.
// The description is cut at its first comma: name "hw:0" with description "Card A, Port 1" is
// displayed as "hw:0 (Card A)".
std::optional<AlsaSoundcard> soundcardFromHint(const std::string& name, std::string desc, const std::string& ioid,
                                               const IgnoreList& ignoreList) {
    if (name.find("null") != std::string::npos) return std::nullopt;
    if (ignoreList.matches(name)) {
        ORVAN_LOG_TRACE("Device in ignore list, discarding");
        return std::nullopt;
    }
    std::string display = replaceAll(name, "\n", "; ");
    const auto comma = desc.find(',');
    if (comma != std::string::npos) desc.erase(comma);
    if (!desc.empty()) display += " (" + desc + ")";

    AlsaSoundcard card;
    // The unaltered name is what the PCM is opened with and the key in the device map; the display
    // text serves neither purpose.
    card.pcmName = name;
    card.info = oaudio::AudioDevice(display, oaudio::ALSA, -1, -1, name.find("default:") != std::string::npos);
    card.info.description = desc;
    card.hasCapture = ioid != "Output" && name.find("dmix:") == std::string::npos;
    card.hasPlayback = ioid != "Input" && name.find("dsnoop:") == std::string::npos;
    // A dmix name with an ioid of "Input", for instance, has lost both directions.
    if (!card.hasCapture && !card.hasPlayback) return std::nullopt;
    return card;
}

// No value and an empty list mean different things: without a value checkCards leaves the known
// devices alone, while an empty list makes updateDevices remove them all.
std::optional<std::vector<AlsaSoundcard>> getAlsaSoundcards(const IgnoreList& ignoreList) {
    ORVAN_LOG_TRACE("Get all sound cards...");
    void** hints = nullptr;
    if (alsaCalls().nameHint(-1, "pcm", &hints) < 0) {
        ORVAN_LOG_WARNING("ALSA device name hints failed; keeping the known devices");
        return std::nullopt;
    }
    std::vector<AlsaSoundcard> list;
    for (void** hint = hints; *hint != nullptr; ++hint) {
        const std::string name = hintText(*hint, "NAME");
        const std::string desc = hintText(*hint, "DESC");
        const std::string ioid = hintText(*hint, "IOID");
        if (name.empty()) continue;
        ORVAN_LOG_TRACE("ID: " << name << "; desc: " << desc << "; ioid: " << ioid);
        if (auto card = soundcardFromHint(name, desc, ioid, ignoreList)) list.push_back(std::move(*card));
    }
    // hintText has copied the fields, so nothing in the list points into the hints any more.
    snd_device_name_free_hint(hints);
    ORVAN_LOG_TRACE("Got " << list.size() << " devices");
    return list;
}

void setAlsaCardsPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(cardsPathMutex);
    cardsPath() = path;
}

// Returns a copy, so the lock is not needed once the call is over.
std::string getAlsaCardsPath() {
    std::lock_guard<std::mutex> lock(cardsPathMutex);
    return cardsPath();
}

// ---------------------------------------------------------------------------------
// Audio thread

AudioThread::AudioThread(Body body_) : body(std::move(body_)) {
    // The constructor returns once the body has set `started` and throws if the body ends before
    // that. An exception after the start is swallowed here, so the body has to report it itself,
    // as audioLoop does.
    thread = std::thread([this] {
        setSchedulerHighPrio();
        try {
            body(started, stop);
        } catch (...) {
            // Kept only while the constructor is still waiting to rethrow it. The constructor
            // reads it after joining the thread, so the two never touch it at the same time.
            if (!started.load(std::memory_order_acquire)) earlyError = std::current_exception();
        }
        ended.store(true, std::memory_order_release);
    });
    while (!started.load(std::memory_order_acquire) && !ended.load(std::memory_order_acquire)) sched_yield();
    // `started` is read again because a short body may have set it and ended already. That counts
    // as a successful start, and the destructor joins the thread.
    if (!started.load(std::memory_order_acquire)) {
        thread.join();
        if (earlyError) std::rethrow_exception(earlyError);
        throw std::runtime_error("audio thread ended before it started");
    }
}

AudioThread::~AudioThread() {
    if (thread.joinable()) {
        // Only a request: the join lasts until the body looks at the flag, which audioLoop does at
        // the top of each pass.
        stop.store(true, std::memory_order_release);
        thread.join();
    }
}

// ---------------------------------------------------------------------------------
// One direction

AlsaDeviceBase::AlsaDeviceBase(const std::string& pcmName_, bool forInput_) : pcmName(pcmName_), forInput(forInput_) {
    // Probes the PCM, keeps the results in the members for AlsaDevice::init and leaves the PCM
    // closed. openStream opens it again when a stream is wanted.
    ORVAN_LOG_TRACE("ID = " << pcmName << ", for_input = " << (forInput ? 1 : 0));
    openDevice();
    // Covers the throwing paths too: the destructor does not run for an object whose constructor
    // throws, and a handle left open would keep the device occupied.
    struct CloseOnExit {
        AlsaDeviceBase* self;
        ~CloseOnExit() {
            self->closePcm();
            ORVAN_LOG_TRACE("Device closed.");
        }
    } closeOnExit{this};

    std::tie(minChannels, maxChannels) = getDeviceNumChannels(pcm);
    if (minChannels == 0 && maxChannels == 0) throw std::runtime_error("no device channels");

    for (float rate : standardSampleRates()) {
        // Each test starts from the full configuration space, so one rate does not narrow the
        // choice for the next.
        HwParams params;
        if (snd_pcm_hw_params_any(pcm, params.p) < 0) continue;
        if (snd_pcm_hw_params_test_rate(pcm, params.p, unsigned(rate), 0) == 0) sampleRates.push_back(rate);
    }
    if (sampleRates.empty()) throw std::runtime_error("no device sample rates?");
    defaultSampleRate = defaultRateOf(sampleRates);

    const auto range = getDeviceBufferSizeMinMax(pcm);
    for (int candidate : bufferSizesInRange(int(range.first), int(range.second))) {
        HwParams params;
        // The "near" call replaces v with the period size the device would use, and that value is
        // listed. If 64 and 96 both come back as 128, the comparison with the last entry lists 128
        // once.
        snd_pcm_uframes_t v = snd_pcm_uframes_t(candidate);
        if (snd_pcm_hw_params_any(pcm, params.p) < 0) continue;
        if (snd_pcm_hw_params_set_period_size_near(pcm, params.p, &v, nullptr) < 0) continue;
        if (v > snd_pcm_uframes_t(INT_MAX)) continue;
        if (bufferSizes.empty() || bufferSizes.back() != int(v)) bufferSizes.push_back(int(v));
    }
    if (bufferSizes.empty()) throw std::runtime_error("no device buffer sizes?");
    ORVAN_LOG_TRACE("Number of buffer sizes: " << bufferSizes.size());
    if (orvan::log::getLevel() <= orvan::log::TRACE) {
        std::string joined;
        for (size_t i = 0; i < bufferSizes.size(); ++i) joined += (i ? "," : "") + std::to_string(bufferSizes[i]);
        ORVAN_LOG_TRACE("Buffer sizes: " << joined);
    }
}

AlsaDeviceBase::~AlsaDeviceBase() { closePcm(); }

// Can be called repeatedly. The null pointer it leaves is how openStream, open, close and
// audioLoop tell that a direction is not in use.
void AlsaDeviceBase::closePcm() {
    if (pcm != nullptr) {
        snd_pcm_close(pcm);
        pcm = nullptr;
    }
}

void AlsaDeviceBase::openDevice() {
    // Nonblocking mode makes the open report a busy device at once instead of waiting for it. The
    // other two flags stop ALSA from converting rate or channels on its own, so probing sees what
    // the device offers.
    const int rc = alsaCalls().open(&pcm, pcmName.c_str(), forInput ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                                SND_PCM_NONBLOCK | SND_PCM_NO_AUTO_RESAMPLE | SND_PCM_NO_AUTO_CHANNELS);
    if (rc < 0) {
        pcm = nullptr;
        std::string text;
        if (rc == -EBUSY) {
            text = "The device \"" + pcmName + "\" is busy (another application is using it).";
        } else if (rc == -ENOENT) {
            text = "The device \"" + pcmName + "\" is not available.";
        } else {
            text = std::string("Could not open ") + (forInput ? "input" : "output") + " device \"" + pcmName +
                   "\": " + snd_strerror(rc) + " (" + std::to_string(rc) + ")";
        }
        ORVAN_LOG_ERROR(text);
        throw std::runtime_error(text);
    }
    // The card number is extra information: if it cannot be read, the open still succeeds and
    // `card` keeps its value.
    snd_pcm_info_t* info = nullptr;
    if (snd_pcm_info_malloc(&info) == 0) {
        if (snd_pcm_info(pcm, info) == 0) card = snd_pcm_info_get_card(info);
        snd_pcm_info_free(info);
    }
}

void AlsaDeviceBase::openStream(unsigned sampleRate, int bufferSize, const oaudio::ActiveChannels& selection) {
    // Negotiates on one parameter container, where each setter narrows what the later ones can
    // choose from. With nothing selected it returns before opening the PCM. After an exception the
    // PCM may still be open; AlsaDevice::open handles that by calling close().
    const size_t count = countSelected(selection);
    if (count == 0) return;
    if (count > maxChannels) throw std::invalid_argument(forInput ? "invalid input mask" : "invalid output mask");
    if (bufferSize <= 0) throw std::invalid_argument("invalid buffer size");
    if (pcm == nullptr) openDevice();
    ORVAN_LOG_DEBUG(pcmName << ", " << sampleRate << ", " << count << ", " << bufferSize << ", input = " << (forInput ? 1 : 0));

    HwParams hw;
    if (snd_pcm_hw_params_any(pcm, hw.p) < 0) {
        throw std::runtime_error("Broken configuration for this PCM: no configurations available");
    }
    // With resampling allowed, the exact-rate check further down could pass for a rate the
    // hardware does not have.
    int rc = snd_pcm_hw_params_set_rate_resample(pcm, hw.p, 0);
    if (rc < 0) throw std::runtime_error(std::string("ALSA set resample failed: ") + snd_strerror(rc));
    // Either layout works: `interleaved` records the outcome and selects the transfer and
    // conversion calls in readAll and writeAll.
    if (snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_NONINTERLEAVED) == 0) {
        interleaved = false;
    } else if (snd_pcm_hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED) == 0) {
        interleaved = true;
    } else {
        throw std::runtime_error("ALSA failed setting interleaved mode");
    }
    // In order of preference, the first accepted format wins. A device that refuses float but
    // takes S32_LE and S16_LE runs at S32_LE. A code added here must be one that SampleFormat has
    // a converter for.
    static const std::pair<snd_pcm_format_t, int> formats[] = {
        {SND_PCM_FORMAT_FLOAT_LE, FLOAT_LE}, {SND_PCM_FORMAT_FLOAT_BE, FLOAT_BE}, {SND_PCM_FORMAT_S32_LE, S32_LE},
        {SND_PCM_FORMAT_S32_BE, S32_BE},     {SND_PCM_FORMAT_S24_3LE, S24_3LE},   {SND_PCM_FORMAT_S24_3BE, S24_3BE},
        {SND_PCM_FORMAT_S24_LE, S24_4LE},    {SND_PCM_FORMAT_S16_LE, S16_LE},     {SND_PCM_FORMAT_S16_BE, S16_BE},
    };
    bool formatSet = false;
    for (const auto& f : formats) {
        if (snd_pcm_hw_params_set_format(pcm, hw.p, f.first) == 0) {
            format = std::make_unique<SampleFormat>(f.second);
            formatSet = true;
            break;
        }
    }
    if (!formatSet) throw std::runtime_error("device doesn't support a compatible PCM format");

    // Selecting one channel on a device with a minimum of two opens two; readAll and writeAll
    // connect the surplus channel to the scratch buffer.
    channels = std::max(std::min(unsigned(count), maxChannels), minChannels);
    unsigned rate = sampleRate;
    if (ALSA_FAILED(snd_pcm_hw_params_set_rate_near(pcm, hw.p, &rate, nullptr))) {
        throw std::runtime_error("ALSA: snd_pcm_hw_params_set_rate_near failed");
    }
    // The "near" call may pick another rate; running at it while reporting the asked one
    // would play and record at the wrong speed.
    if (rate != sampleRate) {
        ORVAN_LOG_ERROR(pcmName << ": rate " << sampleRate << " not available (the device offers " << rate << ")");
        throw std::invalid_argument("invalid sample rate");
    }
    if (ALSA_FAILED(snd_pcm_hw_params_set_channels(pcm, hw.p, channels))) {
        throw std::runtime_error("ALSA: snd_pcm_hw_params_set_channels failed - channels = " + std::to_string(channels));
    }
    // A wish, not a demand: the device may settle on another count, which is only logged. The two
    // priming cycles in audioLoop correspond to the two periods asked for here.
    unsigned periods = 2;
    if (ALSA_FAILED(snd_pcm_hw_params_set_periods_near(pcm, hw.p, &periods, 0))) {
        throw std::runtime_error("ALSA: snd_pcm_hw_params_set_periods_near failed");
    }
    snd_pcm_uframes_t frames = snd_pcm_uframes_t(bufferSize);
    if (ALSA_FAILED(snd_pcm_hw_params_set_period_size_near(pcm, hw.p, &frames, nullptr))) {
        throw std::runtime_error("ALSA: snd_pcm_hw_params_set_period_size_near failed");
    }
    if (ALSA_FAILED(snd_pcm_hw_params(pcm, hw.p))) throw std::runtime_error("ALSA: snd_pcm_hw_params failed");

    // The installed period may differ from bufferSize, and buffers and transfers are sized by it,
    // so it is read back. A failed read becomes 0 and is rejected below.
    snd_pcm_uframes_t period = 0;
    if (ALSA_FAILED(snd_pcm_hw_params_get_period_size(hw.p, &period, nullptr))) period = 0;
    unsigned periodCount = 0;
    ALSA_FAILED(snd_pcm_hw_params_get_periods(hw.p, &periodCount, nullptr));
    ORVAN_LOG_DEBUG("frames: " << period << ", periods: " << periodCount << ", samplesPerPeriod: " << frames
                               << ", channels: " << channels);
    if (period == 0 || period > snd_pcm_uframes_t(INT_MAX)) throw std::runtime_error("ALSA: snd_pcm_hw_params failed");

    SwParams sw;
    snd_pcm_uframes_t boundary = 0;
    // A stop threshold at the boundary keeps the stream running through an xrun. The silence
    // settings make ALSA fill the played part of the ring with silence, so late data is heard as a
    // gap and not as old sound repeated. The start threshold lets playback begin once one period
    // has been written.
    if (ALSA_FAILED(snd_pcm_sw_params_current(pcm, sw.p)) || ALSA_FAILED(snd_pcm_sw_params_get_boundary(sw.p, &boundary)) ||
        ALSA_FAILED(snd_pcm_sw_params_set_silence_threshold(pcm, sw.p, 0)) ||
        ALSA_FAILED(snd_pcm_sw_params_set_silence_size(pcm, sw.p, boundary)) ||
        ALSA_FAILED(snd_pcm_sw_params_set_start_threshold(pcm, sw.p, period)) ||
        ALSA_FAILED(snd_pcm_sw_params_set_stop_threshold(pcm, sw.p, boundary)) || ALSA_FAILED(snd_pcm_sw_params(pcm, sw.p))) {
        throw std::runtime_error("ALSA set sw params error occurred");
    }
    if (orvan::log::getLevel() <= orvan::log::TRACE) {
        // The last argument of 0 keeps stderr open when the output object is closed.
        snd_output_t* out = nullptr;
        if (snd_output_stdio_attach(&out, stderr, 0) == 0) {
            snd_pcm_hw_params_dump(hw.p, out);
            snd_pcm_sw_params_dump(sw.p, out);
            snd_output_close(out);
        }
    }
    // Set only after ALSA accepted all parameters. bytesPerFrame counts the hardware channels, not
    // the selected ones: one selected channel on a stream of two with 3-byte samples gives 6.
    activeChannels = selection;
    periodSize = unsigned(period);
    bytesPerFrame = format->bytesPerSample * int(channels);
}

void AlsaDeviceBase::prepare() {
    const int rc = alsaCalls().prepare(pcm);
    if (ALSA_FAILED(rc)) throw std::runtime_error(std::string("failed to prepare device: ") + snd_strerror(rc));
}

void AlsaDeviceBase::start() {
    // The first playback writes may have started the stream already (start threshold
    // of one period); starting it again would fail.
    if (alsaCalls().state(pcm) == SND_PCM_STATE_RUNNING) return;
    const int rc = alsaCalls().start(pcm);
    // If the stream turns out to be running after EBADFD, it was started between the check above
    // and this call, and the goal is reached.
    if (rc < 0 && !(rc == -EBADFD && alsaCalls().state(pcm) == SND_PCM_STATE_RUNNING)) {
        ALSA_FAILED(rc);
        throw std::runtime_error(std::string("failed to start ") + (forInput ? "capture" : "playback") +
                                 " pcm device : " + snd_strerror(rc));
    }
}

// The caller owns stalledSinceNs for one transfer: 0 means it has not waited yet, and the first
// wait stamps it. With a pollTimeoutMs of 100, a wait that begins more than 100 ms after that
// stamp throws.
void AlsaDeviceBase::waitForStream(int64_t& stalledSinceNs) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (stalledSinceNs == 0) stalledSinceNs = now;
    if (now - stalledSinceNs > int64_t(pollTimeoutMs) * 1000000) {
        throw std::runtime_error(forInput ? "capture stream stalled" : "playback stream stalled");
    }
    // A failing wait (an xrun, say) shows up in the next avail query. A stream that
    // reports ready without frames gets a short pause, so the real-time thread does not
    // spin on it.
    if (snd_pcm_wait(pcm, pollTimeoutMs) > 0) sleepNs(500000);
}

// Fills the ranges completely or throws. The frames may arrive in several pieces, with `done` as
// the offset into each range. The ranges need the length of the first one, which may be at most
// periodSize, because rawBuffer and scratch hold a single period.
void AlsaDeviceBase::readAll(const oaudio::AudioBufferView<const float>& inputs) {
    if (inputs.channels.empty()) return;
    size_t remaining = inputs.channels[0].size();
    size_t done = 0;
    int errors = 0;
    int64_t stalledSinceNs = 0;
    float* table[kMaxChannels];
    void* sources[kMaxChannels];
    const size_t ranges = std::min(inputs.channels.size(), size_t(channels));
    while (remaining > 0) {
        snd_pcm_sframes_t available = 0;
        snd_pcm_sframes_t delay = 0;
        const int rc = alsaCalls().availDelay(pcm, &available, &delay);
        // A removed device cannot be recovered, so this ends the transfer at once. After other
        // errors the query is repeated; five are tolerated per call and the sixth throws.
        if (rc == -ENODEV) throw std::runtime_error("device removed");
        if (rc < 0) {
            if (ALSA_FAILED(alsaCalls().recover(pcm, rc, 0))) throw std::runtime_error("input pcm recover failed");
            if (++errors > 5) throw std::runtime_error("input error counter overflow");
            continue;
        }
        // A negative count becomes 0 before the cast, which would otherwise turn it into a huge
        // unsigned number.
        const size_t n = std::min(size_t(std::max<snd_pcm_sframes_t>(available, 0)), remaining);
        if (n == 0) {
            waitForStream(stalledSinceNs);
            continue;
        }
        for (size_t i = 0; i < channels; ++i) {
            // The ranges hold the audio thread's own (non-const) buffers.
            table[i] = i < ranges ? const_cast<float*>(inputs.channels[i].first) + done : scratch.data() + done;
        }
        if (interleaved) {
            // ALSA has just reported these n frames as available, so a shorter read is treated as
            // a broken stream and not continued.
            const snd_pcm_sframes_t r = alsaCalls().readi(pcm, rawBuffer.data(), n);
            if (r != snd_pcm_sframes_t(n)) {
                throw std::runtime_error("snd_pcm_readi returned " + std::to_string(r) + ", should be " + std::to_string(n));
            }
            format->deinterleaveToFloat(rawBuffer.data(), table, int(channels), int(n));
        } else {
            // The channel blocks are packed for this piece's n: with 4-byte samples and n = 256
            // they begin at bytes 0, 1024, 2048 and so on.
            for (size_t i = 0; i < channels; ++i) sources[i] = rawBuffer.data() + i * size_t(format->bytesPerSample) * n;
            const snd_pcm_sframes_t r = alsaCalls().readn(pcm, sources, n);
            if (r != snd_pcm_sframes_t(n)) {
                throw std::runtime_error("snd_pcm_readn returned " + std::to_string(r) + ", should be " + std::to_string(n));
            }
            format->toFloatNonInterleaved(sources, table, int(channels), int(n));
        }
        remaining -= n;
        done += n;
    }
}

// Sends the whole ranges or throws. Unlike readAll it waits until there is room for everything
// that remains. The float ranges are not modified, so after a failed or partial write the rest can
// be converted again from them.
void AlsaDeviceBase::writeAll(const oaudio::AudioBufferView<float>& outputs) {
    if (outputs.channels.empty()) return;
    size_t remaining = outputs.channels[0].size();
    size_t done = 0;
    int errors = 0;
    int64_t stalledSinceNs = 0;
    const float* table[kMaxChannels];
    void* destinations[kMaxChannels];
    const size_t ranges = std::min(outputs.channels.size(), size_t(channels));
    while (remaining > 0) {
        snd_pcm_sframes_t available = 0;
        snd_pcm_sframes_t delay = 0;
        const int rc = alsaCalls().availDelay(pcm, &available, &delay);
        if (rc == -ENODEV || (rc >= 0 && available == 0)) throw std::runtime_error("device removed");
        // An underrun does not stop the stream, because of the stop threshold set in openStream;
        // it shows as a negative delay. The reset brings the delay back to 0, so new samples are
        // not queued behind the play position.
        if (rc >= 0 && delay < 0) snd_pcm_reset(pcm);
        if (rc < 0) {
            if (ALSA_FAILED(alsaCalls().recover(pcm, rc, 0))) throw std::runtime_error("output device pcm recover failed");
            if (++errors > 5) throw std::runtime_error("output error counter overflow");
            continue;
        }
        if (size_t(available) < remaining) {
            waitForStream(stalledSinceNs);
            continue;
        }
        const size_t n = remaining;
        for (size_t i = 0; i < channels; ++i) {
            // Surplus hardware channels play the scratch buffer of this direction, which open
            // fills with zeros and the output side never writes, so they stay silent.
            table[i] = i < ranges ? outputs.channels[i].first + done : scratch.data() + done;
        }
        snd_pcm_sframes_t w;
        if (interleaved) {
            format->interleaveFromFloat(table, rawBuffer.data(), int(channels), int(n));
            w = alsaCalls().writei(pcm, rawBuffer.data(), n);
        } else {
            for (size_t i = 0; i < channels; ++i) destinations[i] = rawBuffer.data() + i * size_t(format->bytesPerSample) * n;
            format->fromFloatNonInterleaved(table, destinations, int(channels), int(n));
            w = alsaCalls().writen(pcm, destinations, n);
        }
        // After a failed write the stream is prepared again and the same frames are retried. The
        // counter is shared with the query above, so both kinds of error together may occur five
        // times per call.
        if (w < 0) {
            if (ALSA_FAILED(alsaCalls().prepare(pcm))) {
                throw std::runtime_error(interleaved ? "writei prepare failed" : "writen prepare failed");
            }
            if (++errors > 5) throw std::runtime_error("output error counter overflow");
            continue;
        }
        if (w == 0) {
            waitForStream(stalledSinceNs);
            continue;
        }
        // A partial write moves the offset: with 256 frames remaining and 200 taken, the next pass
        // sends the 56 frames from offset 200.
        remaining -= size_t(w);
        done += size_t(w);
        snd_pcm_avail_update(pcm);
    }
}

// ---------------------------------------------------------------------------------
// The device

namespace {
// getActiveInputs and getActiveOutputs return references, so an absent direction needs an object
// that outlives the call.
const oaudio::ActiveChannels& emptySelection() {
    static const oaudio::ActiveChannels empty;
    return empty;
}

std::vector<std::string> numberedChannels(int n) {
    std::vector<std::string> names;
    for (int i = 1; i <= n; ++i) names.push_back("Channel #" + std::to_string(i));
    return names;
}

// Both lists must be ascending, as std::set_intersection requires, and so is the result: 44100,
// 48000 and 48000, 96000 share 48000.
template <typename T>
std::vector<T> shared(const std::vector<T>& a, const std::vector<T>& b) {
    std::vector<T> result;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(result));
    return result;
}
}  // namespace

AlsaDevice::AlsaDevice(const AlsaSoundcard& soundcard_) : Device(soundcard_.info), soundcard(soundcard_) {}

AlsaDevice::~AlsaDevice() {
    // The audio thread works on both directions through `this`, so it is joined before the PCMs
    // are closed and the members go away.
    audioThread.reset();
    if (capture) capture->closePcm();
    if (playback) playback->closePcm();
}

// Probes the directions separately, so a device whose capture fails can still be used for playback
// and the reverse. It throws only if neither works or the two have no rate or buffer size in
// common, since one open uses the same rate and size for both.
void AlsaDevice::init() {
    std::string errors;
    if (soundcard.hasCapture) {
        try {
            capture = std::make_unique<AlsaDeviceBase>(soundcard.pcmName, true);
            keyValueMap["alsa.capture.card"] = std::to_string(capture->card);
        } catch (const std::exception& e) {
            capture.reset();
            errors = e.what();
        }
    }
    if (soundcard.hasPlayback) {
        try {
            playback = std::make_unique<AlsaDeviceBase>(soundcard.pcmName, false);
            keyValueMap["alsa.playback.card"] = std::to_string(playback->card);
        } catch (const std::exception& e) {
            playback.reset();
            errors += (errors.empty() ? "" : ", ") + std::string(e.what());
        }
    }
    if (!capture && !playback) {
        ORVAN_LOG_INFO(errors);
        throw std::runtime_error("init error: " + errors);
    }
    if (capture && playback) {
        sampleRates = shared(capture->sampleRates, playback->sampleRates);
        if (sampleRates.empty()) throw std::runtime_error("capture&render does not share any sample rates");
        if (capture->defaultSampleRate == playback->defaultSampleRate) {
            defaultSampleRate = capture->defaultSampleRate;
        } else {
            // The defaults can differ when one direction lacks a rate: with 44100, 48000 for
            // capture and only 44100 for playback, the rule applied to the shared list gives
            // 44100.
            defaultSampleRate = defaultRateOf(sampleRates);
        }
        bufferSizes = shared(capture->bufferSizes, playback->bufferSizes);
        if (bufferSizes.empty()) throw std::runtime_error("capture&render does not share any buffer sizes");
    } else {
        const AlsaDeviceBase& only = capture ? *capture : *playback;
        sampleRates = only.sampleRates;
        defaultSampleRate = only.defaultSampleRate;
        bufferSizes = only.bufferSizes;
    }
    info.numInputs = capture ? int(capture->maxChannels) : 0;
    info.numOutputs = playback ? int(playback->maxChannels) : 0;

    // Aims at 10 ms: 48000 Hz gives 480 frames, and of 256 and 512 the latter is nearer, 32 away
    // against 224. The comparison is strict, so on a tie the earlier entry stays.
    const int target = int(defaultSampleRate / 100.0f);
    defaultBufferSize = bufferSizes.front();
    for (int size : bufferSizes) {
        if (std::abs(size - target) < std::abs(defaultBufferSize - target)) defaultBufferSize = size;
    }
}

std::vector<std::string> AlsaDevice::getInputChannelNames() { return numberedChannels(info.numInputs); }
std::vector<std::string> AlsaDevice::getOutputChannelNames() { return numberedChannels(info.numOutputs); }

const oaudio::ActiveChannels& AlsaDevice::getActiveInputs() {
    return capture ? capture->activeChannels : emptySelection();
}

const oaudio::ActiveChannels& AlsaDevice::getActiveOutputs() {
    return playback ? playback->activeChannels : emptySelection();
}

// Ends any earlier stream, then builds the new one step by step. Whichever step throws, close()
// undoes the ones before it and the exception goes on to the caller.
void AlsaDevice::open(float sampleRate_, int bufferSize_, oaudio::ActiveChannels inputs, oaudio::ActiveChannels outputs) {
    close();
    try {
        // Written as a negated range so that a NaN is refused as well. The upper bound is 2^32,
        // from which the cast to unsigned would be undefined; the lower one keeps the divisor
        // below from being 0.
        if (!(sampleRate_ >= 1.0f && sampleRate_ < 4294967296.0f)) throw std::invalid_argument("invalid sample rate");
        const unsigned rate = unsigned(sampleRate_);
        // Five buffer lengths in milliseconds, but at least 100: 4800 frames at 48000 Hz give 500,
        // while 480 frames give 50 and are raised to 100.
        const int timeoutMs = std::max(int(int64_t(bufferSize_ > 0 ? bufferSize_ : 0) * 5000 / int64_t(rate)), 100);
        for (AlsaDeviceBase* direction : {capture.get(), playback.get()}) {
            if (direction == nullptr) continue;
            const oaudio::ActiveChannels& selection = direction->forInput ? inputs : outputs;
            if (countSelected(selection) == 0) continue;
            direction->openStream(rate, bufferSize_, selection);
            // Sized by the negotiated period and not by the requested size, and allocated before
            // the audio thread exists.
            direction->rawBuffer.assign(size_t(direction->periodSize) * size_t(direction->bytesPerFrame), 0);
            direction->scratch.assign(direction->periodSize, 0.0f);
            direction->pollTimeoutMs = timeoutMs;
        }
        const bool captureOpen = capture && capture->pcm;
        const bool playbackOpen = playback && playback->pcm;
        if (!captureOpen && !playbackOpen) {
            throw std::runtime_error("no stream to open: no channel of the device is selected");
        }
        linked = false;
        if (captureOpen && playbackOpen) {
            // Each direction negotiated its period separately, but audioLoop moves one common
            // buffer size through both.
            if (capture->periodSize != playback->periodSize) {
                throw std::runtime_error("capture/render buffer size mismatch");
            }
            // Linked streams start and stop together. A refusal is not an error: the two are then
            // prepared, started and dropped one by one.
            const int rc = alsaCalls().link(playback->pcm, capture->pcm);
            if (rc < 0) {
                ORVAN_LOG_WARNING("Failed to link capture&render devices: " << snd_strerror(rc));
            } else {
                linked = true;
            }
        }
        sampleRate = sampleRate_;
        bufferSize = int(playbackOpen ? playback->periodSize : capture->periodSize);
        if (linked) {
            // In a linked pair this prepares the capture stream too.
            playback->prepare();
        } else {
            if (captureOpen) capture->prepare();
            if (playbackOpen) playback->prepare();
        }
        // An unlinked capture stream starts before the thread's first poll, which would
        // otherwise wait on a stream that never fills. Playback (with a linked capture
        // stream) is started by the audio thread itself after its priming writes, so
        // that no other thread touches a running PCM.
        if (!linked && captureOpen) capture->start();
        // Returns only after audioLoop has set `started` and rethrows what failed before that. The
        // loop reads sampleRate and bufferSize, so they must be set by now.
        audioThread = std::make_unique<AudioThread>(
            [this](std::atomic<bool>& started, std::atomic<bool>& stop) { audioLoop(started, stop); });
        opened = true;
    } catch (...) {
        close();
        throw;
    }
}

void AlsaDevice::close() {
    // Joined first, so that the audio thread is not using the PCMs while they are dropped and
    // closed. On a device that is already closed the remaining steps find nothing to do, which
    // open relies on.
    audioThread.reset();
    const bool captureOpen = capture && capture->pcm;
    const bool playbackOpen = playback && playback->pcm;
    // A failed open may leave PCMs open without `opened`; they are closed all the same.
    if (opened) {
        // A linked capture stream is stopped by the drop of the playback stream.
        if (!linked && captureOpen) alsaCalls().drop(capture->pcm);
        if (playbackOpen) alsaCalls().drop(playback->pcm);
    }
    if (linked && captureOpen && playbackOpen) alsaCalls().unlink(capture->pcm);
    if (capture) capture->closePcm();
    if (playback) playback->closePcm();
    opened = false;
}

// Body of the audio thread. Until it sets `started`, an exception reaches the caller of open;
// after that, errors go to notifySessionTerminated and the thread ends, while the PCMs stay open
// until close().
void AlsaDevice::audioLoop(std::atomic<bool>& started, std::atomic<bool>& stop) {
    AlsaDeviceBase* in = capture && capture->pcm ? capture.get() : nullptr;
    AlsaDeviceBase* out = playback && playback->pcm ? playback.get() : nullptr;
    const size_t frames = size_t(bufferSize);

    // One buffer per selected channel. The views built below point into these vectors, so they
    // must not be resized while the loop runs.
    std::vector<std::vector<float>> inputBuffers(in ? countSelected(in->activeChannels) : 0, std::vector<float>(frames));
    std::vector<std::vector<float>> outputBuffers(out ? countSelected(out->activeChannels) : 0, std::vector<float>(frames));
    oaudio::AudioBufferView<const float> inputView;
    oaudio::AudioBufferView<float> outputView;
    for (auto& b : inputBuffers) inputView.channels.push_back({b.data(), b.data() + frames});
    for (auto& b : outputBuffers) outputView.channels.push_back({b.data(), b.data() + frames});
    const auto outputRanges = outputView.channels;

    const int inCount = in ? std::max(snd_pcm_poll_descriptors_count(in->pcm), 0) : 0;
    const int outCount = out ? std::max(snd_pcm_poll_descriptors_count(out->pcm), 0) : 0;
    // The capture descriptors come first and those of playback follow at offset inCount; the
    // revents calls below depend on this layout.
    std::vector<pollfd> fds(size_t(inCount + outCount));
    if (inCount > 0) snd_pcm_poll_descriptors(in->pcm, fds.data(), unsigned(inCount));
    if (outCount > 0) snd_pcm_poll_descriptors(out->pcm, fds.data() + inCount, unsigned(outCount));
    if (fds.empty()) throw std::runtime_error("No poll descriptors");

    const int timeoutMs = std::max(int(double(bufferSize) * 5000.0 / double(sampleRate)), 100);
    // The pause for a wake-up without a ready stream: half a buffer less 100 microseconds, held
    // between 500 and 10000. 480 frames at 48000 Hz give 4900; 48 frames give 400, raised to 500.
    const int64_t half = int64_t(double(bufferSize) * 1000000.0 / double(sampleRate)) / 2 - 100;
    const int64_t idleUs = half > 10000 ? 10000 : (half > 500 ? half : 500);
    // The two priming cycles fill both playback periods before the first wait; the
    // stream then starts here, on the thread that owns the PCMs while they run (a start
    // from the opening thread would race with these writes). A failure up to here ends
    // the open.
    auto cycle = [&] {
        outputView.silent = true;
        inputView.silent = true;
        // A callback may have altered the output view; its ranges are put back in place.
        outputView.channels.assign(outputRanges.begin(), outputRanges.end());
        process(inputView, outputView);
        if (out) out->writeAll(outputView);
    };
    if (outCount > 0) {
        cycle();
        cycle();
        out->start();
    }
    started.store(true, std::memory_order_release);

    try {
        while (!stop.load(std::memory_order_acquire)) {
            if (poll(fds.data(), nfds_t(fds.size()), timeoutMs) <= 0) throw std::runtime_error("poll timed out");
            bool captureReady = false;
            bool playbackReady = false;
            unsigned short revents = 0;
            if (inCount > 0) {
                // ALSA has to translate the events, since the raw ones of a descriptor need not
                // match the direction of the PCM.
                const int rc = snd_pcm_poll_descriptors_revents(in->pcm, fds.data(), unsigned(inCount), &revents);
                if (rc < 0) throw std::runtime_error(std::string("poll revents error: ") + snd_strerror(rc));
                if (revents & POLLERR) throw std::runtime_error("capture poll error");
                captureReady = (revents & POLLIN) != 0;
            }
            if (outCount > 0) {
                const int rc = snd_pcm_poll_descriptors_revents(out->pcm, fds.data() + inCount, unsigned(outCount), &revents);
                if (rc < 0) throw std::runtime_error(std::string("poll revents error: ") + snd_strerror(rc));
                if (revents & POLLERR) throw std::runtime_error("render poll error");
                playbackReady = (revents & POLLOUT) != 0;
            }
            // With both directions open, playback sets the pace: a cycle runs when it has room,
            // with the previous input if capture has nothing new. Capture that is ready alone is
            // read at once, and the cycle follows when playback has room. In a capture-only stream
            // the read leads straight to the cycle.
            if (playbackReady) {
                if (captureReady) in->readAll(inputView);
            } else if (captureReady) {
                in->readAll(inputView);
                if (out != nullptr) continue;  // process once playback has room
            } else {
                sleepNs(idleUs * 1000);
                continue;
            }
            cycle();
        }
    } catch (...) {
        try {
            notifySessionTerminated(std::current_exception());
        } catch (...) {
            // A failing listener must not take the process down with the thread.
        }
    }
}

// ---------------------------------------------------------------------------------
// The device type

AlsaDeviceType::~AlsaDeviceType() {
    // Joined before the mutex is taken: a checkCards in progress needs that mutex, and waiting for
    // the thread while holding it could deadlock.
    timer.reset();
    std::lock_guard<std::mutex> lock(mutex);
    deviceMap.clear();
}

std::vector<oaudio::AudioDevice> AlsaDeviceType::devices() {
    ORVAN_LOG_TRACE("");
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<oaudio::AudioDevice> result;
    for (const auto& entry : deviceMap) result.push_back(entry.second->getInfo());
    return result;
}

std::shared_ptr<Device> AlsaDeviceType::getDevice(uint64_t id) {
    ORVAN_LOG_TRACE("");
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : deviceMap) {
        if (entry.second->getId() == id) return entry.second;
    }
    return nullptr;
}

// Brings deviceMap in line with the list and returns whether a device was added, removed or
// changed its default flag. The caller must hold the mutex.
bool AlsaDeviceType::updateDevices(const std::vector<AlsaSoundcard>& list) {
    bool changed = false;
    std::vector<std::string> gone;
    for (auto& entry : deviceMap) {
        auto found = std::find_if(list.begin(), list.end(),
                                  [&](const AlsaSoundcard& card) { return card.pcmName == entry.first; });
        if (found == list.end()) {
            // Only noted here, because erasing the entry now would invalidate the iterator of the
            // loop. The later erase drops just the map's reference, so a device held elsewhere
            // lives on.
            gone.push_back(entry.first);
        } else if (found->info.isDefault != entry.second->getInfo().isDefault) {
            entry.second->setDefault(found->info.isDefault);
            changed = true;
        }
    }
    for (const auto& key : gone) deviceMap.erase(key);
    changed = changed || !gone.empty();

    static thread_local std::mt19937 rng{std::random_device{}()};
    for (const auto& card : list) {
        ORVAN_LOG_TRACE("Processing device ID " << card.pcmName);
        // A known device is not probed again; it may be streaming at this moment.
        if (deviceMap.count(card.pcmName) != 0) continue;
        try {
            auto device = std::make_shared<AlsaDevice>(card);
            device->init();
            // Reached only when init has succeeded, so a device that failed its probe does not
            // appear in devices().
            deviceMap.emplace(card.pcmName, std::move(device));
            ORVAN_LOG_TRACE("Device ID " << card.pcmName << " added");
            changed = true;
        } catch (const std::exception&) {
            // A busy or failing device is tried again at a later tick; the pause keeps
            // two processes that probe each other's devices from colliding in step.
            sleepNs(int64_t(std::uniform_int_distribution<int>(100, 600)(rng)) * 1000000);
        }
    }
    ORVAN_LOG_TRACE("exit, #devices = " << deviceMap.size());
    return changed;
}

// Runs on the timer thread. A card list that cannot be read counts as empty text, so its
// disappearance is noticed like any other change.
void AlsaDeviceType::checkCards(const std::function<void()>& notify) {
    std::string content;
    {
        std::ifstream file(getAlsaCardsPath(), std::ios::binary);
        if (file) content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const size_t hash = std::hash<std::string>{}(content);
    if (hash == cardsHash) return;
    ORVAN_LOG_TRACE("ALSA cards hash mismatch");
    auto list = getAlsaSoundcards(ignoreList);
    if (!list) return;  // tried again at the next tick
    bool changed;
    {
        size_t count;
        {
            std::lock_guard<std::mutex> lock(mutex);
            count = deviceMap.size();
        }
        ORVAN_LOG_TRACE("enter, #devices = " << count << ", #devices in = " << list->size());
        std::lock_guard<std::mutex> lock(mutex);
        changed = updateDevices(*list);
    }
    if (changed) {
        // Stored only when the map changed. If a new card appears but its devices all fail to
        // open, the hash still differs at the next tick and the enumeration is repeated.
        cardsHash = hash;
        // Called after the mutex is released, so the listener can call devices() or getDevice().
        if (notify) notify();
    }
}

std::unique_ptr<DeviceType> createAlsaDeviceType(std::function<void()> notify) {
    auto type = std::make_unique<AlsaDeviceType>();
    if (const char* value = std::getenv("OAUDIO_ALSA_IGNORE_LIST")) {
        type->ignoreList = IgnoreList(value);
    }
    snd_lib_error_set_handler(silentAlsaErrors);
    // Must come last: with a first delay of 0 the first scan finishes inside the TimerThread
    // constructor and already uses the ignore list. The returned type thus has its devices, and
    // notify may run before this function returns. Without notify there is no timer and no scan.
    if (notify) {
        // A plain pointer is enough, because the destructor of the type joins the timer thread
        // before anything else.
        AlsaDeviceType* self = type.get();
        type->timer = std::make_unique<TimerThread>([self, notify] { self->checkCards(notify); }, 1000, 0);
    }
    return type;
}

}  // namespace dminternal
