// The implementations behind the public handles: a session of a device and the token
// of a registration.
//
// What you may rely on:
// - A session counts as one open session of its device for its whole life and holds
//   its device weakly, so it never keeps a removed device alive.
// - Destroying a session never throws: an error from the device's close during the
//   last release is dropped.
// - A token runs its unregister function exactly once, on destruction. The layer's
//   unregister functions hold the device (or manager) weakly and do nothing once it is
//   gone, so a token may outlive what it registered on.
// - A token must not be destroyed inside a callback of the same device: unregistering
//   takes the device's callback mutex, which the callback already holds.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "oaudio/AudioTypes.h"

namespace dminternal {

class Device;

class CallbackToken final : public oaudio::CallbackToken {
public:
    explicit CallbackToken(std::function<void()> unregister);
    ~CallbackToken() override;
    CallbackToken(const CallbackToken&) = delete;
    CallbackToken& operator=(const CallbackToken&) = delete;

private:
    std::function<void()> unregister;
};

class AudioSession final : public oaudio::AudioSession {
public:
    // Registers the session's own session-terminated callback on the device; does not
    // count the session (Device::openSession does).
    explicit AudioSession(const std::shared_ptr<Device>& device);
    ~AudioSession() override;
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // See oaudio::AudioSession::waitTerminated.
    void waitTerminated(int timeoutMs);

    // The session's device, or an empty pointer once it has been destroyed.
    std::shared_ptr<Device> lockDevice() const { return device.lock(); }

private:
    void terminate(std::exception_ptr e);

    std::weak_ptr<Device> device;
    std::mutex mutex;
    std::exception_ptr error;  // guarded by mutex
    std::condition_variable terminated;
    std::unique_ptr<oaudio::CallbackToken> terminationToken;
};

}  // namespace dminternal
