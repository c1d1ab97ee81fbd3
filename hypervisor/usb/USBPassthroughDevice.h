#pragma once
// A USB device of the host passed through to the guest. Control requests go to the host device
// (with retries), except the few the guest's view needs answered here: the address, endpoint
// halts, and the descriptors of a SuperSpeed device, which the guest sees as high speed. Bulk and
// interrupt data need the host device's interfaces and pipes, which come later: until then IN
// endpoints have no data and OUT transfers fail.
#include "hypervisor/usb/USBDevice.h"

#include <memory>
#include <mutex>
#include <string>

namespace usbhost {
class HostDevice;
struct ControlResult;
struct ControlRequest;
}  // namespace usbhost

namespace korvane {

class USBPassthroughDevice final : public USBDevice {
public:
    explicit USBPassthroughDevice(std::shared_ptr<usbhost::HostDevice> device);
    ~USBPassthroughDevice() override;

    std::optional<Bytes> control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, std::span<const uint8_t> data) override;
    std::optional<Bytes> receive(int endpoint, int length) override;
    void send(int endpoint, std::span<const uint8_t> data) override;
    void transfer(int endpoint, std::span<const uint8_t> data, std::function<void(bool)> completion) override;
    int speed() const override { return m_speed; }

    // Asks the device for its status every 50 ms until it answers (a stall counts), can't answer
    // (gone, closed, detached) or `seconds` have passed on dispatch's clock. The device is plugged
    // in either way; the result says whether it answered. Traces under "usb" when it took more than
    // one try or gave up.
    bool waitForAnswer(double seconds);
    // Cancels every transfer in flight on the host device.
    void stopTransfers();
    // Gives the host device back; the caller holds `lock`.
    void close();

    // Guards the device's endpoint state and closing.
    std::mutex lock;
    const std::string& label() const { return m_label; }
    bool isSuperSpeed() const { return m_superSpeed; }
    const std::shared_ptr<usbhost::HostDevice>& hostDevice() const { return m_device; }

    // A configuration descriptor set with bulk endpoints at 512 bytes and the SuperSpeed companion
    // descriptors dropped, as a high-speed device would describe itself.
    static Bytes highSpeedConfiguration(std::span<const uint8_t> descriptors);

private:
    std::optional<Bytes> forward(const usbhost::ControlRequest& request, uint16_t length,
                                 std::span<const uint8_t> data);
    std::optional<Bytes> superSpeedDescriptor(uint8_t type, uint8_t index, uint16_t length);

    const std::shared_ptr<usbhost::HostDevice> m_device;
    std::string m_label;
    int m_speed = 3;
    bool m_superSpeed = false;
    int m_failuresLogged = 0;  // under `lock`
};

}  // namespace korvane
