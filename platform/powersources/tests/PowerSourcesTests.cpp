#include "platform/powersources/PowerSources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

class FakeSysfs {
public:
    FakeSysfs() {
        std::string pattern = (std::filesystem::temp_directory_path() / "powersources-XXXXXX").string();
        root = mkdtemp(pattern.data());
    }
    ~FakeSysfs() { std::filesystem::remove_all(root); }
    void set(const std::string& supply, const std::string& name, const std::string& value) {
        std::filesystem::create_directories(root / supply);
        std::ofstream(root / supply / name) << value << "\n";
    }
    std::filesystem::path root;
};

TEST(PowerSources, LaptopOnBattery) {
    FakeSysfs sysfs;
    sysfs.set("AC", "type", "Mains");
    sysfs.set("AC", "online", "0");
    sysfs.set("BAT0", "type", "Battery");
    sysfs.set("BAT0", "present", "1");
    sysfs.set("BAT0", "status", "Discharging");
    sysfs.set("BAT0", "capacity", "57");
    sysfs.set("BAT0", "current_now", "1500000");
    sysfs.set("BAT0", "voltage_now", "11400000");
    sysfs.set("BAT0", "charge_full_design", "4000000");
    sysfs.set("BAT0", "charge_full", "3950000");
    sysfs.set("BAT0", "cycle_count", "12");
    sysfs.set("BAT0", "time_to_empty_now", "7200");
    sysfs.set("hid-mouse-battery", "type", "Battery");
    sysfs.set("hid-mouse-battery", "scope", "Device");

    auto snapshot = powersources::copyPowerSources(sysfs.root);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->providingType, "Battery Power");
    ASSERT_EQ(snapshot->sources.size(), 1u) << "a peripheral's battery is not the host's";
    auto& source = snapshot->sources[0];
    EXPECT_EQ(std::get<std::string>(source["Type"]), "InternalBattery");
    EXPECT_TRUE(std::get<bool>(source["Is Present"]));
    EXPECT_EQ(std::get<int64_t>(source["Current Capacity"]), 57);
    EXPECT_EQ(std::get<int64_t>(source["Max Capacity"]), 100);
    EXPECT_FALSE(std::get<bool>(source["Is Charging"]));
    EXPECT_EQ(std::get<int64_t>(source["Time to Empty"]), 120);
    EXPECT_EQ(std::get<int64_t>(source["Current"]), -1500);
    ASSERT_TRUE(snapshot->smartBattery);
    EXPECT_EQ(std::get<int64_t>((*snapshot->smartBattery)["Voltage"]), 11400);
    EXPECT_EQ(std::get<int64_t>((*snapshot->smartBattery)["DesignCapacity"]), 4000);
    EXPECT_EQ(std::get<int64_t>((*snapshot->smartBattery)["FullChargeCapacity"]), 3950);
    EXPECT_EQ(std::get<int64_t>((*snapshot->smartBattery)["CycleCount"]), 12);
}

TEST(PowerSources, DesktopAndMissingClass) {
    FakeSysfs sysfs;
    sysfs.set("AC", "type", "Mains");
    sysfs.set("AC", "online", "1");
    auto snapshot = powersources::copyPowerSources(sysfs.root);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->providingType, "AC Power");
    EXPECT_TRUE(snapshot->sources.empty());
    EXPECT_FALSE(snapshot->smartBattery);
    EXPECT_FALSE(powersources::copyPowerSources(sysfs.root / "missing"));
}

}  // namespace
