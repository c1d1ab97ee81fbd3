#pragma once
// Builders of guest frames for the network's tests, and checks of what comes back.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "hypervisor/network/Bytes.h"

namespace korvane::test {

using Bytes = std::vector<uint8_t>;
using MACAddress = std::array<uint8_t, 6>;

inline const MACAddress guestMAC = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline const MACAddress peerMAC = {0x52, 0x55, 0x0A, 0x00, 0x02, 0x02};

inline uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

inline Bytes ethernet(const MACAddress& destination, const MACAddress& source, uint16_t type, const Bytes& payload) {
    Bytes frame(14 + payload.size());
    std::copy(destination.begin(), destination.end(), frame.begin());
    std::copy(source.begin(), source.end(), frame.begin() + 6);
    frame[12] = uint8_t(type >> 8);
    frame[13] = uint8_t(type);
    std::copy(payload.begin(), payload.end(), frame.begin() + 14);
    return frame;
}

// An IPv4 packet; flagsAndOffset is the 16-bit field (0x4000 don't fragment, 0x2000 more fragments).
inline Bytes ipv4(uint32_t source, uint32_t destination, uint8_t protocol, const Bytes& payload,
                  uint16_t flagsAndOffset = 0, uint16_t identification = 0) {
    Bytes packet(20);
    packet[0] = 0x45;
    writeUInt16BE(&packet[2], uint16_t(20 + payload.size()));
    writeUInt16BE(&packet[4], identification);
    writeUInt16BE(&packet[6], flagsAndOffset);
    packet[8] = 64;
    packet[9] = protocol;
    writeUInt32BE(&packet[12], source);
    writeUInt32BE(&packet[16], destination);
    writeUInt16BE(&packet[10], uint16_t(~internetChecksum(packet)));
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

inline uint16_t pseudoChecksum(uint32_t source, uint32_t destination, uint8_t protocol, const Bytes& segment) {
    uint8_t pseudo[12];
    writeUInt32BE(pseudo, source);
    writeUInt32BE(pseudo + 4, destination);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    writeUInt16BE(pseudo + 10, uint16_t(segment.size()));
    return uint16_t(~checksumFold(checksumAdd(checksumAdd(0, pseudo), segment)));
}

inline Bytes tcp(uint32_t source, uint32_t destination, uint16_t sourcePort, uint16_t destinationPort, uint32_t sequence,
                 uint32_t acknowledgment, uint8_t flags, uint16_t window, const Bytes& options = {},
                 const Bytes& payload = {}) {
    Bytes segment(20);
    writeUInt16BE(&segment[0], sourcePort);
    writeUInt16BE(&segment[2], destinationPort);
    writeUInt32BE(&segment[4], sequence);
    writeUInt32BE(&segment[8], acknowledgment);
    segment[12] = uint8_t((20 + options.size()) / 4 << 4);
    segment[13] = flags;
    writeUInt16BE(&segment[14], window);
    segment.insert(segment.end(), options.begin(), options.end());
    segment.insert(segment.end(), payload.begin(), payload.end());
    writeUInt16BE(&segment[16], pseudoChecksum(source, destination, 6, segment));
    return segment;
}

inline Bytes udp(uint32_t source, uint32_t destination, uint16_t sourcePort, uint16_t destinationPort,
                 const Bytes& payload) {
    Bytes datagram(8);
    writeUInt16BE(&datagram[0], sourcePort);
    writeUInt16BE(&datagram[2], destinationPort);
    writeUInt16BE(&datagram[4], uint16_t(8 + payload.size()));
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    uint16_t checksum = pseudoChecksum(source, destination, 17, datagram);
    writeUInt16BE(&datagram[6], checksum == 0 ? 0xFFFF : checksum);
    return datagram;
}

inline Bytes tcpFrame(uint32_t source, uint32_t destination, uint16_t sourcePort, uint16_t destinationPort,
                      uint32_t sequence, uint32_t acknowledgment, uint8_t flags, uint16_t window,
                      const Bytes& options = {}, const Bytes& payload = {}, uint16_t ipFlags = 0x4000) {
    return ethernet(peerMAC, guestMAC, 0x0800,
                    ipv4(source, destination, 6,
                         tcp(source, destination, sourcePort, destinationPort, sequence, acknowledgment, flags, window,
                             options, payload),
                         ipFlags));
}

inline Bytes udpFrame(uint32_t source, uint32_t destination, uint16_t sourcePort, uint16_t destinationPort,
                      const Bytes& payload, uint16_t ipFlags = 0) {
    return ethernet(peerMAC, guestMAC, 0x0800,
                    ipv4(source, destination, 17, udp(source, destination, sourcePort, destinationPort, payload), ipFlags));
}

inline Bytes arpRequest(const MACAddress& sender, uint32_t senderIP, uint32_t target, uint16_t operation = 1) {
    Bytes arp = {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, uint8_t(operation)};
    arp.insert(arp.end(), sender.begin(), sender.end());
    for (int shift = 24; shift >= 0; shift -= 8) arp.push_back(uint8_t(senderIP >> shift));
    arp.insert(arp.end(), 6, 0);
    for (int shift = 24; shift >= 0; shift -= 8) arp.push_back(uint8_t(target >> shift));
    return ethernet({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, sender, 0x0806, arp);
}

// A BOOTP request with the given options (each code, length, value), the end option appended.
inline Bytes dhcpMessage(uint8_t op, const Bytes& options, uint32_t clientAddress = 0, bool cookie = true) {
    Bytes message(240, 0);
    message[0] = op;
    message[1] = 1;
    message[2] = 6;
    writeUInt32BE(&message[4], 0xCAFEF00D);
    writeUInt16BE(&message[10], 0x8000);
    writeUInt32BE(&message[12], clientAddress);
    std::copy(guestMAC.begin(), guestMAC.end(), message.begin() + 28);
    if (cookie) writeUInt32BE(&message[236], 0x63825363);
    message.insert(message.end(), options.begin(), options.end());
    message.push_back(255);
    return message;
}

// Whether a frame's IPv4 header and transport checksums (TCP, UDP, ICMP) are valid.
inline bool checksumsValid(const Bytes& frame) {
    if (frame.size() < 34) return false;
    size_t ihl = size_t(frame[14] & 0x0F) * 4;
    if (internetChecksum(std::span(frame).subspan(14, ihl)) != 0xFFFF) return false;
    size_t total = readUInt16BE(frame, 16);
    Bytes segment(frame.begin() + long(14 + ihl), frame.begin() + long(14 + total));
    uint8_t protocol = frame[23];
    if (protocol == 1) return internetChecksum(segment) == 0xFFFF;
    if ((readUInt16BE(frame, 20) & 0x3FFF) != 0) return true;  // a fragment: no whole datagram to check
    return pseudoChecksum(readUInt32BE(frame, 26), readUInt32BE(frame, 30), protocol, segment) == 0;
}

}  // namespace korvane::test
