#pragma once
// The host's power sources, described with the keys of power-source descriptions ("Type",
// "Is Present", "Current Capacity", "Max Capacity", "Is Charging", "Time to Empty",
// "Time to Full Charge", "Current") and of the smart battery's registry entry ("Voltage",
// "DesignCapacity", "FullChargeCapacity", "CycleCount"). On Linux they come from
// /sys/class/power_supply: every supply of type "Battery" is a source of type "InternalBattery",
// and the first battery also supplies the registry properties.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace powersources {

using Value = std::variant<int64_t, bool, std::string>;
using Description = std::map<std::string, Value>;

struct Snapshot {
    // "AC Power" or "Battery Power"; absent when nothing says which.
    std::optional<std::string> providingType;
    std::vector<Description> sources;
    // The battery's registry properties; absent when the host has no battery.
    std::optional<Description> smartBattery;
};

// A reading of the power-supply class under `root`; absent when the class cannot be read at all.
std::optional<Snapshot> copyPowerSources(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace powersources
