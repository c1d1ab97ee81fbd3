#include "machine/devices/BluetoothHCILink.h"

namespace brisel::BluetoothHCILink {

bool Reader::feed(std::span<const uint8_t> bytes) {
    if (m_broken) return false;
    if (m_start > 0 && m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    return true;
}

std::optional<Packet> Reader::next() {
    if (m_broken) return std::nullopt;
    size_t available = m_buffer.size() - m_start;
    if (available == 0) return std::nullopt;
    const uint8_t* at = m_buffer.data() + m_start;
    size_t length = 0;
    switch (at[0]) {
    case commandType:
        if (available < 4) return std::nullopt;
        length = 3 + size_t(at[3]);
        break;
    case aclType: {
        if (available < 5) return std::nullopt;
        size_t data = size_t(at[3]) | size_t(at[4]) << 8;
        if (data > longestACLData) {
            m_broken = true;
            return std::nullopt;
        }
        length = 4 + data;
        break;
    }
    default:
        m_broken = true;
        return std::nullopt;
    }
    if (available < 1 + length) return std::nullopt;
    Packet packet{at[0], std::vector<uint8_t>(at + 1, at + 1 + length)};
    m_start += 1 + length;
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    } else if (m_start > 65536) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t(m_start));
        m_start = 0;
    }
    return packet;
}

std::vector<uint8_t> frame(uint8_t type, std::span<const uint8_t> packet) {
    std::vector<uint8_t> bytes;
    bytes.reserve(packet.size() + 1);
    bytes.push_back(type);
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    return bytes;
}

void fuzzReader(std::span<const uint8_t> input) {
    Reader reader;
    // In two pieces, so that packets split across reads are exercised too.
    size_t half = input.size() / 2;
    reader.feed(input.subspan(0, half));
    while (reader.next()) {
    }
    reader.feed(input.subspan(half));
    while (reader.next()) {
    }
}

}  // namespace brisel::BluetoothHCILink
