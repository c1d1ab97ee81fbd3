#include "platform/virtualization/MachineIdentifier.h"

#include <sys/random.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace virtualization {

namespace {
constexpr char magic[8] = {'B', 'R', 'S', 'L', 'M', 'I', 'D', '1'};

uint32_t checksum(const uint8_t* data, size_t size) {
    return uint32_t(crc32(0L, data, uInt(size)));
}
}  // namespace

MachineIdentifier::MachineIdentifier() {
    size_t filled = 0;
    while (filled < m_value.size()) {
        ssize_t got = ::getrandom(m_value.data() + filled, m_value.size() - filled, 0);
        if (got < 0) throw std::runtime_error("The kernel's random source can't be read.");
        filled += size_t(got);
    }
}

std::optional<MachineIdentifier> MachineIdentifier::fromDataRepresentation(std::span<const uint8_t> data) {
    if (data.size() != dataSize || std::memcmp(data.data(), magic, sizeof magic) != 0) return std::nullopt;
    uint32_t stored = uint32_t(data[24]) | uint32_t(data[25]) << 8 | uint32_t(data[26]) << 16 | uint32_t(data[27]) << 24;
    if (stored != checksum(data.data(), 24)) return std::nullopt;
    MachineIdentifier identifier;
    std::memcpy(identifier.m_value.data(), data.data() + 8, 16);
    return identifier;
}

std::vector<uint8_t> MachineIdentifier::dataRepresentation() const {
    std::vector<uint8_t> data(magic, magic + sizeof magic);
    data.insert(data.end(), m_value.begin(), m_value.end());
    uint32_t sum = checksum(data.data(), data.size());
    for (int i = 0; i < 4; ++i) data.push_back(uint8_t(sum >> (8 * i)));
    return data;
}

}  // namespace virtualization
