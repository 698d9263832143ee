#include "oaudio/Session.h"

#include <chrono>
#include <typeinfo>

#include "oaudio/Device.h"

namespace dminternal {

CallbackToken::CallbackToken(std::function<void()> unregister_) : unregister(std::move(unregister_)) {}

CallbackToken::~CallbackToken() {
    if (unregister) unregister();
}

AudioSession::AudioSession(const std::shared_ptr<Device>& device_) : device(device_) {
    terminationToken =
        device_->addSessionTerminatedCallback([this](std::exception_ptr e) { terminate(e); });
    // A failure before the registration above is not lost: the device kept it.
    if (auto e = device_->getTerminationError()) terminate(e);
}

AudioSession::~AudioSession() {
    if (auto d = device.lock()) {
        try {
            d->releaseSession();
        } catch (...) {
            // A failing close of the last session must not escape a destructor; the
            // device is unusable either way and the owner can do nothing about it.
        }
    }
    terminationToken.reset();
}

void AudioSession::terminate(std::exception_ptr e) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        error = std::move(e);
    }
    terminated.notify_all();
}

void AudioSession::waitTerminated(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    if (timeoutMs < 0) {
        terminated.wait(lock, [this] { return error != nullptr; });
        std::rethrow_exception(error);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (terminated.wait_until(lock, deadline, [this] { return error != nullptr; })) {
        std::rethrow_exception(error);
    }
}

}  // namespace dminternal

namespace oaudio {

void AudioSession::waitTerminated(int timeoutMs) {
    dynamic_cast<dminternal::AudioSession&>(*this).waitTerminated(timeoutMs);
}

}  // namespace oaudio
