/*
 * Serves the capture requests: it selects the input device, answers questions about it and its
 * gain, and starts and stops the one current capture. A device-change callback only wakes the
 * selection thread, which looks for the device again and tells peers when it has changed. The
 * device and gain are guarded by mutex_, the running capture by the slot's own mutex, so data
 * requests do not wait for control requests. Where both are needed, mutex_ is taken first.
 * Captures are moved out of the slot under its mutex and released after it is unlocked.
 */
#include "backends/capture/RpcHandler.h"

#include <regex.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/log/Log.h"
#include "oaudio/oaudio.h"
#include "orpc/Client.h"
#include "orpc/Protocol.h"
#include "orpc/ServerCore.h"

namespace capture {

// Used when sendDeviceInfoChangedNotification is given an empty address.
const char* const kDefaultNotificationUrl = "ipc:///tmp/orvan/vantrel/notification.ipc";

namespace {

[[noreturn]] void refuse(int32_t status) { throw orpc::ServerException(status, ""); }

// The reply's text stays empty, as the service's clients expect; the reason goes to one
// log line so that whoever reads the daemon's log learns why the request was refused.
[[noreturn]] void refuseWithReason(int32_t status, const char* request, const std::string& reason) {
    ORVAN_LOG_WARNING(request << " refused: " << reason);
    refuse(status);
}

std::string noDeviceReason(const std::string& wanted) {
    return "no capture device in use: '" + wanted + "' was not found or could not be opened";
}

// Tells the two causes of a missing gain apart: no device at all, or a device without a level
// control. The callers hold mutex_ while passing the current device.
std::string noGainReason(const oaudio::AudioDevice& device, const std::string& wanted) {
    if (device == oaudio::AudioDevice()) return noDeviceReason(wanted);
    return "no capture gain: device '" + device.name +
           "' has no input gain control and vantrel_capture.json has no \"gain\" section";
}

// Copies text into a fixed field, NUL-filled; a text as long as the field or longer
// fills it without a terminator.
template <size_t N>
void copyField(char (&field)[N], const std::string& text, size_t limit = N) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), limit));
}

template <typename T>
std::string listText(const std::vector<T>& values) {
    std::string text;
    // The cast drops fractions so that rates read as whole numbers: 44100.0 and 48000.0 give
    // "44100, 48000".
    for (const T& v : values) text += (text.empty() ? "" : ", ") + std::to_string(static_cast<int64_t>(v));
    return text.empty() ? "none" : text;
}

std::string paramsText(const capture_info_msg& info) {
    return "channels=" + std::to_string(info.num_channels) + ",frames=" + std::to_string(info.frames_per_block) +
           ",samplerate=" + std::to_string(info.sample_rate);
}

// Owns one compiled pattern for its lifetime. Copying is ruled out because two owners would free
// the same compiled data twice.
class PosixRegex {
public:
    // origin: where the pattern was given, for the message of a pattern that does not
    // compile.
    PosixRegex(const std::string& pattern, const std::string& origin) {
        const int rc = regcomp(&regex_, pattern.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
        if (rc != 0) {
            char text[256];
            regerror(rc, &regex_, text, sizeof(text));
            // A throwing constructor does not run the destructor, so regfree is not called on a
            // pattern that failed to compile.
            throw std::runtime_error("Device name '" + pattern + "' (" + origin +
                                     ") is not a valid regular expression: " + text);
        }
    }
    ~PosixRegex() { regfree(&regex_); }
    PosixRegex(const PosixRegex&) = delete;
    PosixRegex& operator=(const PosixRegex&) = delete;
    // The match ignores case and is not anchored: "usb" finds "My USB Input". A name that must
    // match in full needs ^ and $ in the pattern.
    bool search(const std::string& text) const { return regexec(&regex_, text.c_str(), 0, nullptr, 0) == 0; }

private:
    regex_t regex_;
};

}  // namespace

// Takes its own reference under the slot mutex and serves the request without that mutex, so a
// start or stop can swap the capture while a request waits for a block. If the capture was swapped
// out meanwhile, this reference may be the last one, and the capture's clean-up then runs on this
// thread.
void onCaptureDataRequest(void* user, nng_msg* reply) {
    auto* slot = static_cast<CaptureSlot*>(user);
    std::shared_ptr<AudioCallbackHandler> capture;
    if (slot != nullptr) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        capture = slot->capture;
    }
    if (!capture) {
        orpc_msg_append_status(reply, STATUS_INVALID_STATE, "%s", "user_data == null");
        return;
    }
    capture->getCaptureData(reply);
}

