// The controller driven as a guest driver drives it: events and interrupts, commands, slots and
// contexts, control, bulk and interrupt rings, isochronous service in virtual time and the saved
// state taken mid-transfer.
#include "hypervisor/bluetooth/BluetoothController.h"
#include "hypervisor/bluetooth/BluetoothFakeRadio.h"
#include "hypervisor/device/EngineError.h"
#include "hypervisor/usb/USBBluetooth.h"
#include "hypervisor/usb/USBAudio.h"
#include "hypervisor/usb/USBKeyboard.h"
#include "hypervisor/usb/USBStorage.h"
#include "hypervisor/usb/tests/AudioTestSupport.h"
#include "hypervisor/usb/tests/CaptureFiles.h"
#include "hypervisor/usb/tests/XHCIDriver.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

// A device whose answers the test sets: control replies, IN data per endpoint, stalled endpoints,
// and the OUT transfers it was given.
class ScriptedDevice final : public USBDevice {
public:
    std::optional<Bytes> control(uint8_t requestType, uint8_t request, uint16_t, uint16_t, uint16_t length,
                                 std::span<const uint8_t> data) override {
        requests.push_back({requestType, request, length, Bytes(data.begin(), data.end())});
        return controlReply;
    }
    std::optional<Bytes> receive(int endpoint, int) override {
        auto& queue = inData[endpoint];
        if (queue.empty()) return std::nullopt;
        Bytes data = std::move(queue.front());
        queue.pop_front();
        return data;
    }
    int speed() const override { return 3; }
    void transfer(int endpoint, std::span<const uint8_t> data, std::function<void(bool)> completion) override {
        transfers.push_back({endpoint, Bytes(data.begin(), data.end())});
        if (holdCompletions) held.push_back(std::move(completion));
        else completion(transferSucceeds);
    }
    bool isStalled(int endpoint) override { return stalledEndpoints.count(endpoint) > 0; }
    void reset(int dci) override { resets.push_back(dci); }

    struct Request {
        uint8_t type, request;
        uint16_t length;
        Bytes data;
    };
    std::optional<Bytes> controlReply = Bytes{};
    std::map<int, std::deque<Bytes>> inData;
    std::set<int> stalledEndpoints;
    bool transferSucceeds = true, holdCompletions = false;
    std::vector<std::function<void(bool)>> held;
    std::vector<Request> requests;
    std::vector<std::pair<int, Bytes>> transfers;
    std::vector<int> resets;
};

constexpr uint32_t setupTRB = 2u << 10 | 1u << 6, dataTRB = 3u << 10, statusTRB = 4u << 10, normalTRB = 1u << 10,
                   ioc = 1u << 5, isp = 1u << 2, chainBit = 1u << 4, dirIn = 1u << 16;
constexpr int bulkOut = 2, bulkIn = 6, interruptIn = 7;  // xHCI EP Types

uint64_t setupPacket(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return uint64_t(type) | uint64_t(request) << 8 | uint64_t(value) << 16 | uint64_t(index) << 32 | uint64_t(length) << 48;
}

// A driver with a started controller and one addressed device on port 1.
struct Addressed {
    explicit Addressed(std::shared_ptr<USBDevice> device, int eventTRBs = 64) : driver({std::move(device)}) {
        driver.start(eventTRBs);
        driver.events();  // the port's connect change
        slot = driver.enableSlot();
        EXPECT_EQ(driver.addressDevice(slot, 1), 1);
    }
    XHCIDriver driver;
    int slot = 0;
};

// MARK: registers, ports and the event ring

TEST(XHCIEvents, CapabilityAndProtocolRegistersDescribeTheController) {
    XHCIDriver driver({std::make_shared<ScriptedDevice>(), std::make_shared<ScriptedDevice>(),
                       std::make_shared<ScriptedDevice>()});
    const struct {
        uint64_t offset;
        uint32_t value;
    } cases[] = {{0x00, 0x01000040}, {0x04, 0x07000108}, {0x08, 0xF0},       {0x10, 0x02000001},
                 {0x14, 0x2000},     {0x18, 0x1000},     {0x800, 0x02000002}, {0x804, 0x20425355},
                 {0x808, 0x0701},    {0x48, 1}};
    for (const auto& c : cases) EXPECT_EQ(driver.read(c.offset), c.value) << std::hex << c.offset;
    EXPECT_EQ(driver.controller->readBAR(0, 0x02, 1), 0x00u);
    EXPECT_EQ(driver.controller->readBAR(0, 0x03, 1), 0x01u);
    EXPECT_EQ(driver.controller->configuration().bars().at(0).size, 0x4000u);
    // The capability list: PCI Express at 0x40, then MSI at 0x80.
    auto& configuration = driver.controller->configuration();
    EXPECT_EQ(configuration.read(0x34, 1), 0x40u);
    EXPECT_EQ(configuration.read(0x40, 4), 0x00028010u);
    EXPECT_EQ(configuration.read(0x80, 4), 0x00800005u);
    EXPECT_EQ(configuration.read(0x2C, 4), 0x000D1B36u);
    driver.clock = 250'000 * 3;
    EXPECT_EQ(driver.read(0x1000), 6u) << "MFINDEX counts 125 µs microframes";
}

TEST(XHCIEvents, RunningPostsOnePortChangePerConnectedPortInOrder) {
    XHCIDriver driver({std::make_shared<ScriptedDevice>(), nullptr, std::make_shared<ScriptedDevice>()}, 1);
    driver.write(0x40, 2);  // reset first
    driver.start();
    auto events = driver.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].parameter, 1ull << 24);
    EXPECT_EQ(events[1].parameter, 3ull << 24);
    for (const auto& event : events) {
        EXPECT_EQ(event.type(), 34);
        EXPECT_EQ(event.code(), 1);
    }
}

TEST(XHCIEvents, PortStatusWritesClearChangesAndResetEnablesThePort) {
    auto device = std::make_shared<ScriptedDevice>();
    XHCIDriver driver({device});
    driver.start();
    driver.events();
    driver.writePortStatus(1, 0);
    EXPECT_EQ(driver.portStatus(1), 0x20EE1u) << "writing 0 clears nothing";
    driver.writePortStatus(1, 0x00020000 | 0x2);  // CSC, and PED which a write can't change
    EXPECT_EQ(driver.portStatus(1), 0x00EE1u);
    driver.writePortStatus(1, 0x10);  // PR
    EXPECT_EQ(driver.portStatus(1), 0x200E03u) << "enabled, U0, reset change";
    EXPECT_EQ(device->resets, std::vector<int>{0});
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, 1ull << 24);
    // Suspend (U3) and resume to U0: a link state change.
    driver.writePortStatus(1, 0x10000 | 3u << 5);
    EXPECT_EQ((driver.portStatus(1) >> 5) & 0xF, 3u);
    EXPECT_TRUE(driver.events().empty());
    driver.writePortStatus(1, 0x10000);
    EXPECT_EQ(driver.portStatus(1) & (1u << 22), 1u << 22);
    EXPECT_EQ(driver.events().size(), 1u);
}

TEST(XHCIEvents, AttachAndDetachWhileRunningAreAnnounced) {
    XHCIDriver driver({}, 2);
    driver.start();
    auto device = std::make_shared<ScriptedDevice>();
    ASSERT_TRUE(driver.controller->attachDevice(device));
    driver.controller->detachDevice(device);
    auto events = driver.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].parameter, 1ull << 24);
    EXPECT_EQ(driver.portStatus(1), 0x20200u);
}

TEST(XHCIEvents, AFullRingHoldsEventsUntilTheDriverReads) {
    XHCIDriver driver({std::make_shared<ScriptedDevice>()});
    driver.start(16);
    // The port's change is the first event; 15 fit on a 16-TRB ring whose dequeue stays put.
    driver.events(false);
    for (int i = 0; i < 15; ++i) driver.writePortStatus(1, 0x10);
    EXPECT_EQ(driver.controller->heldEvents().size(), 1u);
    // The driver has read the first event: one more fits.
    driver.write64(0x1038, XHCIDriver::eventRing + 16);
    EXPECT_TRUE(driver.controller->heldEvents().empty());
    // Past 4096 held events new ones are dropped.
    for (size_t i = 0; i < XHCIController::maximumHeldEvents + 10; ++i) driver.writePortStatus(1, 0x10);
    EXPECT_EQ(driver.controller->heldEvents().size(), XHCIController::maximumHeldEvents);
    // A new segment table base forgets them and starts the producer cycle at 1 again.
    driver.write(0x1034, 0);
    EXPECT_TRUE(driver.controller->heldEvents().empty());
    driver.write64(0x1038, XHCIDriver::eventRing);
    driver.eventIndex = 0;
    driver.eventCycle = true;
    std::memset(driver.ram.data() + (XHCIDriver::eventRing - XHCIDriver::ramBase), 0, 16 * 16);
    driver.writePortStatus(1, 0x10);
    EXPECT_EQ(driver.events().size(), 1u);
}

