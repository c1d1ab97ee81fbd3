#pragma once
#include "hypervisor/engine/GuestMemory.h"
#include "hypervisor/engine/Snapshotting.h"
#include "hypervisor/virtio/VirtioPCIDevice.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace korvane {

// A virtio GPU (type 16) with one display, a control queue and a cursor queue. It answers every
// control request with the "unspecified error" response (fence flag and fence id copied from the
// request), so drivers give up on it without waiting; cursor buffers come back unused. Its saved
// state is the transport's registers and queues under "transport".
class VirtioGPU final : public VirtioPCIDevice, public Snapshotting {
public:
    static constexpr uint16_t controlQueue = 0, cursorQueue = 1;
    static constexpr uint32_t errorUnspecified = 0x1200;
    explicit VirtioGPU(GuestMemory memory);
    uint64_t readDeviceConfig(uint64_t offset, int width) override;
    void handleQueue(int index) override;
    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    std::function<uint64_t()> guestClock;
    const uint32_t displayCount = 1;
    // Tears down the accelerated 3D side; there is none without a renderer.
    void shutDown3D() {}
};

// The 24-byte control header that begins a response to request: the type, the request's fence
// flag (bit 0 of its flags) and its fence id; a request shorter than a header gives the type alone.
std::array<uint8_t, 24> gpuResponseHeader(uint32_t type, std::span<const uint8_t> request);

}  // namespace korvane
