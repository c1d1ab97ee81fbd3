#pragma once
// The emulated HCI controller behind the USB Bluetooth dongle: an LE central whose scans and
// connections run on a Bluetooth radio. Everything runs on its serial queue "Korvane Bluetooth";
// the public operations may be called from any thread and only schedule work.
//
// So far it holds what the machine drives: pausing, dropping every link, and HCI Reset. Other commands are answered as unknown; the command set, LE scanning,
// connections, ACL data and the ATT server come later.
#include "platform/dispatch/Queue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korvane {

class BluetoothRadio;

class BluetoothController : public std::enable_shared_from_this<BluetoothController> {
public:
    enum class Mode { dual, lowEnergy };  // "dual": BR/EDR and LE; "le": LE only

    // Make it with std::make_shared: delayed work holds it weakly.
    BluetoothController(std::shared_ptr<BluetoothRadio> radio, std::array<uint8_t, 6> address, Mode mode);
    ~BluetoothController();

    // Outputs for whole event and ACL packets; set once by the transport before use, called on the
    // queue.
    std::function<void(std::vector<uint8_t>)> sendEvent = [](std::vector<uint8_t>) {};
    std::function<void(std::vector<uint8_t>)> sendACL = [](std::vector<uint8_t>) {};

    // One HCI command packet (opcode, parameter length, parameters).
    void receiveCommand(std::vector<uint8_t> packet);
    // One ACL data packet.
    void receiveACL(std::vector<uint8_t> packet);
    // Holds (true) or releases (false) the controller's traffic while the machine is paused.
    void setPaused(bool paused);
    // Drops every link and advances the link generation; sends no events.
    void resetLinks();

    Mode mode() const { return m_mode; }
    const std::array<uint8_t, 6>& address() const { return m_address; }
    const dispatch::Queue& queue() const { return m_queue; }
    const std::shared_ptr<BluetoothRadio>& radio() const { return m_radio; }
    // Seconds between ATT answers (KORVANE_BLUETOOTH_ATT_PACE_MS, 15 ms by default).
    double attPace() const { return m_attPace; }
    bool trace() const { return m_trace; }
    // Both as of the last work the queue finished.
    bool paused() const { return m_held; }
    int64_t linkGeneration() const { return m_generation; }

private:
    void reset();
    void sendCommandComplete(uint16_t opcode, std::vector<uint8_t> parameters);

    const std::shared_ptr<BluetoothRadio> m_radio;
    const std::array<uint8_t, 6> m_address;
    const Mode m_mode;
    dispatch::Queue m_queue;
    const bool m_trace;
    const double m_attPace;
    // Changed only on the queue; atomic so that any thread may read them.
    std::atomic<int64_t> m_generation{0};
    std::atomic<bool> m_held{false};
};

}  // namespace korvane
