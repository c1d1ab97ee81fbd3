#pragma once
// A Linux guest's Bluetooth: the guest's Bluetooth stack reaches an emulated HCI controller of the
// host through the socket device, and the controller's scans and connections run on the host's
// Bluetooth radio (the Bluetooth helper's, by default). The host connects to the guest's port and
// tries again after a failure or the end of a link (2 seconds, doubling to 30). Main queue only.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "machine/devices/MacBluetoothRadio.h"
#include "platform/dispatch/Clock.h"

namespace korvane {
class BluetoothController;
class BluetoothRadio;
}  // namespace korvane

namespace virtualization {
class SocketDevice;
class SocketConnection;
}  // namespace virtualization

namespace brisel {

class GuestBluetooth : public std::enable_shared_from_this<GuestBluetooth> {
public:
    struct Phase {
        enum class Kind { ready, problem, connecting };
        Kind kind = Kind::connecting;
        std::string text;  // ready: what is linked; problem: the reason
        bool operator==(const Phase&) const = default;
    };
    // Makes the radio, handing it the status handler (the Bluetooth helper's radio by default).
    using RadioMaker = std::function<std::shared_ptr<korvane::BluetoothRadio>(std::function<void(MacBluetoothRadio::Status)>)>;

    static constexpr dispatch::Duration firstBackOff = std::chrono::seconds(2);
    static constexpr dispatch::Duration longestBackOff = std::chrono::seconds(30);
    static constexpr const char* readyText = "The guest's Bluetooth is linked.";

    static std::shared_ptr<GuestBluetooth> make(std::shared_ptr<virtualization::SocketDevice> device,
                                                std::array<uint8_t, 6> address, RadioMaker radio = nullptr);
    ~GuestBluetooth();

    const std::shared_ptr<virtualization::SocketDevice>& device() const { return m_device; }
    const std::shared_ptr<korvane::BluetoothController>& controller() const { return m_controller; }
    bool held() const { return m_held; }
    // Holds the controller's traffic (the machine isn't running); the controller learns it on its queue.
    void setHeld(bool held);
    const std::optional<MacBluetoothRadio::Status>& status() const { return m_status; }
    const Phase& phase() const { return m_phase; }
    // The radio's status changed.
    std::function<void()> onStatus;
    // The phase changed.
    std::function<void()> onChange;

    // Connects unless stopped, connecting or linked.
    void start();
    // Connects now, with the back-off back at 2 seconds, unless stopped, connecting or linked.
    void connectNow();
    void stop();
    bool isLinked() const { return m_link != nullptr; }

private:
    struct Link;
    GuestBluetooth(std::shared_ptr<virtualization::SocketDevice> device, std::array<uint8_t, 6> address, RadioMaker radio);
    void setUp();
    void connect();
    void retryLater();
    void adopt(std::shared_ptr<virtualization::SocketConnection> connection);
    void linkEnded(const std::shared_ptr<Link>& link);
    void setPhase(Phase phase);

    std::shared_ptr<virtualization::SocketDevice> m_device;
    std::array<uint8_t, 6> m_address;
    RadioMaker m_makeRadio;
    std::shared_ptr<korvane::BluetoothController> m_controller;
    std::shared_ptr<Link> m_link;
    std::optional<MacBluetoothRadio::Status> m_status;
    Phase m_phase;
    bool m_held = false;
    bool m_isStopped = false;
    bool m_isConnecting = false;
    dispatch::Duration m_backOff = firstBackOff;
    uint64_t m_retryGeneration = 0;
};

}  // namespace brisel
