#include "hypervisor/bluetooth/BluetoothController.h"

#include "hypervisor/bluetooth/BluetoothRadio.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/platform/Settings.h"
#include "platform/crypto/BlockCipher.h"
#include "platform/dispatch/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <span>
#include <string>

namespace korvane {
namespace {

constexpr uint16_t hostNumberOfCompletedPackets = 0x0C35;
constexpr uint8_t commandComplete = 0x0E, commandStatus = 0x0F, numberOfCompletedPackets = 0x13, leMeta = 0x3E;
constexpr uint8_t commandDisallowed = 0x0C;
constexpr uint8_t unknownCommand = 0x01, unknownConnection = 0x02, invalidParameters = 0x12;

// One row of the command set: its name for trace lines, its place in the Supported_Commands
// bitmap (octet, bit), whether only a classic (BR/EDR) controller has it, and the parameter bytes
// it needs.
struct Command {
    uint16_t opcode;
    const char* name;
    int octet, bit;  // -1: not in the bitmap
    bool classic;
    size_t minimum;
};

constexpr Command commands[] = {
    {0x0401, "Inquiry", 0, 0, true, 5},
    {0x0402, "Inquiry Cancel", 0, 1, true, 0},
    {0x0405, "Create Connection", 0, 4, true, 6},
    {0x0406, "Disconnect", 0, 5, false, 3},
    {0x0408, "Create Connection Cancel", 0, 7, true, 6},
    {0x0409, "Accept Connection Request", 1, 0, true, 0},
    {0x040A, "Reject Connection Request", 1, 1, true, 0},
    {0x040B, "Link Key Request Reply", 1, 2, true, 6},
    {0x040C, "Link Key Request Negative Reply", 1, 3, true, 6},
    {0x0419, "Remote Name Request", 2, 3, true, 6},
    {0x041A, "Remote Name Request Cancel", 2, 4, true, 6},
    {0x041B, "Read Remote Supported Features", 2, 5, true, 0},
    {0x041C, "Read Remote Extended Features", 2, 6, true, 0},
    {0x041D, "Read Remote Version Information", 2, 7, false, 2},
    {0x080E, "Read Default Link Policy Settings", 5, 3, true, 0},
    {0x080F, "Write Default Link Policy Settings", 5, 4, true, 2},
    {0x0C01, "Set Event Mask", 5, 6, false, 8},
    {0x0C03, "Reset", 5, 7, false, 0},
    {0x0C05, "Set Event Filter", 6, 0, true, 0},
    {0x0C0D, "Read Stored Link Key", 6, 5, true, 0},
    {0x0C12, "Delete Stored Link Key", 6, 7, true, 0},
    {0x0C13, "Write Local Name", 7, 0, true, 0},
    {0x0C14, "Read Local Name", 7, 1, true, 0},
    {0x0C15, "Read Connection Accept Timeout", 7, 2, true, 0},
    {0x0C16, "Write Connection Accept Timeout", 7, 3, true, 2},
    {0x0C17, "Read Page Timeout", 7, 4, true, 0},
    {0x0C18, "Write Page Timeout", 7, 5, true, 2},
    {0x0C19, "Read Scan Enable", 7, 6, true, 0},
    {0x0C1A, "Write Scan Enable", 7, 7, true, 1},
    {0x0C1B, "Read Page Scan Activity", 8, 0, true, 0},
    {0x0C1C, "Write Page Scan Activity", 8, 1, true, 4},
    {0x0C1D, "Read Inquiry Scan Activity", 8, 2, true, 0},
    {0x0C1E, "Write Inquiry Scan Activity", 8, 3, true, 4},
    {0x0C1F, "Read Authentication Enable", 8, 4, true, 0},
    {0x0C20, "Write Authentication Enable", 8, 5, true, 1},
    {0x0C23, "Read Class of Device", 9, 0, true, 0},
    {0x0C24, "Write Class of Device", 9, 1, true, 3},
    {0x0C25, "Read Voice Setting", 9, 2, true, 0},
    {0x0C26, "Write Voice Setting", 9, 3, true, 2},
    {0x0C2D, "Read Transmit Power Level", 10, 2, false, 3},
    {0x0C31, "Set Controller To Host Flow Control", 10, 5, false, 0},
    {0x0C33, "Host Buffer Size", 10, 6, false, 0},
    {0x0C35, "Host Number Of Completed Packets", 10, 7, false, 0},
    {0x0C38, "Read Number Of Supported IAC", 11, 2, true, 0},
    {0x0C39, "Read Current IAC LAP", 11, 3, true, 0},
    {0x0C3A, "Write Current IAC LAP", 11, 4, true, 0},
    {0x0C42, "Read Inquiry Scan Type", 12, 4, true, 0},
    {0x0C43, "Write Inquiry Scan Type", 12, 5, true, 1},
    {0x0C44, "Read Inquiry Mode", 12, 6, true, 0},
    {0x0C45, "Write Inquiry Mode", 12, 7, true, 1},
    {0x0C46, "Read Page Scan Type", 13, 0, true, 0},
    {0x0C47, "Write Page Scan Type", 13, 1, true, 1},
    {0x0C51, "Read Extended Inquiry Response", 17, 0, true, 0},
    {0x0C52, "Write Extended Inquiry Response", 17, 1, true, 0},
    {0x0C55, "Read Simple Pairing Mode", 17, 5, true, 0},
    {0x0C56, "Write Simple Pairing Mode", 17, 6, true, 1},
    {0x0C57, "Read Local OOB Data", 17, 7, true, 0},
    {0x0C58, "Read Inquiry Response Transmit Power Level", 18, 0, true, 0},
    {0x0C63, "Set Event Mask Page 2", 22, 2, false, 0},
    {0x0C6C, "Read LE Host Support", 24, 5, true, 0},
    {0x0C6D, "Write LE Host Support", 24, 6, true, 1},
    {0x0C79, "Read Secure Connections Host Support", 32, 4, true, 0},
    {0x0C7A, "Write Secure Connections Host Support", 32, 5, true, 1},
    {0x0C7B, "Read Authenticated Payload Timeout", 32, 6, false, 2},
    {0x0C7C, "Write Authenticated Payload Timeout", 32, 7, false, 4},
    {0x0C7D, "Read Local OOB Extended Data", 33, 0, true, 0},
    {0x1001, "Read Local Version Information", 14, 3, false, 0},
    {0x1002, "Read Local Supported Commands", -1, -1, false, 0},
    {0x1003, "Read Local Supported Features", 14, 5, false, 0},
    {0x1004, "Read Local Extended Features", 14, 6, true, 1},
    {0x1005, "Read Buffer Size", 14, 7, false, 0},
    {0x1009, "Read BD_ADDR", 15, 1, false, 0},
    {0x100B, "Read Local Supported Codecs", 29, 5, true, 0},
    {0x1403, "Read Link Quality", 15, 4, true, 2},
    {0x1405, "Read RSSI", 15, 5, false, 2},
    {0x1408, "Read Encryption Key Size", 20, 4, true, 2},
    {0x2001, "LE Set Event Mask", 25, 0, false, 8},
    {0x2002, "LE Read Buffer Size", 25, 1, false, 0},
    {0x2003, "LE Read Local Supported Features", 25, 2, false, 0},
    {0x2005, "LE Set Random Address", 25, 4, false, 0},
    {0x2006, "LE Set Advertising Parameters", 25, 5, false, 0},
    {0x2007, "LE Read Advertising Physical Channel Tx Power", 25, 6, false, 0},
    {0x2008, "LE Set Advertising Data", 25, 7, false, 0},
    {0x2009, "LE Set Scan Response Data", 26, 0, false, 0},
    {0x200A, "LE Set Advertising Enable", 26, 1, false, 0},
    {0x200B, "LE Set Scan Parameters", 26, 2, false, 7},
    {0x200C, "LE Set Scan Enable", 26, 3, false, 2},
    {0x200D, "LE Create Connection", 26, 4, false, 25},
    {0x200E, "LE Create Connection Cancel", 26, 5, false, 0},
    {0x200F, "LE Read Filter Accept List Size", 26, 6, false, 0},
    {0x2010, "LE Clear Filter Accept List", 26, 7, false, 0},
    {0x2011, "LE Add Device To Filter Accept List", 27, 0, false, 7},
    {0x2012, "LE Remove Device From Filter Accept List", 27, 1, false, 7},
    {0x2013, "LE Connection Update", 27, 2, false, 14},
    {0x2014, "LE Set Host Channel Classification", 27, 3, false, 0},
    {0x2015, "LE Read Channel Map", 27, 4, false, 2},
    {0x2016, "LE Read Remote Features", 27, 5, false, 2},
    {0x2017, "LE Encrypt", 27, 6, false, 32},
    {0x2018, "LE Rand", 27, 7, false, 0},
    {0x2019, "LE Enable Encryption", 28, 0, false, 28},
    {0x201A, "LE Long Term Key Request Reply", 28, 1, false, 2},
    {0x201B, "LE Long Term Key Request Negative Reply", 28, 2, false, 2},
    {0x201C, "LE Read Supported States", 28, 3, false, 0},
    {0x2022, "LE Set Data Length", 33, 6, false, 6},
    {0x2023, "LE Read Suggested Default Data Length", 33, 7, false, 0},
    {0x2024, "LE Write Suggested Default Data Length", 34, 0, false, 0},
    {0x202F, "LE Read Maximum Data Length", 35, 3, false, 0},
};

const Command* findCommand(uint16_t opcode) {
    static const std::map<uint16_t, const Command*> table = [] {
        std::map<uint16_t, const Command*> map;
        for (const Command& command : commands) map[command.opcode] = &command;
        return map;
    }();
    auto found = table.find(opcode);
    return found == table.end() ? nullptr : found->second;
}

std::vector<uint8_t> bytes16(uint16_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }

template <size_t N>
std::vector<uint8_t> withStatus(const std::array<uint8_t, N>& value) {
    std::vector<uint8_t> out{0x00};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::string addressText(const std::array<uint8_t, 6>& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4], address[3], address[2],
                  address[1], address[0]);
    return text;
}

std::vector<uint8_t> randomVector(size_t count) {
    std::vector<uint8_t> bytes(count, 0);
    (void)crypto::randomBytes(bytes);
    return bytes;
}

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
        self->handleCommand(opcode, std::span<const uint8_t>(packet.begin() + 3, packet.begin() + std::ptrdiff_t(end)));
    });
}

