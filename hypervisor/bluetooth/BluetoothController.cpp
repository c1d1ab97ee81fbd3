#include "hypervisor/bluetooth/BluetoothController.h"

#include "hypervisor/bluetooth/BluetoothRadio.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/platform/Settings.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>

namespace korvane {
namespace {

constexpr uint16_t resetOpcode = 0x0C03;
constexpr uint16_t hostNumberOfCompletedPackets = 0x0C35;
constexpr uint8_t commandComplete = 0x0E;
constexpr uint8_t unknownCommand = 0x01;

// The first 24 bytes as lower-case hex pairs joined by spaces, then " …(count)" when longer.
std::string parameterDump(std::span<const uint8_t> bytes) {
    std::string text;
    char digits[4];
    for (size_t i = 0; i < bytes.size() && i < 24; ++i) {
        std::snprintf(digits, sizeof digits, i ? " %02x" : "%02x", bytes[i]);
        text += digits;
    }
    if (bytes.size() > 24) text += " \u2026(" + std::to_string(bytes.size()) + ")";
    return text;
}

}  // namespace

BluetoothController::BluetoothController(std::shared_ptr<BluetoothRadio> radio, std::array<uint8_t, 6> address,
                                         Mode mode)
    : m_radio(std::move(radio)),
      m_address(address),
      m_mode(mode),
      m_queue("Korvane Bluetooth"),
      m_trace(traceEnabled("bluetooth")),
      m_attPace(korvane::attPace()) {}

BluetoothController::~BluetoothController() = default;

void BluetoothController::receiveCommand(std::vector<uint8_t> packet) {
    m_queue.async([weak = weak_from_this(), packet = std::move(packet)] {
        auto self = weak.lock();
        if (!self || packet.size() < 3) return;
        const uint16_t opcode = uint16_t(packet[0] | packet[1] << 8);
        const size_t end = std::min(packet.size(), size_t(3) + packet[2]);
        std::span<const uint8_t> parameters(packet.begin() + 3, packet.begin() + std::ptrdiff_t(end));
        if (opcode == hostNumberOfCompletedPackets) return;
        if (opcode == resetOpcode) {
            if (self->m_trace) writeTrace("bluetooth", "command 0x0c03 Reset");
            self->reset();
            self->sendCommandComplete(opcode, {0x00});
            return;
        }
        char line[96];
        std::snprintf(line, sizeof line, "command 0x%04x (OGF 0x%02x OCF 0x%03x, %s) not supported: ", opcode,
                      opcode >> 10, opcode & 0x3FF, opcode >= 0xFC00 ? "vendor-specific" : "unknown");
        writeTrace("bluetooth", line + parameterDump(parameters));
        self->sendCommandComplete(opcode, {unknownCommand});
    });
}

// ACL data needs open LE connections, which come with the LE connection commands.
void BluetoothController::receiveACL(std::vector<uint8_t>) {}

void BluetoothController::setPaused(bool paused) {
    m_queue.async([weak = weak_from_this(), paused] {
        auto self = weak.lock();
        if (!self) return;
        // The radio's scan follows the guest's LE scan, which comes with the LE commands; until
        // then the hold is all there is to change.
        self->m_held = paused;
    });
}

void BluetoothController::resetLinks() {
    m_queue.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->reset();
    });
}

void BluetoothController::reset() {
    // Radio callbacks stamped with an older generation are ignored when they arrive.
    ++m_generation;
}

void BluetoothController::sendCommandComplete(uint16_t opcode, std::vector<uint8_t> parameters) {
    std::vector<uint8_t> event{commandComplete, uint8_t(3 + parameters.size()), 0x01, uint8_t(opcode),
                               uint8_t(opcode >> 8)};
    event.insert(event.end(), parameters.begin(), parameters.end());
    if (m_trace) writeTrace("bluetooth", "event 0x0e " + parameterDump(std::span(event).subspan(2)));
    sendEvent(std::move(event));
}

}  // namespace korvane
