#pragma once
// The guest's battery and power adapter: eleven read-only 32-bit registers at 0x9040000 in the units
// of the ACPI battery interface, which the DSDT's BAT0 and ADP0 read. A change of what they show is
// reported through onChange so that the machine can raise the battery interrupt.
#include "hypervisor/device/MMIODevice.h"
#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/platform/BatteryStatus.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

namespace korvane {

class BatteryDevice final : public MMIODevice, public Snapshotting {
public:
    // Fixed when the device is made (from the host battery of that moment); also the saved state.
    struct Information {
        uint32_t designCapacity = 0;  // mWh
        uint32_t fullCapacity = 0;    // mWh
        uint32_t designVoltage = 0;   // mV
        uint32_t cycleCount = 0;
        bool operator==(const Information&) const = default;

        static Information derive(const BatteryStatus& status);
    };
    using Registers = std::array<uint32_t, 11>;

    BatteryDevice(uint64_t base, const BatteryStatus& status);
    ~BatteryDevice() override;

    // Values a file may hold that no host gives (minutes below 1, capacities beyond 32 bits) are
    // treated as unknown or saturated, never divided by or wrapped.
    static Registers computeRegisters(const BatteryStatus& status, const Information& information);

    void update(const BatteryStatus& status);
    Registers registers() const;
    Information information() const;

    uint64_t base() const override { return m_base; }
    uint64_t size() const override { return 4096; }
    uint64_t read(uint64_t offset, int width) override;
    void write(uint64_t offset, int width, uint64_t value) override;

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    // Called without the lock, on the updating thread, when the registers changed.
    std::function<void()> onChange;

private:
    const uint64_t m_base;
    mutable std::mutex m_lock;
    Information m_information;
    BatteryStatus m_status;
    Registers m_registers{};
};

}  // namespace korvane
