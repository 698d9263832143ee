// The interfaces between the engine's request handler and its back ends, and the
// master-gain control a back end may keep.
//
// What you may rely on:
// - Both interfaces are destroyed through their base.
// - A back end runs on the engine's main thread, one call at a time; a Gain holds no
//   lock and runs whatever it runs on the calling thread.
// - NotImplemented is the one refusal a back end gives for an operation it cannot
//   serve; its text is the operation's name.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace plugin {

struct GainRange {
    float min;
    float max;
    float step;
    std::string units;
};

class NotImplemented : public std::runtime_error {
public:
    explicit NotImplemented(const std::string& operation) : std::runtime_error(operation) {}
};

class Plugin {
public:
    virtual ~Plugin() = default;
    // The reply text of one JSON-RPC request; empty: no reply.
    virtual std::string dispatchMessage(const char* text, size_t length) = 0;
    virtual void setMeasurementMode(bool on) = 0;
    virtual GainRange getMasterGainRange() = 0;
    // In the units of getMasterGainRange().
    virtual void setMasterGain(float value) = 0;
    virtual float getMasterGain() = 0;
    // Whether the request handler may answer master-gain set and get through this one.
    virtual bool hasMasterGain() = 0;
};

class Gain {
public:
    virtual ~Gain() = default;
    virtual std::pair<float, float> getRange() const = 0;  // {min, max}
    virtual std::string getUnits() const = 0;
    virtual float getStepSize() const = 0;
    virtual float getValue() const = 0;
    virtual void setValue(float value) const = 0;
};

}  // namespace plugin
