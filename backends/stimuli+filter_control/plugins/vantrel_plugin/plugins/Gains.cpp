/*
 * Implements gain control in two ways: by scaling a device's volume to and from a percentage, and
 * by running configured shell commands. For the device, values pass through the OutputVolume
 * interface, which lets another volume source stand in. For commands, the constructor prepares
 * both command texts and the pattern; reading then extracts a number from the output, and writing
 * fills in the value just before the run. Failures reach the caller as exceptions.
 */
#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/Gains.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>

#include "common/log/Log.h"
#include "common/utils/Exec.h"
#include "common/utils/ExpandVariables.h"

namespace plugin {

namespace {

class LiveOutputVolume final : public OutputVolume {
public:
    explicit LiveOutputVolume(const oaudio::AudioDevice& device) : device_(device) {}
    float get() const override { return device_.getOutputVolume(); }
    void set(float volume) const override { device_.setOutputVolume(volume); }

private:
    // A reference, not a copy: the device must outlive this object and every shared_ptr to it.
    const oaudio::AudioDevice& device_;
};

}  // namespace

std::shared_ptr<OutputVolume> deviceOutputVolume(const oaudio::AudioDevice& device) {
    return std::make_shared<LiveOutputVolume>(device);
}

DeviceGainImpl::DeviceGainImpl(const oaudio::AudioDevice& device) : volume_(deviceOutputVolume(device)) {}

DeviceGainImpl::DeviceGainImpl(std::shared_ptr<OutputVolume> volume) : volume_(std::move(volume)) {
    if (!volume_) {
        throw std::invalid_argument("DeviceGainImpl needs an output volume");
    }
}

float DeviceGainImpl::getValue() const { return volume_->get() * 100.0f; }

void DeviceGainImpl::setValue(float value) const {
    // NaN compares false with both bounds below, so without this check it would reach the last
    // branch and be passed to the device.
    if (std::isnan(value)) {
        throw std::invalid_argument("gain value is not a number");
    }
    if (value < 0.0f) {
        volume_->set(0.0f);
    } else if (value > 100.0f) {
        volume_->set(1.0f);
    } else {
        volume_->set(value / 100.0f);
    }
}

CmdGainImpl::CmdGainImpl(std::shared_ptr<properties::Props> block,
                         std::function<std::string(const std::string&)> lookup)
    : block_(std::move(block)) {
    get_command_ = utils::expandVariables(properties::get<std::string>(*block_, "get/cmd"), lookup);
    get_pattern_ = std::regex(properties::get<std::string>(*block_, "get/regexp"), std::regex::ECMAScript);
    set_command_ = utils::expandVariables(properties::get<std::string>(*block_, "set/cmd"), lookup);
    ORVAN_LOG_DEBUG("get = '" << get_command_ << "', set = '" << set_command_ << "'");
    const float step = properties::get<float>(*block_, "step");
    float whole = 0.0f;
    // Steps within 0.001 above a whole number count as whole: 1 makes setValue send integers, 0.5
    // makes it send decimals.
    integral_ = std::fabs(std::modf(step, &whole)) < 0.001f;
}

std::pair<float, float> CmdGainImpl::getRange() const {
    return {properties::get<float>(*block_, "min"), properties::get<float>(*block_, "max")};
}

std::string CmdGainImpl::getUnits() const { return properties::get<std::string>(*block_, "unit", std::string("%")); }

float CmdGainImpl::getStepSize() const { return properties::get<float>(*block_, "step"); }

float CmdGainImpl::getValue() const {
    std::string output;
    const int32_t result = utils::execCommand(get_command_, &output, utils::ChildInput::Null);
    if (result != 0) {
        throw std::runtime_error("Running cmd '" + get_command_ + "' returned " + std::to_string(result));
    }
    std::smatch match;
    // The pattern must have exactly one capture group, which holds the number; with none or
    // several, even matching output ends in the error below.
    if (std::regex_search(output, match, get_pattern_) && get_pattern_.mark_count() == 1) {
        return std::stof(match[1].str());
    }
    throw std::runtime_error("Failed to match regexp for result '" + output + "'");
}

void CmdGainImpl::setValue(float value) const {
    // A shell command must never see "nan" or "inf" in place of a number.
    if (!std::isfinite(value)) {
        throw std::invalid_argument("gain value is not a finite number");
    }
    const bool integral = integral_;
    // Expands the text kept by the constructor, where val is still a variable. Any other name that
    // reaches this lambda throws before a command is run.
    const std::string command = utils::expandVariables(set_command_, [value, integral](const std::string& name) {
        if (name != "val") {
            throw std::runtime_error("cmd is malformed");
        }
        if (integral) {
            // lround rounds halves away from zero, so 42.5 is sent as 43.
            return std::to_string(std::lround(value));
        }
        // Through the float's shortest decimal form, so 42.6f is written 42.600000 and
        // not as the nearest double's 42.599998.
        char shortest[64];
        // to_chars writes no terminator, so one byte of the buffer is held back for the NUL that
        // strtod needs.
        const auto end = std::to_chars(shortest, shortest + sizeof shortest - 1, value).ptr;
        *end = '\0';
        char text[64];
        std::snprintf(text, sizeof text, "%f", std::strtod(shortest, nullptr));
        return std::string(text);
    });
    const int32_t result = utils::execCommand(command, nullptr, utils::ChildInput::Null);
    if (result != 0) {
        const std::string text = "Running cmd '" + command + "' returned " + std::to_string(result);
        ORVAN_LOG_ERROR(text);
        throw std::runtime_error(text);
    }
}

}  // namespace plugin
