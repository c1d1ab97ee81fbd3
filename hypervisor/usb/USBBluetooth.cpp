#include "hypervisor/usb/USBBluetooth.h"

#include "hypervisor/bluetooth/BluetoothController.h"
#include "hypervisor/device/Trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane {
namespace {

BluetoothController::Mode chooseMode(BluetoothMode mode) {
    switch (mode) {
    case BluetoothMode::dual: return BluetoothController::Mode::dual;
    case BluetoothMode::lowEnergy: return BluetoothController::Mode::lowEnergy;
    case BluetoothMode::fromEnvironment: break;
    }
    const char* text = std::getenv("KORVANE_BLUETOOTH_MODE");
    return text && std::strcmp(text, "le") == 0 ? BluetoothController::Mode::lowEnergy
                                                : BluetoothController::Mode::dual;
}

bool scoWanted() {
    const char* text = std::getenv("KORVANE_BLUETOOTH_SCO");
    return !(text && std::strcmp(text, "0") == 0);
}

Bytes buildConfigurationDescriptor(bool withSCO) {
    const uint16_t total = withSCO ? 177 : 39;
    Bytes d{0x09, 0x02, uint8_t(total), uint8_t(total >> 8), uint8_t(withSCO ? 2 : 1), 0x01, 0x00, 0xE0, 0x32,
            0x09, 0x04, 0x00, 0x00, 0x03, 0xE0, 0x01, 0x01, 0x00,
            0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x01,
            0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,
            0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00};
    if (withSCO) {
        const uint8_t sizes[6] = {0, 9, 17, 25, 33, 49};
        for (uint8_t setting = 0; setting < 6; ++setting) {
            const uint8_t size = sizes[setting];
            d.insert(d.end(), {0x09, 0x04, 0x01, setting, 0x02, 0xE0, 0x01, 0x01, 0x00, 0x07, 0x05, 0x83, 0x01, size,
                               0x00, 0x01, 0x07, 0x05, 0x03, 0x01, size, 0x00, 0x01});
        }
    }
    return d;
}

std::optional<Bytes> stringDescriptor(uint8_t index) {
    switch (index) {
    case 0: return Bytes{0x04, 0x03, 0x09, 0x04};
    case 1: return usbStringDescriptor("Brisel");
    case 2: return usbStringDescriptor("Brisel Bluetooth");
    case 3: return usbStringDescriptor("brisel-bluetooth");
    default: return std::nullopt;
    }
}

}  // namespace

USBBluetooth::USBBluetooth(std::shared_ptr<BluetoothRadio> radio, std::array<uint8_t, 6> address, BluetoothMode mode)
    : m_controller(std::make_shared<BluetoothController>(std::move(radio), address, chooseMode(mode))),
      m_withSCO(scoWanted()),
      m_trace(traceEnabled("bluetooth")),
      m_configurationDescriptor(buildConfigurationDescriptor(m_withSCO)) {
    const char* pace = std::getenv("KORVANE_BLUETOOTH_ATT_PACE_MS");
    std::string line = "Brisel Bluetooth: ";
    line += m_controller->mode() == BluetoothController::Mode::lowEnergy ? "LE only" : "BR/EDR and LE";
    if (!m_withSCO) line += ", no SCO interface";
    line += ", ATT answers paced " + std::string(pace ? pace : "15") + " ms";
    writeTrace("bluetooth", line);
}

USBBluetooth::~USBBluetooth() = default;

void USBBluetooth::connectController() {
    std::call_once(m_connected, [this] {
        std::weak_ptr<USBBluetooth> weak = weak_from_this();
        m_controller->sendEvent = [weak](std::vector<uint8_t> packet) {
            if (auto dongle = weak.lock()) dongle->queuePacket(true, std::move(packet));
        };
        m_controller->sendACL = [weak](std::vector<uint8_t> packet) {
            if (auto dongle = weak.lock()) dongle->queuePacket(false, std::move(packet));
        };
    });
}

const std::shared_ptr<BluetoothController>& USBBluetooth::controller() {
    connectController();
    return m_controller;
}