TEST(XHCIEvents, WithoutASegmentTableEventsAreDropped) {
    XHCIDriver driver({std::make_shared<ScriptedDevice>()});
    driver.start();
    driver.write(0x1028, 0);
    driver.writePortStatus(1, 0x10);
    EXPECT_TRUE(driver.controller->heldEvents().empty());
    driver.write(0x1028, 1);
    EXPECT_EQ(driver.events().size(), 1u) << "only the start's connect change is on the ring";
}

TEST(XHCIEvents, OneMSIPerBusyPeriodAndAnotherForUnreadEvents) {
    XHCIDriver driver({std::make_shared<ScriptedDevice>()});
    driver.start();
    ASSERT_EQ(driver.msis.size(), 1u) << "the port's change";
    EXPECT_EQ(driver.msis[0], (std::pair<uint64_t, uint32_t>{0xFEE00000, 0x41}));
    driver.writePortStatus(1, 0x10);
    driver.writePortStatus(1, 0x10);
    EXPECT_EQ(driver.msis.size(), 1u) << "the handler is still busy";
    // The handler clears EHB without reading everything: it is told again.
    driver.write64(0x1038, XHCIDriver::eventRing | 8);
    EXPECT_EQ(driver.msis.size(), 2u);
    driver.events();
    EXPECT_EQ(driver.msis.size(), 2u) << "all read";
    driver.writePortStatus(1, 0x10);
    EXPECT_EQ(driver.msis.size(), 3u);
    EXPECT_FALSE(driver.line);
}

TEST(XHCIEvents, WithoutMSITheLineFollowsThePendingInterrupt) {
    XHCIDriver driver({std::make_shared<ScriptedDevice>()});
    driver.start(64, false);
    EXPECT_TRUE(driver.line);
    EXPECT_EQ(driver.read(0x44) & 8, 8u) << "EINT";
    driver.write(0x44, 8);
    driver.write(0x1020, 3);  // the handler acknowledges IP
    EXPECT_FALSE(driver.line);
    driver.writePortStatus(1, 0x10);
    EXPECT_FALSE(driver.line) << "EHB still set: nothing new is raised";
    driver.events();
    driver.writePortStatus(1, 0x10);
    EXPECT_TRUE(driver.line);
    driver.write(0x40, 1);  // INTE off
    EXPECT_FALSE(driver.line);
    EXPECT_TRUE(driver.msis.empty());
}

// MARK: commands

TEST(XHCICommands, EightSlotsAndTheNinthHasNoRoom) {
    XHCIDriver driver;
    driver.start();
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(driver.enableSlot(), i);
    auto ninth = driver.command(0, 0, 9u << 10);
    EXPECT_EQ(ninth.code(), 9);
    EXPECT_EQ(driver.command(0, 0, 10u << 10 | 3u << 24).code(), 1);
    EXPECT_EQ(driver.enableSlot(), 3) << "the lowest free id";
    EXPECT_EQ(driver.command(0, 0, 23u << 10).code(), 1) << "No Op";
    EXPECT_EQ(driver.command(0, 0, 31u << 10).code(), 5) << "an unknown command";
}

TEST(XHCICommands, AddressDeviceNeedsAPortWithADevice) {
    XHCIDriver driver({std::make_shared<ScriptedDevice>()}, 1);
    driver.start();
    driver.events();
    const int slot = driver.enableSlot();
    for (int port : {0, 2, 3}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(driver.addressDevice(slot, port), 4);
        EXPECT_EQ(driver.controller->slots()[slot].port, -1);
    }
    EXPECT_EQ(driver.addressDevice(7, 1), 5) << "no such slot";
    EXPECT_EQ(driver.addressDevice(slot, 1), 1);
    EXPECT_EQ(driver.controller->slots()[slot].port, 0);
    EXPECT_EQ(driver.load<uint32_t>(XHCIDriver::deviceContext(slot) + 12), uint32_t(slot) | 2u << 27);
    EXPECT_EQ(driver.endpointState(slot, 1), 1);
}

TEST(XHCICommands, TwoLinksPointingAtEachOtherStopTheRunUntilTheNextDoorbell) {
    XHCIDriver driver;
    driver.start();
    driver.events();
    const uint64_t a = XHCIDriver::commandRing, b = a + 16;
    driver.storeTRB(a, b, 0, 6u << 10 | 1);
    driver.storeTRB(b, a, 0, 6u << 10 | 1);
    driver.write(0x2000, 0);
    EXPECT_TRUE(driver.events().empty());
    // The driver puts a command there instead, and ends the ring after it.
    driver.storeTRB(a, 0, 0, 23u << 10 | 1);
    driver.storeTRB(b, 0, 0, 0);
    driver.write(0x2000, 0);
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, a);
}

TEST(XHCICommands, StoppingTheCommandRingIsReported) {
    XHCIDriver driver;
    driver.start();
    driver.events();
    driver.command(0, 0, 23u << 10);
    EXPECT_EQ(driver.read(0x58), 8u) << "CRR";
    driver.write(0x58, 2);  // CS
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code(), 24);
    EXPECT_EQ(driver.read(0x58), 0u);
}

TEST(XHCICommands, StopEndpointReportsStoppedBeforeItsCompletion) {
    auto device = std::make_shared<ScriptedDevice>();
    Addressed setup(device);
    auto& driver = setup.driver;
    ASSERT_EQ(driver.configureEndpoint(setup.slot, 3, interruptIn), 1);
    driver.command(0, 0, 15u << 10 | 3u << 16 | uint32_t(setup.slot) << 24);
    // command() read both events; look at them in the ring.
    const uint64_t last = XHCIDriver::eventRing + 16 * uint64_t(driver.eventIndex);
    XHCIEvent stopped{driver.load<uint64_t>(last - 32), driver.load<uint32_t>(last - 24), driver.load<uint32_t>(last - 20)};
    XHCIEvent done{driver.load<uint64_t>(last - 16), driver.load<uint32_t>(last - 8), driver.load<uint32_t>(last - 4)};
    EXPECT_EQ(stopped.type(), 32);
    EXPECT_EQ(stopped.code(), 27);
    EXPECT_EQ(stopped.dci(), 3);
    EXPECT_EQ(stopped.parameter, XHCIDriver::ringOf(setup.slot, 3));
    EXPECT_EQ(done.type(), 33);
    EXPECT_EQ(driver.endpointState(setup.slot, 3), 3);
    EXPECT_EQ(device->resets.back(), 3);
}

// MARK: control transfers

TEST(XHCIControl, AShortDeviceDescriptorReportsItsResidue) {
    auto keyboard = std::make_shared<USBKeyboard>();
    Addressed setup(keyboard);
    auto& driver = setup.driver;
    const uint64_t buffer = XHCIDriver::buffers;
    driver.push(setup.slot, 1, setupPacket(0x80, 6, 0x100, 0, 64), 8, setupTRB | 3u << 16);
    const uint64_t data = driver.push(setup.slot, 1, buffer, 64, dataTRB | dirIn | isp);
    const uint64_t status = driver.push(setup.slot, 1, 0, 0, statusTRB | ioc);
    driver.doorbell(setup.slot, 1);
    auto events = driver.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].parameter, data);
    EXPECT_EQ(events[0].code(), 13);
    EXPECT_EQ(events[0].length(), 46u);
    EXPECT_EQ(events[1].parameter, status);
    EXPECT_EQ(events[1].code(), 1);
    EXPECT_EQ(std::memcmp(driver.ram.data() + (buffer - XHCIDriver::ramBase), keyboard->deviceDescriptor().data(), 18), 0);
    // The endpoint context follows the ring.
    EXPECT_EQ(driver.load<uint64_t>(XHCIDriver::deviceContext(setup.slot) + 32 + 8), (status + 16) | 1);
}

