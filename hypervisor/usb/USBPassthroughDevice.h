#pragma once
// A USB device of the host passed through to the guest. Control requests go to the host device
// (with retries), except the few the guest's view needs answered here: the address, endpoint
// halts, and the descriptors of a SuperSpeed device, which the guest sees as high speed. The
// guest's configuration and alternate settings open the host device's interfaces and pipes;
// bulk and interrupt data move on them, one read in flight per IN endpoint, and a reset endpoint's
// late data never reaches the guest.
#include "hypervisor/usb/USBDevice.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace usbhost {
class HostDevice;
struct ControlResult;
struct ControlRequest;
}  // namespace usbhost

namespace korvane {

class USBPassthroughDevice final : public USBDevice, public std::enable_shared_from_this<USBPassthroughDevice> {
public:
    explicit USBPassthroughDevice(std::shared_ptr<usbhost::HostDevice> device);
    ~USBPassthroughDevice() override;

    std::optional<Bytes> control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, std::span<const uint8_t> data) override;
    std::optional<Bytes> receive(int endpoint, int length) override;
    void send(int endpoint, std::span<const uint8_t> data) override;
    void transfer(int endpoint, std::span<const uint8_t> data, std::function<void(bool)> completion) override;
    int speed() const override { return m_speed; }
    // Reports an IN endpoint's failed read once.
    bool isStalled(int endpoint) override;
    // 0: every endpoint; a DCI above 1: that endpoint. Data in flight is dropped.
    void reset(int dci) override;
    // Gives back every interface of the current configuration; the caller holds `lock`.
    void closeInterfaces();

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
    bool setConfiguration(uint8_t value);
    bool setInterface(uint8_t alternate, uint8_t interface);
    void openPipes(uint8_t interface, uint8_t alternate);
    void clearHalt(uint8_t address);
    // Under `lock`: the endpoint's data and reads in flight are forgotten; whether it has a pipe.
    bool forgetEndpoint(uint8_t address);
    void resetEndpoint(uint8_t address);

    const std::shared_ptr<usbhost::HostDevice> m_device;
    std::string m_label;
    int m_speed = 3;
    bool m_superSpeed = false;
    int m_failuresLogged = 0;  // under `lock`

    // Under `lock`: the claimed interfaces with their alternate settings, the endpoints of each,
    // the endpoints with a pipe, and each IN endpoint's read state.
    std::map<uint8_t, uint8_t> m_interfaces;
    std::map<uint8_t, std::vector<uint8_t>> m_interfaceEndpoints;
    std::set<uint8_t> m_pipes;
    std::set<uint8_t> m_reading, m_stalled;
    std::map<uint8_t, std::deque<Bytes>> m_received;
    std::map<uint8_t, int64_t> m_generations;  // bumped by every reset of the endpoint
};

}  // namespace korvane
