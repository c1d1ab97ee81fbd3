#include "hypervisor/platform/LocationDevice.h"

#include "hypervisor/device/StateRecord.h"

#include <cmath>
#include <limits>

namespace korvane {

namespace {

constexpr uint32_t unknown = 0xFFFFFFFF;

size_t index(LocationDevice::Register r) { return size_t(r); }

// Halves away from zero; the value must be finite and within the signed 32-bit range.
uint32_t signedBits(double value) { return uint32_t(int32_t(std::round(value))); }

uint32_t clampedSigned(double value) {
    double rounded = std::round(value);
    if (rounded <= double(std::numeric_limits<int32_t>::min())) return uint32_t(std::numeric_limits<int32_t>::min());
    if (rounded >= double(std::numeric_limits<int32_t>::max())) return uint32_t(std::numeric_limits<int32_t>::max());
    return uint32_t(int32_t(rounded));
}

uint32_t clampedUnsigned(const std::optional<double>& value, double scale) {
    if (!value || !std::isfinite(*value) || *value < 0) return unknown;
    double product = std::round(*value * scale);
    if (!std::isfinite(product) || product >= double(unknown)) return unknown;
    return uint32_t(product);
}

}  // namespace

LocationDevice::Control LocationDevice::Control::decode(uint32_t value) {
    Control control;
    control.isSessionRunning = value & 1;
    control.hasDriver = value & 2;
    if (value >= 0x10000) control.accuracy = value >> 16;
    return control;
}

LocationDevice::LocationDevice(uint64_t base) : m_base(base) {
    m_registers[index(Register::magic)] = magicValue;
    m_registers[index(Register::version)] = 1;
}

LocationDevice::~LocationDevice() = default;

bool LocationDevice::setAvailable(bool available) {
    std::lock_guard guard(m_lock);
    uint32_t value = available ? 1 : 0;
    bool changed = m_registers[index(Register::available)] != value;
    m_registers[index(Register::available)] = value;
    return changed;
}

std::vector<std::pair<LocationDevice::Register, uint32_t>> LocationDevice::fixRegisters(const std::optional<LocationFix>& fix) {
    bool usable = fix && std::isfinite(fix->latitude) && std::isfinite(fix->longitude) && std::fabs(fix->latitude) <= 90 &&
                  std::fabs(fix->longitude) <= 180;
    if (!usable) {
        return {{Register::status, 0}, {Register::latitude, 0}, {Register::longitude, 0}, {Register::altitude, unknown},
                {Register::accuracy, unknown}, {Register::speed, unknown}, {Register::course, unknown},
                {Register::timeLow, 0}, {Register::timeHigh, 0}};
    }
    uint32_t altitude = unknown;
    if (fix->altitude && std::isfinite(*fix->altitude)) altitude = clampedSigned(*fix->altitude * 100);
    // Before 1970, not a number, or beyond what 64 bits of milliseconds hold: the time reads 0 or the largest.
    double milliseconds = fix->time * 1000;
    uint64_t time = 0;
    if (milliseconds >= 18446744073709551616.0) time = std::numeric_limits<uint64_t>::max();
    else if (milliseconds > 0) time = uint64_t(milliseconds);
    return {
        {Register::status, 1},
        {Register::latitude, signedBits(fix->latitude * 1e7)},
        {Register::longitude, signedBits(fix->longitude * 1e7)},
        {Register::altitude, altitude},
        {Register::accuracy, clampedUnsigned(fix->accuracy, 100)},
        {Register::speed, clampedUnsigned(fix->speed, 1000)},
        {Register::course, clampedUnsigned(fix->course, 100)},
        {Register::timeLow, uint32_t(time)},
        {Register::timeHigh, uint32_t(time >> 32)},
    };
}

void LocationDevice::setFix(const std::optional<LocationFix>& fix) {
    auto pairs = fixRegisters(fix);
    std::lock_guard guard(m_lock);
    for (const auto& [r, value] : pairs) m_registers[index(r)] = value;
    m_registers[index(Register::sequence)] += 1;
}

LocationDevice::Control LocationDevice::currentControl() const {
    std::lock_guard guard(m_lock);
    return Control::decode(m_registers[index(Register::control)]);
}

uint32_t LocationDevice::registerValue(Register r) const {
    std::lock_guard guard(m_lock);
    return m_registers[index(r)];
}

uint64_t LocationDevice::read(uint64_t offset, int) {
    std::lock_guard guard(m_lock);
    uint64_t i = offset / 4;
    return i < m_registers.size() ? m_registers[i] : 0;
}

void LocationDevice::write(uint64_t offset, int, uint64_t value) {
    if (offset / 4 != index(Register::control)) return;
    uint32_t control = uint32_t(value);
    bool changed;
    {
        std::lock_guard guard(m_lock);
        changed = m_registers[index(Register::control)] != control;
        m_registers[index(Register::control)] = control;
    }
    if (changed && onControl) onControl(Control::decode(control));
}

namespace {
struct SavedLocation {
    uint32_t control = 0;
    template <class Coder>
    void code(Coder& c) {
        c.field("control", control);
    }
};
}  // namespace

std::vector<uint8_t> LocationDevice::saveState() { return saveRecord(SavedLocation{registerValue(Register::control)}); }

void LocationDevice::restoreState(std::span<const uint8_t> data) {
    uint32_t control = restoreRecord<SavedLocation>(data, "location device").control;
    std::lock_guard guard(m_lock);
    m_registers[index(Register::control)] = control;
}

}  // namespace korvane