TEST(XHCIControl, AStallHaltsEndpointZeroUntilResetAndNewDequeue) {
    auto device = std::make_shared<ScriptedDevice>();
    device->controlReply.reset();
    Addressed setup(device);
    auto& driver = setup.driver;
    driver.push(setup.slot, 1, setupPacket(0x80, 6, 0x300, 0, 8), 8, setupTRB | 3u << 16);
    const uint64_t data = driver.push(setup.slot, 1, XHCIDriver::buffers, 8, dataTRB | dirIn);
    driver.push(setup.slot, 1, 0, 0, statusTRB | ioc);
    driver.doorbell(setup.slot, 1);
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, data);
    EXPECT_EQ(events[0].code(), 6);
    EXPECT_EQ(driver.endpointState(setup.slot, 1), 2);
    // A doorbell on a halted endpoint runs nothing.
    device->controlReply = Bytes{1, 2};
    driver.doorbell(setup.slot, 1);
    EXPECT_TRUE(driver.events().empty());
    EXPECT_EQ(device->requests.size(), 1u);
    // Recovery: Reset Endpoint, Set TR Dequeue Pointer past the failed TD, then a new request.
    EXPECT_EQ(driver.command(0, 0, 14u << 10 | 1u << 16 | uint32_t(setup.slot) << 24).code(), 1);
    auto& ring = driver.rings[setup.slot][1];
    const uint64_t next = ring.base + 16 * uint64_t(ring.index);
    EXPECT_EQ(driver.command(next | 1, 0, 16u << 10 | 1u << 16 | uint32_t(setup.slot) << 24).code(), 1);
    driver.push(setup.slot, 1, setupPacket(0x80, 0, 0, 0, 2), 8, setupTRB | 3u << 16);
    driver.push(setup.slot, 1, XHCIDriver::buffers, 2, dataTRB | dirIn);
    driver.push(setup.slot, 1, 0, 0, statusTRB | ioc);
    driver.doorbell(setup.slot, 1);
    events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code(), 1);
    EXPECT_EQ(driver.ram[XHCIDriver::buffers - XHCIDriver::ramBase + 1], 2);
}

TEST(XHCIControl, OutDataReachesTheDeviceAndUnreadableDataNeverDoes) {
    auto device = std::make_shared<ScriptedDevice>();
    Addressed setup(device);
    auto& driver = setup.driver;
    driver.store<uint32_t>(XHCIDriver::buffers, 0x04030201);
    driver.push(setup.slot, 1, setupPacket(0x21, 9, 0x200, 0, 4), 8, setupTRB | 2u << 16);
    driver.push(setup.slot, 1, XHCIDriver::buffers, 4, dataTRB);
    driver.push(setup.slot, 1, 0, 0, statusTRB | dirIn | ioc);
    driver.doorbell(setup.slot, 1);
    ASSERT_EQ(device->requests.size(), 1u);
    EXPECT_EQ(device->requests[0].data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(driver.events().size(), 1u);
    // A Data Stage whose buffer lies outside RAM: an error, a halted endpoint, no request.
    driver.push(setup.slot, 1, setupPacket(0x21, 9, 0x200, 0, 4), 8, setupTRB | 2u << 16);
    const uint64_t bad = driver.push(setup.slot, 1, 0x1000, 4, dataTRB);
    driver.push(setup.slot, 1, 0, 0, statusTRB | dirIn | ioc);
    driver.doorbell(setup.slot, 1);
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, bad);
    EXPECT_EQ(events[0].code(), 4);
    EXPECT_EQ(driver.endpointState(setup.slot, 1), 2);
    EXPECT_EQ(device->requests.size(), 1u);
}

TEST(XHCIControl, ARingThatLoopsOnItselfEndsItsRunAndTheControllerStaysUsable) {
    auto device = std::make_shared<ScriptedDevice>();
    Addressed setup(device);
    auto& driver = setup.driver;
    // A Status Stage and a Link back to it, both with the cycle bit: a ring that never runs dry.
    const uint64_t ring = XHCIDriver::ringOf(setup.slot, 1);
    driver.storeTRB(ring, 0, 0, statusTRB | ioc | 1);
    driver.storeTRB(ring + 16, ring, 0, 6u << 10 | 1);
    driver.doorbell(setup.slot, 1);
    size_t posted = 0;
    for (auto events = driver.events(); !events.empty(); events = driver.events()) posted += events.size();
    EXPECT_GT(posted, 0u);
    EXPECT_LE(posted, size_t(XHCIController::ringBudget));
    // Commands still run.
    EXPECT_EQ(driver.command(0, 0, 23u << 10).code(), 1);
}

// MARK: bulk and interrupt transfers

TEST(XHCITransfers, AnInTDSpreadsAShortAnswerOverItsTRBs) {
    auto device = std::make_shared<ScriptedDevice>();
    Addressed setup(device);
    auto& driver = setup.driver;
    ASSERT_EQ(driver.configureEndpoint(setup.slot, 3, bulkIn), 1);
    const uint64_t first = driver.push(setup.slot, 3, XHCIDriver::buffers, 512, normalTRB | isp | chainBit);
    const uint64_t second = driver.push(setup.slot, 3, XHCIDriver::buffers + 512, 512, normalTRB | isp | ioc);
    Bytes answer(600);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = uint8_t(i * 7);
    device->inData[1].push_back(answer);
    driver.doorbell(setup.slot, 3);
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, second);
    EXPECT_EQ(events[0].code(), 13);
    EXPECT_EQ(events[0].length(), 424u);
    (void)first;
    EXPECT_EQ(std::memcmp(driver.ram.data() + (XHCIDriver::buffers - XHCIDriver::ramBase), answer.data(), 600), 0);
}

TEST(XHCITransfers, ATDWithoutItsLastCycleBitWaits) {
    auto device = std::make_shared<ScriptedDevice>();
    Addressed setup(device);
    auto& driver = setup.driver;
    ASSERT_EQ(driver.configureEndpoint(setup.slot, 3, bulkIn), 1);
    const uint64_t first = driver.push(setup.slot, 3, XHCIDriver::buffers, 8, normalTRB | chainBit);
    const uint64_t second = first + 16;  // not given to the controller yet
    driver.storeTRB(second, XHCIDriver::buffers + 8, 8, normalTRB | ioc);
    device->inData[1].push_back(Bytes(16, 9));
    driver.doorbell(setup.slot, 3);
    EXPECT_TRUE(driver.events().empty());
    EXPECT_EQ(device->inData[1].size(), 1u) << "nothing taken from the device";
    driver.storeTRB(second, XHCIDriver::buffers + 8, 8, normalTRB | ioc | 1);
    driver.rings[setup.slot][3].index = 2;
    driver.doorbell(setup.slot, 3);
    driver.doorbell(setup.slot, 3);
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, second);
    EXPECT_EQ(events[0].code(), 1);
}

TEST(XHCITransfers, TDsCrossLinkTRBsAndNewDataArrivesThroughTheHook) {
    auto keyboard = std::make_shared<USBKeyboard>();
    Addressed setup(keyboard);
    auto& driver = setup.driver;
    ASSERT_EQ(driver.configureEndpoint(setup.slot, 3, interruptIn, 4), 1);
    // Three TRBs per lap on a 4-TRB ring: TDs cross the Link with its cycle toggle.
    for (int press = 0; press < 5; ++press) {
        SCOPED_TRACE(press);
        const uint64_t at = driver.push(setup.slot, 3, XHCIDriver::buffers, 8, normalTRB | ioc | isp);
        driver.doorbell(setup.slot, 3);
        EXPECT_TRUE(driver.events().empty()) << "no key yet";
        keyboard->key(0x04 + press, true);  // a report through onData
        auto events = driver.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].parameter, at);
        EXPECT_EQ(events[0].code(), 1);
        EXPECT_EQ(driver.ram[XHCIDriver::buffers - XHCIDriver::ramBase + 2], 0x04 + press);
        const uint64_t next = driver.push(setup.slot, 3, XHCIDriver::buffers, 8, normalTRB | ioc | isp);
        driver.doorbell(setup.slot, 3);
        keyboard->key(0x04 + press, false);
        ASSERT_EQ(driver.events().size(), 1u);
        (void)next;
    }
}

