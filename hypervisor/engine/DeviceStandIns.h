#pragma once
// Minimal models of the GPU, the xHCI controller and the USB audio device, with only what the
// machine calls on them, until those devices' own modules exist. The GPU and the USB controller
// are PCI functions the guest can find and size; they do no display or USB work yet.
#include "hypervisor/engine/GuestMemory.h"
#include "hypervisor/engine/Snapshotting.h"
#include "hypervisor/virtio/PCIConfiguration.h"
#include "hypervisor/virtio/PCIFunction.h"
#include "hypervisor/virtio/VirtioPCIDevice.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace korvane {

// An xHCI controller (class 0C0330) with one 64 KiB register BAR that reads 0 and ignores writes:
// drivers see a controller that never becomes ready and leave it alone. Its saved state is an
// empty record: nothing of it changes.
class XHCIController final : public PCIFunction, public Snapshotting {
public:
    static constexpr uint64_t registersSize = 0x10000;
    XHCIController();
    PCIConfiguration& configuration() override { return m_configuration; }
    uint64_t readBAR(int bar, uint64_t offset, int width) override;
    void writeBAR(int bar, uint64_t offset, int width, uint64_t value) override;
    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    std::recursive_mutex lock;
    std::function<uint64_t()> guestClock;
    std::function<void(bool)> setInterrupt = [](bool) {};
    std::function<void(uint64_t, uint32_t)> sendMSI = [](uint64_t, uint32_t) {};
    void setIsochronousPaused(bool paused) { m_isochronousPaused = paused; }
    void stop() { m_stopped = true; }
    bool stopped() const { return m_stopped; }
    bool trace = false;

private:
    PCIConfiguration m_configuration;
    bool m_isochronousPaused = false;
    bool m_stopped = false;
};

class USBAudio {
public:
    USBAudio(bool hasSpeaker, bool hasMicrophone, bool speakerAllowed, bool microphoneAllowed)
        : hasSpeaker(hasSpeaker), hasMicrophone(hasMicrophone), m_speakerAllowed(speakerAllowed),
          m_microphoneAllowed(microphoneAllowed) {}
    std::mutex lock;
    const bool hasSpeaker, hasMicrophone;
    void setAllowed(bool speaker, bool microphone) {
        m_speakerAllowed = speaker;
        m_microphoneAllowed = microphone;
    }
    void stopOutput() { m_outputStopped = true; }
    void stopInput() { m_inputStopped = true; }

private:
    bool m_speakerAllowed, m_microphoneAllowed;
    bool m_outputStopped = false, m_inputStopped = false;
};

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
