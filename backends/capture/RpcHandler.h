// capture::RpcHandler: the capture daemon's service. It follows the audio layer's
// device list (the configured name is a case-insensitive POSIX extended expression,
// searched in device names), keeps the capture gain of the current device, runs at
// most one capture and serves its blocks to data requests.
//
// What you may rely on:
// - Lock order: handler mutex, then the capture slot's mutex. The seven ordinary
//   operations hold the handler mutex for their whole run; data requests run on nng
//   threads and take only the slot's mutex, to copy the capture's shared reference.
// - Device selection runs one at a time (the constructor's run included); it takes the
//   handler mutex only to write the current device and gain. A device-list change is
//   handed from the audio layer's timer thread to the handler's own selection thread,
//   which the audio layer calls with its lock held: selecting there would take the
//   handler mutex under that lock, the reverse of every request's order.
// - Every refusal is an orpc::ServerException with an empty text: -94 no device or no
//   gain, -95 bad parameters.
// - A running capture outlives the replacement or removal of its device until it is
//   stopped. The destructor stops serving before anything a request uses goes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backends/capture/AudioCallbackHandler.h"
#include "backends/capture/Gain.h"
#include "backends/capture/Settings.h"
#include "common/Properties.h"
#include "oaudio/AudioTypes.h"
#include "orpc/CaptureServer.h"

namespace capture {

extern const char* const kDefaultNotificationUrl;

// What a data request reaches: outlives every request (the server stops first).
struct CaptureSlot {
    std::mutex mutex;
    std::shared_ptr<AudioCallbackHandler> capture;
};

// The raw handler of the data method; user is a CaptureSlot.
void onCaptureDataRequest(void* user, nng_msg* reply);

class RpcHandler : public CaptureServer {
public:
    // deviceName empty: "deviceName" of the tree (no fallback). Throws
    // std::runtime_error "Capture: No device name given" when that is empty too.
    RpcHandler(std::shared_ptr<properties::Props> props, const std::string& deviceName, const std::string& url,
               const std::string& notificationUrl, const orpc::SocketAccess& access = orpc::SocketAccess());
    ~RpcHandler() override;

    // The first device with inputs whose name matches; the empty record when none.
    // Throws the expression library's error for a malformed name.
    oaudio::AudioDevice findDevice(const std::string& name) const;
    // Makes the device current and rebuilds the gain; a gain failure propagates (the
    // device then stays current without a gain until the caller resets it).
    void setDevice(oaudio::AudioDevice device);
    // The device-list callback; never throws.
    void onUpdatedDeviceList();
    // One call to the notification back-end; failures are logged at WARNING.
    void sendDeviceInfoChangedNotification(const std::string& url);

    oaudio::AudioDevice currentDevice() const;
    const Settings& settings() const { return settings_; }

protected:
    capture_info_msg getCaptureInfo() const override;
    gain_info_msg getCaptureGainInfo() const override;
    gain_msg getCaptureGain() const override;
    void setCaptureGain(const gain_msg& gain) override;
    capture_channel_info_msg getCaptureChannelInfo(const index_msg& channel) const override;
    void startCapture(const capture_info_msg& info) override;
    void stopCapture() override;

private:
    void resetDevice();
    void selectionLoop();

    std::shared_ptr<properties::Props> props_;
    mutable std::mutex mutex_;
    std::string device_name_;
    Settings settings_;
    std::string notification_url_;
    // Who besides root and this user may serve the notification endpoint.
    std::string trusted_owner_;
    oaudio::AudioDevice device_;
    std::unique_ptr<oaudio::CallbackToken> subscription_;
    std::unique_ptr<Gain> gain_;
    CaptureSlot slot_;
    std::mutex selection_mutex_;  // serialises runs of onUpdatedDeviceList
    std::mutex change_mutex_;     // guards the two flags below
    std::condition_variable change_cv_;
    bool change_pending_ = false;
    bool selection_stop_ = false;
    std::thread selection_thread_;
};

}  // namespace capture
