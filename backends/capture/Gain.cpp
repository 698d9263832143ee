/*
 * Reads and sets the capture level, either through the audio device's own linear gain or through
 * configured shell commands. createGain picks the kind from the device and the "gain" settings.
 * The device kind converts between linear gain and decibels or a linear range; the command kind
 * fills in its command texts once at construction, then runs one per call and takes the value from
 * the printed output. Both refuse a non-finite request before acting on it.
 */
#include "backends/capture/Gain.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/log/Log.h"
#include "common/utils/Exec.h"
#include "common/utils/ExpandVariables.h"
#include "orpc/Protocol.h"
#include "orpc/Server.h"

namespace capture {

namespace {

// Clamping would not stop a NaN, because its comparisons are false and it would pass through min
// and max unchanged; in a command it would turn into text that is not a number.
void refuseNonFinite(float value) {
    if (!std::isfinite(value)) {
        throw orpc::ServerException(STATUS_INVALID_ARGUMENT, "");
    }
}

std::string runFailure(const std::string& command, int32_t status) {
    return "Running cmd '" + command + "' returned " + std::to_string(status);
}

}  // namespace

DeviceGainImpl::DeviceGainImpl(const oaudio::AudioDevice* device, float minimum, float maximum, float step,
                               std::string units)
    : device_(device), minimum_(minimum), maximum_(maximum), step_(step), units_(std::move(units)) {
    // Written as a negated comparison so that a NaN limit is refused too, not just equal or
    // reversed limits.
    if (units_ != "dB" && !(maximum_ > minimum_)) {
        std::ostringstream text;
        text << "Gain range " << minimum_ << " to " << maximum_ << " " << units_ << " is empty";
        throw std::runtime_error(text.str());
    }
}

std::pair<float, float> DeviceGainImpl::getRange() const { return {minimum_, maximum_}; }
std::string DeviceGainImpl::getUnits() const { return units_; }
float DeviceGainImpl::getStepSize() const { return step_; }

float DeviceGainImpl::getValue() const {
    const float g = device_->getInputGain();
    if (units_ == "dB") {
        // A linear gain of 0.1 reads as -20 dB, and a gain of 0 as minus infinity.
        return 20.0f * std::log10(g);
    }
    // Maps 0..1 onto the range: with -10 to 30, a linear gain of 0.25 gives 0.25 x 40 - 10 = 0.
    return std::fma(g, maximum_ - minimum_, minimum_);
}

void DeviceGainImpl::setValue(float value) const {
    refuseNonFinite(value);
    if (units_ == "dB") {
        device_->setInputGain(std::pow(10.0f, value / 20.0f));
        return;
    }
    const float clamped = std::min(std::max(value, minimum_), maximum_);
    // The inverse of getValue. With a range of 0 to 100, a request for 150 is clamped to 100 and
    // sets 1.0, and 25 sets 0.25. The constructor has ensured that the divisor is above zero.
    device_->setInputGain((clamped - minimum_) / (maximum_ - minimum_));
}

CmdGainImpl::CmdGainImpl(std::shared_ptr<properties::Props> gain, const std::map<std::string, std::string>& keyValues)
    : gain_(std::move(gain)) {
    // ${val} maps to "" so that it stays in place until a value is set.
    auto lookup = [&keyValues](const std::string& name) -> std::string {
        if (name == "val") return "";
        auto it = keyValues.find(name);
        if (it == keyValues.end()) {
            throw std::runtime_error("Key '" + name + "' not found in device key/value map");
        }
        return it->second;
    };
    // Expanded once here, so a key missing from the device's map shows up when the gain is
    // created, not at the first request.
    get_command_ = utils::expandVariables(properties::get<std::string>(*gain_, "get/cmd"), lookup);
    get_pattern_ = std::regex(properties::get<std::string>(*gain_, "get/regexp"), std::regex::ECMAScript);
    set_command_ = utils::expandVariables(properties::get<std::string>(*gain_, "set/cmd"), lookup);
}

std::pair<float, float> CmdGainImpl::getRange() const {
    return {properties::get<float>(*gain_, "min"), properties::get<float>(*gain_, "max")};
}

std::string CmdGainImpl::getUnits() const { return properties::get<std::string>(*gain_, "unit", "%"); }

float CmdGainImpl::getStepSize() const { return properties::get<float>(*gain_, "step"); }

float CmdGainImpl::getValue() const {
    std::string output;
    const int32_t status = utils::execCommand(get_command_, &output);
    if (status != 0) {
        throw std::runtime_error(runFailure(get_command_, status));
    }
    ORVAN_LOG_TRACE("cmd '" << get_command_ << "' returned: " << output);
    std::smatch match;
    // The match list counts the whole match as well, so size 2 means exactly one group. The
    // pattern ([0-9]+)% on "Level: 75%" leaves "75" in match[1], which becomes 75.0.
    if (!std::regex_search(output, match, get_pattern_) || match.size() != 2) {
        throw std::runtime_error("Failed to match regexp for result '" + output + "'");
    }
    return std::stof(match[1].str());
}

void CmdGainImpl::setValue(float value) const {
    refuseNonFinite(value);
    // Large enough for any finite float: the longest "%f" text has a sign, 39 digits, a point and
    // 6 decimals, 47 characters in all. 42.5 becomes "42.500000".
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    const std::string command = utils::expandVariables(set_command_, [&text](const std::string& name) -> std::string {
        if (name != "val") throw std::runtime_error("cmd is malformed");
        return text;
    });
    std::string output;
    const int32_t status = utils::execCommand(command, &output);
    // Logged before the status is tested, so the output of a failed command can be seen too.
    ORVAN_LOG_TRACE("cmd '" << command << "' returned: " << output);
    if (status != 0) {
        const std::string failure = runFailure(command, status);
        ORVAN_LOG_ERROR(failure);
        throw orpc::ServerException(STATUS_NACK, failure);
    }
}

// The order of the tests sets the priority: a configured "gain" tree wins over the device's own
// control, and inside it the command form wins over the device form.
std::unique_ptr<Gain> createGain(const oaudio::AudioDevice& device, properties::Props& props) {
    if (device == oaudio::AudioDevice()) {
        return nullptr;
    }
    std::shared_ptr<properties::Props> gain = props.getSubProps("gain", true);
    if (gain && properties::has(*gain, "get")) {
        return std::make_unique<CmdGainImpl>(gain, device.getKeyValueMap());
    }
    if (gain) {
        // Takes the address of the caller's record, so a temporary must not be passed as the
        // device.
        return std::make_unique<DeviceGainImpl>(&device, properties::get<float>(*gain, "min_value"),
                                                properties::get<float>(*gain, "max_value"),
                                                properties::get<float>(*gain, "step_size"),
                                                properties::get<std::string>(*gain, "units"));
    }
    if (device.hasInputGain()) {
        return std::make_unique<DeviceGainImpl>(&device, 0.0f, 100.0f, 1.0f, "%");
    }
    return nullptr;
}

}  // namespace capture
