#pragma once
// The machine's USB controller. Until the USB devices exist it is a PCI function the guest can find
// and size, with no ports.
#include "hypervisor/engine/Snapshotting.h"
#include "hypervisor/virtio/PCIConfiguration.h"
#include "hypervisor/virtio/PCIFunction.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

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

}  // namespace korvane
