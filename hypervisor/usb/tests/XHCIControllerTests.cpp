#include "hypervisor/usb/XHCIController.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/usb/USBKeyboard.h"
#include "hypervisor/usb/USBMouse.h"
#include "hypervisor/usb/USBStorage.h"
#include "hypervisor/usb/USBTablet.h"
#include "hypervisor/usb/tests/FakeUSBDevice.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

using brisel::PropertyList;

std::vector<std::shared_ptr<USBDevice>> builtIns() {
    return {std::make_shared<USBKeyboard>(), std::make_shared<USBTablet>(), std::make_shared<USBMouse>()};
}

// A firmware driver resets the controller, starts it, and at ExitBootServices clears Run/Stop and
// waits for the halted bit: a controller that never halts hangs every operating system's start.
TEST(XHCIRegisters, TheControllerResetsStartsAndHaltsAsDriversWaitForIt) {
    XHCIController controller({}, builtIns());
    const uint64_t op = controller.readBAR(0, 0, 1);  // CAPLENGTH
    ASSERT_EQ(op, 0x40u);
    EXPECT_EQ(controller.readBAR(0, 2, 2), 0x0100u) << "version 1.0";
    EXPECT_EQ(controller.readBAR(0, 4, 4) >> 24, 7u) << "one port per device and four free ones";
    const uint64_t usbcmd = op, usbsts = op + 4;
    EXPECT_EQ(controller.readBAR(0, usbsts, 4), 1u) << "halted and ready after power-on";
    controller.writeBAR(0, usbcmd, 4, 1);
    EXPECT_EQ(controller.readBAR(0, usbcmd, 4), 1u);
    EXPECT_EQ(controller.readBAR(0, usbsts, 4), 0u) << "running";
    controller.writeBAR(0, usbcmd, 4, 0);
    EXPECT_EQ(controller.readBAR(0, usbsts, 4), 1u) << "halted once Run/Stop is cleared";

    // Settings read back; a reset completes at once and clears the interrupter, while the
    // context array and the slot count stay for the driver to write again.
    controller.writeBAR(0, op + 0x30, 8, 0x12345000);  // DCBAAP
    controller.writeBAR(0, op + 0x38, 4, 8);           // CONFIG
    controller.writeBAR(0, 0x1028, 4, 1);              // ERSTSZ
    EXPECT_EQ(controller.readBAR(0, op + 0x30, 8), 0x12345000u);
    EXPECT_EQ(controller.readBAR(0, op + 0x38, 4), 8u);
    controller.writeBAR(0, usbcmd, 4, 1);
    controller.writeBAR(0, usbcmd, 4, 2);  // HCRST
    EXPECT_EQ(controller.readBAR(0, usbcmd, 4), 0u);
    EXPECT_EQ(controller.readBAR(0, usbsts, 4), 1u);
    EXPECT_EQ(controller.readBAR(0, 0x1028, 4), 0u);
    EXPECT_EQ(controller.readBAR(0, op + 0x30, 8), 0x12345000u);
}

TEST(XHCIRegisters, PortsShowTheirDevicesAndEmptyPortsReadPowered) {
    XHCIController controller({}, builtIns());
    for (int port = 1; port <= 7; ++port)
        EXPECT_EQ(controller.readBAR(0, 0x40 + 0x400 + 0x10 * uint64_t(port - 1), 4), port <= 3 ? 0x20EE1u : 0x200u)
            << port;
    EXPECT_EQ(controller.readBAR(0, 0x40 + 0x400 + 0x10 * 7, 4), 0u) << "past the last port";
    EXPECT_EQ(controller.readBAR(0, XHCIController::registersSize, 4), 0u);
    EXPECT_EQ(controller.readBAR(0, 0x14, 4), 0x2000u) << "doorbells";
    EXPECT_EQ(controller.readBAR(0, 0x18, 4), 0x1000u) << "runtime registers";
}

TEST(XHCIPorts, BuiltInDevicesFillTheFirstPortsThenFourEmptyOnes) {
    auto devices = builtIns();
    XHCIController controller({}, devices);
    ASSERT_EQ(controller.portCount(), 7);
    EXPECT_EQ(controller.builtInPorts(), 3);
    for (int port = 1; port <= 3; ++port) {
        SCOPED_TRACE(port);
        EXPECT_EQ(controller.portDevice(port), devices[size_t(port) - 1]);
        // High speed (3) << 10 | connected, polling, powered, connect change.
        EXPECT_EQ(controller.portStatus(port), 0x00020EE1u);
    }
    for (int port = 4; port <= 7; ++port) {
        EXPECT_EQ(controller.portDevice(port), nullptr);
        EXPECT_EQ(controller.portStatus(port), 0x200u);
    }
    EXPECT_EQ(controller.portDevice(0), nullptr);
    EXPECT_EQ(controller.portDevice(8), nullptr);
    EXPECT_EQ(controller.portStatus(8), 0u);
}

