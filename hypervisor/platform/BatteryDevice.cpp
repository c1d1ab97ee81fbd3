#include "hypervisor/platform/BatteryDevice.h"

#include "hypervisor/device/StateRecord.h"

#include <algorithm>

namespace korvane {

namespace {

constexpr uint32_t unknown = 0xFFFFFFFF;

// Values from a battery file may be anything: saturate into a register instead of wrapping.
uint32_t saturate(__int128 value) { return uint32_t(std::clamp<__int128>(value, 0, unknown)); }

}  // namespace

BatteryDevice::Information BatteryDevice::Information::derive(const BatteryStatus& status) {
    Information information;
    __int128 voltage = 11550;
    if (status.voltage) {
        __int128 s = __int128(*status.voltage) + 4399;
        voltage = s > 4399 ? s / 4400 * 3850 : 3850;
    }
    information.designVoltage = saturate(voltage);
    __int128 design = 50000;
    if (status.designCapacity && *status.designCapacity >= 1)
        design = __int128(*status.designCapacity) * information.designVoltage / 1000;
    information.designCapacity = saturate(design);
    __int128 full = information.designCapacity;
    if (status.fullCapacity && *status.fullCapacity >= 1)
        full = __int128(*status.fullCapacity) * information.designVoltage / 1000;
    full = std::max<__int128>(full / 100 * 100, 100);
    information.fullCapacity = saturate(full) / 100 * 100;
    information.cycleCount = status.cycleCount && *status.cycleCount > 0 ? saturate(*status.cycleCount) : 0;
    return information;
}

BatteryDevice::Registers BatteryDevice::computeRegisters(const BatteryStatus& status, const Information& information) {
    __int128 percent = std::clamp<int64_t>(status.percent, 0, 100);
    __int128 full = information.fullCapacity;
    __int128 remaining = percent * (full / 100);
    __int128 voltage = status.voltage ? __int128(*status.voltage) : __int128(information.designVoltage);
    voltage = saturate(voltage);
    // Minutes below 1 come only from a file; they count as unknown rather than being divided by.
    auto minutes = [](const std::optional<int64_t>& value) -> std::optional<__int128> {
        if (!value || *value < 1) return std::nullopt;
        return __int128(*value);
    };
    __int128 rate;
    if (status.onAC && !status.charging) {
        rate = 0;
    } else if (status.onAC) {
        if (auto toFull = minutes(status.minutesToFull)) rate = (full - remaining) * 60 / *toFull;
        else if (status.current && *status.current >= 1) rate = __int128(*status.current) * voltage / 1000;
        else rate = unknown;
    } else {
        if (auto toEmpty = minutes(status.minutesToEmpty)) rate = remaining * 60 / *toEmpty;
        else if (status.current && *status.current < 0) rate = -__int128(*status.current) * voltage / 1000;
        else rate = unknown;
    }
    return {
        uint32_t(status.present) | uint32_t(status.onAC) << 1,
        uint32_t(!status.onAC) | uint32_t(status.charging) << 1,
        uint32_t(uint64_t(rate)),  // the low 32 bits, as the guest's interface has always had them
        saturate(remaining),
        saturate(voltage),
        information.designCapacity,
        information.fullCapacity,
        information.designVoltage,
        information.designCapacity / 20,
        information.designCapacity / 50,
        information.cycleCount,
    };
}

BatteryDevice::BatteryDevice(uint64_t base, const BatteryStatus& status)
    : m_base(base), m_information(Information::derive(status)), m_status(status),
      m_registers(computeRegisters(status, m_information)) {}

BatteryDevice::~BatteryDevice() = default;

void BatteryDevice::update(const BatteryStatus& status) {
    bool changed;
    {
        std::lock_guard guard(m_lock);
        m_status = status;
        Registers next = computeRegisters(status, m_information);
        changed = next != m_registers;
        m_registers = next;
    }
    if (changed && onChange) onChange();
}

BatteryDevice::Registers BatteryDevice::registers() const {
    std::lock_guard guard(m_lock);
    return m_registers;
}

BatteryDevice::Information BatteryDevice::information() const {
    std::lock_guard guard(m_lock);
    return m_information;
}

uint64_t BatteryDevice::read(uint64_t offset, int) {
    std::lock_guard guard(m_lock);
    uint64_t index = offset / 4;
    return index < m_registers.size() ? m_registers[index] : 0;
}

void BatteryDevice::write(uint64_t, int, uint64_t) {}

namespace {
struct SavedBattery {
    uint32_t designCapacity = 0, fullCapacity = 0, designVoltage = 0, cycleCount = 0;
    template <class Coder>
    void code(Coder& c) {
        c.field("designCapacity", designCapacity);
        c.field("fullCapacity", fullCapacity);
        c.field("designVoltage", designVoltage);
        c.field("cycleCount", cycleCount);
    }
};
}  // namespace

std::vector<uint8_t> BatteryDevice::saveState() {
    Information information = this->information();
    return saveRecord(SavedBattery{uint32_t(information.designCapacity), uint32_t(information.fullCapacity),
                                   uint32_t(information.designVoltage), uint32_t(information.cycleCount)});
}

void BatteryDevice::restoreState(std::span<const uint8_t> data) {
    auto saved = restoreRecord<SavedBattery>(data, "battery");
    Information information;
    information.designCapacity = saved.designCapacity;
    information.fullCapacity = saved.fullCapacity;
    information.designVoltage = saved.designVoltage;
    information.cycleCount = saved.cycleCount;
    std::lock_guard guard(m_lock);
    m_information = information;
    m_registers = computeRegisters(m_status, m_information);
}

}  // namespace korvane
