/*
 * Answers a few gain and measurement requests itself and passes the rest to a back end. The
 * constructor builds that back end from the configuration and then fills a local method table
 * whose entries carry the handler object as their user pointer. dispatch runs each request through
 * the table: a local handler either writes a reply or returns JSONRPC_FORWARD, and a forwarded or
 * unknown request goes to the back end, whose answer is returned unchanged. qvctl_init is only
 * listened to, for the channel count that setMeasurementMode later hands to the measurement
 * scripts.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/RpcHandler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/config/EngineConfig.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/engine/Noise.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/jsonrpc/jsonrpc.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/AudioDeviceSearch.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/plugin_ladspa.h"
#include "common/log/Log.h"
#include "common/utils/Exec.h"
#include "oaudio/oaudio.h"

namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusFailure = 28673;          // 0x7001
constexpr int kStatusInvalidArgument = 28675;  // 0x7003
constexpr int kStatusNotImplemented = 28677;   // 0x7005
// Bounds only the replies the local handlers write; an answer from the back end comes back as a
// string and may be longer.
constexpr size_t kReplySize = 512;
// At most five methods are registered below. A full table refuses further entries, so raise this
// before the count passes eight.
constexpr int kMaxHandlers = 8;

// The default-constructed device stands for "none configured"; setMeasurementMode compares with it
// to decide whether to play noise.
const oaudio::AudioDevice kNoDevice;

RpcHandler* self(void* user) { return static_cast<RpcHandler*>(user); }

int writeStatus(int id, char* out, size_t size, int status) {
    return jsonrpc_write_result(id, out, size, "{\"status\":%d}", status);
}

// The reply `answer` writes; when the back end throws instead, a status reply: not
// implemented for what this back end lacks, a failure for anything else.
template <typename Answer>
int answerOrStatus(int id, char* out, size_t size, Answer&& answer) {
    int status = kStatusFailure;
    try {
        return answer();
    } catch (const plugin::NotImplemented& e) {
        ORVAN_LOG_ERROR(e.what());
        status = kStatusNotImplemented;
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
        status = kStatusFailure;
    }
    return writeStatus(id, out, size, status);
}

// The params' "gain" as a finite number, or false. The scanner's own float reading
// takes any text (null reads as 0 dB, full volume), so the token is read here.
bool finiteGain(const jsonrpc_request* req, float* gain) {
    const jsonrpc_token* token = nullptr;
    // Only a bare value is taken: the string "-6" is refused although its text is a number.
    if (jsonrpc_scan_params(req, "gain:t", &token) != 1 || token == nullptr || token->kind != JSONRPC_PRIMITIVE) {
        return false;
    }
    const size_t length = static_cast<size_t>(token->end - token->start);
    char text[64];
    // The copy needs room for its NUL, so 63 characters are the longest number taken.
    if (length == 0 || length >= sizeof text) {
        return false;
    }
    std::memcpy(text, req->text + token->start, length);
    text[length] = '\0';
    char* end = nullptr;
    const float value = std::strtof(text, &end);
    // strtof must use up the whole text: 1.5dB stops at the d and null reads nothing, so both are
    // refused. The text nan, or 1e99, which overflows to infinity, is read to its end and fails
    // the isfinite test instead. For -6.5 the end lies four characters on and the gain is stored.
    if (end != text + length || !std::isfinite(value)) {
        return false;
    }
    *gain = value;
    return true;
}

std::unique_ptr<plugin::Plugin> buildBackend(const std::string& kind, std::shared_ptr<properties::Props> section,
                                             const std::string& deviceName, const oaudio::AudioDevice& device,
                                             const std::string& trustedOwner, plugin::X7mEndpoints endpoints) {
    if (kind == "x7m") {
        endpoints.trustedOwner = trustedOwner;
        return std::make_unique<plugin::plugin_x7m>(std::move(section), std::move(endpoints));
    }
    return std::make_unique<plugin::plugin_ladspa>(std::move(section), deviceName, device, trustedOwner);
}

}  // namespace

RpcHandler::RpcHandler(std::shared_ptr<properties::Props> props) : RpcHandler(std::move(props), Options()) {}

RpcHandler::RpcHandler(std::shared_ptr<properties::Props> props, Options options) : props_(std::move(props)) {
    const std::string deviceName = properties::get<std::string>(*props_, "deviceName", std::string());
    // Without a name device_ stays default-constructed, and measurement mode then plays no noise.
    if (!deviceName.empty()) {
        device_ = plugin::getAudioDevice(deviceName, false);
        ORVAN_LOG_DEBUG("Found device '" << device_.name << "'");
    }
    plugin::checkEngineBackends(*props_);
    const bool x7m = properties::has(*props_, "x7m");
    const std::string trustedOwner = properties::get<std::string>(*props_, "ipc_trusted_owner", std::string());
    BackendFactory factory = options.factory;
    if (!factory) {
        const plugin::X7mEndpoints endpoints = options.x7m;
        factory = [endpoints](const std::string& kind, std::shared_ptr<properties::Props> section,
                              const std::string& name, const oaudio::AudioDevice& device, const std::string& owner) {
            return buildBackend(kind, std::move(section), name, device, owner, endpoints);
        };
    }
    if (x7m) {
        ORVAN_LOG_INFO("Initializing for Xenomeric plugin...");
        backend_ = factory("x7m", props_->getSubProps("x7m", false), deviceName, device_, trustedOwner);
    } else {
        ORVAN_LOG_INFO("Initializing for LADSPA plugin...");
        backend_ = factory("ladspa", props_->getSubProps("ladspa", false), deviceName, device_, trustedOwner);
    }
    if (!backend_) {
        throw std::runtime_error("No back end built");
    }

    if (nxdsp_malloc_allocator_init(0, &allocator_) != 0) {
        throw std::runtime_error("Failed to create the allocator of the local method table");
    }
    allocator_ready_ = true;
    if (jsonrpc_init(&allocator_.base, &table_, kMaxHandlers, kMaxTokens) != 0) {
        // A constructor that throws gets no destructor call, so the allocator is released here by
        // hand.
        nxdsp_malloc_allocator_release(&allocator_);
        allocator_ready_ = false;
        throw std::runtime_error("Failed to create the local method table");
    }
    // When the back end has no master gain, these two methods stay out of the table; dispatch then
    // finds them unknown and forwards them.
    if (backend_->hasMasterGain()) {
        jsonrpc_add_rpc_handler(table_, "qvctl_master_gain_set", &RpcHandler::onMasterGainSet, this);
        jsonrpc_add_rpc_handler(table_, "qvctl_master_gain_get", &RpcHandler::onMasterGainGet, this);
    }
    // The table keeps this as a plain pointer, so the handler must stay at its address as long as
    // requests are dispatched.
    jsonrpc_add_rpc_handler(table_, "qvctl_master_gain_range_get", &RpcHandler::onMasterGainRangeGet, this);
    jsonrpc_add_rpc_handler(table_, "qvctl_measurement_mode_set", &RpcHandler::onMeasurementModeSet, this);
    jsonrpc_add_rpc_handler(table_, "qvctl_init", &RpcHandler::onInit, this);
}

RpcHandler::~RpcHandler() {
    // Switching off still needs the back end, the properties and the audio session, so it comes
    // before any of them is let go.
    if (measurement_.load()) {
        setMeasurementMode(false);
    }
    if (allocator_ready_) {
        nxdsp_malloc_allocator_release(&allocator_);
    }
    table_ = nullptr;
    backend_.reset();
    noise_.reset();
    session_.reset();
}

std::string RpcHandler::dispatch(const char* request, size_t length) {
    ORVAN_LOG_TRACE("> " << std::string(request, length));
    char reply[kReplySize];
    reply[0] = '\0';
    // Borrowed from the caller: the pointer is good only until dispatch returns.
    request_ = request;
    request_length_ = length;
    const int result = jsonrpc_process(table_, request, length, reply, sizeof reply, nullptr);
    std::string answer;
    // For an unknown method jsonrpc_process has already written an error into reply; that text is
    // dropped and the back end gets the original bytes. Other outcomes, malformed requests among
    // them, are answered from reply.
    if (result == JSONRPC_FORWARD || result == JSONRPC_METHOD_NOT_FOUND) {
        answer = backend_->dispatchMessage(request, length);
    } else {
        answer = std::string(reply, strnlen(reply, sizeof reply));
    }
    ORVAN_LOG_TRACE("< " << answer);
    return answer;
}

int RpcHandler::onMasterGainSet(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t size) {
    float gain = 0.0f;
    if (!finiteGain(req, &gain)) {
        return writeStatus(id, out, size, kStatusInvalidArgument);
    }
    return answerOrStatus(id, out, size, [&] {
        self(user)->backend_->setMasterGain(gain);
        return writeStatus(id, out, size, kStatusOk);
    });
}

int RpcHandler::onMasterGainGet(int id, void* user, void*, const jsonrpc_request*, char* out, size_t size) {
    return answerOrStatus(id, out, size, [&] {
        const float gain = self(user)->backend_->getMasterGain();
        if (std::isfinite(gain)) {
            return jsonrpc_write_result(id, out, size, "{\"status\":%d,\"gain\":%f}", kStatusOk,
                                        static_cast<double>(gain));
        }
        // "-inf" or "nan" would not even be JSON; a muted volume reads as -inf dB.
        ORVAN_LOG_ERROR("Master gain is not a finite number: " << gain);
        return writeStatus(id, out, size, kStatusFailure);
    });
}

int RpcHandler::onMasterGainRangeGet(int id, void* user, void*, const jsonrpc_request*, char* out, size_t size) {
    ORVAN_LOG_DEBUG("");
    return answerOrStatus(id, out, size, [&] {
        const plugin::GainRange range = self(user)->backend_->getMasterGainRange();
        return jsonrpc_write_result(id, out, size, "{\"status\":%d,\"max\":%f,\"min\":%f,\"step_size\":%f,\"units\":\"%s\"}",
                                    kStatusOk, static_cast<double>(range.max), static_cast<double>(range.min),
                                    static_cast<double>(range.step), range.units.c_str());
    });
}

int RpcHandler::onMeasurementModeSet(int id, void* user, void*, const jsonrpc_request* req, char* out, size_t size) {
    ORVAN_LOG_DEBUG("Intercept qvctl_measurement_mode_set");
    bool on = false;
    int status = kStatusInvalidArgument;
    // Returning JSONRPC_FORWARD leaves the reply to the back end, which sees the request after the
    // local switch has run. A request without in_measurement changes nothing and gets the
    // invalid-argument status.
    if (jsonrpc_scan_params(req, "in_measurement:b", &on) == 1) {
        try {
            self(user)->setMeasurementMode(on);
            return JSONRPC_FORWARD;
        } catch (const std::exception& e) {
            ORVAN_LOG_ERROR(e.what());
            status = kStatusFailure;
        }
    }
    ORVAN_LOG_ERROR("Waddafuck?");
    return writeStatus(id, out, size, status);
}

int RpcHandler::onInit(int, void* user, void*, const jsonrpc_request* req, char*, size_t) {
    RpcHandler* handler = self(user);
    const jsonrpc_token* channels = nullptr;
    // The exception leaves through jsonrpc_process and dispatch, so a qvctl_init without an
    // output_channels array is not forwarded.
    if (jsonrpc_scan_params(req, "output_channels:t", &channels) != 1 || channels == nullptr ||
        channels->kind != JSONRPC_ARRAY) {
        throw std::runtime_error("Failed to parse jsonrpc args: '" +
                                 std::string(handler->request_, handler->request_length_) + "'");
    }
    // The size of an array token is its number of elements: [0,1,2,3] gives 4. The scripts see the
    // new count from their next run on.
    handler->channels_ = channels->size;
    ORVAN_LOG_DEBUG("Intercept qvctl_init, channels=" << handler->channels_);
    return JSONRPC_FORWARD;
}

void RpcHandler::setMeasurementMode(bool on) {
    // Stored before any step is tried, so a switch-on that fails half way is still switched off by
    // the destructor.
    measurement_.store(on);
    ORVAN_LOG_DEBUG("Setting measurement mode " << (on ? 1 : 0));
    try {
        if (on) {
            // The back end goes first: when it throws, neither the noise nor the start script is
            // begun.
            backend_->setMeasurementMode(true);
            if (device_ != kNoDevice) {
                const int bufferSize = device_.getDefaultBufferSize();
                oaudio::ActiveChannels outputs;
                outputs.mask.assign(device_.getOutputChannelNames().size(), true);
                const oaudio::ActiveChannels inputs;
                // The new session opens while the old one still holds the device, so a
                // second switch-on never closes and re-opens it.
                auto session = device_.openSession(static_cast<float>(sample_rate_), bufferSize, inputs, outputs);
                // The old token goes while its session still exists; the assignment below then
                // destroys that session.
                noise_.reset();
                session_ = std::move(session);
                noise_ = session_->addCallback(makeNoiseCallback(kMeasurementNoiseAmplitude));
            }
            // Runs after the noise callback is in place, and also when no device is configured.
            runScript(true);
        } else {
            if (noise_) {
                noise_.reset();
                session_.reset();
            }
            // The back end leaves measurement mode even when the stop script fails or
            // is missing: otherwise the framework would stay on its capture input.
            try {
                runScript(false);
            } catch (const std::exception& e) {
                ORVAN_LOG_ERROR(e.what());
            }
            backend_->setMeasurementMode(false);
        }
    } catch (const std::exception& e) {
        ORVAN_LOG_ERROR(e.what());
    }
}

void RpcHandler::runScript(bool on) {
    const std::string path = std::string("measurement/") + (on ? "onStart" : "onStop");
    const nlohmann::json script = properties::get<nlohmann::json>(*props_, path);
    const std::map<std::string, std::string> env = {
        {"VANTREL_MEASUREMENT_MODE", on ? "ON" : "OFF"},
        {"VANTREL_CHANNELS", std::to_string(channels_)},
        {"VANTREL_SAMPLE_RATE", std::to_string(sample_rate_)},
    };
    // With 8 channels the start command gets the arguments "8 48000"; the stop command finds these
    // values only in its environment.
    const std::string args = on ? std::to_string(channels_) + " " + std::to_string(sample_rate_) : std::string();
    std::string output;
    std::string error;
    const int32_t status = utils::execCommand(script, &output, &error, env, args, utils::ChildInput::Null);
    // A script that ends with a status other than 0 is logged and nothing is thrown, so the switch
    // carries on.
    if (status != 0) {
        ORVAN_LOG_ERROR(output);
        ORVAN_LOG_ERROR(error);
    } else {
        ORVAN_LOG_DEBUG(output);
    }
}
