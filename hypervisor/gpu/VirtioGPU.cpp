#include "hypervisor/gpu/VirtioGPU.h"

#include "shared/foundation/PropertyList.h"

#include <cstring>

namespace korvane {

namespace {

// Little-endian value of width bytes at offset inside bytes; what lies past the end reads 0.
uint64_t readLittleEndian(std::span<const uint8_t> bytes, uint64_t offset, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width && i < 8; ++i)
        if (offset < bytes.size() && uint64_t(i) < bytes.size() - offset)
            value |= uint64_t(bytes[size_t(offset) + size_t(i)]) << (8 * i);
    return value;
}

}  // namespace

VirtioGPU::VirtioGPU(GuestMemory memory)
    : VirtioPCIDevice(16, 0x038000, featureVersion1, {64, 16}, memory) {}

uint64_t VirtioGPU::readDeviceConfig(uint64_t offset, int width) {
    // events_read, events_clear, num_scanouts, num_capsets
    uint8_t config[16] = {};
    std::memcpy(config + 8, &displayCount, 4);
    return readLittleEndian(config, offset, width);
}

void VirtioGPU::handleQueue(int index) {
    std::lock_guard guard(lock);
    while (auto chain = queue(index)) {
        uint32_t written = 0;
        if (index == controlQueue) {
            auto request = chain->gather(memory);
            auto header = gpuResponseHeader(errorUnspecified, request);
            written = chain->scatter(header, memory);
        }
        complete(index, chain->head, written);
    }
}

std::vector<uint8_t> VirtioGPU::saveState() {
    brisel::PropertyList::Dictionary state;
    state["transport"] = transportState().toPropertyList();
    return brisel::PropertyList(std::move(state)).encode();
}

void VirtioGPU::restoreState(std::span<const uint8_t> data) {
    brisel::PropertyList state = brisel::PropertyList::decode(data);
    const brisel::PropertyList* transport = state.find("transport");
    if (!transport) throw brisel::PropertyList::Failure("The saved state of the GPU lacks \"transport\".");
    restoreTransportState(TransportState::fromPropertyList(*transport));
}

std::array<uint8_t, 24> gpuResponseHeader(uint32_t type, std::span<const uint8_t> request) {
    std::array<uint8_t, 24> header{};
    for (int i = 0; i < 4; ++i) header[size_t(i)] = uint8_t(type >> (8 * i));
    if (request.size() >= header.size()) {
        header[4] = request[4] & 0x01;  // only the fence flag
        std::memcpy(header.data() + 8, request.data() + 8, 8);
    }
    return header;
}

}  // namespace korvane