std::array<uint8_t, 64> BluetoothController::supportedCommands() const {
    std::array<uint8_t, 64> bitmap{};
    for (const Command& command : commands)
        if (command.octet >= 0 && !(command.classic && m_mode == Mode::lowEnergy))
            bitmap[size_t(command.octet)] |= uint8_t(1u << command.bit);
    return bitmap;
}

void BluetoothController::handleCommand(uint16_t opcode, std::span<const uint8_t> parameters) {
    const Command* command = findCommand(opcode);
    if (!command || (command->classic && m_mode == Mode::lowEnergy)) {
        char line[128];
        std::snprintf(line, sizeof line, "command 0x%04x (OGF 0x%02x OCF 0x%03x, %s) not supported: ", opcode,
                      opcode >> 10, opcode & 0x3FF,
                      command ? command->name : opcode >= 0xFC00 ? "vendor-specific" : "unknown");
        writeTrace("bluetooth", line + parameterDump(parameters));
        sendCommandComplete(opcode, {unknownCommand});
        return;
    }
    if (opcode == hostNumberOfCompletedPackets) return;
    if (m_trace) {
        char line[96];
        std::snprintf(line, sizeof line, "command 0x%04x %s", opcode, command->name);
        writeTrace("bluetooth", line + (parameters.empty() ? std::string() : ": " + parameterDump(parameters)));
    }
    if (parameters.size() < command->minimum) {
        sendCommandComplete(opcode, {invalidParameters});
        return;
    }
    answer(opcode, parameters);
}