TEST(XHCITransfers, OutTDsPassTheirBytesAndReportWhenTheDeviceCompletes) {
    auto device = std::make_shared<ScriptedDevice>();
    Addressed setup(device);
    auto& driver = setup.driver;
    ASSERT_EQ(driver.configureEndpoint(setup.slot, 2, bulkOut), 1);
    device->holdCompletions = true;
    const uint64_t idt = driver.push(setup.slot, 2, 0x0807060504030201ull, 3, normalTRB | 1u << 6 | ioc);
    driver.doorbell(setup.slot, 2);
    ASSERT_EQ(device->transfers.size(), 1u);
    EXPECT_EQ(device->transfers[0], (std::pair<int, Bytes>{1, Bytes{1, 2, 3}}));
    EXPECT_TRUE(driver.events().empty()) << "waits for the device";
    device->held[0](true);
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, idt);
    // A failed transfer stalls with the TD's first event and halts the endpoint.
    const uint64_t failing = driver.push(setup.slot, 2, XHCIDriver::buffers, 4, normalTRB | ioc);
    driver.doorbell(setup.slot, 2);
    device->held[1](false);
    events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, failing);
    EXPECT_EQ(events[0].code(), 6);
    EXPECT_EQ(driver.endpointState(setup.slot, 2), 2);
}

TEST(XHCITransfers, AnOutBufferOutsideRAMFailsTheTDInsteadOfSendingPartOfIt) {
    auto device = std::make_shared<ScriptedDevice>();
    Addressed setup(device);
    auto& driver = setup.driver;
    ASSERT_EQ(driver.configureEndpoint(setup.slot, 2, bulkOut), 1);
    driver.push(setup.slot, 2, XHCIDriver::buffers, 4, normalTRB | chainBit);
    const uint64_t outside = driver.push(setup.slot, 2, 0x10, 4, normalTRB | ioc);
    driver.doorbell(setup.slot, 2);
    EXPECT_TRUE(device->transfers.empty());
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, outside);
    EXPECT_EQ(events[0].code(), 4);
    EXPECT_EQ(driver.endpointState(setup.slot, 2), 2);
}

TEST(XHCITransfers, AStalledInEndpointHaltsOnItsNextTD) {
    auto device = std::make_shared<ScriptedDevice>();
    Addressed setup(device);
    auto& driver = setup.driver;
    ASSERT_EQ(driver.configureEndpoint(setup.slot, 3, bulkIn), 1);
    device->stalledEndpoints.insert(1);
    const uint64_t at = driver.push(setup.slot, 3, XHCIDriver::buffers, 13, normalTRB | isp | ioc);
    driver.doorbell(setup.slot, 3);
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, at);
    EXPECT_EQ(events[0].code(), 6);
    EXPECT_EQ(driver.endpointState(setup.slot, 3), 2);
}

TEST(XHCITransfers, EventDataReportsTheBytesOfItsTD) {
    auto device = std::make_shared<ScriptedDevice>();
    Addressed setup(device);
    auto& driver = setup.driver;
    ASSERT_EQ(driver.configureEndpoint(setup.slot, 3, bulkIn), 1);
    driver.push(setup.slot, 3, XHCIDriver::buffers, 64, normalTRB | chainBit);
    driver.push(setup.slot, 3, 0xABCD0000, 0, 7u << 10 | ioc);
    device->inData[1].push_back(Bytes(20, 1));
    driver.doorbell(setup.slot, 3);
    auto events = driver.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, 0xABCD0000u);
    EXPECT_EQ(events[0].control & 4, 4u) << "ED";
    EXPECT_EQ(events[0].code(), 13);
    EXPECT_EQ(events[0].length(), 20u);
}

// MARK: isochronous service

class XHCIIsochronous : public AudioTest {
protected:
    void SetUp() override {
        audio = std::make_shared<USBAudio>(true, true, true, true);
        driver = std::make_unique<XHCIDriver>(std::vector<std::shared_ptr<USBDevice>>{audio});
        driver->start();
        driver->events();
        slot = driver->enableSlot();
        ASSERT_EQ(driver->addressDevice(slot, 1), 1);
        ASSERT_EQ(driver->configureEndpoint(slot, 2, 1), 1);  // Isoch OUT, endpoint 1
        ASSERT_EQ(driver->configureEndpoint(slot, 5, 5), 1);  // Isoch IN, endpoint 2
    }
    // One 2 ms timer period of virtual time, with the guest's clock moving alike.
    void tick(int periods = 1) {
        for (int i = 0; i < periods; ++i) {
            driver->clock += 2'000'000;
            clock->advance(std::chrono::milliseconds(2));
            settle();
        }
    }
    uint64_t frame() const { return driver->clock / 1'000'000; }
    uint64_t pushIsoch(int dci, uint32_t frameID, bool asap) {
        return driver->push(slot, dci, XHCIDriver::buffers, 192,
                            5u << 10 | ioc | (asap ? 1u << 31 : 0u) | (frameID & 0x7FF) << 20);
    }

    std::shared_ptr<USBAudio> audio;
    std::unique_ptr<XHCIDriver> driver;
    int slot = 0;
};

TEST_F(XHCIIsochronous, AnEmptyRingOverrunsOnceAndLeavesTheSchedule) {
    driver->doorbell(slot, 5);
    EXPECT_TRUE(driver->controller->isochronousTimerRunning());
    tick();
    auto events = driver->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code(), 15);
    EXPECT_EQ(events[0].dci(), 5);
    tick(3);
    EXPECT_TRUE(driver->events().empty());
    driver->doorbell(slot, 2);
    tick();
    events = driver->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code(), 14) << "an OUT ring runs under";
}

TEST_F(XHCIIsochronous, FrameIDsAreServedOnceTheirFrameHasPassed) {
    driver->clock = 100'000'000;  // frame 100
    const uint64_t now = pushIsoch(2, uint32_t(frame()) + 1, false);
    pushIsoch(2, uint32_t(frame()) + 1 + 1024, false);  // 1024 frames ahead: not due for a long time
    driver->doorbell(slot, 2);
    clock->advance(std::chrono::milliseconds(0));
    settle();
    EXPECT_TRUE(driver->events().empty()) << "its frame has not passed";
    tick();
    auto events = driver->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, now);
    EXPECT_EQ(events[0].code(), 1);
    tick(5);
    EXPECT_TRUE(driver->events().empty());
}

TEST_F(XHCIIsochronous, StartASAPServesOneTDPerFrame) {
    const uint64_t a = pushIsoch(2, 0, true), b = pushIsoch(2, 0, true);
    driver->doorbell(slot, 2);
    tick();
    auto events = driver->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, a);
    tick();
    events = driver->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].parameter, b);
}

TEST_F(XHCIIsochronous, IdleTicksStopTheTimerAndADoorbellStartsItAgain) {
    driver->doorbell(slot, 5);
    tick(1002);
    EXPECT_FALSE(driver->controller->isochronousTimerRunning());
    driver->doorbell(slot, 5);
    EXPECT_TRUE(driver->controller->isochronousTimerRunning());
    std::lock_guard guard(driver->controller->lock);
    driver->controller->setIsochronousPaused(true);
    EXPECT_FALSE(driver->controller->isochronousTimerRunning());
}

// MARK: saved state

TEST(XHCISavedRings, AStateSavedMidTransferCarriesOn) {
    auto device = std::make_shared<ScriptedDevice>();
    Addressed setup(device, 16);
    auto& driver = setup.driver;
    ASSERT_EQ(driver.configureEndpoint(setup.slot, 3, bulkIn), 1);
    driver.push(setup.slot, 3, XHCIDriver::buffers, 8, normalTRB | ioc);
    driver.doorbell(setup.slot, 3);  // waits for data
    // Fill the event ring so that events are held too.
    driver.events(false);
    for (int i = 0; i < 20; ++i) driver.writePortStatus(1, 0x10);
    const auto held = driver.controller->heldEvents();
    ASSERT_FALSE(held.empty());
    const auto state = driver.controller->saveState();

    // The same RAM, a new controller with the same devices.
    auto again = std::make_shared<ScriptedDevice>();
    XHCIController restored(driver.memory, {again});
    std::vector<std::pair<uint64_t, uint32_t>> msis;
    restored.sendMSI = [&](uint64_t a, uint32_t d) { msis.push_back({a, d}); };
    restored.restoreState(state);
    EXPECT_EQ(restored.heldEvents(), held);
    EXPECT_EQ(restored.slots()[setup.slot].port, 0);
    EXPECT_EQ(restored.readBAR(0, 0x44, 4) & 1, 0u) << "running";
    again->inData[1].push_back(Bytes(8, 0x5A));
    again->notifyData();
    EXPECT_EQ(driver.ram[XHCIDriver::buffers - XHCIDriver::ramBase], 0x5A);
    EXPECT_EQ(restored.heldEvents().size(), held.size() + 1) << "the ring is still full: the transfer's event waits";
}