// A device name passed in wins over the configured one. The selection thread runs before the
// change callback is registered, so an early change finds it ready. The first selection is made at
// the end, on the constructing thread; a device that is not found is logged there and does not
// make construction fail.
RpcHandler::RpcHandler(std::shared_ptr<properties::Props> props, const std::string& deviceName,
                       const std::string& url, const std::string& notificationUrl, const orpc::SocketAccess& access)
    : CaptureServer(url, access),
      props_(std::move(props)),
      device_name_(deviceName.empty() ? properties::get<std::string>(*props_, "deviceName") : deviceName),
      settings_(readSettings(*props_)),
      notification_url_(notificationUrl),
      trusted_owner_(access.trusted_owner) {
    if (device_name_.empty()) {
        throw std::runtime_error("Capture: No device name given");
    }
    // A second registration of one method aborts, so the typed one goes first.
    orpc_server_remove_handler(server, kCaptureDataGet);
    // The handler gets the slot, not a capture, so it stays valid across starts and stops.
    orpc_server_set_handler(server, kCaptureDataGet, onCaptureDataRequest, &slot_);
    startServer();
    selection_thread_ = std::thread([this] { selectionLoop(); });
    try {
        // Does no more than set a flag and wake the thread, so the notifying thread is not held up
        // by a selection. Several changes before the thread wakes lead to one selection.
        subscription_ = oaudio::registerDevicesChangedCallback([this] {
            std::lock_guard<std::mutex> lock(change_mutex_);
            change_pending_ = true;
            change_cv_.notify_one();
        });
    } catch (...) {
        {
            // The destructor does not run when the constructor throws, and destroying a thread
            // that is still joinable ends the program. The thread is therefore stopped and joined
            // here before the error goes on.
            std::lock_guard<std::mutex> lock(change_mutex_);
            selection_stop_ = true;
        }
        change_cv_.notify_one();
        selection_thread_.join();
        throw;
    }
    onUpdatedDeviceList();
}

void RpcHandler::selectionLoop() {
    std::unique_lock<std::mutex> lock(change_mutex_);
    for (;;) {
        change_cv_.wait(lock, [this] { return change_pending_ || selection_stop_; });
        // Stop wins over a pending change, so no new selection begins during shutdown.
        if (selection_stop_) return;
        // Cleared before the selection runs, so a change that arrives during the run causes
        // another one.
        change_pending_ = false;
        // Released during the selection so that the change callback and the destructor can set
        // their flags meanwhile.
        lock.unlock();
        onUpdatedDeviceList();
        lock.lock();
    }
}

// The order matters: the subscription is dropped before the selection thread is told to stop, and
// the thread is joined before the capture and gain are released, so no selection can build a new
// gain during the clean-up.
RpcHandler::~RpcHandler() {
    ORVAN_LOG_DEBUG("");
    stop();
    subscription_.reset();
    {
        std::lock_guard<std::mutex> lock(change_mutex_);
        selection_stop_ = true;
    }
    change_cv_.notify_one();
    selection_thread_.join();
    sendDeviceInfoChangedNotification(notification_url_);
    std::shared_ptr<AudioCallbackHandler> capture;
    {
        std::lock_guard<std::mutex> lock(slot_.mutex);
        capture = std::move(slot_.capture);
    }
    // The flag makes a data request still working on this capture end with "cancelled" at its next
    // try. That request's reference keeps the capture alive until then.
    if (capture) capture->stop();
    capture.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    gain_.reset();
}

oaudio::AudioDevice RpcHandler::findDevice(const std::string& name) const {
    // The name is the file's "deviceName" unless -d gave another one.
    const std::string file = properties::fileOf(*props_);
    // Only chooses the wording of the error for a bad pattern: the settings file or the command
    // line.
    const bool fromFile = properties::get<std::string>(*props_, "deviceName", std::string()) == name;
    PosixRegex expression(name, fromFile ? "\"deviceName\"" + (file.empty() ? std::string() : " in " + file)
                                         : std::string("-d"));
    for (const auto& device : oaudio::getDevices()) {
        // The first match in the library's order wins, and devices without inputs are passed over.
        // With no match the empty record is returned, which the callers treat as no device.
        if (device.numInputs != 0 && expression.search(device.name)) return device;
    }
    return oaudio::AudioDevice();
}