void BluetoothController::answer(uint16_t opcode, std::span<const uint8_t> p) {
    auto u16 = [&](size_t at) { return uint16_t(p[at] | p[at + 1] << 8); };
    auto ok = [&](std::vector<uint8_t> rest = {}) {
        rest.insert(rest.begin(), 0x00);
        sendCommandComplete(opcode, std::move(rest));
    };
    auto withFirst = [&](uint8_t status, size_t count) {
        std::vector<uint8_t> out{status};
        out.insert(out.end(), p.begin(), p.begin() + std::ptrdiff_t(count));
        sendCommandComplete(opcode, std::move(out));
    };
    const std::array<uint8_t, 8> dualFeatures{0xBF, 0x00, 0x00, 0x46, 0xD8, 0x1F, 0x5B, 0x83};
    const std::array<uint8_t, 8> leOnlyFeatures{0x00, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00};
    const std::array<uint8_t, 8> leFeatures{0x21, 0, 0, 0, 0, 0, 0, 0};
    switch (opcode) {
    case 0x0401: {  // Inquiry: nothing is ever found
        sendCommandStatus(opcode, 0x00);
        if (m_inquiry) m_inquiry->cancel();
        const double seconds = std::min(p[3] * 1.28, 5.0);
        m_inquiry = after(seconds, [](BluetoothController& self) {
            self.m_inquiry.reset();
            self.sendEventPacket(0x01, {0x00});
        });
        return;
    }
    case 0x0402:
        if (m_inquiry) m_inquiry->cancel();
        m_inquiry.reset();
        return ok();
    case 0x0405: {
        sendCommandStatus(opcode, 0x00);
        std::vector<uint8_t> complete{0x04, 0x00, 0x00};
        complete.insert(complete.end(), p.begin(), p.begin() + 6);
        complete.insert(complete.end(), {0x01, 0x00});
        after(1.0, [complete](BluetoothController& self) { self.sendEventPacket(0x03, complete); });
        return;
    }
    case 0x0408: case 0x040B: case 0x041A: return withFirst(0x02, 6);
    case 0x040C: return withFirst(0x00, 6);
    case 0x0409: case 0x040A: case 0x041B: case 0x041C: return sendCommandStatus(opcode, unknownConnection);
    case 0x0419: {
        sendCommandStatus(opcode, 0x00);
        std::vector<uint8_t> complete{0x04};
        complete.insert(complete.end(), p.begin(), p.begin() + 6);
        complete.resize(complete.size() + 248, 0);
        after(1.0, [complete](BluetoothController& self) { self.sendEventPacket(0x07, complete); });
        return;
    }
    case 0x041D: {
        const uint16_t h = u16(0);
        if (!m_connections.count(h)) return sendCommandStatus(opcode, unknownConnection);
        sendCommandStatus(opcode, 0x00);
        return sendEventPacket(0x0C, {0x00, uint8_t(h), uint8_t(h >> 8), 0x09, 0xFF, 0xFF, 0x00, 0x00});
    }
    case 0x2016: {
        const uint16_t h = u16(0);
        if (!m_connections.count(h)) return sendCommandStatus(opcode, unknownConnection);
        sendCommandStatus(opcode, 0x00);
        std::vector<uint8_t> event{0x00, uint8_t(h), uint8_t(h >> 8)};
        event.insert(event.end(), leFeatures.begin(), leFeatures.end());
        return sendLEEvent(0x04, event);
    }
    case 0x2019: {
        const uint16_t h = u16(0);
        if (!m_connections.count(h)) return sendCommandStatus(opcode, unknownConnection);
        sendCommandStatus(opcode, 0x00);
        return sendEventPacket(0x08, {0x06, uint8_t(h), uint8_t(h >> 8), 0x00});
    }
    case 0x0406: {
        const uint16_t h = u16(0);
        auto found = m_connections.find(h);
        if (found == m_connections.end()) return sendCommandStatus(opcode, unknownConnection);
        sendCommandStatus(opcode, 0x00);
        if (found->second.link) found->second.link->disconnect();
        return linkEnded(h, 0x16);
    }
    case 0x200B:
        if (m_scanning) return sendCommandComplete(opcode, {commandDisallowed});
        m_activeScan = p[0] == 1;
        m_scanFilterPolicy = p[6];
        return ok();
    case 0x200C: {
        const bool enable = p[0] == 1, filter = p[1] == 1;
        if (enable && !m_scanning) m_reported.clear();
        m_scanning = enable;
        m_filterDuplicates = filter;
        if (m_trace)
            writeTrace("bluetooth", std::string("LE scan ") +
                                        (enable ? std::string("on, ") + (m_activeScan ? "active" : "passive") +
                                                      (filter ? ", duplicates filtered" : "")
                                                : "off"));
        updateRadioScan();
        return ok();
    }
    case 0x2010: m_acceptList.clear(); return ok();
    case 0x2011: case 0x2012: {
        Address address;
        std::copy_n(p.begin() + 1, 6, address.begin());
        const std::pair<uint8_t, Address> entry{p[0], address};
        if (opcode == 0x2012) {
            std::erase(m_acceptList, entry);
            return ok();
        }
        if (m_acceptList.size() >= 16) return sendCommandComplete(opcode, {0x07});
        if (std::find(m_acceptList.begin(), m_acceptList.end(), entry) == m_acceptList.end()) m_acceptList.push_back(entry);
        return ok();
    }
    case 0x200D: {
        if (m_connecting) return sendCommandStatus(opcode, commandDisallowed);
        Connecting attempt;
        attempt.parameters = {u16(15), u16(17), u16(19)};
        std::vector<Address> targets;
        if (p[4] != 0) {
            for (const auto& entry : m_acceptList) targets.push_back(entry.second);
        } else {
            std::copy_n(p.begin() + 6, 6, attempt.peer.begin());
            attempt.peerType = p[5];
            targets.push_back(attempt.peer);
        }
        for (const Address& target : targets) {
            auto heard = m_heard.find(target);
            if (heard != m_heard.end()) attempt.candidates.insert(heard->second);
            else attempt.wanted.insert(target);
        }
        sendCommandStatus(opcode, 0x00);
        if (m_trace) {
            std::string line = "LE connecting to ";
            for (size_t i = 0; i < targets.size(); ++i) line += (i ? ", " : "") + addressText(targets[i]);
            if (!attempt.wanted.empty()) line += ", " + std::to_string(attempt.wanted.size()) + " not heard yet";
            writeTrace("bluetooth", line);
        }
        m_connecting = std::move(attempt);
        for (const auto& device : std::set<brisel::UUID>(m_connecting->candidates)) connectRadio(device);
        updateRadioScan();
        return;
    }
    case 0x200E: {
        if (!m_connecting) return sendCommandComplete(opcode, {commandDisallowed});
        Connecting attempt = std::move(*m_connecting);
        m_connecting.reset();
        for (const auto& device : attempt.candidates) m_radio->cancelConnect(device);
        updateRadioScan();
        ok();
        return sendConnectionComplete(unknownConnection, 0, attempt.peerType, attempt.peer, attempt.parameters);
    }
    case 0x2013: {
        const uint16_t h = u16(0);
        auto found = m_connections.find(h);
        if (found == m_connections.end()) return sendCommandStatus(opcode, unknownConnection);
        sendCommandStatus(opcode, 0x00);
        found->second.parameters = {u16(4), u16(6), u16(8)};
        const Parameters& q = found->second.parameters;
        return sendLEEvent(0x03, {0x00, uint8_t(h), uint8_t(h >> 8), uint8_t(q.interval), uint8_t(q.interval >> 8),
                                  uint8_t(q.latency), uint8_t(q.latency >> 8), uint8_t(q.timeout), uint8_t(q.timeout >> 8)});
    }
    case 0x2022: {
        const uint16_t h = u16(0);
        if (!m_connections.count(h)) return sendCommandComplete(opcode, {unknownConnection, p[0], p[1]});
        ok({p[0], p[1]});
        const uint16_t octets = std::clamp<uint16_t>(u16(2), 27, 251);
        return sendLEEvent(0x07, {uint8_t(h), uint8_t(h >> 8), uint8_t(octets), uint8_t(octets >> 8), 0x48, 0x08, 0xFB,
                                  0x00, 0x48, 0x08});
    }
    case 0x080E: return ok(bytes16(m_defaultLinkPolicy));
    case 0x080F: m_defaultLinkPolicy = u16(0); return ok();
    case 0x0C01:
        m_eventMask = 0;
        for (int i = 7; i >= 0; --i) m_eventMask = m_eventMask << 8 | p[size_t(i)];
        return ok();
    case 0x0C03: reset(); return ok();
    case 0x0C05: case 0x0C31: case 0x0C33: case 0x0C3A: case 0x0C63: case 0x2005: case 0x2006: case 0x2008:
    case 0x2009: case 0x2014:
        return ok();
    case 0x0C0D: return ok({0x00, 0x00, 0x00, 0x00});
    case 0x0C12: return ok({0x00, 0x00});
    case 0x0C13:
        m_localName.fill(0);
        std::copy_n(p.begin(), std::min(p.size(), m_localName.size()), m_localName.begin());
        return ok();
    case 0x0C14: return sendCommandComplete(opcode, withStatus(m_localName));
    case 0x0C15: return ok(bytes16(m_connectionAcceptTimeout));
    case 0x0C16: m_connectionAcceptTimeout = u16(0); return ok();
    case 0x0C17: return ok(bytes16(m_pageTimeout));
    case 0x0C18: m_pageTimeout = u16(0); return ok();
    case 0x0C19: return ok({m_scanEnable});
    case 0x0C1A: m_scanEnable = p[0]; return ok();
    case 0x0C1B: return sendCommandComplete(opcode, withStatus(m_pageScanActivity));
    case 0x0C1C: std::copy_n(p.begin(), 4, m_pageScanActivity.begin()); return ok();
    case 0x0C1D: return sendCommandComplete(opcode, withStatus(m_inquiryScanActivity));
    case 0x0C1E: std::copy_n(p.begin(), 4, m_inquiryScanActivity.begin()); return ok();
    case 0x0C1F: return ok({m_authenticationEnable});
    case 0x0C20: m_authenticationEnable = p[0]; return ok();
    case 0x0C23: return sendCommandComplete(opcode, withStatus(m_classOfDevice));
    case 0x0C24: std::copy_n(p.begin(), 3, m_classOfDevice.begin()); return ok();
    case 0x0C25: return ok(bytes16(m_voiceSetting));
    case 0x0C26: m_voiceSetting = u16(0); return ok();
    case 0x0C2D: return ok({p[0], p[1], 0x00});
    case 0x0C38: return ok({0x01});
    case 0x0C39: return ok({0x01, m_currentIAC[0], m_currentIAC[1], m_currentIAC[2]});
    case 0x0C42: return ok({m_inquiryScanType});
    case 0x0C43: m_inquiryScanType = p[0]; return ok();
    case 0x0C44: return ok({m_inquiryMode});
    case 0x0C45: m_inquiryMode = p[0]; return ok();
    case 0x0C46: return ok({m_pageScanType});
    case 0x0C47: m_pageScanType = p[0]; return ok();
    case 0x0C51: return sendCommandComplete(opcode, withStatus(m_extendedInquiryResponse));
    case 0x0C52:
        m_extendedInquiryResponse.fill(0);
        std::copy_n(p.begin(), std::min(p.size(), m_extendedInquiryResponse.size()), m_extendedInquiryResponse.begin());
        return ok();
    case 0x0C55: return ok({m_simplePairingMode});
    case 0x0C56: m_simplePairingMode = p[0]; return ok();
    case 0x0C57: return ok(randomVector(32));
    case 0x0C58: return ok({0x00});
    case 0x0C6C: return ok({m_leHostSupported, 0x00});
    case 0x0C6D: m_leHostSupported = p[0]; return ok();
    case 0x0C79: return ok({m_secureConnectionsHost});
    case 0x0C7A: m_secureConnectionsHost = p[0]; return ok();
    case 0x0C7B: return ok({p[0], p[1], 0xB8, 0x0B});
    case 0x0C7C: return ok({p[0], p[1]});
    case 0x0C7D: return ok(randomVector(64));
    case 0x1001: return ok({0x09, 0x00, 0x00, 0x09, 0xFF, 0xFF, 0x01, 0x00});
    case 0x1002: return sendCommandComplete(opcode, withStatus(supportedCommands()));
    case 0x1003: return sendCommandComplete(opcode, withStatus(m_mode == Mode::dual ? dualFeatures : leOnlyFeatures));
    case 0x1004: {
        const uint8_t page = p[0];
        std::vector<uint8_t> out{page, 0x01};
        std::array<uint8_t, 8> features{};
        if (page == 0) features = m_mode == Mode::dual ? dualFeatures : leOnlyFeatures;
        if (page == 1)
            features[0] = uint8_t((m_simplePairingMode ? 0x01 : 0) | (m_leHostSupported ? 0x02 : 0) |
                                  (m_secureConnectionsHost ? 0x08 : 0));
        out.insert(out.end(), features.begin(), features.end());
        return ok(out);
    }
    case 0x1005: return ok({0xFD, 0x03, 0x40, 0x08, 0x00, 0x08, 0x00});
    case 0x1009: return sendCommandComplete(opcode, withStatus(m_address));
    case 0x100B: return ok({0x01, 0x02, 0x00});
    case 0x1403: return ok({p[0], p[1], 0xFF});
    case 0x1405: {
        auto found = m_connections.find(u16(0));
        if (found == m_connections.end()) return sendCommandComplete(opcode, {unknownConnection, p[0], p[1], 0x00});
        auto rssi = m_lastRSSI.find(found->second.device);
        return ok({p[0], p[1], uint8_t(rssi == m_lastRSSI.end() ? int8_t(-60) : rssi->second)});
    }
    case 0x1408: return ok({p[0], p[1], 0x10});
    case 0x2001:
        m_leEventMask = 0;
        for (int i = 7; i >= 0; --i) m_leEventMask = m_leEventMask << 8 | p[size_t(i)];
        return ok();
    case 0x2002: return ok({0xFB, 0x00, 0x08});
    case 0x2003: return sendCommandComplete(opcode, withStatus(leFeatures));
    case 0x2007: return ok({0x00});
    case 0x200A:
        if (m_trace) writeTrace("bluetooth", std::string("LE advertising ") + (p.size() && p[0] == 1 ? "on" : "off") + ", not done");
        return ok();
    case 0x200F: return ok({0x10});
    case 0x2015:
        if (!m_connections.count(u16(0))) return sendCommandComplete(opcode, {unknownConnection, p[0], p[1], 0, 0, 0, 0, 0});
        return ok({p[0], p[1], 0xFF, 0xFF, 0xFF, 0xFF, 0x1F});
    case 0x2017: {
        // HCI sends key and plaintext least significant octet first; the cipher wants them the
        // other way round, and the result goes back reversed again.
        crypto::Block key, plain;
        for (size_t i = 0; i < 16; ++i) {
            key[i] = p[15 - i];
            plain[i] = p[31 - i];
        }
        auto encrypted = crypto::aes128Encrypt(key, plain);
        // A cipher that fails is reported as such, never as a block of zeros that passed.
        if (!encrypted) return sendCommandComplete(opcode, {0x1F});
        std::vector<uint8_t> out(encrypted->rbegin(), encrypted->rend());
        return ok(out);
    }
    case 0x2018: return ok(randomVector(8));
    case 0x201A: case 0x201B: return withFirst(0x0C, 2);
    case 0x201C: return ok({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00});
    case 0x2023: {
        std::vector<uint8_t> out = bytes16(m_suggestedOctets);
        out.push_back(uint8_t(m_suggestedTime));
        out.push_back(uint8_t(m_suggestedTime >> 8));
        return ok(out);
    }
    case 0x2024:
        if (p.size() >= 4) {
            m_suggestedOctets = u16(0);
            m_suggestedTime = u16(2);
        }
        return ok();
    case 0x202F: return ok({0xFB, 0x00, 0x48, 0x08, 0xFB, 0x00, 0x48, 0x08});
    default: return sendCommandComplete(opcode, {unknownCommand});
    }
}

