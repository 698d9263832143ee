#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/plugin_ladspa.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/jsonrpc/jsonrpc.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/AudioDeviceSearch.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/Gains.h"
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/qvctl_dispatch/qvctl_dispatch.h"
#include "common/log/Log.h"
#include "orpc/Client.h"
#include "orpc/PeerCheck.h"
#include "orpc/Protocol.h"

namespace plugin {

namespace {

constexpr int kOfflineStatus = 28678;  // 0x7006, "Off-line"
constexpr size_t kOfflineReplySize = 256;
constexpr size_t kDispatcherReplySize = 512;

// The first place where `"<key>":`, blanks and then a value that `accept` takes stand
// in the text; what `accept` took (empty when nothing matched). The text is read once
// from left to right, each byte at most twice, so hostile frames (long runs of blanks,
// long numbers) cost time in proportion to their length and no stack. accept(begin,
// end) returns the end of the value it takes at begin, or null.
template <typename Accept>
std::string firstValueOf(const char* text, size_t length, const char* key, Accept accept) {
    const size_t key_length = std::strlen(key);
    const char* const end = text + length;
    const char* p = text;
    while (static_cast<size_t>(end - p) >= key_length) {
        const char* found = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (found == nullptr || static_cast<size_t>(end - found) < key_length) {
            break;
        }
        if (std::memcmp(found, key, key_length) != 0) {
            p = found + 1;
            continue;
        }
        const char* value = found + key_length;
        while (value < end && *value == ' ') {
            ++value;
        }
        if (const char* taken = accept(value, end)) {
            return std::string(value, taken);
        }
        // The blanks hold no quote, so no other key can start inside them.
        p = value;
    }
    return std::string();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The digits of the first `"id":` that digits follow (blanks between allowed); empty
// when none does.
std::string idDigitsOf(const char* text, size_t length) {
    return firstValueOf(text, length, "\"id\":", [](const char* p, const char* end) -> const char* {
        const char* q = p;
        while (q < end && isDigit(*q)) {
            ++q;
        }
        return q > p ? q : nullptr;
    });
}

// The name of the first `"method":` that a quoted name of letters, digits and
// underscores follows (blanks between allowed); empty when none does.
std::string methodOf(const char* text, size_t length) {
    std::string quoted = firstValueOf(text, length, "\"method\":", [](const char* p, const char* end) -> const char* {
        if (p >= end || *p != '"') {
            return nullptr;
        }
        const char* q = p + 1;
        while (q < end && isNameChar(*q)) {
            ++q;
        }
        return q > p + 1 && q < end && *q == '"' ? q + 1 : nullptr;
    });
    return quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : std::string();
}

}  // namespace

std::string dispatchToHost(const std::string& url, int timeoutMs, const char* text, size_t length,
                           const std::string& trustedOwner) {
    orpc::Client client(url, timeoutMs, trustedOwner);
    client.send("dispatch", "const char", text, length);
    std::string reply;
    client.check(client.receiveString(reply, "dispatch"), "dispatch");
    return reply;
}

namespace {

// A host is found by its socket: one in a folder that does not exist is no host that is
// merely not running yet, but most often a misspelt "url", which otherwise shows only as
// a runtime that stays off-line.
void warnAbsentHostFolder(const std::string& url, const std::string& file) {
    const std::string scheme = "ipc://";
    if (url.compare(0, scheme.size(), scheme) != 0) return;
    const std::filesystem::path folder = std::filesystem::path(url.substr(scheme.size())).parent_path();
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error)) return;
    ORVAN_LOG_WARNING("The DSP host's folder " << folder.string() << " does not exist (key 'ladspa/url' in " << file
                                               << ": " << url
                                               << "): no DSP host can serve there, so the runtime stays off-line");
}

}  // namespace

void plugin_ladspa::DispatcherDeleter::operator()(qvctl_dispatch* dispatcher) const {
    qvctl_dispatch_destroy(dispatcher);
}

