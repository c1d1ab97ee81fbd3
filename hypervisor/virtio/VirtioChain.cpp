#include "hypervisor/virtio/Virtqueue.h"

#include <cstring>

namespace korvane {

std::vector<uint8_t> VirtioChain::gather(const GuestMemory& memory) const {
    std::vector<uint8_t> bytes;
    for (const GuestBuffer& buffer : readable) {
        const uint8_t* p = memory.pointer(buffer.address, buffer.length);
        if (!p) continue;
        bytes.insert(bytes.end(), p, p + buffer.length);
    }
    return bytes;
}

uint32_t VirtioChain::scatter(std::span<const uint8_t> bytes, const GuestMemory& memory) const {
    uint64_t written = 0;
    for (const GuestBuffer& buffer : writable) {
        if (written >= bytes.size()) break;
        uint64_t n = std::min<uint64_t>(buffer.length, bytes.size() - written);
        uint8_t* p = memory.writablePointer(buffer.address, n);
        if (!p) break;
        std::memcpy(p, bytes.data() + written, n);
        written += n;
    }
    return uint32_t(std::min<uint64_t>(written, UINT32_MAX));
}

uint64_t VirtioChain::writableLength() const {
    uint64_t total = 0;
    for (const GuestBuffer& buffer : writable) total += buffer.length;
    return total;
}

}  // namespace korvane