void BluetoothController::receiveACL(std::vector<uint8_t> packet) {
    m_queue.async([weak = weak_from_this(), packet = std::move(packet)] {
        if (auto self = weak.lock()) self->handleACL(packet);
    });
}

void BluetoothController::handleACL(std::span<const uint8_t> packet) {
    if (packet.size() < 4) return;
    const uint16_t handle = uint16_t(packet[0] | (packet[1] & 0x0F) << 8);
    const int boundary = (packet[1] >> 4) & 3;
    const size_t length = size_t(packet[2] | packet[3] << 8);
    const auto payload = packet.subspan(4, std::min(length, packet.size() - 4));
    // The host counts its buffers by these, whether or not the handle is open.
    sendEventPacket(numberOfCompletedPackets, {0x01, uint8_t(handle), uint8_t(handle >> 8), 0x01, 0x00});
    auto found = m_connections.find(handle);
    if (found == m_connections.end()) {
        if (m_trace) {
            char line[48];
            std::snprintf(line, sizeof line, "ACL for 0x%04x, no such link", handle);
            writeTrace("bluetooth", line);
        }
        return;
    }
    std::vector<uint8_t>& incoming = found->second.incoming;
    if (boundary == 1) {
        if (incoming.empty()) return;  // a continuation without its start
        incoming.insert(incoming.end(), payload.begin(), payload.end());
    } else {
        incoming.assign(payload.begin(), payload.end());
    }
    while (true) {
        auto connection = m_connections.find(handle);
        if (connection == m_connections.end()) return;
        std::vector<uint8_t>& buffer = connection->second.incoming;
        if (buffer.size() < 4) return;
        const size_t frameLength = size_t(buffer[0] | buffer[1] << 8);
        if (buffer.size() < 4 + frameLength) return;
        const uint16_t channel = uint16_t(buffer[2] | buffer[3] << 8);
        std::vector<uint8_t> frame(buffer.begin() + 4, buffer.begin() + std::ptrdiff_t(4 + frameLength));
        buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(4 + frameLength));
        dispatchFrame(handle, channel, frame);
    }
}

