#pragma once
// The machine's USB controller: a PCI function with root-hub ports that hold the USB devices.
// Rings and events come later. Until then the registers describe a controller that resets,
// starts and halts as drivers expect (a firmware driver that waits for the halted bit after
// clearing Run/Stop must see it), whose ports are powered and empty, so drivers find no device
// to enumerate, while the machine already plugs devices into its ports and takes them out again.
#include "hypervisor/device/GuestMemory.h"
#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/virtio/PCIConfiguration.h"
#include "hypervisor/virtio/PCIFunction.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace korvane {

class USBDevice;
class USBStorage;

class XHCIController final : public PCIFunction, public Snapshotting {
public:
    static constexpr uint64_t registersSize = 0x10000;
    // PORTSC of a port with nothing on it (Port Power), and of one whose device just left (plus
    // Connect Status Change).
    static constexpr uint32_t emptyPortStatus = 0x200;
    static constexpr uint32_t departedPortStatus = 0x20200;

    // One port per listed device, in list order, then `emptyPorts` free ports for the devices
    // plugged in while the machine runs (host devices, the camera, the Bluetooth dongle).
    explicit XHCIController(GuestMemory memory = {}, std::vector<std::shared_ptr<USBDevice>> devices = {},
                            int emptyPorts = 4);
    ~XHCIController() override;

    PCIConfiguration& configuration() override { return m_configuration; }
    uint64_t readBAR(int bar, uint64_t offset, int width) override;
    void writeBAR(int bar, uint64_t offset, int width, uint64_t value) override;
    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    // Guards everything below; re-entrant because device completions can arrive inside a device
    // call. Lock order: this lock, then a device's own lock.
    std::recursive_mutex lock;
    std::function<uint64_t()> guestClock;
    std::function<void(bool)> setInterrupt = [](bool) {};
    std::function<void(uint64_t, uint32_t)> sendMSI = [](uint64_t, uint32_t) {};
    bool trace = false;

    // Under the lock: puts the device on the first free port after the built-in ones (resetting it
    // first). False when every such port is taken or the device is already on a port.
    [[nodiscard]] bool attachDevice(std::shared_ptr<USBDevice> device);
    // Under the lock: takes the device off its port (its hook emptied, reset with 0). Nothing when
    // it is on no port.
    void detachDevice(const std::shared_ptr<USBDevice>& device);
    // Under the lock: announces a device already on a port as newly connected (reset with 0).
    void reconnectDevice(const std::shared_ptr<USBDevice>& device);
    // The mass-storage devices on the ports, in port order.
    std::vector<std::shared_ptr<USBStorage>> storageDevices();

    // Both with the lock held by the caller.
    void setIsochronousPaused(bool paused);
    void stop();
    bool stopped() const { return m_stopped; }

    // For tests and diagnostics: ports count from 1.
    int portCount();
    int builtInPorts() const { return m_builtInPorts; }
    std::shared_ptr<USBDevice> portDevice(int port);
    uint32_t portStatus(int port);

private:
    // The controller runs (USBCMD R/S) and has not stopped for good: port changes then reach the
    // guest as events.
    bool running() const;
    void plug(size_t index, const std::shared_ptr<USBDevice>& device);

    PCIConfiguration m_configuration;
    GuestMemory m_memory;
    const int m_builtInPorts;
    std::vector<std::shared_ptr<USBDevice>> m_ports;
    std::vector<uint32_t> m_portStatus;
    uint32_t readRegister(uint64_t offset);
    void writeRegister(uint64_t offset, uint32_t value);
    void resetRegisters();

    uint32_t m_command = 0;
    // The driver's own settings, kept so that they read back; nothing acts on them yet.
    uint32_t m_deviceNotification = 0, m_config = 0;
    uint64_t m_contextArray = 0;
    uint32_t m_interrupterManagement = 0, m_interrupterModeration = 0x4000, m_eventRingTableSize = 0;
    uint64_t m_eventRingTable = 0, m_eventRingDequeue = 0;
    bool m_isochronousPaused = false;
    bool m_stopped = false;
};

}  // namespace korvane