TEST(XHCIPorts, BuiltInDevicesAreNotResetAtCreation) {
    auto device = std::make_shared<FakeUSBDevice>();
    XHCIController controller({}, {device}, 1);
    EXPECT_TRUE(device->resets.empty());
}

TEST(XHCIPorts, AttachFillsFreePortsInOrderAndRefusesWhenFull) {
    XHCIController controller({}, builtIns(), 2);
    auto first = std::make_shared<FakeUSBDevice>(1), second = std::make_shared<FakeUSBDevice>(2),
         third = std::make_shared<FakeUSBDevice>();
    ASSERT_TRUE(controller.attachDevice(first));
    ASSERT_TRUE(controller.attachDevice(second));
    EXPECT_EQ(controller.portDevice(4), first);
    EXPECT_EQ(controller.portDevice(5), second);
    EXPECT_EQ(controller.portStatus(4), 1u << 10 | 0x202E1);
    EXPECT_EQ(controller.portStatus(5), 2u << 10 | 0x202E1);
    EXPECT_EQ(first->resets, std::vector<int>{0});
    // No free port left, and a device already plugged is not plugged twice.
    EXPECT_FALSE(controller.attachDevice(third));
    EXPECT_TRUE(third->resets.empty());
    controller.detachDevice(first);
    EXPECT_FALSE(controller.attachDevice(second));
    EXPECT_TRUE(controller.attachDevice(third));
    EXPECT_EQ(controller.portDevice(4), third);
    EXPECT_FALSE(controller.attachDevice(nullptr));
}

TEST(XHCIPorts, DetachFreesThePortAndLeavesTheChangeBit) {
    XHCIController controller({}, builtIns());
    auto device = std::make_shared<FakeUSBDevice>();
    ASSERT_TRUE(controller.attachDevice(device));
    controller.detachDevice(device);
    EXPECT_EQ(controller.portDevice(4), nullptr);
    EXPECT_EQ(controller.portStatus(4), 0x20200u);
    EXPECT_EQ(device->resets, (std::vector<int>{0, 0}));
}

TEST(XHCIPorts, TheControllerReplacesTheDevicesHookAndEmptiesItOnDetach) {
    XHCIController controller({}, {}, 1);
    auto device = std::make_shared<FakeUSBDevice>();
    int calls = 0;
    device->setOnData([&] { ++calls; });
    ASSERT_TRUE(controller.attachDevice(device));
    device->notifyData();
    controller.detachDevice(device);
    device->notifyData();
    EXPECT_EQ(calls, 0);
}

TEST(XHCIPorts, DetachingADeviceThatIsNotPluggedChangesNothing) {
    auto devices = builtIns();
    XHCIController controller({}, devices);
    auto stranger = std::make_shared<FakeUSBDevice>();
    controller.detachDevice(stranger);
    controller.detachDevice(nullptr);
    EXPECT_TRUE(stranger->resets.empty());
    for (int port = 1; port <= 7; ++port) EXPECT_EQ(controller.portStatus(port), port <= 3 ? 0x20EE1u : 0x200u);
}

TEST(XHCIPorts, BuiltInDevicesCanLeaveTheirPortsButNotComeBackThere) {
    auto devices = builtIns();
    XHCIController controller({}, devices, 1);
    controller.detachDevice(devices[1]);
    EXPECT_EQ(controller.portStatus(2), 0x20200u);
    // Run-time devices go to the ports after the built-in ones.
    ASSERT_TRUE(controller.attachDevice(devices[1]));
    EXPECT_EQ(controller.portDevice(4), devices[1]);
    EXPECT_EQ(controller.portDevice(2), nullptr);
}

TEST(XHCIPorts, ReconnectAnnouncesAPluggedDeviceAgain) {
    auto device = std::make_shared<FakeUSBDevice>();
    XHCIController controller({}, {device});
    controller.reconnectDevice(device);
    EXPECT_EQ(device->resets, std::vector<int>{0});
    EXPECT_EQ(controller.portStatus(1), 0x20EE1u);
    auto stranger = std::make_shared<FakeUSBDevice>();
    controller.reconnectDevice(stranger);
    EXPECT_TRUE(stranger->resets.empty());
}