void BluetoothController::dispatchFrame(uint16_t handle, uint16_t channel, std::span<const uint8_t> payload) {
    char line[64];
    switch (channel) {
    case 0x0004: {
        if (m_trace) {
            std::snprintf(line, sizeof line, "ATT in 0x%04x: ", handle);
            writeTrace("bluetooth", line + parameterDump(payload));
        }
        auto found = m_connections.find(handle);
        if (found != m_connections.end() && found->second.att) found->second.att->receive(payload);
        return;
    }
    case 0x0005: return answerSignaling(handle, payload);
    case 0x0006: {
        if (m_trace) {
            std::snprintf(line, sizeof line, "SMP in 0x%04x: ", handle);
            writeTrace("bluetooth", line + parameterDump(payload));
        }
        // Pairing is not supported: links stay unencrypted.
        const uint8_t failed[] = {0x05, 0x05};
        if (!payload.empty() && payload[0] == 0x01) sendL2CAP(handle, 0x0006, failed);
        return;
    }
    default:
        if (m_trace) {
            std::snprintf(line, sizeof line, "L2CAP channel 0x%04x on 0x%04x: ", channel, handle);
            writeTrace("bluetooth", line + parameterDump(payload) + ", dropped");
        }
        return;
    }
}

void BluetoothController::answerSignaling(uint16_t handle, std::span<const uint8_t> p) {
    if (p.size() < 4) return;
    const uint8_t code = p[0], identifier = p[1];
    if (m_trace) {
        char line[48];
        std::snprintf(line, sizeof line, "L2CAP signaling in 0x%04x: ", handle);
        writeTrace("bluetooth", line + parameterDump(p));
    }
    std::vector<uint8_t> answer;
    switch (code) {
    case 0x01: case 0x07: case 0x13: case 0x15: case 0x16: return;  // responses need no answer
    case 0x06:
        if (p.size() >= 8) {
            answer = {0x07, identifier, 0x04, 0x00, p[4], p[5], p[6], p[7]};
            break;
        }
        [[fallthrough]];
    default: answer = {0x01, identifier, 0x02, 0x00, 0x00, 0x00}; break;  // command not understood
    case 0x14:
        answer = {0x15, identifier, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00};  // LE_PSM not supported
        break;
    }
    sendL2CAP(handle, 0x0005, answer);
}

