// The interface through which the device manager asks one api's device type for its
// devices. A device type is built with a change-notification function, which it may
// call from any thread each time its device list changes (or ignore).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "oaudio/AudioTypes.h"

namespace dminternal {

class Device;

class DeviceType {
public:
    virtual ~DeviceType() = default;
    // A snapshot of the type's current devices.
    virtual std::vector<oaudio::AudioDevice> devices() = 0;
    // The live device with that id, or an empty pointer.
    virtual std::shared_ptr<Device> getDevice(uint64_t id) = 0;
};

}  // namespace dminternal
