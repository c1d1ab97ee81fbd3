#pragma once
// The guest's view of the host's location: fourteen 32-bit registers at 0x9050000 with a magic,
// a version, availability, the driver's control word and the latest fix with a sequence counter.
#include "hypervisor/device/MMIODevice.h"
#include "hypervisor/device/Snapshotting.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvane {

struct LocationFix {
    double latitude = 0;   // degrees
    double longitude = 0;  // degrees
    std::optional<double> altitude;  // metres
    double accuracy = -1;            // metres; negative is unknown
    std::optional<double> speed;     // metres per second
    std::optional<double> course;    // degrees
    double time = 0;                 // seconds since 1970-01-01 00:00 UTC
    bool operator==(const LocationFix&) const = default;
};

class LocationDevice final : public MMIODevice, public Snapshotting {
public:
    struct Control {
        bool isSessionRunning = false;
        bool hasDriver = false;
        std::optional<uint32_t> accuracy;  // metres the driver asked for
        bool operator==(const Control&) const = default;
        static Control decode(uint32_t value);
    };
    enum class Register : uint32_t {
        magic, version, available, control, status, sequence, latitude, longitude, altitude, accuracy, speed, course,
        timeLow, timeHigh,
    };
    static constexpr uint32_t magicValue = 0x4C535242;  // "BRSL" in memory order

    explicit LocationDevice(uint64_t base);
    ~LocationDevice() override;

    // True when availability changed (the owner then raises the location interrupt).
    bool setAvailable(bool available);
    // Latitude and longitude that are not finite, or lie outside ±90 and ±180 degrees, clear the
    // fix instead of being converted.
    static std::vector<std::pair<Register, uint32_t>> fixRegisters(const std::optional<LocationFix>& fix);
    void setFix(const std::optional<LocationFix>& fix);
    Control currentControl() const;
    uint32_t registerValue(Register r) const;

    uint64_t base() const override { return m_base; }
    uint64_t size() const override { return 4096; }
    uint64_t read(uint64_t offset, int width) override;
    void write(uint64_t offset, int width, uint64_t value) override;

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    // Called on the vCPU thread that wrote a new control value, without the lock.
    std::function<void(const Control&)> onControl;

private:
    const uint64_t m_base;
    mutable std::mutex m_lock;
    std::array<uint32_t, 14> m_registers{};
};

}  // namespace korvane
