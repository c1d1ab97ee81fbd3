// The machine's PCI devices: what a guest finds at each slot through the ECAM window, the BARs it
// reaches before the memory-mapped devices, and device interrupts (lines and messages) arriving
// at the interrupt controller.
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/usb/USBAudio.h"
#include "hypervisor/usb/XHCIController.h"
#include "hypervisor/engine/Machine.h"
#include "hypervisor/engine/tests/GuestConsole.h"
#include "hypervisor/engine/tests/TemporaryFolder.h"
#include "hypervisor/network/VirtioNet.h"
#include "hypervisor/platform/PL011.h"
#include "hypervisor/storage/NVMeController.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "hypervisor/virtio/PCIHost.h"
#include "hypervisor/virtio/VirtioConsole.h"
#include "platform/hypervisor/GIC.h"
#include "foundation/PropertyList.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

using namespace korvane;
using namespace std::chrono_literals;
using Folder = korvane::testing::TemporaryFolder;

namespace {

constexpr uint64_t ecam = 0x3F000000;
constexpr uint32_t noFunction = 0xFFFFFFFF;

Machine::Configuration baseConfiguration(const Folder& folder, const std::string& guest) {
    Machine::Configuration configuration;
    configuration.firmwarePath = std::string(GUESTS) + "/" + guest + ".bin";
    configuration.variablesPath = (folder / "variables.fd").string();
    configuration.ramSize = 64 << 20;
    configuration.cpuCount = 1;
    return configuration;
}

// Every optional PCI device of the machine.
void addEveryDevice(Machine::Configuration& configuration, const Folder& folder) {
    std::string disk = (folder / "disk.qcow2").string();
    QCOW2Disk::create(disk, 16 << 20);
    configuration.diskPath = disk;
    configuration.networkMAC = std::array<uint8_t, 6>{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    configuration.localNetworkMAC = std::array<uint8_t, 6>{0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
    configuration.agent = std::make_shared<AgentChannel>();
    std::filesystem::create_directory(folder / "shared");
    configuration.sharedFolders = std::vector<FolderShare>{{"shared", (folder / "shared").string()}};
}

uint32_t identity(Machine& machine, int device) { return uint32_t(machine.pci().read(uint64_t(device) << 15, 4)); }

std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%08llx\n", (unsigned long long)value);
    return text;
}

bool pending(uint32_t intid) {
    uint64_t value = 0;
    EXPECT_EQ(hypervisor::gicGetDistributorReg(0x200 + 4 * (intid / 32), value), hypervisor::Status::success);
    return (value >> (intid % 32)) & 1;
}

}  // namespace

TEST(PCIDevices, GuestFindsEveryDeviceAtItsSlotAndReachesItsBAR) {
    Folder folder;
    auto configuration = baseConfiguration(folder, "pci");
    addEveryDevice(configuration, folder);
    Machine machine(configuration);
    korvane::testing::GuestConsole serial;
    serial.attach(machine.uart());
    machine.startCPUs();
    auto reason = machine.waitUntilStopped(20s);
    if (!reason) machine.stop(StopReason::halted());
    ASSERT_TRUE(reason) << serial.text();
    EXPECT_EQ(*reason, StopReason::powerOff()) << reason->text();

    std::string expected = "00081b36\n"  // host bridge
                           "00101b36\n"  // 1: NVMe
                           "000d1b36\n"  // 2: xHCI
                           "10501af4\n"  // 3: virtio GPU
                           "10411af4\n"  // 4: network card
                           "10431af4\n"  // 5: console
                           "105a1af4\n"  // 6: shared folders
                           "10411af4\n"  // 7: local network card
                           "06000000\n";  // the bridge's class, revision 0
    expected += hex(machine.console()->queueCount());
    expected += "00000001\n";  // INTA
    EXPECT_EQ(serial.text(), expected);
    EXPECT_GT(machine.console()->queueCount(), 0u);
}

TEST(PCIDevices, SlotsFollowTheConfiguration) {
    struct Case {
        const char* name;
        bool everyDevice, basicDisplay, noGPUVariable;
        std::map<int, uint32_t> identities;
    };
    const Case cases[] = {
        {"nothing optional", false, false, false,
         {{0, 0x00081B36}, {1, noFunction}, {2, 0x000D1B36}, {3, 0x10501AF4}, {4, noFunction}, {5, noFunction},
          {6, noFunction}, {7, noFunction}}},
        {"every device, basic display", true, true, false,
         {{1, 0x00101B36}, {2, 0x000D1B36}, {3, noFunction}, {4, 0x10411AF4}, {5, 0x10431AF4}, {6, 0x105A1AF4},
          {7, 0x10411AF4}}},
        {"KORVANE_NO_GPU set", false, false, true, {{2, 0x000D1B36}, {3, noFunction}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        auto configuration = baseConfiguration(folder, "hello");
        if (c.everyDevice) addEveryDevice(configuration, folder);
        configuration.basicDisplay = c.basicDisplay;
        if (c.noGPUVariable) setenv("KORVANE_NO_GPU", "", 1);
        Machine machine(configuration);
        unsetenv("KORVANE_NO_GPU");
        for (const auto& [device, expected] : c.identities)
            EXPECT_EQ(identity(machine, device), expected) << "device " << device;
        EXPECT_EQ(machine.nvme() != nullptr, c.everyDevice);
        EXPECT_EQ(machine.console() != nullptr, c.everyDevice);
    }
}

TEST(PCIDevices, DeviceLineReachesTheInterruptControllerAndSharesIt) {
    Folder folder;
    auto configuration = baseConfiguration(folder, "hello");
    addEveryDevice(configuration, folder);
    Machine machine(configuration);
    // Device 5 with INTA uses line (5 + 1 − 1) mod 4 = 1: SPI 4, INTID 36; so does the NVMe
    // controller in slot 1.
    constexpr uint32_t line = 36;
    ASSERT_FALSE(pending(line));
    VirtioConsole& console = *machine.console();
    {
        std::lock_guard guard(console.lock);
        console.signalConfigurationChange();  // no MSI-X yet: the line interrupt
    }
    EXPECT_TRUE(pending(line));
    EXPECT_EQ(machine.pci().interruptLevels()[4], std::set<uint32_t>{5});

    machine.setINTx(1, true);
    machine.setINTx(5, false);
    EXPECT_TRUE(pending(line)) << "the NVMe controller still holds the shared line";
    machine.setINTx(1, false);
    EXPECT_FALSE(pending(line));

    // Interrupt Disable in the command register: asserting counts as lowering.
    machine.pci().write((5 << 15) + 4, 2, 0x0400);
    machine.setINTx(5, true);
    EXPECT_FALSE(pending(line));
}

TEST(PCIDevices, DeviceMessageReachesTheInterruptController) {
    Folder folder;
    auto configuration = baseConfiguration(folder, "hello");
    configuration.agent = std::make_shared<AgentChannel>();
    Machine machine(configuration);
    VirtioConsole& console = *machine.console();
    auto msix = console.configuration().msixOffset();
    ASSERT_TRUE(msix);
    constexpr uint64_t bar = 4, table = 0x4000, commonConfigVector = 0x10;
    constexpr uint32_t intid = 90;
    // Vector 0 targets the GIC's MSI frame (SETSPI_NSR) with INTID 90; the console's
    // configuration changes use vector 0; MSI-X on, as a guest driver would set it.
    console.writeBAR(bar, table + 0, 4, 0x08020040);
    console.writeBAR(bar, table + 4, 4, 0);
    console.writeBAR(bar, table + 8, 4, intid);
    console.writeBAR(bar, table + 12, 4, 0);
    console.writeBAR(bar, commonConfigVector, 2, 0);
    machine.pci().write((5 << 15) + *msix + 2, 2, 0x8000);
    ASSERT_FALSE(pending(intid));
    {
        std::lock_guard guard(console.lock);
        console.signalConfigurationChange();
    }
    EXPECT_TRUE(pending(intid));
    EXPECT_TRUE(machine.pci().interruptLevels()[4].empty()) << "a message, not the line";
}

TEST(PCIDevices, StoppingQuiescesTheDevices) {
    Folder folder;
    auto configuration = baseConfiguration(folder, "hello");
    addEveryDevice(configuration, folder);
    Machine machine(configuration);
    machine.startCPUs();
    auto reason = machine.waitUntilStopped(20s);
    ASSERT_TRUE(reason);
    for (VirtioPCIDevice* device : std::vector<VirtioPCIDevice*>{
             machine.network(), machine.localNetwork(), machine.console(), &machine.gpu()}) {
        EXPECT_TRUE(device->holdsHostInput());
    }
    EXPECT_TRUE(machine.nvme()->workersFinished());
    std::lock_guard guard(machine.usb().lock);
    EXPECT_TRUE(machine.usb().stopped());
}

TEST(PCIDevices, GPUStandInAnswersEveryRequestWithAnError) {
    struct Case {
        const char* name;
        std::vector<uint8_t> request;
        std::array<uint8_t, 24> response;
    };
    std::vector<uint8_t> fenced(24, 0);
    fenced[0] = 0x01;
    fenced[1] = 0x01;  // GET_DISPLAY_INFO
    fenced[4] = 0xFF;  // every flag: only the fence flag is kept
    for (int i = 0; i < 8; ++i) fenced[size_t(8 + i)] = uint8_t(0xA0 + i);
    fenced[16] = 7;  // context id: never copied
    std::array<uint8_t, 24> fencedResponse{0x00, 0x12, 0, 0, 0x01, 0, 0, 0, 0xA0, 0xA1, 0xA2, 0xA3,
                                           0xA4, 0xA5, 0xA6, 0xA7};
    std::array<uint8_t, 24> bare{0x00, 0x12};
    const Case cases[] = {
        {"fenced request", fenced, fencedResponse},
        {"short request", std::vector<uint8_t>(23, 0xFF), bare},
        {"empty request", {}, bare},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gpuResponseHeader(VirtioGPU::errorUnspecified, c.request), c.response);
    }
}

TEST(PCIDevices, UnopenableDiskFailsConstructionAndTearsTheMachineDown) {
    Folder folder;
    auto configuration = baseConfiguration(folder, "hello");
    configuration.diskPath = (folder / "missing.qcow2").string();
    EXPECT_ANY_THROW(Machine machine(configuration));
    EXPECT_FALSE(std::filesystem::exists(folder / "missing.qcow2")) << "the disk is never created";
    // The virtual machine went with the failed one: the next machine builds and runs.
    configuration.diskPath.reset();
    Machine machine(configuration);
    machine.startCPUs();
    auto reason = machine.waitUntilStopped(20s);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, StopReason::powerOff()) << reason->text();
}

TEST(PCIDevices, StandInsKeepTheirStateAcrossASave) {
    std::vector<uint8_t> ram(1 << 16);
    GuestMemory memory{0x40000000, ram.size(), ram.data()};
    VirtioGPU gpu(memory);
    gpu.writeBAR(4, 0x14, 1, 0x0B);  // acknowledge, driver, features OK
    gpu.writeBAR(4, 0x16, 2, 1);     // the cursor queue
    gpu.writeBAR(4, 0x18, 2, 8);
    gpu.writeBAR(4, 0x20, 4, 0x40001000);
    VirtioGPU restored(memory);
    restored.restoreState(gpu.saveState());
    EXPECT_EQ(restored.status(), 0x0B);
    EXPECT_EQ(restored.queueRecord(1).size, 8);
    EXPECT_EQ(restored.queueRecord(1).descriptorArea, 0x40001000u);

    XHCIController usb;
    EXPECT_NO_THROW(usb.restoreState(usb.saveState()));

    const std::vector<uint8_t> garbage{1, 2, 3};
    const auto withoutTransport = brisel::PropertyList().encode();
    EXPECT_ANY_THROW(restored.restoreState(garbage));
    EXPECT_ANY_THROW(restored.restoreState(withoutTransport));
    EXPECT_ANY_THROW(usb.restoreState(garbage));
    EXPECT_ANY_THROW(usb.restoreState(brisel::PropertyList(int64_t(5)).encode()));
}

TEST(PCIDevices, BARAccessesAreTracedOnlyWhenAsked) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "traceBARs on" : "traceBARs off");
        Folder folder;
        auto configuration = baseConfiguration(folder, "pci");
        configuration.agent = std::make_shared<AgentChannel>();
        Machine machine(configuration);
        machine.traceBARs = on;
        ::testing::internal::CaptureStderr();
        machine.startCPUs();
        auto reason = machine.waitUntilStopped(20s);
        std::string traced = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reason);
        // The guest reads the console's queue count: 2 bytes at 0x12 of BAR 4.
        EXPECT_EQ(traced.find("[korvane] pci read +0x12 w2\n") != std::string::npos, on) << traced;
    }
}

TEST(PCIDevices, TraceSettingSwitchesTheDevicesTraces) {
    struct Case {
        const char* value;
        bool gpu, net, nvme, usb;
    };
    const Case cases[] = {
        {"gpu,,net", true, true, false, false},
        {"GPU", false, false, false, false},
        {"nvme,usb", false, false, true, true},
    };
    const char* before = std::getenv("KORVANE_TRACE");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Folder folder;
        auto configuration = baseConfiguration(folder, "hello");
        addEveryDevice(configuration, folder);
        setenv("KORVANE_TRACE", c.value, 1);
        Machine machine(configuration);
        if (saved)
            setenv("KORVANE_TRACE", saved->c_str(), 1);
        else
            unsetenv("KORVANE_TRACE");
        EXPECT_EQ(bool(machine.gpu().trace), c.gpu);
        EXPECT_EQ(bool(machine.network()->trace), c.net);
        EXPECT_EQ(bool(machine.localNetwork()->trace), c.net);
        EXPECT_EQ(machine.nvme()->trace, c.nvme);
        EXPECT_EQ(machine.usb().trace, c.usb);
    }
}
