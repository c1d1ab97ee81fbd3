// Whole machines on the hypervisor layer, running guests assembled at build time (GUESTS) and
// Debian's AArch64 UEFI firmware.
#include "hypervisor/engine/Machine.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/tests/GuestConsole.h"
#include "hypervisor/platform/BatteryDevice.h"
#include "hypervisor/platform/FwCfg.h"
#include "hypervisor/platform/LocationDevice.h"
#include "hypervisor/platform/PL011.h"
#include "hypervisor/usb/USBAudio.h"
#include "hypervisor/usb/USBMouse.h"
#include "hypervisor/usb/XHCIController.h"

#include <condition_variable>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

using namespace korvane;
using namespace std::chrono_literals;

namespace {

class Folder {
public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvane-machine-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

using Console = korvane::testing::GuestConsole;

struct GuestRun {
    std::optional<StopReason> reason;
    std::string output;
};

Machine::Configuration guestConfiguration(const std::string& guest, const Folder& folder, int64_t cpus) {
    Machine::Configuration configuration;
    configuration.firmwarePath = std::string(GUESTS) + "/" + guest + ".bin";
    configuration.variablesPath = (folder.path / "variables.fd").string();
    configuration.ramSize = 64 << 20;
    configuration.cpuCount = cpus;
    return configuration;
}

GuestRun runGuest(const std::string& guest, int64_t cpus = 1) {
    Folder folder;
    Console console;
    Machine machine(guestConfiguration(guest, folder, cpus));
    console.attach(machine.uart());
    machine.startCPUs();
    GuestRun run;
    run.reason = machine.waitUntilStopped(20s);
    if (!run.reason) machine.stop(StopReason::halted());
    run.output = console.text();
    return run;
}

}  // namespace

TEST(Machine, GuestPrintsAndPowersOff) {
    GuestRun run = runGuest("hello");
    ASSERT_TRUE(run.reason) << "the guest did not stop; output: " << run.output;
    EXPECT_EQ(*run.reason, StopReason::powerOff()) << run.reason->text();
    EXPECT_EQ(run.output, "Hello from the guest\ndevice tree at x0\n");
}

TEST(Machine, DeviceStoresAfterBarriers) {
    GuestRun run = runGuest("barrier");
    ASSERT_TRUE(run.reason) << run.output;
    EXPECT_EQ(*run.reason, StopReason::powerOff()) << run.reason->text();
    EXPECT_EQ(run.output, "ok\n");
}

TEST(Machine, RepeatedAccessesToOneRegisterHappenOnce) {
    GuestRun run = runGuest("samereg");
    ASSERT_TRUE(run.reason) << run.output;
    EXPECT_EQ(*run.reason, StopReason::powerOff()) << run.reason->text();  // reset: code in between ran twice
    EXPECT_EQ(run.output, "abc\n");
}

TEST(Machine, SystemResetStopsWithReset) {
    GuestRun run = runGuest("reset");
    ASSERT_TRUE(run.reason) << run.output;
    EXPECT_EQ(*run.reason, StopReason::reset()) << run.reason->text();
    EXPECT_EQ(run.output, "resetting\n");
}

TEST(Machine, SecondCPUStartsWithCPUOn) {
    GuestRun run = runGuest("cpuon", 2);
    ASSERT_TRUE(run.reason) << run.output;
    EXPECT_EQ(*run.reason, StopReason::powerOff()) << run.reason->text();
    EXPECT_EQ(run.output, "cpu 0 up\ncpu 1 up\ncpu 1 off\n");
}

TEST(Machine, GuestReadsFirmwareConfigurationByDMA) {
    GuestRun run = runGuest("fwcfg");
    ASSERT_TRUE(run.reason) << run.output;
    EXPECT_EQ(*run.reason, StopReason::powerOff()) << run.reason->text();
    EXPECT_EQ(run.output, "fw_cfg ok\n");
}

TEST(Machine, GuestReadsTheClock) {
    uint32_t before = uint32_t(std::time(nullptr));
    GuestRun run = runGuest("rtc");
    uint32_t after = uint32_t(std::time(nullptr));
    ASSERT_TRUE(run.reason) << run.output;
    ASSERT_EQ(run.output.rfind("rtc ", 0), 0u) << run.output;
    uint32_t seconds = uint32_t(std::stoul(run.output.substr(4), nullptr, 16));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(Machine, UnknownAddressesReadZeroAndIgnoreWrites) {
    ::testing::internal::CaptureStderr();
    GuestRun run = runGuest("unknown");
    std::string traced = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.reason) << run.output;
    EXPECT_EQ(*run.reason, StopReason::powerOff()) << run.reason->text();
    EXPECT_EQ(run.output, "nothing there\n");
    EXPECT_NE(traced.find("[korvane] unassigned read 0xa000000"), std::string::npos) << traced;
    EXPECT_NE(traced.find("[korvane] unassigned write 0xa000000"), std::string::npos) << traced;
}

TEST(Machine, MissingFirmwareFailsConstruction) {
    Folder folder;
    auto configuration = guestConfiguration("no-such-guest", folder, 1);
    try {
        Machine machine(configuration);
        FAIL() << "built a machine without firmware";
    } catch (const EngineError& error) {
        EXPECT_EQ(std::string(error.what()), "Can't read the firmware at " + configuration.firmwarePath);
    }
    // The virtual machine was torn down: another machine can be built.
    GuestRun run = runGuest("hello");
    EXPECT_TRUE(run.reason);
}

TEST(Machine, GuestMemoryBounds) {
    Folder folder;
    Machine machine(guestConfiguration("hello", folder, 1));
    auto none = [](std::span<uint8_t>) {};
    uint64_t end = layout::ram + (64 << 20);
    EXPECT_FALSE(machine.withGuestMemory(0x3FFFFFFF, 1, none));
    EXPECT_TRUE(machine.withGuestMemory(end - 1, 1, none));
    EXPECT_FALSE(machine.withGuestMemory(end - 1, 2, none));
    EXPECT_FALSE(machine.withGuestMemory(layout::ram, -1, none));
    EXPECT_FALSE(machine.withGuestMemory(~uint64_t(0), 2, none));
    // The device tree sits at the start of RAM.
    uint32_t magic = 0;
    EXPECT_TRUE(machine.withGuestMemory(layout::ram, 4, [&](std::span<uint8_t> bytes) { std::memcpy(&magic, bytes.data(), 4); }));
    EXPECT_EQ(magic, 0xEDFE0DD0u);
}

TEST(Machine, BatteryAndLocationDevices) {
    Folder folder;
    auto configuration = guestConfiguration("devices", folder, 1);
    BatteryStatus battery;
    battery.present = true;
    battery.percent = 50;
    configuration.battery = battery;
    configuration.location = true;
    Console console;
    Machine machine(configuration);
    console.attach(machine.uart());
    ASSERT_TRUE(machine.battery());
    ASSERT_TRUE(machine.location());
    auto tables = *machine.fwCfg().fileData("etc/acpi/tables");
    std::string text(tables.begin(), tables.end());
    EXPECT_NE(text.find("BAT0"), std::string::npos);
    EXPECT_NE(text.find("LOC0"), std::string::npos);
    EXPECT_NE(text.find("GED0"), std::string::npos);
    machine.setLocationAvailable(true);
    machine.startCPUs();
    auto reason = machine.waitUntilStopped(20s);
    ASSERT_TRUE(reason) << console.text();
    char expected[64];
    std::snprintf(expected, sizeof expected, "%08x\n00000001\n%08x\n", LocationDevice::magicValue,
                  machine.battery()->registers()[0]);
    EXPECT_EQ(console.text(), expected);
}

TEST(Machine, NoBatteryOrLocationByDefault) {
    Folder folder;
    Machine machine(guestConfiguration("hello", folder, 1));
    EXPECT_FALSE(machine.battery());
    EXPECT_FALSE(machine.location());
    machine.setLocationAvailable(true);  // nothing to tell, nothing raised
    machine.setBatteryStatus(BatteryStatus{});
    auto tables = *machine.fwCfg().fileData("etc/acpi/tables");
    std::string text(tables.begin(), tables.end());
    EXPECT_EQ(text.find("BAT0"), std::string::npos);
    EXPECT_EQ(text.find("LOC0"), std::string::npos);
}

TEST(Machine, AudioDeviceFollowsTheTabletAndASaveKeepsItsSettings) {
    Folder folder;
    auto configuration = guestConfiguration("counter", folder, 1);
    {
        Machine silent(configuration);
        EXPECT_TRUE(std::dynamic_pointer_cast<USBMouse>(silent.usb().portDevice(3))) << "no speaker, no microphone";
    }
    configuration.speaker = true;
    const std::filesystem::path session = folder.path / "session";
    {
        Machine machine(configuration);
        auto audio = std::dynamic_pointer_cast<USBAudio>(machine.usb().portDevice(3));
        ASSERT_TRUE(audio);
        EXPECT_TRUE(std::dynamic_pointer_cast<USBMouse>(machine.usb().portDevice(4)));
        const uint8_t minus20dB[] = {0x00, 0xEC}, on[] = {0x01};
        ASSERT_TRUE(audio->control(0x21, 0x01, 0x0200, 0x0200, 2, minus20dB));
        ASSERT_TRUE(audio->control(0x21, 0x01, 0x0100, 0x0200, 1, on));
        machine.startCPUs();
        ASSERT_FALSE(machine.save(session, false, nullptr));
        machine.stop(StopReason::halted());
        machine.waitUntilStopped();
    }
    configuration.restoreFolder = session.string();
    Machine restored(configuration);
    auto audio = std::dynamic_pointer_cast<USBAudio>(restored.usb().portDevice(3));
    ASSERT_TRUE(audio);
    EXPECT_TRUE(audio->status().muted);
    EXPECT_EQ(audio->status().volume, -5120);
}

TEST(Machine, RefusedMessageInterruptIsTraced) {
    Folder folder;
    Machine machine(guestConfiguration("hello", folder, 1));
    ::testing::internal::CaptureStderr();
    machine.sendMSI(0x8020040, 5);  // INTID 5 lies outside the frame's range
    std::string traced = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(traced.find("[korvane] MSI 0x5 to 0x8020040 failed: 0x"), std::string::npos) << traced;
}

TEST(Machine, PausedClockStandsStill) {
    Folder folder;
    Machine machine(guestConfiguration("hello", folder, 1));
    machine.pause();
    machine.startCPUs();
    uint64_t first = machine.guestClock();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(machine.guestClock(), first);
    machine.resume();
    EXPECT_TRUE(machine.waitUntilStopped(20s));
}
