#include "shared/model/DeviceAccess.h"

#include "platform/dispatch/Queue.h"

#include <mutex>
#include <vector>

namespace brisel {

namespace {

class AllowingPlatform final : public DeviceAccessPlatform {
public:
    DeviceAuthorization bluetoothAuthorization() override { return DeviceAuthorization::allowedAlways; }
    std::shared_ptr<void> makeBluetoothManager(const dispatch::Queue& queue, std::function<void(bool)> update) override {
        queue.async([update] { update(true); });
        return std::make_shared<int>(0);
    }
    DeviceAuthorization cameraAuthorization() override { return DeviceAuthorization::allowedAlways; }
    void requestCameraAccess(std::function<void(bool)> granted) override { granted(true); }
};

std::mutex g_platformLock;
std::shared_ptr<DeviceAccessPlatform>& platformSlot() {
    static std::shared_ptr<DeviceAccessPlatform> platform = std::make_shared<AllowingPlatform>();
    return platform;
}

std::shared_ptr<DeviceAccessPlatform> platform() {
    std::lock_guard guard(g_platformLock);
    return platformSlot();
}

// The one asker: its fields are touched only on its own serial queue.
class Asker {
public:
    static Asker& shared() {
        static Asker* asker = new Asker;
        return *asker;
    }
    void add(std::function<void()> callback) {
        m_queue.async([this, callback = std::move(callback)] {
            m_waiting.push_back(callback);
            if (m_manager) return;
            m_manager = platform()->makeBluetoothManager(m_queue, [this](bool known) { stateUpdated(known); });
        });
    }

private:
    void stateUpdated(bool known) {
        if (!known) return;
        if (platform()->bluetoothAuthorization() == DeviceAuthorization::notDetermined) return;
        std::vector<std::function<void()>> taken = std::move(m_waiting);
        m_waiting.clear();
        m_manager.reset();
        for (auto& callback : taken) callback();
    }

    dispatch::Queue m_queue{"Brisel Bluetooth permission"};
    std::shared_ptr<void> m_manager;
    std::vector<std::function<void()>> m_waiting;
};

}  // namespace

DeviceAccessPlatform::~DeviceAccessPlatform() = default;

DeviceAccessPlatform& DeviceAccessPlatform::current() { return *platform(); }

void DeviceAccessPlatform::set(std::shared_ptr<DeviceAccessPlatform> replacement) {
    std::lock_guard guard(g_platformLock);
    platformSlot() = replacement ? std::move(replacement) : std::make_shared<AllowingPlatform>();
}

namespace BluetoothAccess {

dispatch::Task<bool> ask() {
    DeviceAuthorization now = platform()->bluetoothAuthorization();
    if (now != DeviceAuthorization::notDetermined) co_return now == DeviceAuthorization::allowedAlways;
    // Built outside the co_await expression (GCC 12 destroys a temporary lambda's captures twice there).
    std::function<void(dispatch::Resume<bool>)> start = [](dispatch::Resume<bool> resume) {
        Asker::shared().add([resume] {
            resume(platform()->bluetoothAuthorization() == DeviceAuthorization::allowedAlways);
        });
    };
    auto answer = dispatch::completion<bool>(std::move(start));
    bool allowed = co_await answer;
    co_return allowed;
}

const std::string& settingsURL() {
    static const std::string url = "x-apple.systempreferences:com.apple.preference.security?Privacy_Bluetooth";
    return url;
}

}  // namespace BluetoothAccess

namespace CameraAccess {

dispatch::Task<bool> ask() {
    DeviceAuthorization now = platform()->cameraAuthorization();
    if (now != DeviceAuthorization::notDetermined) co_return now == DeviceAuthorization::allowedAlways;
    std::function<void(dispatch::Resume<bool>)> start = [](dispatch::Resume<bool> resume) {
        platform()->requestCameraAccess([resume](bool granted) { resume(granted); });
    };
    auto answer = dispatch::completion<bool>(std::move(start));
    bool granted = co_await answer;
    co_return granted;
}

const std::string& settingsURL() {
    static const std::string url = "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
    return url;
}

}  // namespace CameraAccess

}  // namespace brisel
