// The back end for a DSP runtime hosted by an outside DSP host process, reached over
// the orpc method "dispatch" on a local endpoint. Requests go to the host as their
// exact text and the host's reply text comes back. When the host is not there (the
// dial is refused, or its endpoint fails the peer check) the back end answers the
// configuration queries from an off-line copy of the control API and everything else
// with the runtime status "Off-line" for the request's id.
//
// What you may rely on:
// - Every attempt dials afresh, so the host may come and go between requests.
// - Nothing is sent to an ipc:// endpoint that fails orpc::checkPeer: the request is
//   answered off-line instead, with an ERROR line naming the socket, its owner and mode.
// - The host gets 10000 ms to answer "qvctl_alloc" and 2000 ms for anything else; a
//   late, broken or refused reply gives an empty reply text (the request is not
//   answered) and is not retried. Other failures of an attempt are retried up to four
//   attempts in all, 200 ms apart, then thrown.
// - One caller at a time (the engine's main thread); the gain control runs its shell
//   commands on that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/Plugin.h"
#include "common/Properties.h"
#include "oaudio/AudioTypes.h"

struct qvctl_dispatch;

namespace plugin {

// One orpc "dispatch" exchange with the host: dial, send the text as "const char",
// receive the reply text and check its status. Throws orpc::ClientException for orpc
// failures (-97 when nobody serves the endpoint).
// trustedOwner: who besides root and this user may run the host's server.
std::string dispatchToHost(const std::string& url, int timeoutMs, const char* text, size_t length,
                           const std::string& trustedOwner = std::string());

class plugin_ladspa final : public Plugin {
public:
    // One attempt at the host; dispatchToHost unless a test puts another in its place.
    using Exchange = std::function<std::string(const std::string& url, int timeoutMs, const char* text, size_t length)>;

    static constexpr const char* kDefaultUrl = "ipc:///tmp/orvan/vantrel/vantrel_plugin.ipc";
    static constexpr int kTimeoutMs = 2000;
    static constexpr int kAllocTimeoutMs = 10000;
    static constexpr int kAttempts = 4;
    static constexpr std::chrono::milliseconds kRetryPause{200};

    // section: the "ladspa" sub-tree; deviceName and device: the engine's configured
    // device pattern and the device found for it (the empty record when none);
    // trustedOwner: who besides root and this user may serve the host's socket.
    // Throws for a bad "gain" block, a gain device that is not found, a command variable
    // that is neither "val" nor in the device's key/value map, and when the off-line
    // dispatcher cannot be created.
    plugin_ladspa(std::shared_ptr<properties::Props> section, const std::string& deviceName,
                  oaudio::AudioDevice device, std::string trustedOwner = std::string());
    ~plugin_ladspa() override;
    plugin_ladspa(const plugin_ladspa&) = delete;
    plugin_ladspa& operator=(const plugin_ladspa&) = delete;

    std::string dispatchMessage(const char* text, size_t length) override;
    void setMeasurementMode(bool) override {}
    GainRange getMasterGainRange() override;
    void setMasterGain(float value) override;
    float getMasterGain() override;
    bool hasMasterGain() override { return gain_ != nullptr; }

    const std::string& url() const { return url_; }
    const std::string& trustedOwner() const { return trusted_owner_; }
    void setExchange(Exchange exchange) { exchange_ = std::move(exchange); }

private:
    struct DispatcherDeleter {
        void operator()(qvctl_dispatch* dispatcher) const;
    };

    std::string offlineAnswer(const char* text, size_t length);

    oaudio::AudioDevice device_;
    std::unique_ptr<Gain> gain_;
    std::string url_;
    std::unique_ptr<qvctl_dispatch, DispatcherDeleter> offline_;
    std::string trusted_owner_;
    Exchange exchange_;
};

}  // namespace plugin
