// The two master-gain controls of the DSP-host back end: one run by configured shell
// commands, one over an audio device's output volume.
//
// What you may rely on:
// - The value handed to a command or a device is always a finite number: setValue
//   refuses NaN (and CmdGainImpl also the infinities) with std::invalid_argument.
// - CmdGainImpl runs its commands with an empty standard input, so no command can take
//   bytes of the engine's request stream.
// - CmdGainImpl reads "min", "max", "unit" and "step" from its block at every call.
#pragma once

#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "backends/stimuli+filter_control/plugins/vantrel_plugin/plugins/Plugin.h"
#include "common/Properties.h"
#include "oaudio/AudioTypes.h"

namespace plugin {

// A device's linear output volume, 0 to 1.
class OutputVolume {
public:
    virtual ~OutputVolume() = default;
    virtual float get() const = 0;
    virtual void set(float volume) const = 0;
};

// The volume of the live device the record names; the device layer's errors pass.
std::shared_ptr<OutputVolume> deviceOutputVolume(const oaudio::AudioDevice& device);

// The output volume as a percentage: range 0 to 100, units "%", step 1.
class DeviceGainImpl final : public Gain {
public:
    // The device must outlive this object.
    explicit DeviceGainImpl(const oaudio::AudioDevice& device);
    explicit DeviceGainImpl(std::shared_ptr<OutputVolume> volume);

    std::pair<float, float> getRange() const override { return {0.0f, 100.0f}; }
    std::string getUnits() const override { return "%"; }
    float getStepSize() const override { return 1.0f; }
    float getValue() const override;
    // Below 0 sets 0, above 100 sets 1 (infinities included); NaN is refused.
    void setValue(float value) const override;

private:
    std::shared_ptr<OutputVolume> volume_;
};

class CmdGainImpl final : public Gain {
public:
    // `lookup` fills the commands' variables once, here; a name whose text is empty
    // stays as written (as `val` must). Missing "get/cmd", "get/regexp", "set/cmd" or
    // "step", or a bad pattern, fail here.
    CmdGainImpl(std::shared_ptr<properties::Props> block, std::function<std::string(const std::string&)> lookup);

    std::pair<float, float> getRange() const override;
    std::string getUnits() const override;
    float getStepSize() const override;
    float getValue() const override;
    void setValue(float value) const override;

private:
    std::shared_ptr<properties::Props> block_;
    std::string get_command_;
    std::regex get_pattern_;
    std::string set_command_;
    bool integral_ = false;
};

}  // namespace plugin
