#pragma once
// The USB Bluetooth dongle (HCI over USB): HCI commands arrive as class requests on endpoint 0,
// events leave on interrupt IN endpoint 1, ACL data uses bulk endpoint 2 both ways. An optional
// second interface declares the SCO endpoints, which never carry data. The dongle owns the
// emulated controller and queues what it sends until the xHCI controller collects it.
#include "hypervisor/usb/USBDevice.h"

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace korvane {

class BluetoothController;
class BluetoothRadio;

// How the controller's mode is chosen: from KORVANE_BLUETOOTH_MODE ("le": LE only, else BR/EDR
// and LE), or given.
enum class BluetoothMode { fromEnvironment, dual, lowEnergy };

class USBBluetooth final : public USBDevice, public std::enable_shared_from_this<USBBluetooth> {
public:
    // Packets waiting beyond this many per list push out the oldest.
    static constexpr size_t maximumPackets = 1024;

    // Make it with std::make_shared: the controller's outputs hold the dongle weakly. They are
    // connected on the first command or call of controller(), before the controller can send.
    USBBluetooth(std::shared_ptr<BluetoothRadio> radio, std::array<uint8_t, 6> address,
                 BluetoothMode mode = BluetoothMode::fromEnvironment);
    ~USBBluetooth() override;

    std::optional<Bytes> control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, std::span<const uint8_t> data) override;
    // Endpoint 1: events; endpoint 2: ACL data; one packet's bytes per answer.
    std::optional<Bytes> receive(int endpoint, int length) override;
    // Endpoint 2: ACL data, cut into whole packets for the controller.
    void send(int endpoint, std::span<const uint8_t> data) override;
    int speed() const override { return 1; }
    void reset(int dci) override;

    const std::shared_ptr<BluetoothController>& controller();
    bool withSCO() const { return m_withSCO; }
    const Bytes& configurationDescriptor() const { return m_configurationDescriptor; }

private:
    void connectController();
    void queuePacket(bool event, Bytes packet);

    std::shared_ptr<BluetoothController> m_controller;
    const bool m_withSCO;
    const bool m_trace;
    const Bytes m_configurationDescriptor;
    std::once_flag m_connected;
    std::mutex m_lock;  // guards everything below
    std::deque<Bytes> m_events;
    size_t m_eventSent = 0;
    std::deque<Bytes> m_data;
    size_t m_dataSent = 0;
    Bytes m_outgoing;
    uint8_t m_configuration = 0;
    uint8_t m_scoSetting = 0;
};

}  // namespace korvane
