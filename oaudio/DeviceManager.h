// The process-wide owner of the device types, and the access layer through which
// every public oaudio operation reaches it.
//
// What you may rely on:
// - Every public operation holds `apiMutex` shared for its whole duration; the four
//   re-configuration operations (setAudioApi, useAllAudioApis, enableLoopback,
//   deinit) hold it exclusively, so they never rebuild the device types under a
//   running call.
// - The manager is created and initialised by the first call that needs it, never
//   under the exclusive lock (its timer's first tick may need the shared one), and
//   de-initialised at process exit (a bounded wait: an exit never hangs on a call
//   that is still running).
// - Listeners run on the manager's timer thread, at most once a second and only after
//   at least one change report; they may call the query operations but must not
//   register or unregister listeners or re-configure.
// - Lock order: apiMutex, then the manager's callback mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "oaudio/AudioTypes.h"
#include "oaudio/Device.h"
#include "oaudio/DeviceType.h"
#include "oaudio/TimerThread.h"

namespace dminternal {

// Timed so that the exit handler can give up instead of hanging.
extern std::shared_timed_mutex apiMutex;

template <typename T>
struct Locked {
    std::shared_ptr<T> ptr;
    std::shared_lock<std::shared_timed_mutex> lock;

    T* operator->() const { return ptr.get(); }
    T& operator*() const { return *ptr; }
};

class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
public:
    DeviceManager() = default;
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    void init();
    void deinit();
    std::vector<oaudio::AudioDevice> getDevices();
    // Never empty; std::invalid_argument "device id not found".
    std::shared_ptr<Device> findDevice(uint64_t id);
    oaudio::AudioDevice createLoopbackDevice(int numInputs, int numOutputs);
    std::unique_ptr<oaudio::CallbackToken> registerDevicesChangedCallback(std::function<void()> callback);
    void setAudioApi(oaudio::AudioApi api);
    void useAllAudioApis();
    void enableLoopback(bool enable);

    // The manager's notification function: what device types call on a change.
    void reportChange() { pendingChanges.fetch_add(1); }
    // Change checks completed so far (TimerThread::completedCalls); 0 before the first.
    uint64_t completedChecks() const { return timer ? timer->completedCalls() : 0; }

private:
    void tick();

    bool initialized = false;
    std::map<oaudio::AudioApi, std::unique_ptr<DeviceType>> deviceTypes;
    bool useAllApis = true;
    bool loopbackEnabled = false;
    oaudio::AudioApi selectedApi = oaudio::Unknown;
    std::map<uint64_t, std::function<void()>> devicesChangedCallbacks;
    std::mutex callbackMutex;
    std::unique_ptr<TimerThread> timer;
    std::atomic<int> pendingChanges{0};
};

Locked<DeviceManager> lockManager();
Locked<Device> lockDevice(uint64_t id);
Locked<Device> lockSessionDevice(oaudio::AudioSession* session);
std::vector<oaudio::AudioDevice> getDevices();
void deinit();
std::unique_ptr<oaudio::CallbackToken> registerDevicesChangedCallback(std::function<void()> callback);
void setAudioApi(oaudio::AudioApi api);
void useAllAudioApis();
void enableLoopback(bool enable);

}  // namespace dminternal
