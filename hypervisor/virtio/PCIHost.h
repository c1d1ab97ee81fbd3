#pragma once
// The PCI Express host bridge: one ECAM window for bus 0, BAR lookup for the engine's trapped
// accesses, and the four shared legacy interrupt lines (SPI 3 + ((device + pin − 1) mod 4)).
#include "hypervisor/device/MMIODevice.h"
#include "hypervisor/device/Snapshotting.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace korvane {

class PCIFunction;
class PCIConfiguration;

class PCIHost final : public MMIODevice, public Snapshotting {
public:
    // The host bridge function registered under key 0 (vendor 1B36, device 0008, class 060000).
    class HostBridge;

    struct BARMatch {
        PCIFunction* function = nullptr;
        int bar = 0;
        uint64_t offset = 0;
    };

    // The machine uses base 0x3F000000 and 16 buses.
    PCIHost(uint64_t base, int buses);
    ~PCIHost() override;

    uint64_t base() const override { return m_base; }
    uint64_t size() const override { return m_size; }
    uint64_t read(uint64_t offset, int width) override;
    void write(uint64_t offset, int width, uint64_t value) override;

    // Registers a function of bus 0 under key = device × 8 + function, before any vCPU runs.
    void registerFunction(uint32_t key, std::shared_ptr<PCIFunction> function);
    PCIFunction* function(uint32_t key) const;

    std::optional<BARMatch> findBAR(uint64_t address) const;
    // A function's legacy line goes high or low; device is its device number.
    void setInterruptLevel(uint32_t device, bool level);
    std::map<uint32_t, std::set<uint32_t>> interruptLevels() const;

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    // Drives one SPI (level); installed by the engine before the vCPUs start.
    std::function<void(uint32_t spi, bool level)> setSPI = [](uint32_t, bool) {};

private:
    uint64_t m_base;
    uint64_t m_size;
    std::map<uint32_t, std::shared_ptr<PCIFunction>> m_functions;
    mutable std::mutex m_interruptLock;  // leaf lock; setSPI runs after it is released
    std::map<uint32_t, std::set<uint32_t>> m_interruptLevels;
};

}  // namespace korvane
