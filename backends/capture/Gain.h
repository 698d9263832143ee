// The capture gain: the input level control behind the service's three gain methods.
// DeviceGainImpl drives the input gain of the audio device itself; CmdGainImpl runs
// configured shell commands, for sound cards whose level is set with a mixer tool.
//
// What you may rely on:
// - Every failing operation leaves the gain object as it was; the object holds no state
//   that an operation changes.
// - setValue refuses a value that is not finite with orpc::ServerException -95 and an
//   empty text before any command runs or any device gain changes.
// - A command line is built only from the configured command texts, the device's
//   key/value values and the "%f" text of a finite value; nothing a client sends is
//   placed in it.
// - Not thread-safe: the caller serialises all calls (the handler mutex), and keeps the
//   device record a DeviceGainImpl points at alive and unchanged while the gain lives.
// - Commands block until they end; there is no time-out.
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>

#include "common/Properties.h"
#include "oaudio/AudioTypes.h"

namespace capture {

class Gain {
public:
    virtual ~Gain() = default;

    virtual std::pair<float, float> getRange() const = 0;  // (minimum, maximum)
    virtual std::string getUnits() const = 0;
    virtual float getStepSize() const = 0;
    virtual float getValue() const = 0;  // in getUnits()
    virtual void setValue(float value) const = 0;
};

// Device-driven: the device's linear input gain seen through a range. With units "dB"
// the value is 20 log10 of the linear gain and is never clamped; otherwise the range
// maps linearly onto 0..1 and a request is clamped to the range.
class DeviceGainImpl : public Gain {
public:
    // Throws std::runtime_error naming the range when the units are not "dB" and
    // maximum is not above minimum (the linear mapping would divide by zero).
    DeviceGainImpl(const oaudio::AudioDevice* device, float minimum, float maximum, float step, std::string units);

    std::pair<float, float> getRange() const override;
    std::string getUnits() const override;
    float getStepSize() const override;
    float getValue() const override;
    void setValue(float value) const override;

private:
    const oaudio::AudioDevice* device_;  // not owned
    float minimum_;
    float maximum_;
    float step_;
    std::string units_;
};

// Command-driven: "get/cmd" printed output searched with "get/regexp" (one capture
// group) for the value; "set/cmd" run with ${val} set to the value. Range, step and
// units are read from the "gain" tree at every call, so an edited file shows at once.
class CmdGainImpl : public Gain {
public:
    // gain: the "gain" subtree. Variables other than ${val} are filled from keyValues;
    // a name it lacks throws std::runtime_error "Key '<name>' not found in device
    // key/value map". A missing "get/cmd", "get/regexp" or "set/cmd" throws the
    // property tree's error, a pattern that does not compile std::regex_error.
    CmdGainImpl(std::shared_ptr<properties::Props> gain, const std::map<std::string, std::string>& keyValues);

    std::pair<float, float> getRange() const override;
    std::string getUnits() const override;
    float getStepSize() const override;
    // Throws std::runtime_error "Running cmd '<command>' returned <wait status>" when
    // the get command fails, "Failed to match regexp for result '<output>'" when the
    // pattern does not match or has other than one group, and stof's errors.
    float getValue() const override;
    // Throws std::runtime_error "cmd is malformed" when a reference other than ${val}
    // is left, and orpc::ServerException -99 "Running cmd '<command>' returned
    // <wait status>" (also logged at ERROR) when the set command fails.
    void setValue(float value) const override;

    const std::string& getCommand() const { return get_command_; }
    const std::string& setCommand() const { return set_command_; }

private:
    std::shared_ptr<properties::Props> gain_;
    std::string get_command_;
    std::regex get_pattern_;
    std::string set_command_;
};

// The gain for a device that has just become current: none for the empty record; with
// a "gain" tree holding "get" a CmdGainImpl; with another "gain" tree a DeviceGainImpl
// of its "min_value", "max_value", "step_size" and "units"; without "gain" a 0 to 100
// "%" DeviceGainImpl (step 1) when the device has an input gain, else none. `device`
// is the caller's current-device record, which a DeviceGainImpl keeps pointing at.
// Errors of the tree, the key/value lookup and the pattern propagate.
std::unique_ptr<Gain> createGain(const oaudio::AudioDevice& device, properties::Props& props);

}  // namespace capture