void RpcHandler::setDevice(oaudio::AudioDevice device) {
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = std::move(device);
    // Dropped before the new gain is built, so if createGain throws, no gain of the former device
    // is left. The caller then clears the device as well.
    gain_.reset();
    // Gets the member, not the parameter, because a device-driven gain keeps pointing at the
    // record it is given.
    gain_ = createGain(device_, *props_);
}

void RpcHandler::resetDevice() {
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = oaudio::AudioDevice();
    gain_.reset();
}

// Returns a copy, so the caller can compare it without holding mutex_.
oaudio::AudioDevice RpcHandler::currentDevice() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_;
}

// Brings the current device in line with the device list. A device that is found again unchanged
// keeps its gain and causes no notice. The running capture is not touched here; it goes on until a
// start, a stop or the destructor takes it out of the slot.
void RpcHandler::onUpdatedDeviceList() {
    // The constructor and the selection thread both come here, and their runs must not overlap.
    std::lock_guard<std::mutex> serial(selection_mutex_);
    ORVAN_LOG_INFO("Devices updated");
    // Only this function writes the current device, so reading it here needs no lock
    // beyond the serialisation of its runs.
    bool hadDevice = false;
    // Set inside the try but declared outside it, because the handler below needs to know whether
    // peers had a device to lose.
    try {
        const oaudio::AudioDevice current = currentDevice();
        hadDevice = current != oaudio::AudioDevice();
        const oaudio::AudioDevice found = findDevice(device_name_);
        if (found == oaudio::AudioDevice()) {
            if (hadDevice) {
                // Cleared before the notice, so a peer that asks again sees no device.
                resetDevice();
                sendDeviceInfoChangedNotification(notification_url_);
                ORVAN_LOG_ERROR("Device '" << current.name << "' removed");
                return;
            }
            // Goes to the handler below, which logs it. With no earlier device, no notice is sent.
            throw std::runtime_error("Device '" + device_name_ + "' not found");
        }
        if (found != current) {
            ORVAN_LOG_INFO("Setting device to use '" << found.name << "'");
            setDevice(found);
            sendDeviceInfoChangedNotification(notification_url_);
        }
    } catch (const std::exception& e) {
        // Also reached by a bad name pattern or faulty gain settings. The device is then cleared,
        // so later requests are refused instead of running on a half-made selection.
        ORVAN_LOG_ERROR(e.what());
        resetDevice();
        // A failed selection that replaced a device: peers must hear that it is gone.
        if (hadDevice) sendDeviceInfoChangedNotification(notification_url_);
    }
}

void RpcHandler::sendDeviceInfoChangedNotification(const std::string& url) {
    try {
        // A new client is made for each notice. Failures are only logged, so a missing listener
        // stops neither a selection nor the destructor, from which an exception must not escape.
        orpc::Client client(url.empty() ? kDefaultNotificationUrl : url, 100, trusted_owner_);
        notification_change_msg change{CAPTURE_DEVICE_CHANGED};
        client.call("vantrel_notification_change_set", change);
    } catch (const std::exception& e) {
        ORVAN_LOG_WARNING(e.what());
    }
}

capture_info_msg RpcHandler::getCaptureInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_ == oaudio::AudioDevice()) {
        refuseWithReason(STATUS_INVALID_STATE, "vantrel_capture_info_get", noDeviceReason(device_name_));
    }
    capture_info_msg info{};
    // Reports what a start would accept: one channel when channels are summed, otherwise all
    // inputs. Configured rates and sizes above zero replace the device's defaults.
    info.num_channels = settings_.sum_channels ? 1 : device_.numInputs;
    info.sample_rate = settings_.samplerate > 0 ? settings_.samplerate
                                                : static_cast<int32_t>(device_.getDefaultSampleRate());
    info.frames_per_block = settings_.buffer_size > 0 ? settings_.buffer_size : device_.getDefaultBufferSize();
    // The limit of one less than the field keeps a terminating NUL after a name that is too long.
    copyField(info.device_name, device_.description.empty() ? device_.name : device_.description,
              sizeof(info.device_name) - 1);
    ORVAN_LOG_DEBUG(paramsText(info));
    return info;
}

