#pragma once
// The Bluetooth link of a Linux guest: the host's emulated HCI controller reached by the guest's
// Bluetooth stack over the socket device. The host connects to guest port 854; the stream carries HCI
// packets in the UART transport's framing, each a type byte and the packet:
//   0x01 command  opcode (2, little-endian), parameter length (1), parameters      guest → host
//   0x02 ACL data handle and flags (2), data length (2, little-endian), data        both ways
//   0x04 event    event code (1), parameter length (1), parameters                 host → guest
// Anything else from the guest (an event, an unknown type, an ACL packet longer than the controller
// takes) ends the link.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brisel::BluetoothHCILink {

constexpr uint32_t guestPort = 854;
constexpr uint8_t commandType = 0x01;
constexpr uint8_t aclType = 0x02;
constexpr uint8_t eventType = 0x04;
// The longest ACL data the link takes from the guest.
constexpr size_t longestACLData = 1021;

struct Packet {
    uint8_t type = 0;
    std::vector<uint8_t> bytes;  // the packet without its type byte
    bool operator==(const Packet&) const = default;
};

// Collects the guest's bytes into whole packets.
class Reader {
public:
    // Appends bytes; false once the stream broke the framing (then it stays broken).
    bool feed(std::span<const uint8_t> bytes);
    // The next whole packet, if any.
    std::optional<Packet> next();
    bool isBroken() const { return m_broken; }

private:
    std::vector<uint8_t> m_buffer;
    size_t m_start = 0;
    bool m_broken = false;
};

// A packet with its type byte, for the guest.
std::vector<uint8_t> frame(uint8_t type, std::span<const uint8_t> packet);

void fuzzReader(std::span<const uint8_t> input);

}  // namespace brisel::BluetoothHCILink
