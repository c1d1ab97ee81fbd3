#pragma once
// The emulated HCI controller behind the USB Bluetooth dongle: an LE central whose scans and
// connections run on a Bluetooth radio. Everything runs on its serial queue "Korvane Bluetooth";
// the public operations may be called from any thread and only schedule work.
//
// It answers the HCI command set from its stored settings (classic commands report failure or
// empty results wherever a classic radio would be needed); LE scanning, connections, ACL data and
// the ATT server come later, and their commands are answered as unknown until then.
#include "hypervisor/bluetooth/BluetoothATTServer.h"
#include "hypervisor/bluetooth/BluetoothRadio.h"
#include "foundation/UUID.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/WorkItem.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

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

    // The Supported_Commands bitmap of the controller's mode.
    std::array<uint8_t, 64> supportedCommands() const;
    // The random static address the guest knows a radio's device by.
    static std::array<uint8_t, 6> deviceAddress(const brisel::UUID& device);

private:
    using Address = std::array<uint8_t, 6>;
    struct Parameters {
        uint16_t interval = 0, latency = 0, timeout = 0;
    };
    // The pending LE Create Connection.
    struct Connecting {
        std::set<brisel::UUID> candidates;
        std::set<Address> wanted;  // requested addresses the radio has not reported yet
        Address peer{};
        uint8_t peerType = 0;
        Parameters parameters;
    };
    struct Connection {
        uint16_t handle = 0;
        brisel::UUID device;
        Address address{};
        std::shared_ptr<BluetoothLink> link;
        Parameters parameters;
        std::vector<uint8_t> incoming;  // L2CAP frames received so far and not yet complete
        std::shared_ptr<BluetoothATTServer> att;
    };

    void reset();
    void updateRadioScan();
    void handleAdvertisement(const BluetoothAdvertisement& advertisement);
    void sendReport(uint8_t type, const Address& address, std::vector<uint8_t> payload, int8_t rssi);
    void connectRadio(const brisel::UUID& device);
    void connectCompleted(const brisel::UUID& device, BluetoothConnection outcome);
    void sendConnectionComplete(uint8_t status, uint16_t handle, uint8_t peerType, const Address& peer,
                                const Parameters& parameters);
    void linkEnded(uint16_t handle, uint8_t reason);
    void handleACL(std::span<const uint8_t> packet);
    void dispatchFrame(uint16_t handle, uint16_t channel, std::span<const uint8_t> payload);
    void answerSignaling(uint16_t handle, std::span<const uint8_t> payload);
    // One L2CAP basic frame to the host, cut into ACL packets of at most 251 data bytes.
    void sendL2CAP(uint16_t handle, uint16_t channel, std::span<const uint8_t> payload);
    void sendLEEvent(uint8_t subevent, std::vector<uint8_t> parameters);
    // A function for the radio or a link: holds the controller weakly, runs on the queue, and
    // does nothing once the controller's generation has moved on.
    template <class... Args>
    std::function<void(Args...)> stamped(std::function<void(BluetoothController&, Args...)> work);
    void handleCommand(uint16_t opcode, std::span<const uint8_t> parameters);
    void answer(uint16_t opcode, std::span<const uint8_t> parameters);
    void sendCommandComplete(uint16_t opcode, std::vector<uint8_t> parameters);
    void sendCommandStatus(uint16_t opcode, uint8_t status);
    void sendEventPacket(uint8_t code, std::vector<uint8_t> parameters);
    // Runs `work` on the queue after `seconds`, holding the controller weakly.
    dispatch::WorkItem after(double seconds, std::function<void(BluetoothController&)> work);

    const std::shared_ptr<BluetoothRadio> m_radio;
    const std::array<uint8_t, 6> m_address;
    const Mode m_mode;
    dispatch::Queue m_queue;
    const bool m_trace;
    const double m_attPace;
    // Changed only on the queue; atomic so that any thread may read them.
    std::atomic<int64_t> m_generation{0};
    std::atomic<bool> m_held{false};

    // The settings the host writes and reads back; changed only on the queue.
    uint64_t m_eventMask = 0x00001FFFFFFFFFFF;
    uint64_t m_leEventMask = 0x1F;
    std::array<uint8_t, 248> m_localName{};
    std::array<uint8_t, 3> m_classOfDevice{};
    uint8_t m_scanEnable = 0;
    uint16_t m_pageTimeout = 0x2000;
    uint16_t m_connectionAcceptTimeout = 0x1F40;
    std::array<uint8_t, 4> m_pageScanActivity{0x00, 0x08, 0x12, 0x00};
    std::array<uint8_t, 4> m_inquiryScanActivity{0x00, 0x10, 0x12, 0x00};
    uint8_t m_inquiryScanType = 0, m_pageScanType = 0, m_inquiryMode = 0, m_authenticationEnable = 0;
    uint16_t m_voiceSetting = 0x0060;
    uint8_t m_simplePairingMode = 0, m_secureConnectionsHost = 0, m_leHostSupported = 0;
    uint16_t m_defaultLinkPolicy = 0;
    std::array<uint8_t, 241> m_extendedInquiryResponse{};
    uint16_t m_suggestedOctets = 27, m_suggestedTime = 328;
    std::array<uint8_t, 3> m_currentIAC{0x33, 0x8B, 0x9E};
    std::optional<dispatch::WorkItem> m_inquiry;

    // The LE central.
    bool m_activeScan = false;
    uint8_t m_scanFilterPolicy = 0;
    bool m_scanning = false, m_filterDuplicates = false;
    std::set<std::vector<uint8_t>> m_reported;
    bool m_radioScanning = false;
    std::map<Address, brisel::UUID> m_heard;
    std::map<brisel::UUID, int8_t> m_lastRSSI;
    std::vector<std::pair<uint8_t, Address>> m_acceptList;
    std::optional<Connecting> m_connecting;
    std::map<uint16_t, Connection> m_connections;
    uint16_t m_nextHandle = 0x0040;
};

}  // namespace korvane