capture_channel_info_msg RpcHandler::getCaptureChannelInfo(const index_msg& channel) const {
    ORVAN_LOG_DEBUG("");
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_ == oaudio::AudioDevice())
        refuseWithReason(STATUS_INVALID_STATE, "vantrel_capture_channel_info_get", noDeviceReason(device_name_));
    if (channel.index < 0 || channel.index >= device_.numInputs)
        refuseWithReason(STATUS_INVALID_ARGUMENT, "vantrel_capture_channel_info_get",
                         "channel " + std::to_string(channel.index) + " is not one of the " +
                             std::to_string(device_.numInputs) + " inputs of device '" + device_.name + "'");
    const auto names = device_.getInputChannelNames();
    // The name list can be shorter than the input count, so the index is checked against it as
    // well.
    if (size_t(channel.index) >= names.size()) refuse(STATUS_INVALID_ARGUMENT);
    capture_channel_info_msg reply{};
    copyField(reply.channel_name, names[size_t(channel.index)]);
    return reply;
}

gain_info_msg RpcHandler::getCaptureGainInfo() const {
    ORVAN_LOG_DEBUG("");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gain_) refuseWithReason(STATUS_INVALID_STATE, "vantrel_capture_gain_info_get", noGainReason(device_, device_name_));
    gain_info_msg info{};
    const auto range = gain_->getRange();
    info.min_value = range.first;
    info.max_value = range.second;
    info.step_size = gain_->getStepSize();
    copyField(info.units, gain_->getUnits());
    return info;
}

gain_msg RpcHandler::getCaptureGain() const {
    ORVAN_LOG_DEBUG("");
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gain_) refuseWithReason(STATUS_INVALID_STATE, "vantrel_capture_gain_get", noGainReason(device_, device_name_));
    return gain_msg{0, gain_->getValue()};
}

void RpcHandler::setCaptureGain(const gain_msg& gain) {
    ORVAN_LOG_DEBUG("gain = " << gain.gain);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gain_) refuseWithReason(STATUS_INVALID_STATE, "vantrel_capture_gain_set", noGainReason(device_, device_name_));
    gain_->setValue(gain.gain);
}