void BluetoothController::sendL2CAP(uint16_t handle, uint16_t channel, std::span<const uint8_t> payload) {
    if (!m_connections.count(handle) || payload.size() >= 65536) return;
    std::vector<uint8_t> frame{uint8_t(payload.size()), uint8_t(payload.size() >> 8), uint8_t(channel), uint8_t(channel >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    for (size_t at = 0; at < frame.size(); at += 251) {
        const size_t piece = std::min<size_t>(251, frame.size() - at);
        std::vector<uint8_t> packet{uint8_t(handle), uint8_t((handle >> 8 & 0x0F) | (at == 0 ? 0x20 : 0x10)),
                                    uint8_t(piece), uint8_t(piece >> 8)};
        packet.insert(packet.end(), frame.begin() + std::ptrdiff_t(at), frame.begin() + std::ptrdiff_t(at + piece));
        sendACL(std::move(packet));
    }
}

void BluetoothController::setPaused(bool paused) {
    m_queue.async([weak = weak_from_this(), paused] {
        auto self = weak.lock();
        if (!self) return;
        self->m_held = paused;
        self->updateRadioScan();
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
    // Links and a pending attempt go without events.
    for (auto& [handle, connection] : m_connections) {
        if (connection.att) connection.att->close();
        if (connection.link) connection.link->disconnect();
    }
    m_connections.clear();
    if (m_connecting)
        for (const auto& device : m_connecting->candidates) m_radio->cancelConnect(device);
    m_connecting.reset();
    m_scanning = false;
    if (m_inquiry) m_inquiry->cancel();
    m_inquiry.reset();
    updateRadioScan();
    m_activeScan = false;
    m_scanFilterPolicy = 0;
    m_acceptList.clear();
    m_eventMask = 0x00001FFFFFFFFFFF;
    m_leEventMask = 0x1F;
    m_suggestedOctets = 27;
    m_suggestedTime = 328;
    m_scanEnable = m_leHostSupported = m_simplePairingMode = m_secureConnectionsHost = 0;
}

dispatch::WorkItem BluetoothController::after(double seconds, std::function<void(BluetoothController&)> work) {
    dispatch::WorkItem item([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
    m_queue.asyncAfter(std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(seconds)), item);
    return item;
}

std::array<uint8_t, 6> BluetoothController::deviceAddress(const brisel::UUID& device) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t byte : device.bytes()) h = (h ^ byte) * 0x100000001B3ull;
    std::array<uint8_t, 6> address;
    for (size_t i = 0; i < 6; ++i) address[i] = uint8_t(h >> (8 * i));
    address[5] |= 0xC0;  // a random static address
    return address;
}

template <class... Args>
std::function<void(Args...)> BluetoothController::stamped(std::function<void(BluetoothController&, Args...)> work) {
    return [weak = weak_from_this(), generation = m_generation.load(), work = std::move(work)](Args... args) {
        auto self = weak.lock();
        if (!self) return;
        self->m_queue.async([weak, generation, work, args...] {
            auto self = weak.lock();
            if (self && self->m_generation == generation) work(*self, args...);
        });
    };
}

void BluetoothController::updateRadioScan() {
    bool needed = false;
    if (!m_held && m_scanning) needed = true;
    else if (!m_held && m_connecting) needed = !m_connecting->wanted.empty();
    if (needed == m_radioScanning) return;
    m_radioScanning = needed;
    if (needed)
        m_radio->startScan(stamped<BluetoothAdvertisement>(std::function<void(BluetoothController&, BluetoothAdvertisement)>(
            [](BluetoothController& self, BluetoothAdvertisement advertisement) { self.handleAdvertisement(advertisement); })));
    else
        m_radio->stopScan();
}

void BluetoothController::handleAdvertisement(const BluetoothAdvertisement& advertisement) {
    const Address address = deviceAddress(advertisement.device);
    m_heard[address] = advertisement.device;
    m_lastRSSI[advertisement.device] = advertisement.rssi;
    if (m_connecting && m_connecting->wanted.erase(address)) {
        m_connecting->candidates.insert(advertisement.device);
        connectRadio(advertisement.device);
        updateRadioScan();
    }
    if (!m_scanning) return;
    if ((m_scanFilterPolicy & 1) &&
        std::none_of(m_acceptList.begin(), m_acceptList.end(), [&](const auto& entry) { return entry.second == address; }))
        return;
    const uint8_t type = advertisement.connectable ? 0x00 : !advertisement.scanResponse.empty() ? 0x02 : 0x03;
    sendReport(type, address, advertisement.data, advertisement.rssi);
    if (m_activeScan && !advertisement.scanResponse.empty() && type != 0x03)
        sendReport(0x04, address, advertisement.scanResponse, advertisement.rssi);
}

void BluetoothController::sendReport(uint8_t type, const Address& address, std::vector<uint8_t> payload, int8_t rssi) {
    if (m_filterDuplicates) {
        std::vector<uint8_t> key{type};
        key.insert(key.end(), address.begin(), address.end());
        if (!m_reported.insert(key).second) return;
    }
    if (payload.size() > 31) payload.resize(31);
    std::vector<uint8_t> report{0x01, type, 0x01};
    report.insert(report.end(), address.begin(), address.end());
    report.push_back(uint8_t(payload.size()));
    report.insert(report.end(), payload.begin(), payload.end());
    report.push_back(uint8_t(rssi));
    sendLEEvent(0x02, std::move(report));
}

void BluetoothController::connectRadio(const brisel::UUID& device) {
    // A stale completion is not dropped like other stamped work: a link it brings must be let go.
    m_radio->connect(device, [weak = weak_from_this(), generation = m_generation.load(), device](BluetoothConnection outcome) {
        auto self = weak.lock();
        if (!self) {
            if (auto* link = std::get_if<std::shared_ptr<BluetoothLink>>(&outcome); link && *link) (*link)->disconnect();
            return;
        }
        self->m_queue.async([weak, generation, device, outcome = std::move(outcome)]() mutable {
            auto self = weak.lock();
            auto* link = std::get_if<std::shared_ptr<BluetoothLink>>(&outcome);
            if (!self || self->m_generation != generation) {
                if (link && *link) (*link)->disconnect();
                return;
            }
            self->connectCompleted(device, std::move(outcome));
        });
    });
}

void BluetoothController::connectCompleted(const brisel::UUID& device, BluetoothConnection outcome) {
    auto* link = std::get_if<std::shared_ptr<BluetoothLink>>(&outcome);
    if (!m_connecting || !m_connecting->candidates.count(device)) {
        if (link && *link) (*link)->disconnect();
        return;
    }
    const Address address = deviceAddress(device);
    if (link && *link) {
        Connecting attempt = std::move(*m_connecting);
        m_connecting.reset();
        for (const auto& other : attempt.candidates)
            if (other != device) m_radio->cancelConnect(other);
        updateRadioScan();
        const uint16_t handle = m_nextHandle;
        m_nextHandle = m_nextHandle < 0x0EFF ? uint16_t(m_nextHandle + 1) : uint16_t(0x0040);
        // The connection's attribute server answers the guest's ATT channel from the link's
        // services; what it sends goes out only while this connection is the one under its handle.
        auto att = std::make_shared<BluetoothATTServer>(
            *link, m_queue, m_attPace,
            [weak = weak_from_this(), handle](std::vector<uint8_t> pdu) {
                auto self = weak.lock();
                if (!self) return;
                auto found = self->m_connections.find(handle);
                if (found == self->m_connections.end() || !found->second.att || found->second.att->closed()) return;
                if (self->m_trace) {
                    char line[32];
                    std::snprintf(line, sizeof line, "ATT out 0x%04x: ", handle);
                    writeTrace("bluetooth", line + parameterDump(pdu));
                }
                self->sendL2CAP(handle, 0x0004, pdu);
            },
            [weak = weak_from_this()](std::string line) {
                if (auto self = weak.lock(); self && self->m_trace) writeTrace("bluetooth", line);
            });
        m_connections[handle] = Connection{handle, device, address, *link, attempt.parameters, {}, att};
        std::weak_ptr<BluetoothATTServer> weakServer = att;
        (*link)->setHandlers(
            stamped<int64_t, std::vector<uint8_t>>(std::function<void(BluetoothController&, int64_t, std::vector<uint8_t>)>(
                [weakServer](BluetoothController&, int64_t characteristic, std::vector<uint8_t> value) {
                    if (auto server = weakServer.lock()) server->linkNotification(characteristic, std::move(value));
                })),
            stamped<>(std::function<void(BluetoothController&)>(
                [handle](BluetoothController& self) { self.linkEnded(handle, 0x13); })),
            stamped<>(std::function<void(BluetoothController&)>([weakServer](BluetoothController&) {
                if (auto server = weakServer.lock()) server->linkServicesChanged();
            })));
        if (m_trace) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%04x", handle);
            writeTrace("bluetooth", "LE connected to " + addressText(address) + ", handle " + text + ", " +
                                        std::to_string(att->attributes().size()) + " attributes");
        }
        return sendConnectionComplete(0x00, handle, 0x01, address, attempt.parameters);
    }
    if (m_trace) writeTrace("bluetooth", "LE connection to " + addressText(address) + " failed: " + std::get<std::string>(outcome));
    m_connecting->candidates.erase(device);
    if (m_connecting->candidates.empty() && m_connecting->wanted.empty()) {
        Connecting attempt = std::move(*m_connecting);
        m_connecting.reset();
        sendConnectionComplete(0x3E, 0, attempt.peerType, attempt.peer, attempt.parameters);
    }
}

void BluetoothController::sendConnectionComplete(uint8_t status, uint16_t handle, uint8_t peerType, const Address& peer,
                                                 const Parameters& q) {
    const bool enhanced = (m_eventMask >> 61 & 1) && (m_leEventMask >> 9 & 1);
    std::vector<uint8_t> event{status, uint8_t(handle), uint8_t(handle >> 8), 0x00, peerType};
    event.insert(event.end(), peer.begin(), peer.end());
    if (enhanced) event.resize(event.size() + 12, 0);
    event.insert(event.end(), {uint8_t(q.interval), uint8_t(q.interval >> 8), uint8_t(q.latency), uint8_t(q.latency >> 8),
                               uint8_t(q.timeout), uint8_t(q.timeout >> 8), 0x00});
    sendLEEvent(enhanced ? 0x0A : 0x01, std::move(event));
}

void BluetoothController::linkEnded(uint16_t handle, uint8_t reason) {
    auto found = m_connections.find(handle);
    if (found == m_connections.end()) return;
    if (found->second.att) found->second.att->close();
    m_connections.erase(found);
    char line[48];
    std::snprintf(line, sizeof line, "LE link 0x%04x ended, reason 0x%02x", handle, reason);
    if (m_trace) writeTrace("bluetooth", line);
    sendEventPacket(0x05, {0x00, uint8_t(handle), uint8_t(handle >> 8), reason});
}

void BluetoothController::sendLEEvent(uint8_t subevent, std::vector<uint8_t> parameters) {
    if (!(m_eventMask >> 61 & 1) || subevent == 0 || !(m_leEventMask >> (subevent - 1) & 1)) {
        char line[32];
        std::snprintf(line, sizeof line, "LE event 0x%02x masked", subevent);
        if (m_trace) writeTrace("bluetooth", line);
        return;
    }
    parameters.insert(parameters.begin(), subevent);
    sendEventPacket(leMeta, std::move(parameters));
}

void BluetoothController::sendCommandComplete(uint16_t opcode, std::vector<uint8_t> parameters) {
    parameters.insert(parameters.begin(), {0x01, uint8_t(opcode), uint8_t(opcode >> 8)});
    sendEventPacket(commandComplete, std::move(parameters));
}

void BluetoothController::sendCommandStatus(uint16_t opcode, uint8_t status) {
    sendEventPacket(commandStatus, {status, 0x01, uint8_t(opcode), uint8_t(opcode >> 8)});
}

void BluetoothController::sendEventPacket(uint8_t code, std::vector<uint8_t> parameters) {
    const bool maskable = code != commandComplete && code != commandStatus && code != numberOfCompletedPackets &&
                          code >= 0x01 && code <= 0x40;
    char line[32];
    if (maskable && !(m_eventMask >> (code - 1) & 1)) {
        std::snprintf(line, sizeof line, "event 0x%02x masked", code);
        if (m_trace) writeTrace("bluetooth", line);
        return;
    }
    if (parameters.size() > 255) parameters.resize(255);
    if (m_trace && code != numberOfCompletedPackets) {
        std::snprintf(line, sizeof line, "event 0x%02x ", code);
        writeTrace("bluetooth", line + parameterDump(parameters));
    }
    std::vector<uint8_t> event{code, uint8_t(parameters.size())};
    event.insert(event.end(), parameters.begin(), parameters.end());
    sendEvent(std::move(event));
}

}  // namespace korvane