std::optional<Bytes> USBBluetooth::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                           uint16_t length, std::span<const uint8_t> data) {
    if (requestType >= 0x20 && requestType <= 0x3F) {  // an HCI command
        if (!data.empty()) {
            connectController();
            m_controller->receiveCommand(Bytes(data.begin(), data.end()));
        }
        return Bytes{};
    }
    std::optional<Bytes> answer;
    const uint8_t high = uint8_t(value >> 8), low = uint8_t(value);
    {
        std::lock_guard guard(m_lock);
        if ((requestType == 0x80 || requestType == 0x81) && request == 6) {
            if (high == 1)
                answer = Bytes{0x12, 0x01, 0x00, 0x02, 0xE0, 0x01, 0x01, 0x40, 0x27,
                               0x06, 0x09, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
            else if (high == 2)
                answer = m_configurationDescriptor;
            else if (high == 3)
                answer = stringDescriptor(low);
        } else if (requestType == 0x80 && request == 0) {
            answer = Bytes{0x01, 0x00};
        } else if ((requestType == 0x81 || requestType == 0x82) && request == 0) {
            answer = Bytes{0x00, 0x00};
        } else if (requestType == 0x80 && request == 8) {
            answer = Bytes{m_configuration};
        } else if (requestType == 0x00 && request == 9) {
            m_configuration = low;
            m_scoSetting = 0;
            answer = Bytes{};
        } else if (requestType == 0x81 && request == 10) {
            answer = Bytes{index == 1 ? m_scoSetting : uint8_t(0)};
        } else if (requestType == 0x01 && request == 11) {
            if (index == 1 && m_withSCO && value <= 5) {
                m_scoSetting = uint8_t(value);
                answer = Bytes{};
            } else if (index == 0 && value == 0) {
                answer = Bytes{};
            }
        } else if ((requestType == 0x00 || requestType == 0x02) && (request == 1 || request == 3)) {
            answer = Bytes{};
        } else if (requestType == 0x00 && request == 5) {
            answer = Bytes{};
        }
    }
    if (m_trace) {
        char line[128];
        std::snprintf(line, sizeof line, "usb control %02x %02x value %04x index %04x length %d -> ", requestType,
                      request, value, index, int(length));
        writeTrace("bluetooth", line + (answer ? std::to_string(answer->size()) + " bytes" : std::string("stall")));
    }
    return answer;
}

void USBBluetooth::queuePacket(bool event, Bytes packet) {
    {
        std::lock_guard guard(m_lock);
        auto& list = event ? m_events : m_data;
        size_t& sent = event ? m_eventSent : m_dataSent;
        if (list.size() >= maximumPackets) {
            // The oldest packet not yet begun goes: one the host has partly read is finished
            // first, or the host would read the rest of it as the start of another.
            if (sent > 0 && list.size() > 1) {
                list.erase(list.begin() + 1);
            } else {
                list.pop_front();
                sent = 0;
            }
        }
        list.push_back(std::move(packet));
    }
    notifyData();
}

std::optional<Bytes> USBBluetooth::receive(int endpoint, int length) {
    if ((endpoint != 1 && endpoint != 2) || length <= 0) return std::nullopt;
    std::lock_guard guard(m_lock);
    auto& list = endpoint == 1 ? m_events : m_data;
    size_t& sent = endpoint == 1 ? m_eventSent : m_dataSent;
    if (list.empty()) return std::nullopt;
    const Bytes& packet = list.front();
    const size_t count = std::min(size_t(length), packet.size() - std::min(sent, packet.size()));
    Bytes answer(packet.begin() + std::ptrdiff_t(sent), packet.begin() + std::ptrdiff_t(sent + count));
    sent += count;
    if (sent >= packet.size()) {
        list.pop_front();
        sent = 0;
    }
    return answer;
}

void USBBluetooth::send(int endpoint, std::span<const uint8_t> data) {
    if (endpoint != 2) return;  // the SCO OUT endpoint's data goes nowhere
    std::vector<Bytes> packets;
    {
        std::lock_guard guard(m_lock);
        m_outgoing.insert(m_outgoing.end(), data.begin(), data.end());
        size_t offset = 0;
        while (m_outgoing.size() - offset >= 4) {
            const size_t length = 4 + size_t(m_outgoing[offset + 2] | m_outgoing[offset + 3] << 8);
            if (m_outgoing.size() - offset < length) break;
            packets.emplace_back(m_outgoing.begin() + std::ptrdiff_t(offset),
                                 m_outgoing.begin() + std::ptrdiff_t(offset + length));
            offset += length;
        }
        m_outgoing.erase(m_outgoing.begin(), m_outgoing.begin() + std::ptrdiff_t(offset));
    }
    for (Bytes& packet : packets) m_controller->receiveACL(std::move(packet));
}

void USBBluetooth::reset(int dci) {
    if (dci != 0) return;
    {
        std::lock_guard guard(m_lock);
        m_events.clear();
        m_data.clear();
        m_outgoing.clear();
        m_eventSent = m_dataSent = 0;
        m_configuration = 0;
        m_scoSetting = 0;
    }
    m_controller->resetLinks();
}

}  // namespace korvane