// Checks the request against the device, opens a session and swaps the new capture into the slot.
// mutex_ is held throughout, so the device cannot change and no other start or stop can run in
// between. If a check or the opening fails, the capture already running stays in the slot.
void RpcHandler::startCapture(const capture_info_msg& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device_ == oaudio::AudioDevice())
        refuseWithReason(STATUS_INVALID_STATE, "vantrel_capture_start", noDeviceReason(device_name_));
    const auto sizes = device_.getSupportedBufferSizes();
    const auto rates = device_.getSupportedSampleRates();
    const bool sizeOk = std::find(sizes.begin(), sizes.end(), info.frames_per_block) != sizes.end();
    // Compared as whole numbers, so a supported rate of 44100.0 matches a requested 44100.
    const bool rateOk = std::any_of(rates.begin(), rates.end(), [&](float r) {
        return static_cast<int64_t>(r) == static_cast<int64_t>(info.sample_rate);
    });
    if (!sizeOk || !rateOk) {
        ORVAN_LOG_ERROR(paramsText(info));
        refuseWithReason(STATUS_INVALID_ARGUMENT, "vantrel_capture_start",
                         "device '" + device_.name + "' takes sample rates " + listText(rates) +
                             " and frames per block " + listText(sizes) + ", not " + paramsText(info));
    }
    int32_t count = info.num_channels;
    if (settings_.sum_channels) {
        if (info.num_channels != 1) {
            ORVAN_LOG_ERROR("Channel summation active, only one channel allowed");
            refuseWithReason(STATUS_INVALID_ARGUMENT, "vantrel_capture_start",
                             "\"sum_channels\" of vantrel_capture.json delivers one channel, not " +
                                 std::to_string(info.num_channels));
        }
        // Summing needs every input opened, although the client receives one channel.
        count = device_.numInputs;
    } else if (count < 1 || count > device_.numInputs) {
        ORVAN_LOG_ERROR(paramsText(info));
        refuseWithReason(STATUS_INVALID_ARGUMENT, "vantrel_capture_start",
                         "device '" + device_.name + "' has " + std::to_string(device_.numInputs) +
                             " inputs: num_channels must be 1 to " + std::to_string(device_.numInputs) + ", not " +
                             std::to_string(info.num_channels));
    }
    oaudio::ActiveChannels inputs;
    // Picks the first inputs: 2 channels on an 8-input device open inputs 0 and 1.
    inputs.mask.assign(size_t(count), true);
    // A running capture with "wait_for_fifo" can hold the device's callback lock for up
    // to a second per block while nobody reads; opening the new session and registering
    // its callback need that lock, so the running one stops waiting while it is replaced
    // (and waits again if the new one is refused).
    std::shared_ptr<AudioCallbackHandler> running;
    {
        std::lock_guard<std::mutex> slotLock(slot_.mutex);
        running = slot_.capture;
    }
    // Clears the yield flag again on every early exit, including a thrown refusal, unless the
    // capture has been replaced.
    struct YieldWhileReplacing {
        std::shared_ptr<AudioCallbackHandler> capture;
        bool replaced = false;
        explicit YieldWhileReplacing(std::shared_ptr<AudioCallbackHandler> c) : capture(std::move(c)) {
            if (capture) capture->yieldToReplacement(true);
        }
        ~YieldWhileReplacing() {
            if (capture && !replaced) capture->yieldToReplacement(false);
        }
    } yielding(std::move(running));
    std::unique_ptr<oaudio::AudioSession> session;
    {
        // Covers both the opening and, on a width mismatch, the release of the session.
        std::lock_guard<std::mutex> sessionLock(sessionLifetimeMutex());
        session = device_.openSession(static_cast<float>(info.sample_rate), info.frames_per_block, inputs,
                                      oaudio::ActiveChannels());
        // A device already open at a larger selection hands out that selection; a
        // capture of another width than asked would cut the client's interleaved blocks.
        const auto active = session->getActiveInputs();
        const auto opened = std::count(active.mask.begin(), active.mask.end(), true);
        if (opened != count) {
            // Released by hand before the throw, so that the closing falls under the session lock.
            session.reset();
            ORVAN_LOG_ERROR(paramsText(info));
            refuseWithReason(STATUS_INVALID_ARGUMENT, "vantrel_capture_start",
                             "device '" + device_.name + "' is already open with " + std::to_string(opened) +
                                 " inputs, not the " + std::to_string(count) + " asked for");
        }
    }
    ORVAN_LOG_DEBUG(paramsText(info));
    const bool replacing = yielding.capture != nullptr;
    // A replacement starts out yielding, because its callback could otherwise wait for a reader
    // while the old capture is still being removed.
    auto capture = std::make_shared<AudioCallbackHandler>(std::move(session), settings_, replacing);
    // A second reference, since capture is moved into the slot and the yield flag has to be
    // cleared afterwards.
    const std::shared_ptr<AudioCallbackHandler> fresh = capture;
    std::shared_ptr<AudioCallbackHandler> previous;
    {
        std::lock_guard<std::mutex> slotLock(slot_.mutex);
        previous = std::move(slot_.capture);
        slot_.capture = std::move(capture);
    }
    // Tells the guard not to make the old capture wait again.
    yielding.replaced = previous == yielding.capture;
    if (previous) previous->stop();
    if (replacing) {
        // Let go of the replaced capture (its callback leaves the device here unless a
        // data request still holds it) before the new one may wait for its reader.
        previous.reset();
        // This and previous are the references this function holds; both must go for the old
        // capture to be destroyed here.
        yielding.capture.reset();
        fresh->yieldToReplacement(false);
    }
}

void RpcHandler::stopCapture() {
    ORVAN_LOG_DEBUG("");
    // Declared before the lock, so it is destroyed after mutex_ is released and the capture's
    // clean-up does not hold up other requests. With no capture running, the call does nothing.
    std::shared_ptr<AudioCallbackHandler> previous;
    std::lock_guard<std::mutex> lock(mutex_);
    {
        std::lock_guard<std::mutex> slotLock(slot_.mutex);
        previous = std::move(slot_.capture);
    }
    if (previous) previous->stop();
}

}  // namespace capture
