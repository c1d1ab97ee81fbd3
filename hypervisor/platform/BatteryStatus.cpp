#include "hypervisor/platform/BatteryStatus.h"

#include "hypervisor/platform/BatteryDevice.h"
#include "platform/powersources/PowerSources.h"
#include "foundation/AtomicFile.h"
#include "foundation/JSONRecord.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace korvane {

namespace {

std::optional<int64_t> integerOf(const powersources::Description& description, const char* key) {
    auto found = description.find(key);
    if (found == description.end() || !std::holds_alternative<int64_t>(found->second)) return std::nullopt;
    return std::get<int64_t>(found->second);
}

std::optional<bool> booleanOf(const powersources::Description& description, const char* key) {
    auto found = description.find(key);
    if (found == description.end() || !std::holds_alternative<bool>(found->second)) return std::nullopt;
    return std::get<bool>(found->second);
}

bool textIs(const powersources::Description& description, const char* key, const char* value) {
    auto found = description.find(key);
    return found != description.end() && std::holds_alternative<std::string>(found->second) &&
           std::get<std::string>(found->second) == value;
}

// Minutes × 60 as seconds, or −1 when unknown; minutes below 1 count as unknown.
int64_t seconds(const std::optional<int64_t>& minutes) {
    if (!minutes || *minutes < 1) return -1;
    if (*minutes > std::numeric_limits<int64_t>::max() / 60) return std::numeric_limits<int64_t>::max();
    return *minutes * 60;
}

}  // namespace

BatteryStatus BatteryStatus::now() {
    if (const char* path = std::getenv("KORVANE_BATTERY")) {
        try {
            return decodeJSON(brisel::readFileContents(path, 1 << 20));
        } catch (const std::exception&) {
            return fallback();
        }
    }
    return fromHost("/sys/class/power_supply");
}

BatteryStatus BatteryStatus::fromHost(const std::string& root) {
    BatteryStatus status = fallback();
    auto snapshot = powersources::copyPowerSources(root);
    if (!snapshot) return status;
    status.onAC = !snapshot->providingType || *snapshot->providingType != "Battery Power";
    for (const auto& source : snapshot->sources) {
        if (!textIs(source, "Type", "InternalBattery") || booleanOf(source, "Is Present") != true) continue;
        status.present = true;
        int64_t capacity = integerOf(source, "Current Capacity").value_or(100);
        int64_t maximum = integerOf(source, "Max Capacity").value_or(100);
        if (maximum < 1) status.percent = 100;
        else status.percent = std::clamp<__int128>(__int128(capacity) * 100 / maximum, 0, 100);
        status.charging = booleanOf(source, "Is Charging").value_or(false);
        auto empty = integerOf(source, "Time to Empty");
        status.minutesToEmpty = empty && *empty >= 1 ? empty : std::nullopt;
        auto full = integerOf(source, "Time to Full Charge");
        status.minutesToFull = full && *full >= 1 ? full : std::nullopt;
        status.current = integerOf(source, "Current");
        if (snapshot->smartBattery) {
            const auto& registry = *snapshot->smartBattery;
            status.voltage = integerOf(registry, "Voltage");
            status.designCapacity = integerOf(registry, "DesignCapacity");
            status.fullCapacity = integerOf(registry, "FullChargeCapacity");
            if (!status.fullCapacity) status.fullCapacity = integerOf(registry, "AppleRawMaxCapacity");
            status.cycleCount = integerOf(registry, "CycleCount");
        }
        break;
    }
    return status;
}

BatteryStatus BatteryStatus::decodeJSON(std::string_view text) {
    nlohmann::json json = nlohmann::json::parse(text);
    brisel::JSONRecord record(json, "the battery file");
    BatteryStatus status;
    status.present = record.boolean("present");
    status.onAC = record.boolean("onAC");
    status.charging = record.boolean("charging");
    status.percent = record.integer("percent");
    status.minutesToEmpty = record.optionalInteger("minutesToEmpty");
    status.minutesToFull = record.optionalInteger("minutesToFull");
    status.current = record.optionalInteger("current");
    status.voltage = record.optionalInteger("voltage");
    status.designCapacity = record.optionalInteger("designCapacity");
    status.fullCapacity = record.optionalInteger("fullCapacity");
    status.cycleCount = record.optionalInteger("cycleCount");
    return status;
}

std::string BatteryStatus::encodeJSON() const {
    nlohmann::json json = {{"present", present}, {"onAC", onAC}, {"charging", charging}, {"percent", percent}};
    auto put = [&](const char* key, const std::optional<int64_t>& value) {
        if (value) json[key] = *value;
    };
    put("minutesToEmpty", minutesToEmpty);
    put("minutesToFull", minutesToFull);
    put("current", current);
    put("voltage", voltage);
    put("designCapacity", designCapacity);
    put("fullCapacity", fullCapacity);
    put("cycleCount", cycleCount);
    return json.dump(2);
}

std::string BatteryStatus::linuxText() const {
    std::string ac = onAC ? "1" : "0";
    if (!present) return "present=0 ac=" + ac;
    auto r = BatteryDevice::computeRegisters(*this, BatteryDevice::Information::derive(*this));
    std::string state;
    int64_t toEmpty = -1, toFull = -1;
    if (charging) {
        state = "charging";
        if (!onAC) toEmpty = seconds(minutesToEmpty);
        toFull = seconds(minutesToFull);
    } else if (onAC) {
        state = percent < 100 ? "not-charging" : "full";
    } else {
        state = "discharging";
        toEmpty = seconds(minutesToEmpty);
    }
    auto micro = [](uint32_t value) { return std::to_string(uint64_t(value) * 1000); };
    return "present=1 ac=" + ac + " status=" + state + " capacity=" + std::to_string(std::clamp<int64_t>(percent, 0, 100)) +
           " energy_now=" + micro(r[3]) + " energy_full=" + micro(r[6]) + " energy_full_design=" + micro(r[5]) +
           " power_now=" + micro(r[2]) + " voltage_now=" + micro(r[4]) + " voltage_min_design=" + micro(r[7]) +
           " cycle_count=" + std::to_string(r[10]) + " time_to_empty=" + std::to_string(toEmpty) +
           " time_to_full=" + std::to_string(toFull);
}

void fuzzBatteryFile(std::span<const uint8_t> input) {
    BatteryStatus status;
    try {
        status = BatteryStatus::decodeJSON(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    } catch (const std::exception&) {
        return;
    }
    BatteryDevice device(0x9040000, status);
    (void)device.read(0x08, 4);
    status.onAC = !status.onAC;
    device.update(status);
    (void)status.linuxText();
    if (BatteryStatus::decodeJSON(status.encodeJSON()) != status) __builtin_trap();
}

}  // namespace korvane
