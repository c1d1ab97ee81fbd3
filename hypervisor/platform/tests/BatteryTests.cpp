#include "hypervisor/platform/BatteryDevice.h"
#include "hypervisor/platform/BatteryStatus.h"
#include "hypervisor/platform/BatteryWatcher.h"

#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

namespace korvane {
namespace {

BatteryStatus laptop() {
    BatteryStatus status;
    status.present = true;
    status.onAC = false;
    status.percent = 57;
    status.voltage = 12600;
    status.designCapacity = 4000;
    status.fullCapacity = 3950;
    status.cycleCount = 12;
    return status;
}

TEST(BatteryDevice, InformationFromTheHostBattery) {
    auto information = BatteryDevice::Information::derive(laptop());
    EXPECT_EQ(information.designVoltage, 11550u);
    EXPECT_EQ(information.designCapacity, 46200u);
    EXPECT_EQ(information.fullCapacity, 45600u);
    EXPECT_EQ(information.cycleCount, 12u);
    BatteryStatus lower;
    lower.voltage = 8800;
    EXPECT_EQ(BatteryDevice::Information::derive(lower).designVoltage, 7700u);
    EXPECT_EQ(BatteryDevice::Information::derive(BatteryStatus{}).designCapacity, 50000u);
}

TEST(BatteryDevice, Registers) {
    const struct {
        const char* name;
        BatteryStatus status;
        uint32_t state, rate;
    } cases[] = {
        {"no battery, on AC", {}, 0, 0},
        {"no battery, off AC", [] { BatteryStatus s; s.onAC = false; return s; }(), 1, 0xFFFFFFFF},
        {"minutes to empty", [] { auto s = laptop(); s.minutesToEmpty = 120; return s; }(), 1, 12996},
        {"current while discharging",
         [] { auto s = laptop(); s.current = -1500; s.voltage = 11400; return s; }(), 1, 17100},
        {"nothing to compute a rate from", laptop(), 1, 0xFFFFFFFF},
        {"charging from minutes to full",
         [] { auto s = laptop(); s.onAC = true; s.charging = true; s.minutesToFull = 60; return s; }(), 2, 19608},
        // Files may hold what no host gives: no division by zero, no wrapped registers.
        {"zero minutes to empty falls back to the current",
         [] { auto s = laptop(); s.minutesToEmpty = 0; s.current = -1500; s.voltage = 11400; return s; }(), 1, 17100},
        {"negative minutes to full", [] { auto s = laptop(); s.onAC = true; s.charging = true; s.minutesToFull = -5; return s; }(),
         2, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BatteryDevice device(0x9040000, c.status);
        EXPECT_EQ(device.read(0x00, 4), uint32_t(c.status.present) | uint32_t(c.status.onAC) << 1);
        EXPECT_EQ(device.read(0x04, 4), c.state);
        EXPECT_EQ(device.read(0x08, 4), c.rate);
    }
    BatteryDevice device(0x9040000, laptop());
    EXPECT_EQ(device.read(0x0C, 4), 25992u) << "57 % of 45600 mWh";
    EXPECT_EQ(device.read(0x0E, 2), 25992u) << "a narrow read returns the whole register";
    EXPECT_EQ(device.read(0x10, 4), 12600u);
    EXPECT_EQ(device.read(0x20, 4), 2310u);
    EXPECT_EQ(device.read(0x24, 4), 924u);
    EXPECT_EQ(device.read(0x28, 4), 12u);
    EXPECT_EQ(device.read(0x2C, 4), 0u);
    device.write(0x0C, 4, 1);
    EXPECT_EQ(device.read(0x0C, 4), 25992u);
}

TEST(BatteryDevice, HugeValuesSaturate) {
    BatteryStatus status = laptop();
    const int64_t huge = std::numeric_limits<int64_t>::max();
    status.voltage = huge;
    status.designCapacity = huge;
    status.fullCapacity = huge;
    status.cycleCount = huge;
    status.current = std::numeric_limits<int64_t>::min();
    status.percent = huge;
    BatteryDevice device(0x9040000, status);
    auto r = device.registers();
    EXPECT_EQ(r[4], 0xFFFFFFFFu);
    EXPECT_EQ(r[5], 0xFFFFFFFFu);
    EXPECT_EQ(r[6], 4294967200u);
    EXPECT_EQ(r[10], 0xFFFFFFFFu);
    EXPECT_NE(status.linuxText().find("capacity=100 "), std::string::npos);
    status.minutesToEmpty = huge;
    EXPECT_NE(status.linuxText().find("time_to_empty=9223372036854775807"), std::string::npos);
}

TEST(BatteryDevice, UpdatesNotifyOnlyVisibleChanges) {
    BatteryStatus status = laptop();
    status.minutesToEmpty = 120;
    BatteryDevice device(0x9040000, status);
    int changes = 0;
    device.onChange = [&] { ++changes; };
    status.minutesToFull = 30;  // not shown while discharging with minutes to empty
    device.update(status);
    EXPECT_EQ(changes, 0);
    status.percent = 50;
    device.update(status);
    EXPECT_EQ(changes, 1);
}

TEST(BatteryDevice, SavedInformationSurvivesANewHostBattery) {
    BatteryDevice saved(0x9040000, laptop());
    auto blob = saved.saveState();
    BatteryStatus other = laptop();
    other.designCapacity = 5000;
    BatteryDevice restored(0x9040000, other);
    int changes = 0;
    restored.onChange = [&] { ++changes; };
    restored.restoreState(blob);
    EXPECT_EQ(restored.information(), saved.information());
    EXPECT_EQ(restored.registers(), saved.registers());
    EXPECT_EQ(changes, 0);
    EXPECT_THROW(restored.restoreState(std::vector<uint8_t>{1, 2, 3}), std::exception);
    EXPECT_EQ(restored.information(), saved.information());
}

TEST(BatteryStatus, LinuxText) {
    EXPECT_EQ(BatteryStatus{}.linuxText(), "present=0 ac=1");
    BatteryStatus status = laptop();
    status.minutesToEmpty = 120;
    EXPECT_EQ(status.linuxText(),
              "present=1 ac=0 status=discharging capacity=57 energy_now=25992000 energy_full=45600000 "
              "energy_full_design=46200000 power_now=12996000 voltage_now=12600000 voltage_min_design=11550000 "
              "cycle_count=12 time_to_empty=7200 time_to_full=-1");
    status.minutesToEmpty.reset();
    EXPECT_NE(status.linuxText().find("power_now=4294967295000"), std::string::npos);
    status.onAC = true;
    EXPECT_NE(status.linuxText().find("status=not-charging"), std::string::npos);
}

TEST(BatteryStatus, JSON) {
    BatteryStatus status = laptop();
    status.minutesToEmpty = 3;
    EXPECT_EQ(BatteryStatus::decodeJSON(status.encodeJSON()), status);
    const char* bad[] = {
        R"({"present": true, "onAC": true, "charging": false})",
        R"({"present": true, "onAC": true, "charging": false, "percent": 5.5})",
        R"({"present": 1, "onAC": true, "charging": false, "percent": 5})",
        "not json",
    };
    for (const char* text : bad) EXPECT_ANY_THROW(BatteryStatus::decodeJSON(text)) << text;
}

TEST(BatteryStatus, ReplaysFuzzInputs) {
    auto folder = std::filesystem::path(__FILE__).parent_path() / ".." / "fuzz" / "inputs" / "battery";
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
        fuzzBatteryFile(bytes);
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

TEST(BatteryStatus, HostWithoutPowerSupplyClass) {
    EXPECT_EQ(BatteryStatus::fromHost("/nonexistent"), BatteryStatus::fallback());
}

class BatteryFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = std::filesystem::temp_directory_path() / ("battery-" + std::to_string(getpid()) + ".json");
        setenv("KORVANE_BATTERY", path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KORVANE_BATTERY");
        std::filesystem::remove(path);
    }
    void write(const BatteryStatus& status) { std::ofstream(path) << status.encodeJSON(); }
    std::filesystem::path path;
};

TEST_F(BatteryFile, UnreadableFileGivesTheFallback) {
    EXPECT_EQ(BatteryStatus::now(), BatteryStatus::fallback());
    std::ofstream(path) << "{";
    EXPECT_EQ(BatteryStatus::now(), BatteryStatus::fallback());
    write(laptop());
    EXPECT_EQ(BatteryStatus::now(), laptop());
}

TEST_F(BatteryFile, WatcherDeliversChangesWithinASecond) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    write(laptop());
    std::mutex lock;
    std::vector<BatteryStatus> seen;
    BatteryWatcher watcher([&](const BatteryStatus& status) {
        std::lock_guard guard(lock);
        seen.push_back(status);
    });
    clock->advance(std::chrono::seconds(3));
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(seen.empty()) << "an unchanged reading is not delivered";
    }
    BatteryStatus changed = laptop();
    changed.percent = 20;
    write(changed);
    clock->advance(std::chrono::seconds(1));
    clock->advance(std::chrono::seconds(3));
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].percent, 20);
    }
    watcher.stop();
    watcher.stop();
    write(laptop());
    clock->advance(std::chrono::seconds(3));
    std::lock_guard guard(lock);
    EXPECT_EQ(seen.size(), 1u) << "nothing after stop";
}

}  // namespace
}  // namespace korvane
