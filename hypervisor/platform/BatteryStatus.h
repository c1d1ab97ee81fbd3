#pragma once
// One reading of the host's power source: the battery (when there is one), the power adapter, the
// charge and the battery's capacities. Read from the host, or from the JSON file that
// KORVANE_BATTERY names.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

struct BatteryStatus {
    bool present = false;
    bool onAC = true;
    bool charging = false;
    int64_t percent = 100;
    std::optional<int64_t> minutesToEmpty;
    std::optional<int64_t> minutesToFull;
    std::optional<int64_t> current;  // mA, negative while discharging
    std::optional<int64_t> voltage;  // mV
    std::optional<int64_t> designCapacity;  // mAh
    std::optional<int64_t> fullCapacity;    // mAh
    std::optional<int64_t> cycleCount;

    bool operator==(const BatteryStatus&) const = default;

    // No battery, on AC, 100 %: what every failed reading gives.
    static BatteryStatus fallback() { return {}; }
    // The host's reading now (the name current is the field's); never fails.
    static BatteryStatus now();
    // The reading with the power-supply class under `root` as the host (tests use folders of their own).
    static BatteryStatus fromHost(const std::string& root);

    // Throws brisel::JSONRecord::Failure (or the parser's error) on a bad document.
    static BatteryStatus decodeJSON(std::string_view text);
    std::string encodeJSON() const;

    // One line of Linux power-supply values ("present=1 ac=0 status=discharging ...").
    std::string linuxText() const;
};

// A battery file's bytes: whatever decodes must give registers and a power-supply line without
// overflow or division by zero.
void fuzzBatteryFile(std::span<const uint8_t> input);

}  // namespace korvane