// A saved state whose numbers don't fit the controller fails whole and changes nothing.
TEST(XHCISavedRings, DamagedStatesFailClearly) {
    XHCIDriver driver({std::make_shared<ScriptedDevice>()});
    driver.start();
    driver.events();
    ASSERT_EQ(driver.enableSlot(), 1);
    const auto good = brisel::PropertyList::decode(driver.controller->saveState());
    auto edited = [&](auto change) {
        brisel::PropertyList state = good;
        change(state);
        return state.encode();
    };
    using brisel::PropertyList;
    auto ring = [] {
        PropertyList r;
        r["pointer"] = PropertyList(int64_t(0x40020000));
        r["cycle"] = PropertyList(true);
        return r;
    };
    auto slotWith = [&](int64_t port, const char* dci) {
        PropertyList slot, rings;
        rings[dci] = ring();
        slot["port"] = PropertyList(port);
        slot["rings"] = rings;
        return slot;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"slot 9", edited([&](PropertyList& s) { s["slots"]["9"] = slotWith(-1, "1"); })},
        {"slot 0", edited([&](PropertyList& s) { s["slots"]["0"] = slotWith(-1, "1"); })},
        {"port 6 of 5", edited([&](PropertyList& s) { s["slots"]["1"] = slotWith(5, "1"); })},
        {"port -2", edited([&](PropertyList& s) { s["slots"]["1"] = slotWith(-2, "1"); })},
        {"DCI 32", edited([&](PropertyList& s) { s["slots"]["1"] = slotWith(0, "32"); })},
        {"DCI 0", edited([&](PropertyList& s) { s["slots"]["1"] = slotWith(0, "0"); })},
        {"segment past the table", edited([](PropertyList& s) { s["eventSegment"] = PropertyList(int64_t(1)); })},
        {"negative index", edited([](PropertyList& s) { s["eventIndex"] = PropertyList(int64_t(-1)); })},
        {"index past a segment", edited([](PropertyList& s) { s["eventIndex"] = PropertyList(int64_t(70000)); })},
        {"too many held events", edited([](PropertyList& s) {
             PropertyList::Array events;
             PropertyList event;
             event["parameter"] = PropertyList(int64_t(0));
             event["status"] = PropertyList(int64_t(0));
             event["control"] = PropertyList(int64_t(0));
             event["interrupts"] = PropertyList(false);
             for (size_t i = 0; i <= XHCIController::maximumHeldEvents; ++i) events.push_back(event);
             s["heldEvents"] = PropertyList(std::move(events));
         })},
        {"a missing key", edited([](PropertyList& s) { s.dictionary().erase("slots"); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(driver.controller->restoreState(c.data), EngineError);
        EXPECT_EQ(driver.controller->slots().size(), 1u);
        EXPECT_EQ(driver.controller->slots()[1].port, -1);
    }
}

TEST(XHCISavedRings, AStateWithoutHeldEventsRestoresWithNoneAndPortsFitTheController) {
    XHCIDriver driver({std::make_shared<ScriptedDevice>(), std::make_shared<ScriptedDevice>(),
                       std::make_shared<ScriptedDevice>()});
    driver.start(16);
    driver.events(false);
    for (int i = 0; i < 20; ++i) driver.writePortStatus(1, 0x10);
    auto state = brisel::PropertyList::decode(driver.controller->saveState());
    state.dictionary().erase("heldEvents");
    state.dictionary().erase("eventHandlerBusy");
    brisel::PropertyList::Array ports;
    for (int64_t p : {1, 2, 3, 4, 5}) ports.emplace_back(p);
    state["portStatus"] = brisel::PropertyList(std::move(ports));
    XHCIController restored(driver.memory, {std::make_shared<ScriptedDevice>(), std::make_shared<ScriptedDevice>(),
                                            std::make_shared<ScriptedDevice>()});
    restored.restoreState(state.encode());
    EXPECT_TRUE(restored.heldEvents().empty());
    EXPECT_EQ(restored.readBAR(0, 0x1038, 4) & 8, 0u) << "EHB clear";
    for (int port = 1; port <= 7; ++port) EXPECT_EQ(restored.portStatus(port), port <= 3 ? uint32_t(port) : 0x200u);
}

}  // namespace
}  // namespace korvane

// MARK: the USB drive through the controller

namespace korvane {
namespace {

// A USB drive addressed and configured on port 1, driven with command wrappers through its bulk
// rings as a guest's mass-storage driver does.
class DriveOnXHCI {
public:
    explicit DriveOnXHCI(std::shared_ptr<USBStorage> drive) : driver({drive}) {
        driver.start(256);
        driver.events();
        slot = driver.enableSlot();
        EXPECT_EQ(driver.addressDevice(slot, 1), 1);
        EXPECT_EQ(driver.configureEndpoint(slot, 3, bulkIn), 1);
        EXPECT_EQ(driver.configureEndpoint(slot, 4, bulkOut), 1);
    }

    // One command with `length` bytes of data (to the host, or `out` to the drive); returns the
    // CSW's status and the data that arrived.
    std::pair<int, Bytes> command(Bytes block, uint32_t length, bool toHost, const Bytes& out = {}) {
        Bytes cbw{0x55, 0x53, 0x42, 0x43, uint8_t(++tag), 0, 0, 0, uint8_t(length), uint8_t(length >> 8),
                  uint8_t(length >> 16), uint8_t(length >> 24), uint8_t(toHost ? 0x80 : 0), 0, uint8_t(block.size())};
        block.resize(16, 0);
        cbw.insert(cbw.end(), block.begin(), block.end());
        std::memcpy(driver.ram.data() + (XHCIDriver::buffers - XHCIDriver::ramBase), cbw.data(), cbw.size());
        driver.push(slot, 4, XHCIDriver::buffers, 31, normalTRB | ioc);
        driver.doorbell(slot, 4);
        const uint64_t data = XHCIDriver::buffers + 0x1000;
        if (length && toHost) {
            driver.push(slot, 3, data, length, normalTRB | isp | ioc);
            driver.doorbell(slot, 3);
        } else if (length) {
            std::memcpy(driver.ram.data() + (data - XHCIDriver::ramBase), out.data(), out.size());
            driver.push(slot, 4, data, length, normalTRB | ioc);
            driver.doorbell(slot, 4);
        }
        const uint64_t csw = XHCIDriver::buffers + 0x100;
        driver.push(slot, 3, csw, 13, normalTRB | isp | ioc);
        driver.doorbell(slot, 3);
        uint32_t residue = length;
        for (const auto& event : driver.events())
            if (event.dci() == 3 && event.parameter != csw && length && toHost) residue = event.length();
        const uint8_t* status = driver.ram.data() + (csw - XHCIDriver::ramBase);
        EXPECT_EQ(std::memcmp(status, "USBS", 4), 0);
        const uint8_t* at = driver.ram.data() + (data - XHCIDriver::ramBase);
        Bytes arrived = toHost ? Bytes(at, at + (length - residue)) : Bytes{};
        if (capture) {
            capture->bulkOut(uint8_t(slot), 2, cbw);
            if (length && toHost) capture->bulkIn(uint8_t(slot), 1, length, arrived);
            else if (length) capture->bulkOut(uint8_t(slot), 2, out);
            capture->bulkIn(uint8_t(slot), 1, 13, Bytes(status, status + 13));
        }
        return {status[12], arrived};
    }

