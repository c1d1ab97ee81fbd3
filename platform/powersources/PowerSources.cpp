#include "platform/powersources/PowerSources.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

namespace powersources {

namespace {

std::optional<std::string> attribute(const std::filesystem::path& supply, const char* name) {
    std::ifstream file(supply / name);
    std::string text;
    if (!file || !std::getline(file, text)) return std::nullopt;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::optional<int64_t> number(const std::filesystem::path& supply, const char* name) {
    auto text = attribute(supply, name);
    if (!text) return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Snapshot> copyPowerSources(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return std::nullopt;
    std::vector<std::filesystem::path> supplies;
    for (const auto& entry : entries) supplies.push_back(entry.path());
    std::sort(supplies.begin(), supplies.end());

    Snapshot snapshot;
    bool onMains = false, discharging = false;
    for (const auto& supply : supplies) {
        auto type = attribute(supply, "type");
        if (!type) continue;
        if (*type == "Mains" || *type == "USB") {
            if (number(supply, "online").value_or(0) == 1) onMains = true;
            continue;
        }
        if (*type != "Battery" || attribute(supply, "scope").value_or("") == "Device") continue;
        std::string status = attribute(supply, "status").value_or("");
        if (status == "Discharging") discharging = true;
        Description source;
        source["Type"] = std::string("InternalBattery");
        source["Is Present"] = number(supply, "present").value_or(1) == 1;
        if (auto capacity = number(supply, "capacity")) {
            source["Current Capacity"] = *capacity;
            source["Max Capacity"] = int64_t(100);
        }
        source["Is Charging"] = status == "Charging";
        if (auto seconds = number(supply, "time_to_empty_now")) source["Time to Empty"] = *seconds / 60;
        if (auto seconds = number(supply, "time_to_full_now")) source["Time to Full Charge"] = *seconds / 60;
        if (auto microamperes = number(supply, "current_now")) {
            int64_t milliamperes = *microamperes / 1000;
            // Some drivers report the magnitude only; the sign follows the state.
            if (status == "Discharging" && milliamperes > 0) milliamperes = -milliamperes;
            source["Current"] = milliamperes;
        }
        if (!snapshot.smartBattery) {
            Description registry;
            if (auto microvolts = number(supply, "voltage_now")) registry["Voltage"] = *microvolts / 1000;
            if (auto design = number(supply, "charge_full_design")) registry["DesignCapacity"] = *design / 1000;
            if (auto full = number(supply, "charge_full")) registry["FullChargeCapacity"] = *full / 1000;
            if (auto cycles = number(supply, "cycle_count")) registry["CycleCount"] = *cycles;
            snapshot.smartBattery = registry;
        }
        snapshot.sources.push_back(std::move(source));
    }
    if (onMains) snapshot.providingType = "AC Power";
    else if (discharging) snapshot.providingType = "Battery Power";
    else snapshot.providingType = "AC Power";
    return snapshot;
}

}  // namespace powersources
