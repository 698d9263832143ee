// The engine's request handler: answers the master-gain calls and measurement mode from
// a small local method table, notes the output channel count of qvctl_init, and hands
// every other request, byte for byte, to its one back end (the framework's or the DSP
// host's).
//
// What you may rely on:
// - dispatch() runs on one thread (the standard-input loop), one request at a time; the
//   back end's exceptions pass through it. Only the noise callback runs elsewhere (the
//   audio device's thread) and it touches nothing of the handler.
// - A master gain set to something other than a finite number never reaches the back
//   end, and a gain read back that is not finite is answered as a failure.
// - Switching measurement mode off always tells the back end, whatever the stop script
//   does; destroying the handler while on switches off first.
// - Every command runs with an empty standard input: the engine's own is the request
//   stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/Plugin.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/plugin_x7m.h"
#include "common/Properties.h"
#include "nxdsp/allocator.h"
#include "oaudio/AudioTypes.h"

struct jsonrpc_server;
struct jsonrpc_request;

class RpcHandler {
public:
    // Builds the back end of one kind ("x7m" or "ladspa") from its section. The default
    // builds the real ones; tests put a fake in its place.
    using BackendFactory = std::function<std::unique_ptr<plugin::Plugin>(
        const std::string& kind, std::shared_ptr<properties::Props> section, const std::string& deviceName,
        const oaudio::AudioDevice& device, const std::string& trustedOwner)>;

    struct Options {
        BackendFactory factory;
        // Where the framework back end reads its events and sends its updates; its
        // trustedOwner is replaced by the configuration's "ipc_trusted_owner".
        plugin::X7mEndpoints x7m;
    };

    // Room of the local table: 256 tokens, so a 64-channel qvctl_output_delay_gain_set
    // (209 tokens) is forwarded instead of refused.
    static constexpr int kMaxTokens = 256;
    static constexpr int kSampleRate = 48000;

    explicit RpcHandler(std::shared_ptr<properties::Props> props);
    RpcHandler(std::shared_ptr<properties::Props> props, Options options);
    ~RpcHandler();
    RpcHandler(const RpcHandler&) = delete;
    RpcHandler& operator=(const RpcHandler&) = delete;

    std::string dispatch(const char* request, size_t length);

    // Never throws: a failure is logged at ERROR and ends the switch there.
    void setMeasurementMode(bool on);
    // Runs measurement/onStart (on) or measurement/onStop (off); throws for a missing key.
    void runScript(bool on);

    bool inMeasurementMode() const { return measurement_.load(); }
    int channelCount() const { return channels_; }
    const oaudio::AudioDevice& device() const { return device_; }

private:
    static int onMasterGainSet(int id, void* user, void* context, const jsonrpc_request* req, char* out, size_t size);
    static int onMasterGainGet(int id, void* user, void* context, const jsonrpc_request* req, char* out, size_t size);
    static int onMasterGainRangeGet(int id, void* user, void* context, const jsonrpc_request* req, char* out,
                                    size_t size);
    static int onMeasurementModeSet(int id, void* user, void* context, const jsonrpc_request* req, char* out,
                                    size_t size);
    static int onInit(int id, void* user, void* context, const jsonrpc_request* req, char* out, size_t size);

    jsonrpc_server* table_ = nullptr;
    std::shared_ptr<properties::Props> props_;
    oaudio::AudioDevice device_;
    std::unique_ptr<oaudio::AudioSession> session_;
    std::unique_ptr<oaudio::CallbackToken> noise_;
    std::atomic<bool> measurement_{false};
    std::unique_ptr<plugin::Plugin> backend_;
    int sample_rate_ = kSampleRate;
    int channels_ = 8;
    nxdsp_malloc_allocator allocator_{};
    bool allocator_ready_ = false;
    const char* request_ = nullptr;  // the request being handled, for qvctl_init's error
    size_t request_length_ = 0;
};