    // A control transfer to the host on endpoint 0; returns what arrived.
    Bytes controlIn(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
        const uint64_t setup = setupPacket(type, request, value, index, length);
        driver.push(slot, 1, setup, 8, setupTRB | 3u << 16);
        const uint64_t data = driver.push(slot, 1, XHCIDriver::buffers, length, dataTRB | dirIn | isp);
        driver.push(slot, 1, 0, 0, statusTRB | ioc);
        driver.doorbell(slot, 1);
        uint32_t residue = 0;
        for (const auto& event : driver.events())
            if (event.parameter == data) residue = event.length();
        const uint8_t* at = driver.ram.data() + (XHCIDriver::buffers - XHCIDriver::ramBase);
        Bytes arrived(at, at + (length - residue));
        if (capture) capture->controlTransfer(uint8_t(slot), setupBytes(setup), {}, arrived);
        return arrived;
    }
    // A control transfer without data (SET_CONFIGURATION and the like).
    void controlOut(uint8_t type, uint8_t request, uint16_t value, uint16_t index) {
        const uint64_t setup = setupPacket(type, request, value, index, 0);
        driver.push(slot, 1, setup, 8, setupTRB);
        driver.push(slot, 1, 0, 0, statusTRB | dirIn | ioc);
        driver.doorbell(slot, 1);
        driver.events();
        if (capture) capture->controlTransfer(uint8_t(slot), setupBytes(setup), {}, {});
    }
    static std::array<uint8_t, 8> setupBytes(uint64_t setup) {
        std::array<uint8_t, 8> bytes{};
        for (int i = 0; i < 8; ++i) bytes[size_t(i)] = uint8_t(setup >> (8 * i));
        return bytes;
    }

    UsbmonCapture* capture = nullptr;

