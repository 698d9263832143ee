#include "oaudio/DeviceManager.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/log/Log.h"
#include "oaudio/Session.h"
#include "oaudio/devices/Alsa.h"
#include "oaudio/devices/Loopback.h"

namespace dminternal {

std::shared_timed_mutex apiMutex;

namespace {

std::shared_ptr<DeviceManager>& instance() {
    static std::shared_ptr<DeviceManager> manager;
    return manager;
}

std::once_flag& instanceOnce() {
    static std::once_flag once;
    return once;
}

void deinitAtExit() {
    // A call still running in another thread must not make the exit hang.
    std::unique_lock<std::shared_timed_mutex> lock(apiMutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::seconds(1))) return;
    std::shared_ptr<DeviceManager> manager = std::move(instance());
    if (manager) {
        try {
            manager->deinit();
        } catch (...) {
        }
    }
    // The manager may be destroyed here, joining its timer, whose delivery step takes
    // the API lock: release it first.
    lock.unlock();
    manager.reset();
}

std::shared_ptr<DeviceManager> getInstance() {
    std::call_once(instanceOnce(), [] {
        auto manager = std::make_shared<DeviceManager>();
        manager->init();
        instance() = manager;
        std::atexit(deinitAtExit);
    });
    return instance();
}

// Re-configuration runs under the exclusive lock. The manager is created before that
// lock is taken: its creation waits for the timer's first tick, and that tick delivers
// the device types' first change report under the shared lock.
template <typename F>
void exclusively(F&& f) {
    getInstance();
    std::unique_lock<std::shared_timed_mutex> lock(apiMutex);
    auto manager = getInstance();  // empty once the exit handler has run
    if (!manager) throw std::invalid_argument("device id not found");
    f(*manager);
}

}  // namespace

DeviceManager::~DeviceManager() {
    timer.reset();
    deinit();
}

void DeviceManager::init() {
    if (initialized) return;
    auto notify = [this] { reportChange(); };
    if (loopbackEnabled && (useAllApis || selectedApi == oaudio::Loopback)) {
        if (auto type = createLoopbackDeviceType(notify)) deviceTypes.emplace(oaudio::Loopback, std::move(type));
    }
    if (useAllApis || selectedApi == oaudio::ALSA) {
        if (auto type = createAlsaDeviceType(notify)) deviceTypes.emplace(oaudio::ALSA, std::move(type));
    }
    // The timer and its listeners outlive re-configurations, so it is made once; a
    // re-initialisation under the exclusive API lock then never waits for a delivery
    // whose listener might want that lock.
    if (!timer) timer = std::make_unique<TimerThread>([this] { tick(); }, 1000, 0);
    initialized = true;
}

void DeviceManager::tick() {
    if (pendingChanges.exchange(0) <= 0) return;
    // Listeners may query the layer; taking the API lock first keeps one lock order
    // (API lock, then callback mutex) on every thread.
    std::shared_lock<std::shared_timed_mutex> apiLock(apiMutex);
    std::lock_guard<std::mutex> lock(callbackMutex);
    for (auto& entry : devicesChangedCallbacks) {
        if (entry.second) entry.second();
    }
}

void DeviceManager::deinit() {
    for (auto& entry : deviceTypes) {
        for (const auto& info : entry.second->devices()) {
            auto device = entry.second->getDevice(info.id);
            if (device) {
                try {
                    device->forceClose();
                } catch (const std::exception& e) {
                    ORVAN_LOG_ERROR("closing " << info.name << " failed: " << e.what());
                }
            }
        }
    }
    deviceTypes.clear();
    initialized = false;
}

std::vector<oaudio::AudioDevice> DeviceManager::getDevices() {
    std::vector<oaudio::AudioDevice> result;
    for (auto& entry : deviceTypes) {
        auto devices = entry.second->devices();
        result.insert(result.end(), devices.begin(), devices.end());
    }
    return result;
}

std::shared_ptr<Device> DeviceManager::findDevice(uint64_t id) {
    for (auto& entry : deviceTypes) {
        if (auto device = entry.second->getDevice(id)) return device;
    }
    throw std::invalid_argument("device id not found");
}

oaudio::AudioDevice DeviceManager::createLoopbackDevice(int numInputs, int numOutputs) {
    auto found = deviceTypes.find(oaudio::Loopback);
    if (found == deviceTypes.end()) throw std::invalid_argument("no loopback device type registered");
    return static_cast<LoopbackDeviceType&>(*found->second).createDevice(numInputs, numOutputs);
}

std::unique_ptr<oaudio::CallbackToken> DeviceManager::registerDevicesChangedCallback(std::function<void()> callback) {
    std::weak_ptr<DeviceManager> self = weak_from_this();
    if (self.expired()) throw std::bad_weak_ptr();
    std::lock_guard<std::mutex> lock(callbackMutex);
    const uint64_t key = insertWithNextKey(devicesChangedCallbacks, std::move(callback));
    try {
        return std::make_unique<CallbackToken>([self, key] {
            if (auto manager = self.lock()) {
                std::lock_guard<std::mutex> unregisterLock(manager->callbackMutex);
                manager->devicesChangedCallbacks.erase(key);
            }
        });
    } catch (...) {
        devicesChangedCallbacks.erase(key);
        throw;
    }
}

void DeviceManager::setAudioApi(oaudio::AudioApi api) {
    if (useAllApis || selectedApi != api) {
        useAllApis = false;
        selectedApi = api;
        deinit();
        init();
    }
}

void DeviceManager::useAllAudioApis() {
    selectedApi = oaudio::Unknown;
    if (!useAllApis) {
        useAllApis = true;
        deinit();
        init();
    }
}

void DeviceManager::enableLoopback(bool enable) {
    if (loopbackEnabled != enable) {
        loopbackEnabled = enable;
        deinit();
        init();
    }
}

Locked<DeviceManager> lockManager() {
    std::shared_lock<std::shared_timed_mutex> lock(apiMutex);
    auto manager = getInstance();
    if (!manager) throw std::invalid_argument("device id not found");  // after the exit handler
    return Locked<DeviceManager>{std::move(manager), std::move(lock)};
}

Locked<Device> lockDevice(uint64_t id) {
    auto manager = lockManager();
    auto device = manager->findDevice(id);
    return Locked<Device>{std::move(device), std::move(manager.lock)};
}

Locked<Device> lockSessionDevice(oaudio::AudioSession* session) {
    auto* own = dynamic_cast<AudioSession*>(session);
    if (own == nullptr) throw std::invalid_argument("invalid session object");
    auto manager = lockManager();
    auto current = own->lockDevice();
    auto device = manager->findDevice(current ? current->getId() : 0);
    if (device->getSessionCount() == 0) throw std::invalid_argument("session closed");
    return Locked<Device>{std::move(device), std::move(manager.lock)};
}

std::vector<oaudio::AudioDevice> getDevices() { return lockManager()->getDevices(); }

void deinit() {
    exclusively([](DeviceManager& m) { m.deinit(); });
}

std::unique_ptr<oaudio::CallbackToken> registerDevicesChangedCallback(std::function<void()> callback) {
    return lockManager()->registerDevicesChangedCallback(std::move(callback));
}

void setAudioApi(oaudio::AudioApi api) {
    exclusively([api](DeviceManager& m) { m.setAudioApi(api); });
}

void useAllAudioApis() {
    exclusively([](DeviceManager& m) { m.useAllAudioApis(); });
}

void enableLoopback(bool enable) {
    exclusively([enable](DeviceManager& m) { m.enableLoopback(enable); });
}

}  // namespace dminternal
