#include "hypervisor/virtio/PCIConfiguration.h"

#include <cstdio>
#include <cstdlib>

namespace korvane {

namespace {
[[noreturn]] void programmingError(const char* what) {
    std::fprintf(stderr, "PCIConfiguration: %s\n", what);
    std::abort();
}
}  // namespace

PCIConfiguration::PCIConfiguration(uint16_t vendorID, uint16_t deviceID, uint32_t classCode, uint8_t revision,
                                   std::map<int, BAR> bars, uint8_t interruptPin)
    : m_bars(std::move(bars)) {
    auto put16 = [&](size_t at, uint16_t v) {
        m_bytes[at] = uint8_t(v);
        m_bytes[at + 1] = uint8_t(v >> 8);
    };
    put16(0x00, vendorID);
    put16(0x02, deviceID);
    m_writable[0x04] = 0x07;
    m_writable[0x05] = 0x04;
    m_bytes[0x08] = revision;
    m_bytes[0x09] = uint8_t(classCode);
    m_bytes[0x0A] = uint8_t(classCode >> 8);
    m_bytes[0x0B] = uint8_t(classCode >> 16);
    m_bytes[0x0E] = 0;
    put16(0x2C, vendorID);
    put16(0x2E, deviceID);
    m_writable[0x3C] = 0xFF;
    m_bytes[0x3D] = interruptPin;
    for (const auto& [index, bar] : m_bars) {
        if (index < 0 || index > 5 || (bar.is64Bit && index > 4)) programmingError("BAR index out of range");
        if (bar.size < 16 || (bar.size & (bar.size - 1))) programmingError("BAR size must be a power of two of at least 16");
        if (!bar.is64Bit && bar.size > (uint64_t(1) << 31)) programmingError("32-bit BAR too large");
        size_t at = 0x10 + 4 * size_t(index);
        m_bytes[at] = uint8_t((bar.is64Bit ? 0x04 : 0x00) | (bar.prefetchable ? 0x08 : 0x00));
        uint64_t mask = ~(bar.size - 1);
        int bytes = bar.is64Bit ? 8 : 4;
        for (int i = 0; i < bytes; ++i) m_writable[at + i] = uint8_t(mask >> (8 * i));
        m_writable[at] &= 0xF0;
    }
}

std::optional<uint16_t> PCIConfiguration::msiOffset() const {
    std::lock_guard guard(m_lock);
    return m_msiOffset;
}
std::optional<uint16_t> PCIConfiguration::msixOffset() const {
    std::lock_guard guard(m_lock);
    return m_msixOffset;
}
void PCIConfiguration::setMSIXOffset(uint16_t offset) {
    std::lock_guard guard(m_lock);
    m_msixOffset = offset;
}

uint64_t PCIConfiguration::readLocked(uint64_t offset, int width) const {
    uint64_t value = 0;
    for (int i = 0; i < width && i < 8; ++i) {
        uint64_t at = offset + uint64_t(i);
        if (at < spaceSize) value |= uint64_t(m_bytes[at]) << (8 * i);
    }
    return value;
}

uint64_t PCIConfiguration::read(uint64_t offset, int width) const {
    std::lock_guard guard(m_lock);
    return readLocked(offset, width);
}

void PCIConfiguration::write(uint64_t offset, int width, uint64_t value) {
    std::lock_guard guard(m_lock);
    for (int i = 0; i < width && i < 8; ++i) {
        uint64_t at = offset + uint64_t(i);
        if (at >= spaceSize) break;
        uint8_t mask = m_writable[at];
        m_bytes[at] = uint8_t((m_bytes[at] & ~mask) | (mask & uint8_t(value >> (8 * i))));
    }
}

void PCIConfiguration::writeUInt16(uint64_t offset, uint16_t value) {
    std::lock_guard guard(m_lock);
    if (offset + 1 >= spaceSize) return;
    m_bytes[offset] = uint8_t(value);
    m_bytes[offset + 1] = uint8_t(value >> 8);
}

uint16_t PCIConfiguration::addCapability(uint8_t id, uint16_t offset, std::span<const uint8_t> body,
                                         std::span<const uint8_t> mask) {
    std::lock_guard guard(m_lock);
    if (offset < 0x40 || offset + 2 + body.size() > 256 || mask.size() > body.size())
        programmingError("capability does not fit below offset 256");
    m_bytes[0x06] |= 0x10;
    if (m_bytes[0x34] == 0) {
        m_bytes[0x34] = uint8_t(offset);
    } else {
        uint8_t at = m_bytes[0x34];
        for (int guardCount = 0; m_bytes[at + 1] != 0; ++guardCount) {
            if (guardCount > 64) programmingError("capability chain loops");
            at = m_bytes[at + 1];
        }
        m_bytes[at + 1] = uint8_t(offset);
    }
    m_bytes[offset] = id;
    m_bytes[offset + 1] = 0;
    for (size_t i = 0; i < body.size(); ++i) m_bytes[offset + 2 + i] = body[i];
    for (size_t i = 0; i < mask.size(); ++i) m_writable[offset + 2 + i] = mask[i];
    return offset;
}

void PCIConfiguration::addMSICapability(uint16_t offset) {
    // control 0x0080 (64-bit, one message); address low, high; data; padding
    const uint8_t body[14] = {0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t mask[12] = {0x01, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    addCapability(0x05, offset, body, mask);
    std::lock_guard guard(m_lock);
    m_msiOffset = offset;
}

std::optional<PCIConfiguration::MSITarget> PCIConfiguration::msiTarget() const {
    std::lock_guard guard(m_lock);
    if (!m_msiOffset) return std::nullopt;
    uint16_t o = *m_msiOffset;
    if (!(readLocked(o + 2, 2) & 1)) return std::nullopt;
    MSITarget target;
    target.address = readLocked(o + 4, 4) | (readLocked(o + 8, 4) << 32);
    target.data = uint32_t(readLocked(o + 12, 2));
    return target;
}

std::optional<uint64_t> PCIConfiguration::barAddress(int index) const {
    auto it = m_bars.find(index);
    if (it == m_bars.end()) return std::nullopt;
    std::lock_guard guard(m_lock);
    uint64_t at = 0x10 + 4 * uint64_t(index);
    uint64_t address = readLocked(at, 4) & 0xFFFFFFF0u;
    if (it->second.is64Bit) address |= readLocked(at + 4, 4) << 32;
    if (address == 0) return std::nullopt;
    return address;
}

PCIConfiguration::Space PCIConfiguration::bytes() const {
    std::lock_guard guard(m_lock);
    return m_bytes;
}
PCIConfiguration::Space PCIConfiguration::writable() const {
    std::lock_guard guard(m_lock);
    return m_writable;
}

void PCIConfiguration::mergeSaved(std::span<const uint8_t> saved) {
    std::lock_guard guard(m_lock);
    if (saved.size() != spaceSize) return;
    for (size_t i = 0; i < spaceSize; ++i)
        m_bytes[i] = uint8_t((m_bytes[i] & ~m_writable[i]) | (saved[i] & m_writable[i]));
}

}  // namespace korvane