TEST(XHCIPorts, StorageDevicesInPortOrder) {
    const auto folder = std::filesystem::temp_directory_path() / ("xhci-storage-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    for (const char* name : {"a.img", "b.iso", "c.img"}) std::ofstream(folder / name) << std::string(4096, 'x');
    auto a = std::make_shared<USBStorage>(folder / "a.img", false, 4, "Brisel USB Disk");
    auto b = std::make_shared<USBStorage>(folder / "b.iso", true, 3, "Brisel DVD-ROM");
    auto c = std::make_shared<USBStorage>(folder / "c.img", false, 5, "Brisel USB Disk");
    XHCIController controller({}, {std::make_shared<USBKeyboard>(), b, a, std::make_shared<USBMouse>()});
    ASSERT_TRUE(controller.attachDevice(std::make_shared<FakeUSBDevice>()));
    ASSERT_TRUE(controller.attachDevice(c));
    EXPECT_EQ(controller.storageDevices(), (std::vector<std::shared_ptr<USBStorage>>{b, a, c}));
    controller.detachDevice(b);
    EXPECT_EQ(controller.storageDevices(), (std::vector<std::shared_ptr<USBStorage>>{a, c}));
    std::filesystem::remove_all(folder);
}

TEST(XHCIPorts, StopAndIsochronousPauseAreKept) {
    XHCIController controller;
    std::lock_guard guard(controller.lock);
    EXPECT_FALSE(controller.stopped());
    controller.setIsochronousPaused(true);
    controller.stop();
    EXPECT_TRUE(controller.stopped());
}

TEST(XHCISavedState, PortStatusRoundTrips) {
    auto devices = builtIns();
    XHCIController controller({}, devices);
    auto extra = std::make_shared<FakeUSBDevice>();
    ASSERT_TRUE(controller.attachDevice(extra));
    controller.detachDevice(extra);
    XHCIController restored({}, builtIns());
    restored.restoreState(controller.saveState());
    for (int port = 1; port <= 7; ++port) {
        SCOPED_TRACE(port);
        // The extra ports wait empty: the machine plugs its run-time devices in again.
        EXPECT_EQ(restored.portStatus(port), port <= 3 ? 0x20EE1u : 0x200u);
    }
}

TEST(XHCISavedState, RestoresTheBuiltInPortsOfWhatWasSaved) {
    auto record = [](std::vector<int64_t> ports) {
        PropertyList::Array list;
        for (int64_t status : ports) list.emplace_back(status);
        PropertyList state;
        state["portStatus"] = PropertyList(std::move(list));
        return state.encode();
    };
    XHCIController controller({}, builtIns());
    auto late = std::make_shared<FakeUSBDevice>(1);
    ASSERT_TRUE(controller.attachDevice(late));  // plugged in again before the restore
    controller.restoreState(record({0x1, 0x2, 0x3, 0x4, 0x5}));
    EXPECT_EQ(controller.portStatus(1), 1u);
    EXPECT_EQ(controller.portStatus(3), 3u);
    EXPECT_EQ(controller.portStatus(4), 1u << 10 | 0x202E1);
    EXPECT_EQ(controller.portStatus(5), 0x200u);
    // A shorter list leaves the later built-in ports as they were.
    controller.restoreState(record({0x7}));
    EXPECT_EQ(controller.portStatus(1), 7u);
    EXPECT_EQ(controller.portStatus(2), 2u);
}

TEST(XHCISavedState, DamagedRecordsFailAndChangeNothing) {
    auto withPorts = [](PropertyList ports) {
        PropertyList state;
        state["portStatus"] = std::move(ports);
        return state.encode();
    };
    const struct {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"not a property list", {1, 2, 3}},
        {"not a dictionary", PropertyList(int64_t(5)).encode()},
        {"ports not a list", withPorts(PropertyList("x"))},
        {"negative status", withPorts(PropertyList(PropertyList::Array{PropertyList(int64_t(-1))}))},
        {"status above 32 bits", withPorts(PropertyList(PropertyList::Array{PropertyList(int64_t(1) << 32)}))},
        {"status not a number", withPorts(PropertyList(PropertyList::Array{PropertyList(true)}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XHCIController controller({}, builtIns());
        EXPECT_ANY_THROW(controller.restoreState(c.data));
        EXPECT_EQ(controller.portStatus(1), 0x20EE1u);
    }
}

TEST(XHCISavedState, AnEmptyRecordFromBeforeThePortsRestores) {
    XHCIController controller({}, builtIns());
    EXPECT_NO_THROW(controller.restoreState(PropertyList().encode()));
    EXPECT_EQ(controller.portStatus(1), 0x20EE1u);
}

TEST(XHCIRegisters, TheFunctionIsAnXHCIController) {
    XHCIController controller({}, builtIns());
    EXPECT_EQ(controller.configuration().read(0, 4), 0x000D1B36u);
    EXPECT_EQ(controller.configuration().read(8, 4) >> 8, 0x0C0330u);
}

}  // namespace
}  // namespace korvane