    XHCIDriver driver;
    int slot = 0;
    uint8_t tag = 0;
};

Bytes readBlocks(uint32_t block, uint16_t count) {
    return {0x28, 0, uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block), 0,
            uint8_t(count >> 8), uint8_t(count), 0};
}

struct TemporaryImage {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("xhci-drive-" + std::to_string(getpid()) + "-" +
                                  testing::UnitTest::GetInstance()->current_test_info()->name());
    ~TemporaryImage() { std::filesystem::remove(path); }
};

TEST(XHCIDrive, EveryBlockOfAFATImageReadsBackAndWritesLand) {
    TemporaryImage image;
    if (std::system(("mkfs.fat -C " + image.path.string() + " 256 >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "mkfs.fat is missing";
    Bytes file;
    {
        std::ifstream in(image.path, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto drive = std::make_shared<USBStorage>(image.path, false, 4, "Brisel USB Disk");
    DriveOnXHCI host(drive);
    EXPECT_EQ(host.command({0, 0, 0, 0, 0, 0}, 0, false).first, 1) << "the medium change, once";
    EXPECT_EQ(host.command({0, 0, 0, 0, 0, 0}, 0, false).first, 0);
    for (uint32_t block = 0; block < file.size() / 512; block += 8) {
        SCOPED_TRACE(block);
        auto [status, data] = host.command(readBlocks(block, 8), 8 * 512, true);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(data, Bytes(file.begin() + block * 512, file.begin() + (block + 8) * 512));
    }
    // Eight writes of one block each, read back through the controller.
    for (uint32_t i = 0; i < 8; ++i) {
        Bytes write = readBlocks(100 + i, 1);
        write[0] = 0x2A;
        EXPECT_EQ(host.command(write, 512, false, Bytes(512, uint8_t(0xC0 + i))).first, 0);
    }
    auto [status, data] = host.command(readBlocks(100, 8), 8 * 512, true);
    EXPECT_EQ(status, 0);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(data[512 * i + 511], 0xC0 + i);
}

TEST(XHCIDrive, ADVDRefusesWritesWithDataProtect) {
    TemporaryImage image;
    std::ofstream(image.path, std::ios::binary) << std::string(16 * 2048, 'd');
    DriveOnXHCI host(std::make_shared<USBStorage>(image.path, true, 3, "Brisel DVD-ROM"));
    Bytes write = readBlocks(0, 1);
    write[0] = 0x2A;
    EXPECT_EQ(host.command(write, 2048, false, Bytes(2048, 1)).first, 1);
    auto [status, sense] = host.command({0x03, 0, 0, 0, 18, 0}, 18, true);
    ASSERT_EQ(sense.size(), 18u);
    EXPECT_EQ((Bytes{sense[2], sense[12], sense[13]}), (Bytes{7, 0x27, 0}));
    auto [readStatus, data] = host.command(readBlocks(2, 1), 2048, true);
    EXPECT_EQ(data, Bytes(2048, 'd'));
}

// A guest's first steps with a drive: its descriptors, its configuration, then what a
// mass-storage driver asks before reading and writing.
void enumerateAndProbe(DriveOnXHCI& host) {
    host.controlIn(0x80, 6, 0x0100, 0, 18);
    const Bytes head = host.controlIn(0x80, 6, 0x0200, 0, 9);
    ASSERT_EQ(head.size(), 9u);
    host.controlIn(0x80, 6, 0x0200, 0, uint16_t(head[2] | head[3] << 8));
    host.controlOut(0x00, 9, 1, 0);
    host.controlIn(0xA1, 0xFE, 0, 0, 1);
    EXPECT_EQ(host.command({0x00, 0, 0, 0, 0, 0}, 0, false).first, 1) << "the medium change, once";
    EXPECT_EQ(host.command({0x03, 0, 0, 0, 18, 0}, 18, true).first, 0);
    EXPECT_EQ(host.command({0x00, 0, 0, 0, 0, 0}, 0, false).first, 0);
}

TEST(XHCIDrive, TheSessionAsAUsbmonCaptureDecodesInTshark) {
    if (!capture::haveTool("tshark")) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    TemporaryImage image;
    std::ofstream(image.path, std::ios::binary) << std::string(64 * 512, 'u');
    DriveOnXHCI host(std::make_shared<USBStorage>(image.path, false, 4, "Brisel USB Disk"));
    UsbmonCapture usbmon;
    host.capture = &usbmon;
    enumerateAndProbe(host);
    EXPECT_EQ(host.command({0x12, 0, 0, 0, 36, 0}, 36, true).first, 0);
    EXPECT_EQ(host.command({0x12, 1, 0x80, 0, 64, 0}, 64, true).first, 0);
    EXPECT_EQ(host.command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true).first, 0);
    EXPECT_EQ(host.command({0x1A, 0, 0x3F, 0, 192, 0}, 192, true).first, 0);
    EXPECT_EQ(host.command(readBlocks(0, 8), 8 * 512, true).first, 0);
    Bytes write = readBlocks(9, 1);
    write[0] = 0x2A;
    EXPECT_EQ(host.command(write, 512, false, Bytes(512, 0x5A)).first, 0);
    EXPECT_EQ(host.command({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false).first, 0);
    const std::filesystem::path file = image.path.string() + ".pcap";
    ASSERT_TRUE(usbmon.write(file));

    const std::string quoted = "'" + file.string() + "'";
    EXPECT_EQ(capture::output("tshark -r " + quoted + " -Y _ws.malformed"), "") << "no malformed packets";
    const std::string summary = capture::output("tshark -r " + quoted);
    EXPECT_EQ(summary.find("alformed"), std::string::npos) << summary;
    // The decoder followed the descriptors to the mass-storage interface and read every command.
    const std::string opcodes =
        capture::output("tshark -r " + quoted + " -Y usbms -T fields -e scsi.spc.opcode -e scsi_sbc.opcode");
    for (const char* opcode : {"0x12", "0x25", "0x28", "0x2a", "0x35", "0x03", "0x1a", "0x00"})
        EXPECT_NE(opcodes.find(opcode), std::string::npos) << opcode << " in\n" << opcodes;
    const std::string inquiry = capture::output("tshark -r " + quoted + " -Y scsi.inquiry.product_id -T fields "
                                                "-e scsi.inquiry.vendor_id -e scsi.inquiry.product_id");
    EXPECT_NE(inquiry.find("Brisel"), std::string::npos) << inquiry;
    EXPECT_NE(inquiry.find("Virtual Disk"), std::string::npos) << inquiry;
    const std::string capacity = capture::output("tshark -r " + quoted + " -Y scsi_sbc.returned_lba -T fields "
                                                 "-e scsi_sbc.returned_lba -e scsi_sbc.blocksize");
    EXPECT_NE(capacity.find("63\t512"), std::string::npos) << capacity;
    std::filesystem::remove(file);
}

// Writes bytes as the hexadecimal text sg3-utils' --inhex reads.
std::filesystem::path hexFile(const std::filesystem::path& base, const std::string& name, const Bytes& bytes) {
    std::filesystem::path path = base.string() + "." + name + ".hex";
    std::ofstream out(path);
    for (size_t i = 0; i < bytes.size(); ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out << pair << ((i % 16 == 15) ? "\n" : " ");
    }
    out << "\n";
    return path;
}

TEST(XHCIDrive, InquiryVPDAndSenseDecodeWithSg3Utils) {
    if (!capture::haveTool("sg_inq") || !capture::haveTool("sg_vpd") || !capture::haveTool("sg_decode_sense"))
        GTEST_SKIP() << "sg3-utils is not installed (scripts/setup installs it)";
    TemporaryImage image;
    std::ofstream(image.path, std::ios::binary) << std::string(16 * 2048, 'd');
    DriveOnXHCI host(std::make_shared<USBStorage>(image.path, true, 3, "Brisel DVD-ROM"));
    enumerateAndProbe(host);

    auto [inquiryStatus, inquiry] = host.command({0x12, 0, 0, 0, 36, 0}, 36, true);
    ASSERT_EQ(inquiryStatus, 0);
    const auto inquiryFile = hexFile(image.path, "inquiry", inquiry);
    const std::string standard = capture::output("sg_inq --inhex='" + inquiryFile.string() + "'");
    EXPECT_NE(standard.find("PDT=5"), std::string::npos) << "a CD/DVD device\n" << standard;
    EXPECT_NE(standard.find("RMB=1"), std::string::npos) << standard;
    EXPECT_NE(standard.find("Brisel"), std::string::npos) << standard;
    EXPECT_NE(standard.find("Virtual DVD-ROM"), std::string::npos) << standard;
    EXPECT_EQ(standard.find("nvalid"), std::string::npos) << standard;

    auto [pagesStatus, pages] = host.command({0x12, 1, 0x00, 0, 64, 0}, 64, true);
    ASSERT_EQ(pagesStatus, 0);
    const auto pagesFile = hexFile(image.path, "vpd00", pages);
    const std::string supported = capture::output("sg_vpd --inhex='" + pagesFile.string() + "'");
    EXPECT_NE(supported.find("Supported VPD pages"), std::string::npos) << supported;
    EXPECT_NE(supported.find("Unit serial number"), std::string::npos) << supported;
    EXPECT_NE(supported.find("Device identification"), std::string::npos) << supported;
    auto [serialStatus, serial] = host.command({0x12, 1, 0x80, 0, 64, 0}, 64, true);
    ASSERT_EQ(serialStatus, 0);
    const auto serialFile = hexFile(image.path, "vpd80", serial);
    const std::string serialText = capture::output("sg_vpd --inhex='" + serialFile.string() + "'");
    EXPECT_NE(serialText.find("Unit serial number: BRISEL0001"), std::string::npos) << serialText;

    // A write to the DVD: its sense decodes as data protect, write protected.
    Bytes write = readBlocks(0, 1);
    write[0] = 0x2A;
    EXPECT_EQ(host.command(write, 2048, false, Bytes(2048, 1)).first, 1);
    auto [senseStatus, sense] = host.command({0x03, 0, 0, 0, 18, 0}, 18, true);
    ASSERT_EQ(sense.size(), 18u);
    const auto senseFile = hexFile(image.path, "sense", sense);
    const std::string decoded = capture::output("sg_decode_sense --file='" + senseFile.string() + "'");
    EXPECT_NE(decoded.find("Data Protect"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("Write protected"), std::string::npos) << decoded;
    for (const auto& file : {inquiryFile, pagesFile, serialFile, senseFile}) std::filesystem::remove(file);
}

}  // namespace
}  // namespace korvane

// MARK: the Bluetooth dongle through the controller

namespace korvane {
namespace {

// A guest's Bluetooth stack reduced to its transport: HCI commands as class requests on endpoint
// 0, events from the interrupt endpoint, ACL data on the bulk pair, all through the controller.
class HostStack {
public:
    explicit HostStack(std::shared_ptr<USBBluetooth> dongle) : dongle(std::move(dongle)), driver({this->dongle}) {
        driver.start(256);
        driver.events();
        slot = driver.enableSlot();
        EXPECT_EQ(driver.addressDevice(slot, 1), 1);
        EXPECT_EQ(driver.configureEndpoint(slot, 3, interruptIn), 1);
        EXPECT_EQ(driver.configureEndpoint(slot, 4, bulkOut), 1);
        EXPECT_EQ(driver.configureEndpoint(slot, 5, bulkIn), 1);
        control(setupPacket(0x00, 9, 1, 0, 0), {});
    }

    void control(uint64_t setup, const Bytes& data) {
        driver.push(slot, 1, setup, 8, setupTRB | (data.empty() ? 0u : 2u << 16));
        if (!data.empty()) {
            std::memcpy(driver.ram.data() + (XHCIDriver::buffers - XHCIDriver::ramBase), data.data(), data.size());
            driver.push(slot, 1, XHCIDriver::buffers, uint32_t(data.size()), dataTRB);
        }
        driver.push(slot, 1, 0, 0, statusTRB | dirIn | ioc);
        driver.doorbell(slot, 1);
        settle();
    }
    void command(uint16_t opcode, Bytes parameters) {
        Bytes packet{uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(parameters.size())};
        packet.insert(packet.end(), parameters.begin(), parameters.end());
        if (capture) capture->sent(BtsnoopCapture::command, packet);
        control(setupPacket(0x20, 0, 0, 0, uint16_t(packet.size())), packet);
    }
    // The next whole HCI event from the interrupt endpoint, or nothing.
    std::optional<Bytes> event() {
        auto packet = take(3, 2, [](const Bytes& b) { return b.size() >= 2 ? 2 + size_t(b[1]) : 0; });
        if (packet && capture) capture->received(BtsnoopCapture::event, *packet);
        return packet;
    }
    // The next whole ACL packet from the bulk IN endpoint, or nothing.
    std::optional<Bytes> acl() {
        auto packet = take(5, 4, [](const Bytes& b) { return b.size() >= 4 ? 4 + size_t(b[2] | b[3] << 8) : 0; });
        if (packet && capture) capture->received(BtsnoopCapture::acl, *packet);
        return packet;
    }
    // Events until one with the code (and, for LE Meta, the subevent) arrives.
    std::optional<Bytes> waitFor(uint8_t code, int subevent = -1) {
        for (int i = 0; i < 64; ++i) {
            auto e = event();
            if (!e) return std::nullopt;
            if ((*e)[0] == code && (subevent < 0 || (*e)[2] == subevent)) return e;
        }
        return std::nullopt;
    }
    void sendACL(const Bytes& packet) {
        if (capture) capture->sent(BtsnoopCapture::acl, packet);
        std::memcpy(driver.ram.data() + (XHCIDriver::buffers - XHCIDriver::ramBase), packet.data(), packet.size());
        driver.push(slot, 4, XHCIDriver::buffers, uint32_t(packet.size()), normalTRB | ioc);
        driver.doorbell(slot, 4);
        settle();
    }
    void settle() {
        dispatch::settle();
        driver.events();
    }

    std::shared_ptr<USBBluetooth> dongle;
    XHCIDriver driver;
    int slot = 0;
    BtsnoopCapture* capture = nullptr;

private:
    // Reads 64-byte transfers from a ring until a whole packet (by its header) has arrived.
    std::optional<Bytes> take(int dci, size_t header, const std::function<size_t(const Bytes&)>& whole) {
        Bytes packet;
        const uint64_t buffer = XHCIDriver::buffers + 0x1000;
        while (true) {
            const uint64_t at = driver.push(slot, dci, buffer, 64, normalTRB | isp | ioc);
            driver.doorbell(slot, dci);
            dispatch::settle();
            uint32_t residue = 64;
            bool done = false;
            for (const auto& e : driver.events())
                if (e.parameter == at) {
                    residue = e.length();
                    done = true;
                }
            if (!done) {
                // Nothing yet: the TD stays queued; give it back by moving the ring on with the
                // dequeue pointer the controller keeps, as a driver cancelling its transfer would.
                driver.command(0, 0, 15u << 10 | uint32_t(dci) << 16 | uint32_t(slot) << 24);
                auto& ring = driver.rings[slot][dci];
                const uint64_t next = ring.base + 16 * uint64_t(ring.index);
                driver.command(next | (ring.cycle ? 1 : 0), 0, 16u << 10 | uint32_t(dci) << 16 | uint32_t(slot) << 24);
                return packet.empty() ? std::nullopt : std::optional<Bytes>(packet);
            }
            const uint8_t* bytes = driver.ram.data() + (buffer - XHCIDriver::ramBase);
            packet.insert(packet.end(), bytes, bytes + (64 - residue));
            if (packet.size() >= header && packet.size() >= whole(packet)) return packet;
        }
    }
};

std::shared_ptr<USBBluetooth> testDongle() {
    setenv("KORVANE_BLUETOOTH_ATT_PACE_MS", "0", 1);
    testing::internal::CaptureStderr();
    auto dongle = std::make_shared<USBBluetooth>(std::make_shared<BluetoothFakeRadio>(),
                                                 std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}, BluetoothMode::lowEnergy);
    unsetenv("KORVANE_BLUETOOTH_ATT_PACE_MS");
    return dongle;
}

// A guest stack's session with the test radio's heart-rate peripheral: reset, scan, connect,
// discover, a long value, notifications and Service Changed.
void heartRateSession(HostStack& host, dispatch::VirtualClock* clock) {
    host.command(0x0C03, {});  // Reset
    auto reset = host.waitFor(0x0E);
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    host.command(0x1002, {});  // a 70-byte event over two transfers
    auto commands = host.waitFor(0x0E);
    ASSERT_TRUE(commands);
    EXPECT_EQ(commands->size(), 2u + 4 + 64);
    host.command(0x0C01, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F});
    host.command(0x2001, {0x1F, 0, 0, 0, 0, 0, 0, 0});
    host.command(0x200C, {0x01, 0x00});
    while (host.event()) {
    }
    clock->advance(std::chrono::milliseconds(250));
    auto report = host.waitFor(0x3E, 0x02);
    ASSERT_TRUE(report);
    const auto address = BluetoothController::deviceAddress(BluetoothFakeRadio::fakeDevice());
    EXPECT_EQ(Bytes(report->begin() + 6, report->begin() + 12), Bytes(address.begin(), address.end()));

    host.command(0x200C, {0x00, 0x00});
    Bytes create(25, 0);
    create[5] = 1;
    std::copy(address.begin(), address.end(), create.begin() + 6);
    create[15] = 0x18;
    create[19] = 0x48;
    host.command(0x200D, create);
    clock->advance(std::chrono::milliseconds(200));
    auto connected = host.waitFor(0x3E, 0x01);
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)[3], 0x00) << "status";
    const uint16_t handle = uint16_t((*connected)[4] | (*connected)[5] << 8);

    // Primary service discovery over ATT on the bulk endpoints.
    host.sendACL({uint8_t(handle), uint8_t(handle >> 8 | 0x20), 11, 0, 7, 0, 4, 0, 0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28});
    auto answer = host.acl();
    ASSERT_TRUE(answer);
    ASSERT_GE(answer->size(), 10u);
    EXPECT_EQ((*answer)[8], 0x11) << "Read By Group Type Response";
    const uint8_t length = (*answer)[9];
    bool heartRate = false;
    for (size_t at = 10; at + length <= answer->size(); at += length)
        if (length == 6 && (*answer)[at + 4] == 0x0D && (*answer)[at + 5] == 0x18) heartRate = true;
    // The first answer lists the GAP and GATT services; the heart-rate service follows them.
    host.sendACL({uint8_t(handle), uint8_t(handle >> 8 | 0x20), 11, 0, 7, 0, 4, 0, 0x10, 0x0A, 0x00, 0xFF, 0xFF, 0x00, 0x28});
    auto more = host.acl();
    ASSERT_TRUE(more);
    for (size_t at = 10; at + (*more)[9] <= more->size(); at += (*more)[9])
        if ((*more)[9] == 6 && (*more)[at + 4] == 0x0D && (*more)[at + 5] == 0x18) heartRate = true;
    EXPECT_TRUE(heartRate) << "the heart-rate service is discovered";

    // One ATT request in, the next ATT PDU out (the L2CAP frame's payload).
    auto att = [&](Bytes pdu) -> Bytes {
        if (!pdu.empty()) {
            Bytes packet{uint8_t(handle), uint8_t(handle >> 8 | 0x20), uint8_t(pdu.size() + 4), 0, uint8_t(pdu.size()), 0, 4, 0};
            packet.insert(packet.end(), pdu.begin(), pdu.end());
            host.sendACL(packet);
        }
        auto out = host.acl();
        return out && out->size() > 8 ? Bytes(out->begin() + 8, out->end()) : Bytes{};
    };
    // A long value: Read, then Read Blob from where it stopped.
    Bytes first = att({0x0A, 0x1D, 0x00});
    ASSERT_EQ(first.size(), 23u);
    EXPECT_EQ(first[0], 0x0B);
    EXPECT_EQ(first[22], 21);
    Bytes blob = att({0x0C, 0x1D, 0x00, 22, 0});
    ASSERT_EQ(blob.size(), 23u);
    EXPECT_EQ(blob[1], 22);
    // Notifications of the heart-rate measurement once the guest configures them.
    EXPECT_EQ(att({0x12, 0x09, 0x00, 0x02, 0x00}), (Bytes{0x13})) << "Service Changed indications on";
    EXPECT_EQ(att({0x12, 0x0D, 0x00, 0x01, 0x00}), (Bytes{0x13}));
    clock->advance(std::chrono::milliseconds(1100));
    Bytes beat = att({});
    ASSERT_GE(beat.size(), 3u);
    EXPECT_EQ(Bytes(beat.begin(), beat.begin() + 3), (Bytes{0x1B, 0x0C, 0x00}));
    // The peripheral adds a service: the guest is told with Service Changed.
    EXPECT_EQ(att({0x12, 0x20, 0x00, 0xFF, 0x5C}), (Bytes{0x13}));
    Bytes changed;
    for (int i = 0; i < 4 && changed.empty(); ++i) {
        Bytes next = att({});
        if (!next.empty() && next[0] == 0x1D) changed = next;
    }
    EXPECT_EQ(changed, (Bytes{0x1D, 0x08, 0x00, 0x01, 0x00, 0xFF, 0xFF}));
}

TEST(XHCIBluetooth, AHostStackScansConnectsAndDiscoversTheTestPeripheral) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    HostStack host(testDongle());
    testing::internal::GetCapturedStderr();
    heartRateSession(host, clock.get());
}

TEST(XHCIBluetooth, TheSessionAsBtsnoopDecodesInBtmonAndTshark) {
    if (!capture::haveTool("btmon") || !capture::haveTool("tshark"))
        GTEST_SKIP() << "btmon (bluez) or tshark is not installed (scripts/setup installs them)";
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    HostStack host(testDongle());
    testing::internal::GetCapturedStderr();
    BtsnoopCapture btsnoop;
    host.capture = &btsnoop;
    heartRateSession(host, clock.get());
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("xhci-bluetooth-" + std::to_string(getpid()) + ".btsnoop");
    ASSERT_TRUE(btsnoop.write(file));
    const std::string quoted = "'" + file.string() + "'";

    const std::string btmon = capture::output("btmon -r " + quoted + " --no-pager");
    for (const char* problem : {"nvalid", "alformed", "short", "Unknown (0x"})
        EXPECT_EQ(btmon.find(problem), std::string::npos) << problem << " in\n" << btmon;
    for (const char* expected : {"Reset", "LE Set Scan Enable", "LE Advertising Report", "LE Create Connection",
                                 "LE Connection Complete", "ATT: Read By Group Type Request", "ATT: Read Blob Request",
                                 "ATT: Handle Value Notification", "ATT: Handle Value Indication"})
        EXPECT_NE(btmon.find(expected), std::string::npos) << expected << " in\n" << btmon;

    EXPECT_EQ(capture::output("tshark -r " + quoted + " -Y _ws.malformed"), "") << "no malformed packets";
    const std::string opcodes = capture::output("tshark -r " + quoted + " -Y btatt -T fields -e btatt.opcode");
    for (const char* opcode : {"0x10", "0x11", "0x0a", "0x0b", "0x0c", "0x0d", "0x12", "0x13", "0x1b", "0x1d"})
        EXPECT_NE(opcodes.find(opcode), std::string::npos) << opcode << " in\n" << opcodes;
    const std::string commands = capture::output("tshark -r " + quoted + " -Y bthci_cmd -T fields -e bthci_cmd.opcode");
    for (const char* opcode : {"0x0c03", "0x200c", "0x200d"})
        EXPECT_NE(commands.find(opcode), std::string::npos) << opcode << " in\n" << commands;
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace korvane