plugin_ladspa::plugin_ladspa(std::shared_ptr<properties::Props> section, const std::string& deviceName,
                             oaudio::AudioDevice device, std::string trustedOwner)
    : device_(std::move(device)),
      trusted_owner_(std::move(trustedOwner)),
      exchange_([this](const std::string& url, int timeoutMs, const char* text, size_t length) {
          return dispatchToHost(url, timeoutMs, text, length, trusted_owner_);
      }) {
    std::string name = deviceName;
    url_ = properties::get<std::string>(*section, "url", std::string(kDefaultUrl));
    warnAbsentHostFolder(url_, properties::fileOf(*section));
    if (properties::has(*section, "gain")) {
        auto block = section->getSubProps("gain", false);
        if (properties::has(*block, "deviceName")) {
            name = properties::get<std::string>(*block, "deviceName");
            device_ = getAudioDevice(name, false);
            ORVAN_LOG_DEBUG("Found device '" << device_.name << "'");
        }
        std::map<std::string, std::string> variables;
        if (device_ != oaudio::AudioDevice()) {
            variables = device_.getKeyValueMap();
        }
        variables["deviceName"] = name;
        gain_ = std::make_unique<CmdGainImpl>(block, [&variables](const std::string& key) -> std::string {
            if (key == "val") {
                return std::string();
            }
            const auto found = variables.find(key);
            if (found == variables.end()) {
                throw std::runtime_error("Key '" + key + "' not found in device key/value map");
            }
            return found->second;
        });
    } else if (device_ != oaudio::AudioDevice() && device_.hasOutputVolume()) {
        gain_ = std::make_unique<DeviceGainImpl>(device_);
    }
    offline_.reset(qvctl_dispatch_create_ext(64, 1, 1));
    if (!offline_) {
        throw std::runtime_error("Failed to create the off-line dispatcher");
    }
}

plugin_ladspa::~plugin_ladspa() = default;

std::string plugin_ladspa::dispatchMessage(const char* text, size_t length) {
    std::string reason;
    if (!orpc::checkPeer(url_, trusted_owner_, &reason)) {
        ORVAN_LOG_ERROR(reason);
        return offlineAnswer(text, length);
    }
    // The host's allocation may take as long as the control library waits for it; a
    // shorter wait would leave the daemon without a set-up while the host holds a runtime.
    const int timeoutMs = methodOf(text, length) == "qvctl_alloc" ? kAllocTimeoutMs : kTimeoutMs;
    for (int attempt = 1;; ++attempt) {
        try {
            return exchange_(url_, timeoutMs, text, length);
        } catch (const orpc::ClientException& e) {
            if (e.status == STATUS_CONNECTION_REFUSED) {
                // A host that is not running is off-line; one of an untrusted user is
                // said, since nothing will change until someone ends it.
                if (std::string(e.what()) != "Failed to connect to " + url_) {
                    ORVAN_LOG_ERROR(e.what());
                }
                return offlineAnswer(text, length);
            }
            ORVAN_LOG_WARNING(e.what());
            return std::string();
        } catch (const std::exception& e) {
            if (attempt >= kAttempts) {
                ORVAN_LOG_ERROR(e.what());
                throw;
            }
            ORVAN_LOG_WARNING(e.what());
            std::this_thread::sleep_for(kRetryPause);
        }
    }
}

std::string plugin_ladspa::offlineAnswer(const char* text, size_t length) {
    char reply[kDispatcherReplySize] = {};
    int handled = 0;
    qvctl_dispatch_process(offline_.get(), text, length, reply, sizeof reply, &handled);
    if (handled > 0) {
        const jsonrpc_handler_entry* entry = qvctl_dispatch_get_handler(offline_.get(), handled);
        ORVAN_LOG_DEBUG("Off-line dispatcher handled '" << (entry != nullptr ? entry->name : "") << "'");
        return std::string(reply, strnlen(reply, sizeof reply));
    }
    const std::string digits = idDigitsOf(text, length);
    if (digits.empty()) {
        throw std::runtime_error("JSON RPC malformed");
    }
    const int id = std::stoi(digits);
    char offline[kOfflineReplySize];
    jsonrpc_write_result(id, offline, sizeof offline, "{\"status\":%d}", kOfflineStatus);
    ORVAN_LOG_DEBUG("No plugin found, returning off-line for '" << methodOf(text, length) << "'");
    return std::string(offline);
}

GainRange plugin_ladspa::getMasterGainRange() {
    if (!gain_) {
        return GainRange{-12.0f, 0.0f, 0.5f, "dB"};
    }
    const auto range = gain_->getRange();
    return GainRange{range.first, range.second, gain_->getStepSize(), gain_->getUnits()};
}

void plugin_ladspa::setMasterGain(float value) {
    ORVAN_LOG_DEBUG("gain = " << value);
    if (!gain_) {
        throw NotImplemented("setMasterGain");
    }
    gain_->setValue(value);
}

float plugin_ladspa::getMasterGain() {
    if (!gain_) {
        throw NotImplemented("getMasterGain");
    }
    return gain_->getValue();
}

}  // namespace plugin
