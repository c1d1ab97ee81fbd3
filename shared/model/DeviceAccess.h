#pragma once
// Whether the app may use the host's Bluetooth and camera. The first ask while the answer is still
// undetermined shows the system's prompt (once, whoever asks meanwhile); later asks answer at once.
// The desktop has no such permission: the stand-in below answers allowed, and tests set every state.
#include "platform/dispatch/Task.h"

#include <functional>
#include <memory>
#include <string>

namespace brisel {

enum class DeviceAuthorization { notDetermined, restricted, denied, allowedAlways };

// The platform side of the questions; the default allows both devices.
class DeviceAccessPlatform {
public:
    virtual ~DeviceAccessPlatform();
    virtual DeviceAuthorization bluetoothAuthorization() = 0;
    // Makes a central manager, which shows the system's prompt; `stateUpdate(known)` is called on
    // `queue` whenever its state changes (known: the manager's state is no longer unknown). Dropping
    // the returned handle releases the manager.
    virtual std::shared_ptr<void> makeBluetoothManager(const dispatch::Queue& queue,
                                                       std::function<void(bool known)> stateUpdate) = 0;
    virtual DeviceAuthorization cameraAuthorization() = 0;
    // Shows the camera prompt; `granted` may be called on any thread.
    virtual void requestCameraAccess(std::function<void(bool granted)> granted) = 0;

    static DeviceAccessPlatform& current();
    static void set(std::shared_ptr<DeviceAccessPlatform> platform);  // nullptr: the default again
};

namespace BluetoothAccess {
dispatch::Task<bool> ask();
const std::string& settingsURL();
}  // namespace BluetoothAccess

namespace CameraAccess {
dispatch::Task<bool> ask();
const std::string& settingsURL();
}  // namespace CameraAccess

}  // namespace brisel
