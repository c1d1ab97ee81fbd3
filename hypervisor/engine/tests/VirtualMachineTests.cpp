// The facade's life cycle through its public operations, with test guests on the hypervisor layer.
#include "hypervisor/engine/VirtualMachine.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/Machine.h"
#include "hypervisor/gpu/VirtioGPU.h"
#include "hypervisor/bluetooth/BluetoothController.h"
#include "hypervisor/bluetooth/BluetoothFakeRadio.h"
#include "hypervisor/usb/CameraTestPattern.h"
#include "hypervisor/usb/USBBluetooth.h"
#include "hypervisor/usb/USBCamera.h"
#include "hypervisor/usb/USBKeyboard.h"
#include "hypervisor/usb/USBMouse.h"
#include "hypervisor/usb/USBStorage.h"
#include "hypervisor/usb/USBTablet.h"
#include "hypervisor/usb/XHCIController.h"
#include "platform/usbhost/HostDevice.h"
#include "hypervisor/engine/SaveProgress.h"
#include "hypervisor/engine/tests/GuestConsole.h"
#include "hypervisor/engine/tests/RingDriver.h"
#include "hypervisor/gpu/tests/GPUDriver.h"
#include "hypervisor/engine/tests/TemporaryFolder.h"
#include "hypervisor/platform/BatteryDevice.h"
#include "hypervisor/platform/FwCfg.h"
#include "hypervisor/network/UserNetwork.h"
#include "hypervisor/network/VirtioNet.h"
#include "hypervisor/network/VmnetBackend.h"
#include "hypervisor/network/VmnetInterface.h"
#include "hypervisor/platform/LocationDevice.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/PNG.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryFolder;

// Runs main-queue work on this (the main) thread until `ready` or the limit.
bool waitOnMain(const std::function<bool()>& ready, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!dispatch::drainMain()) std::this_thread::sleep_for(5ms);
    }
    return true;
}

class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override { QCOW2Disk::create((work / "disk.qcow2").string(), 64 << 20); }

    VirtualMachine::Configuration configuration(const std::string& guest) {
        return VirtualMachine::Configuration(std::string(GUESTS) + "/" + guest + ".bin", work / "variables.fd", work / "disk.qcow2",
                                             64 << 20, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }
    std::shared_ptr<VirtualMachine> make(const std::string& guest, std::function<void(VirtualMachine::Configuration&)> change = {}) {
        auto c = configuration(guest);
        if (change) change(c);
        auto facade = VirtualMachine::make(c);
        facades.push_back(facade);
        facade->onStop = [this](const StopReason& reason) {
            std::lock_guard guard(lock);
            stops.push_back(reason);
        };
        facade->onRestart = [this](bool) {
            std::lock_guard guard(lock);
            ++restarts;
        };
        capture(*facade);
        return facade;
    }
    // Collects what the facade sends the guest agent (a machine's console takes the channel over
    // when it is built, so tests capture again after building one).
    void capture(VirtualMachine& facade) {
        facade.agent()->bind([this](std::vector<uint8_t> bytes) {
            std::lock_guard guard(lock);
            sent.append(bytes.begin(), bytes.end());
        });
    }
    size_t stopCount() {
        std::lock_guard guard(lock);
        return stops.size();
    }
    size_t timeLines() {
        std::lock_guard guard(lock);
        size_t count = 0;
        for (size_t at = sent.find("time "); at != std::string::npos; at = sent.find("time ", at + 1)) ++count;
        return count;
    }
    // Stops the facade's machine and waits for onStop.
    void stopAndWait(VirtualMachine& facade) {
        size_t before = stopCount();
        facade.stop();
        ASSERT_TRUE(waitOnMain([&] { return stopCount() > before; }));
    }

    // Whatever a test left running ends here, and no callback outlives the fixture it reports to.
    void TearDown() override {
        for (auto& facade : facades) {
            facade->onStop = nullptr;
            facade->onRestart = nullptr;
            facade->onLocation = nullptr;
            facade->agent()->unbind();
            facade->stop();
            EXPECT_TRUE(waitOnMain([&] { return facade->state() == VirtualMachine::State::stopped; }));
        }
        while (dispatch::drainMain()) {
        }
    }

    std::vector<std::shared_ptr<VirtualMachine>> facades;
    TemporaryFolder work;
    std::mutex lock;
    std::vector<StopReason> stops;
    int restarts = 0;
    std::string sent;
};

TEST_F(FacadeTest, PreparedIsStoppedUntilStarted) {
    auto facade = make("counter");
    EXPECT_EQ(facade->state(), VirtualMachine::State::stopped);
    facade->prepareRestoring(std::nullopt, nullptr);
    EXPECT_EQ(facade->state(), VirtualMachine::State::stopped);
    facade->start();
    capture(*facade);
    EXPECT_EQ(facade->state(), VirtualMachine::State::running);
    facade->prepare();  // a machine exists: nothing happens
    EXPECT_EQ(facade->machinesMade(), 1);

    facade->pause();
    facade->pause();
    EXPECT_EQ(facade->state(), VirtualMachine::State::paused);
    facade->resume();
    facade->resume();
    EXPECT_EQ(facade->state(), VirtualMachine::State::running);
    EXPECT_EQ(timeLines(), 1u) << "one resume that resumed, one time line";
    stopAndWait(*facade);
    EXPECT_EQ(stops.back(), StopReason::halted());
    EXPECT_EQ(facade->state(), VirtualMachine::State::stopped);
    EXPECT_EQ(restarts, 0);
}

TEST_F(FacadeTest, GuestResetRebuildsTheMachine) {
    auto facade = make("reset");
    facade->prepare();
    ASSERT_TRUE(waitOnMain([&] {
        std::lock_guard guard(lock);
        return restarts >= 2;
    }));
    EXPECT_GE(facade->machinesMade(), 3);
    EXPECT_EQ(stopCount(), 0u) << "a reset is no stop";
    stopAndWait(*facade);
    // Whether the last machine ended by the owner's stop or by a reset after it, no restart follows.
    EXPECT_TRUE(stops.back() == StopReason::halted() || stops.back() == StopReason::reset()) << stops.back().text();
    std::this_thread::sleep_for(100ms);
    dispatch::drainMain();
    EXPECT_EQ(facade->state(), VirtualMachine::State::stopped);
}

TEST_F(FacadeTest, GuestPowerOffEndsIt) {
    auto facade = make("hello");
    facade->prepare();
    ASSERT_TRUE(waitOnMain([&] { return stopCount() == 1; }));
    EXPECT_EQ(stops[0], StopReason::powerOff());
    EXPECT_EQ(facade->state(), VirtualMachine::State::stopped);
    EXPECT_FALSE(facade->pressPowerButton());
}

TEST_F(FacadeTest, StopDuringStart) {
    auto facade = make("counter");
    facade->prepareRestoring(std::nullopt, nullptr);
    std::thread starter([&] { facade->start(); });
    facade->stop();
    starter.join();
    // The stop may come before or after the start took the lock; either way the machine ends.
    if (facade->state() != VirtualMachine::State::stopped) facade->stop();
    ASSERT_TRUE(waitOnMain([&] { return stopCount() == 1; }));
    EXPECT_EQ(stops[0], StopReason::halted());
    EXPECT_EQ(facade->state(), VirtualMachine::State::stopped);
}

TEST_F(FacadeTest, SuspendAndRestore) {
    auto facade = make("counter");
    EXPECT_THROW(facade->suspend(work / "session", false, nullptr), EngineError);
    facade->prepare();
    std::this_thread::sleep_for(200ms);
    SaveProgress progress;
    EXPECT_FALSE(facade->suspend(work / "session", false, &progress));
    ASSERT_TRUE(waitOnMain([&] { return stopCount() == 1; }));
    EXPECT_EQ(stops[0], StopReason::halted());
    EXPECT_TRUE(VirtualMachine::hasSavedState(work / "session"));
    EXPECT_FALSE(VirtualMachine::hasSavedState(work.path()));

    auto restored = make("counter");
    SaveProgress restoring;
    restored->prepareRestoring(work / "session", &restoring);
    EXPECT_EQ(restoring.stages().front().first, SaveProgress::Stage::machine);
    restored->start();
    EXPECT_EQ(restored->state(), VirtualMachine::State::running);
    stopAndWait(*restored);

    // A suspend whose save fails removes the folder and leaves the machine running.
    auto failing = make("counter");
    failing->prepare();
    std::ofstream(work / "file") << "not a folder";
    EXPECT_ANY_THROW(failing->suspend(work / "file" / "session", false, nullptr));
    EXPECT_EQ(failing->state(), VirtualMachine::State::running);
    stopAndWait(*failing);
}

TEST_F(FacadeTest, SnapshotsReturnToTheStateTheyFound) {
    auto facade = make("counter");
    facade->prepare();
    capture(*facade);
    bool actionRan = false;
    EXPECT_FALSE(facade->saveSnapshot(work / "one", false, nullptr, [&](bool) { actionRan = true; }));
    EXPECT_TRUE(actionRan);
    EXPECT_EQ(facade->state(), VirtualMachine::State::running);
    EXPECT_EQ(timeLines(), 1u);

    facade->pause();
    facade->saveSnapshot(work / "two", false, nullptr, {});
    EXPECT_EQ(facade->state(), VirtualMachine::State::paused);
    EXPECT_EQ(timeLines(), 1u);

    EXPECT_THROW(facade->saveSnapshot(work / "three", false, nullptr, [](bool) { throw std::runtime_error("no room"); }),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(work / "three")) << "a failed snapshot leaves no folder";
    stopAndWait(*facade);
}

TEST_F(FacadeTest, FirmwareItemsFromTheFacade) {
    auto facade = make("counter", [](VirtualMachine::Configuration& c) { c.secureBoot = true; });
    facade->requestDisplay(5120, 2880, std::nullopt, 1.0);
    EXPECT_EQ(facade->displaySize(), (DisplaySize{5120, 2880}));
    facade->prepare();
    auto machine = facade->currentMachine();
    ASSERT_TRUE(machine);
    auto display = machine->fwCfg().fileData("opt/com.dravik.brisel/display");
    ASSERT_TRUE(display);
    EXPECT_EQ(*display, (FwCfg::Bytes{0x00, 0x0F, 0, 0, 0x70, 0x08, 0, 0})) << "3840 × 2160";
    EXPECT_EQ(machine->fwCfg().fileData("opt/com.dravik.brisel/secure-boot"), (FwCfg::Bytes{'e', 'n', 'r', 'o', 'l', 'l'}));
    EXPECT_EQ(machine->fwCfg().fileData("opt/com.dravik.brisel/secure-boot-state"), FwCfg::Bytes(4, 0));
    stopAndWait(*facade);
}

TEST_F(FacadeTest, LocationReachesTheRunningMachine) {
    auto facade = make("counter", [](VirtualMachine::Configuration& c) { c.location = true; });
    std::vector<bool> sessions;
    facade->onLocation = [&](bool session, bool, std::optional<uint32_t>) { sessions.push_back(session); };
    facade->setLocationAvailable(true);
    facade->prepare();
    auto machine = facade->currentMachine();
    ASSERT_TRUE(machine && machine->location());
    EXPECT_EQ(machine->location()->registerValue(LocationDevice::Register::available), 1u);
    LocationFix fix;
    fix.latitude = 1;
    fix.longitude = 2;
    fix.accuracy = 3;
    facade->setLocationFix(fix);
    EXPECT_EQ(machine->location()->registerValue(LocationDevice::Register::latitude), 10000000u);
    ::testing::internal::CaptureStderr();
    machine->location()->write(0x0C, 4, 0x00640003);  // the guest driver starts its session
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[location] the guest's driver: session on, driver there, 100 m asked"),
              std::string::npos);
    ASSERT_TRUE(waitOnMain([&] { return sessions.size() == 1; }));
    EXPECT_TRUE(sessions[0]);
    machine.reset();
    stopAndWait(*facade);
    ASSERT_TRUE(waitOnMain([&] { return sessions.size() == 2; }));
    EXPECT_FALSE(sessions[1]) << "a machine's end reports the session off";
}

TEST_F(FacadeTest, RestoredLocationDriverIsReportedAfterStart) {
    auto location = [](VirtualMachine::Configuration& c) { c.location = true; };
    auto first = make("counter", location);
    first->prepare();
    first->currentMachine()->location()->write(0x0C, 4, 0x00640003);
    first->suspend(work / "session", false, nullptr);
    ASSERT_TRUE(waitOnMain([&] { return stopCount() == 1; }));

    auto second = make("counter", location);
    std::vector<std::optional<uint32_t>> reports;
    second->onLocation = [&](bool session, bool driver, std::optional<uint32_t> accuracy) {
        EXPECT_TRUE(session && driver);
        reports.push_back(accuracy);
    };
    second->prepare(work / "session");
    ASSERT_TRUE(waitOnMain([&] { return !reports.empty(); }, 10s)) << "the notice runs a second after start";
    EXPECT_EQ(reports[0], 100u);
    second->onLocation = nullptr;
    stopAndWait(*second);
}

TEST_F(FacadeTest, BatteryFollowsTheHostWhileRunning) {
    BatteryStatus status;
    status.present = true;
    status.onAC = false;
    status.percent = 57;
    status.voltage = 12600;
    status.designCapacity = 4000;
    status.fullCapacity = 3950;
    std::ofstream(work / "battery.json") << status.encodeJSON();
    setenv("KORVANE_BATTERY", (work / "battery.json").c_str(), 1);
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto facade = make("counter", [](VirtualMachine::Configuration& c) { c.battery = true; });
    facade->prepare();
    auto machine = facade->currentMachine();
    ASSERT_TRUE(machine && machine->battery());
    EXPECT_EQ(machine->battery()->read(0x0C, 4), 25992u) << "57 % of 45600 mWh";
    status.percent = 20;
    std::ofstream(work / "battery.json") << status.encodeJSON();
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(machine->battery()->read(0x0C, 4), 9120u) << "the watcher passed the new reading on";
    unsetenv("KORVANE_BATTERY");
    machine.reset();
    stopAndWait(*facade);
}

TEST_F(FacadeTest, ExtraDisplaysFromTheEnvironment) {
    const struct {
        const char* value;
        std::vector<std::pair<int64_t, DisplaySize>> displays;
    } cases[] = {
        {"1920x1080,,2560x1440", {{1, {1920, 1080}}, {2, {2560, 1440}}}},
        {"1920x1080x2,1920xx1080,1920x1080xabc", {{2, {1920, 1080}}, {3, {1920, 1080}}}},
        {"5000x4000", {{1, {4434, 3547}}}},
        {"1920x0,800x600,800x600,800x600", {{2, {800, 600}}, {3, {800, 600}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("KORVANE_DISPLAYS", c.value, 1);
        auto facade = make("counter");
        unsetenv("KORVANE_DISPLAYS");
        std::vector<std::pair<int64_t, DisplaySize>> displays;
        for (const auto& [index, request] : facade->moreDisplayRequests()) displays.push_back({index, {request.width, request.height}});
        EXPECT_EQ(displays, c.displays);
    }
}

TEST_F(FacadeTest, AgentGreetingAndDisplayLines) {
    auto facade = make("counter", [](VirtualMachine::Configuration& c) { c.gpuAcceleration = true; });
    auto lines = [&] {
        std::lock_guard guard(lock);
        std::string text = sent;
        sent.clear();
        return text;
    };
    facade->requestDisplay(2880, 1800, std::nullopt, 2.0);
    EXPECT_EQ(lines(), "display 2880 1800 200\n") << "before any hello the agent counts as current";
    auto hello = [&](const std::string& line) {
        std::string bytes = line + "\n";
        facade->agent()->receive(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    };
    hello("hello");
    std::string text = lines();
    EXPECT_TRUE(text.starts_with("time ")) << text;
    EXPECT_NE(text.find("\ndisplay 1440 900 100\n"), std::string::npos) << "a legacy agent gets the size divided by the scale";

    // A current agent with more displays asked for: the layout waits for its features.
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    facade->requestMoreDisplay(1, 1920, 1080, std::nullopt, 1.0);
    lines();
    hello("hello 2");
    text = lines();
    EXPECT_EQ(text.find("display"), std::string::npos) << text;
    hello("features displays clipboard");
    EXPECT_EQ(lines(), "displays 1 2 2880 1800 200 0 0 1920 1080 100 2880 0\n");
    clock->advance(std::chrono::seconds(3));
    EXPECT_EQ(lines(), "") << "the features came first; the timer finds nothing to do";

    // Features that never come: after 3 seconds the single-display line goes out.
    hello("hello 3");
    lines();
    clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(lines(), "");
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(lines(), "display 2880 1800 200\n");
}

// KORVANE_STATS turns statistics on; KORVANE_DUMP inside it names the file CPU 0's code dump goes to
// every round.
TEST_F(FacadeTest, StatisticsWithDumps) {
    const std::filesystem::path dump = work / "code.bin";
    setenv("KORVANE_STATS", "0.05", 1);
    setenv("KORVANE_DUMP", dump.c_str(), 1);
    auto facade = make("counter");
    facade->prepare();
    unsetenv("KORVANE_STATS");
    unsetenv("KORVANE_DUMP");
    EXPECT_TRUE(waitOnMain([&] { return std::filesystem::exists(dump); }, 10s));
    EXPECT_EQ(std::filesystem::file_size(dump), 0x10000u) << "64 KiB of code around CPU 0's PC";
    stopAndWait(*facade);
}

TEST_F(FacadeTest, PointerChangesReachListenersOnce) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto facade = make("counter");
    std::vector<HostPointer> seen;
    auto first = facade->addPointerListener([&](const HostPointer& pointer) { seen.push_back(pointer); });
    int otherCalls = 0;
    auto second = facade->addPointerListener([&](const HostPointer&) { ++otherCalls; });
    facade->removePointerListener(second);
    facade->removePointerListener(brisel::UUID::random());
    facade->guestPointerMoved(0, 10, 20);
    facade->guestPointerMoved(1, 30, 40);
    while (dispatch::drainMain()) {
    }
    ASSERT_EQ(seen.size(), 1u) << "a burst reaches the listeners once";
    EXPECT_EQ(seen[0].place, (HostPointer::Place{1, 30, 40}));
    EXPECT_EQ(otherCalls, 0);
    const uint8_t pixels[4] = {1, 2, 3, 4};
    facade->guestCursorChanged(graphics::Image::copying(pixels, 1, 1, 4, graphics::PixelLayout::rgba), 0, 0);
    while (dispatch::drainMain()) {
    }
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[1].cursor);
    EXPECT_EQ(seen[1].cursor->image.pixels()[3], 4);
    EXPECT_FALSE(seen[1].isMacs) << "no machine: the guest draws its own pointer";
    EXPECT_EQ(facade->guestPointer().place, seen[1].place);
    facade->guestCursorChanged(std::nullopt, 5, 5);
    EXPECT_FALSE(facade->guestPointer().cursor);
    (void)first;

    EXPECT_FALSE(facade->agentMovedPointerRecently());
    facade->noteAgentPointer();
    EXPECT_TRUE(facade->agentMovedPointerRecently());
    clock->advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(facade->agentMovedPointerRecently());
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(facade->agentMovedPointerRecently()) << "recent means less than a second";
}

// The "screen" guest configures the firmware's RAM framebuffer (64 × 32, left half white, a red
// pixel at (40, 10)) and waits. The facade hands out that screen, notices changes of it, writes
// it as PNG files and reports its lit pixels.
TEST_F(FacadeTest, ScreensOfTheFirmwareFramebuffer) {
    auto facade = make("screen");
    EXPECT_FALSE(facade->currentScreen());
    EXPECT_FALSE(facade->latestFrame());
    EXPECT_EQ(facade->displayStatus(), "stopped");
    EXPECT_EQ(facade->screenSignature(), facade->screenSignature()) << "stable while nothing changes";
    uint64_t stoppedSignature = facade->screenSignature();
    facade->requestDisplay(2560, 1440, std::nullopt, 1.0);
    facade->prepare();
    auto machine = facade->currentMachine();
    EXPECT_EQ(machine->gpu().displaySize(), (DisplaySize{2560, 1440})) << "the request reached the new machine's GPU";
    facade->requestDisplay(1920, 1200, 60, 1.0);
    EXPECT_EQ(machine->gpu().displaySize(), (DisplaySize{1920, 1200})) << "and reaches the running one";

    auto redPixel = [](const graphics::Image& image) {
        const uint8_t* pixel = image.pixels() + 10 * image.stride() + 40 * 4;
        return pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0xFF;
    };
    ASSERT_TRUE(waitOnMain([&] {
        auto screen = facade->currentScreen();
        return screen && screen->width() == 64 && redPixel(*screen);
    }, 10s));
    auto frame = facade->latestFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->second, (graphics::Rect{0, 0, 64, 32})) << "the firmware's screen counts as changed all over";
    EXPECT_FALSE(facade->latestFrame()) << "nothing new since";
    EXPECT_NE(facade->displayStatus().find(", ramfb lit pixels 1025"), std::string::npos) << facade->displayStatus();

    // A copy stays as it was when the guest draws again; the signature and the frames see the change.
    auto copy = facade->screenImage();
    ASSERT_TRUE(copy && redPixel(*copy));
    uint64_t before = facade->screenSignature();
    EXPECT_NE(before, stoppedSignature);
    EXPECT_EQ(facade->screenSignature(), before);
    ASSERT_TRUE(machine->withGuestMemory(0x40200000 + 10 * 256 + 40 * 4, 4, [](std::span<uint8_t> pixel) { pixel[2] = 0; }));
    EXPECT_NE(facade->screenSignature(), before);
    EXPECT_TRUE(redPixel(*copy));
    EXPECT_FALSE(redPixel(*facade->currentScreen())) << "the current screen is the live pixels";
    EXPECT_TRUE(facade->latestFrame());

    ::testing::internal::CaptureStderr();
    facade->writeScreenshots((work / "shot").string());
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("[korvane] "), std::string::npos) << trace;
    EXPECT_NE(trace.find(", ramfb lit pixels 1024"), std::string::npos) << trace;
    for (const char* name : {"shot.png", "shot-ramfb.png"}) {
        auto picture = graphics::readPNG(work / name);
        ASSERT_TRUE(picture) << name;
        EXPECT_EQ(picture->width(), 64);
        EXPECT_EQ(picture->height(), 32);
        EXPECT_EQ(picture->pixels()[5 * picture->stride()], 0xFF) << "white on the left";
    }
    EXPECT_FALSE(std::filesystem::exists(work / "shot-display1.png")) << "one display without surfaces";

    EXPECT_FALSE(facade->has3D());
    EXPECT_TRUE(facade->canSaveState());
    EXPECT_FALSE(facade->gpuKeeps3D());
    EXPECT_FALSE(facade->secondaryCPUsOn());
    EXPECT_FALSE(facade->displayShowsNothing());
    EXPECT_THROW(facade->rendererReport(), EngineError);
    facade->setGPUTimeout(WindowsGPUTimeout::after(std::chrono::seconds(5)));
    EXPECT_TRUE(facade->gpuTimeout());

    machine->finalScreenshotPath = (work / "last.png").string();
    machine.reset();
    stopAndWait(*facade);
    EXPECT_TRUE(std::filesystem::exists(work / "last.png")) << "the stopped machine saved its last screen";
    EXPECT_FALSE(facade->gpuTimeout()) << "the timeout is the ended machine's";
    EXPECT_FALSE(facade->currentScreen());
    EXPECT_EQ(facade->displayStatus(), "stopped");
}

// What the guest saw of its screen and USB ports comes back with a saved session: the display size
// the GPU was asked for and the firmware's framebuffer.
TEST_F(FacadeTest, ScreenStateSurvivesASavedSession) {
    auto first = make("screen");
    first->requestDisplay(1920, 1200, std::nullopt, 1.0);
    first->prepare();
    ASSERT_TRUE(waitOnMain([&] { return first->currentScreen().has_value(); }, 10s));
    first->suspend(work / "session", false, nullptr);
    ASSERT_TRUE(waitOnMain([&] { return stopCount() == 1; }));

    auto second = make("screen");
    second->prepare(work / "session");
    auto machine = second->currentMachine();
    EXPECT_EQ(machine->gpu().displaySize(), (DisplaySize{1920, 1200}));
    auto screen = second->currentScreen();
    ASSERT_TRUE(screen) << "the framebuffer's place came back with the session";
    EXPECT_EQ(screen->width(), 64);
    EXPECT_EQ(screen->pixels()[10 * screen->stride() + 40 * 4 + 2], 0xFF) << "and its pixels with the RAM";
    machine.reset();
    stopAndWait(*second);
}

// A guest display driver, played by the test through the GPU's queues in the machine's RAM, takes the
// screen over from the firmware: the facade hands out its frames, images and signatures, and draws the
// guest's cursor into screen images when the host draws the pointer.
TEST_F(FacadeTest, GuestScanoutReachesTheScreens) {
    auto facade = make("screen");
    facade->prepare();
    ASSERT_TRUE(waitOnMain([&] { return facade->currentScreen().has_value(); }, 10s));
    ASSERT_TRUE(facade->latestFrame()) << "the firmware's screen first";
    auto machine = facade->currentMachine();
    VirtioGPU& gpu = machine->gpu();
    testing::RingDriver driver(*machine, gpu);
    driver.start({VirtioGPU::controlQueue, VirtioGPU::cursorQueue});
    uint16_t sent[2] = {0, 0};
    auto send = [&](uint16_t queue, const testing::Request& request) {
        uint64_t response = driver.offerChain(queue, request.bytes(), queue == VirtioGPU::controlQueue ? 24 : 0);
        EXPECT_TRUE(driver.waitForUsed(queue, ++sent[queue]));
        if (!response) return uint32_t(0);
        auto bytes = driver.readGuest(response, 4);
        return uint32_t(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
    };
    // 64 × 32 pixels, blue with one green pixel at (5, 5); a 4 × 4 white cursor after them.
    const uint64_t pixels = testing::RingDriver::area + 0x800000, cursorPixels = pixels + 0x4000;
    std::vector<uint8_t> picture(64 * 32 * 4, 0);
    for (size_t i = 0; i < picture.size(); i += 4) picture[i] = 0xFF;
    picture[(5 * 64 + 5) * 4] = 0;
    picture[(5 * 64 + 5) * 4 + 1] = 0xFF;
    driver.writeGuest(pixels, picture);
    driver.writeGuest(cursorPixels, std::vector<uint8_t>(4 * 4 * 4, 0xFF));
    uint64_t firmwareSignature = facade->screenSignature();

    EXPECT_EQ(send(0, testing::create2D(1, 64, 32)), VirtioGPU::okNoData);
    EXPECT_EQ(send(0, testing::attach(1, {{pixels, uint32_t(picture.size())}})), VirtioGPU::okNoData);
    EXPECT_EQ(send(0, testing::setScanout(0, 1, 0, 0, 64, 32)), VirtioGPU::okNoData);
    EXPECT_EQ(send(0, testing::transfer(1, 0, 0, 64, 32)), VirtioGPU::okNoData);
    testing::Request flushAll(VirtioGPU::resourceFlush);
    flushAll.u32(0).u32(0).u32(64).u32(32).u32(1).u32(0);
    EXPECT_EQ(send(0, flushAll), VirtioGPU::okNoData);

    auto frame = facade->latestFrame();
    ASSERT_TRUE(frame) << gpu.statusText();
    EXPECT_EQ(frame->second, (graphics::Rect{0, 0, 64, 32})) << "after the firmware's screen, all of it changed";
    const uint8_t* green = frame->first.pixels() + 5 * frame->first.stride() + 5 * 4;
    EXPECT_EQ(green[1], 0xFF);
    EXPECT_EQ(green[0], 0);
    EXPECT_FALSE(facade->latestFrame()) << "nothing new since";
    EXPECT_NE(facade->screenSignature(), firmwareSignature);
    auto current = facade->currentScreen();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->pixels()[0], 0xFF) << "the current screen is the guest's";

    // A partial update: the frame says which part changed.
    picture[0] = 0x10;
    driver.writeGuest(pixels, picture);
    uint64_t before = facade->screenSignature();
    EXPECT_EQ(send(0, testing::transfer(1, 0, 0, 8, 8)), VirtioGPU::okNoData);
    testing::Request flushCorner(VirtioGPU::resourceFlush);
    flushCorner.u32(0).u32(0).u32(8).u32(8).u32(1).u32(0);
    EXPECT_EQ(send(0, flushCorner), VirtioGPU::okNoData);
    EXPECT_NE(facade->screenSignature(), before);
    frame = facade->latestFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->second, (graphics::Rect{0, 0, 8, 8}));
    EXPECT_EQ(frame->first.pixels()[0], 0x10);

    // The guest hands its cursor to the host: listeners hear of it, and screen images draw it.
    std::vector<HostPointer> seen;
    facade->addPointerListener([&](const HostPointer& pointer) { seen.push_back(pointer); });
    EXPECT_EQ(send(0, testing::create2D(2, 4, 4)), VirtioGPU::okNoData);
    EXPECT_EQ(send(0, testing::attach(2, {{cursorPixels, 64}})), VirtioGPU::okNoData);
    EXPECT_EQ(send(0, testing::transfer(2, 0, 0, 4, 4)), VirtioGPU::okNoData);
    send(1, testing::cursor(VirtioGPU::updateCursor, 0, 20, 10, 2, 1, 1));
    ASSERT_TRUE(waitOnMain([&] { return !seen.empty() && seen.back().cursor && seen.back().place; }, 5s));
    EXPECT_TRUE(seen.back().isMacs);
    EXPECT_EQ(seen.back().place->x, 20);
    auto image = facade->screenImage();
    ASSERT_TRUE(image);
    const uint8_t* drawn = image->pixels() + 10 * image->stride() + 20 * 4;  // inside the cursor at (19, 9)
    EXPECT_EQ(drawn[0], 0xFF);
    EXPECT_EQ(drawn[1], 0xFF) << "white cursor over blue";
    EXPECT_EQ(drawn[2], 0xFF);
    EXPECT_EQ(current->pixels()[(10 * 64 + 20) * 4 + 1], 0) << "the live screen has no pointer in it";
    current.reset();
    frame.reset();
    machine.reset();

    // A saved session brings the guest's picture and cursor back.
    facade->suspend(work / "session", false, nullptr);
    ASSERT_TRUE(waitOnMain([&] { return stopCount() == 1; }));
    auto restored = make("screen");
    std::vector<HostPointer> told;
    restored->addPointerListener([&](const HostPointer& pointer) { told.push_back(pointer); });
    restored->prepare(work / "session");
    ASSERT_TRUE(waitOnMain([&] { return !told.empty() && told.back().cursor; }, 5s)) << "the cursor is told at once";
    auto screen = restored->currentScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->pixels()[5 * screen->stride() + 5 * 4 + 1], 0xFF) << "the guest's picture, not the firmware's";
    screen.reset();
    stopAndWait(*restored);
}

TEST(VirtualMachineSettings, DisplayIdentification) {
    auto data = VirtualMachine::displayIdentification(1920, 1080);
    ASSERT_GE(data.size(), 256u);
    EXPECT_EQ(data.size() % 128, 0u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 8), (std::vector<uint8_t>{0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
}

TEST_F(FacadeTest, DiagnosticDisplayToggle) {
    auto facade = make("counter");
    const std::vector<DisplaySize> sizes{{1920, 1080}, {0, 0}, {800, 600}, {640, 480}};
    ::testing::internal::CaptureStderr();
    facade->applyDisplayRequest(sizes);
    auto requests = facade->moreDisplayRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].first, 1);
    EXPECT_EQ(requests[1].first, 3);
    facade->applyDisplayRequest(sizes);
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(facade->moreDisplayRequests().empty());
    EXPECT_NE(trace.find("[korvane] displays 1 to 4 on"), std::string::npos) << trace;
    EXPECT_NE(trace.find("[korvane] displays 1 to 4 off"), std::string::npos) << trace;
}

TEST(VirtualMachineSettings, MACAddresses) {
    EXPECT_EQ(VirtualMachine::macAddress(""), (std::array<uint8_t, 6>{0x52, 0x54, 0x00, 0x22, 0x23, 0x25}));
    EXPECT_EQ(VirtualMachine::macAddress("abc"), (std::array<uint8_t, 6>{0x52, 0x54, 0x00, 0x41, 0x57, 0x4b}));
    EXPECT_EQ(VirtualMachine::localNetworkMACAddress("abc"), VirtualMachine::macAddress("abc/local"));
}

TEST_F(FacadeTest, NetworkLinkFollowsTheOwner) {
    auto facade = make("counter", [](VirtualMachine::Configuration& c) { c.networkIdentity = "test"; });
    EXPECT_EQ(facade->networkBytesReceived(), 0u);
    facade->prepare();
    auto machine = facade->currentMachine();
    ASSERT_TRUE(machine && machine->network());
    EXPECT_EQ(machine->network()->mac, VirtualMachine::macAddress("test"));
    EXPECT_FALSE(machine->localNetwork()) << "no second card unless asked for";
    EXPECT_TRUE(machine->network()->isConnected());
    facade->setNetworkConnected(false);
    EXPECT_FALSE(machine->network()->isConnected());
    EXPECT_FALSE(facade->configuration().networkConnected);
    EXPECT_EQ(facade->networkBytesReceived(), 0u) << "the guest never drove the card";
    machine.reset();
    stopAndWait(*facade);
}

TEST_F(FacadeTest, SharedFoldersAndAudioPermissions) {
    auto without = make("counter");
    without->setSharedFolders(std::vector<FolderShare>{{"home", "/tmp", false, false}});
    EXPECT_FALSE(without->configuration().sharedFolders) << "no shared-folder device: nothing changes";

    auto with = make("counter", [](VirtualMachine::Configuration& c) { c.sharedFolders = std::vector<FolderShare>{}; });
    with->setSharedFolders(std::vector<FolderShare>{{"home", "/tmp", true, false}});
    ASSERT_TRUE(with->configuration().sharedFolders);
    EXPECT_EQ(with->configuration().sharedFolders->at(0).name, "home");
    with->setSharedFolders(std::nullopt);
    with->setSharedFolders(std::vector<FolderShare>{});
    EXPECT_FALSE(with->configuration().sharedFolders) << "once absent, it stays absent";

    with->setAudioAllowed(false, true);
    EXPECT_FALSE(with->configuration().speakerAllowed);
    EXPECT_TRUE(with->configuration().microphoneAllowed);
}

// A TCP socket on 127.0.0.1; listening on a port the system picks, or connected to a port.
struct LoopbackSocket {
    int fd = -1;
    uint16_t port = 0;
    LoopbackSocket() = default;
    LoopbackSocket(const LoopbackSocket&) = delete;
    ~LoopbackSocket() {
        if (fd >= 0) ::close(fd);
    }
    static sockaddr_in address(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static std::unique_ptr<LoopbackSocket> listening() {
        auto s = std::make_unique<LoopbackSocket>();
        s->fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = address(0);
        socklen_t length = sizeof a;
        if (::bind(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s->fd, 4) != 0 ||
            ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return nullptr;
        s->port = ntohs(a.sin_port);
        return s;
    }
    // Null when nothing listens on the port.
    static std::unique_ptr<LoopbackSocket> connected(uint16_t port) {
        auto s = std::make_unique<LoopbackSocket>();
        s->fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = address(port);
        if (::connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
        s->port = port;
        return s;
    }
    // Whether the other side closes the connection within the time.
    bool closedByPeer(int milliseconds = 2000) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, milliseconds) != 1) return false;
        char byte;
        return ::recv(fd, &byte, 1, 0) == 0;
    }
};

uint16_t freePort() {
    auto probe = LoopbackSocket::listening();
    return probe ? probe->port : 0;
}

// Host ports listen while a machine runs and follow the owner's changes; a host port that is
// taken is reported on every call; the listeners close when the machine stops.
TEST_F(FacadeTest, PortForwardsFollowTheMachine) {
    uint16_t port = freePort();
    auto taken = LoopbackSocket::listening();
    ASSERT_TRUE(port && taken);
    auto facade = make("counter", [&](VirtualMachine::Configuration& c) {
        c.networkIdentity = "test";
        c.portForwards = {{port, 80}};
    });
    EXPECT_FALSE(LoopbackSocket::connected(port)) << "nothing listens before a machine runs";
    facade->prepare();
    EXPECT_TRUE(LoopbackSocket::connected(port));

    const std::vector<PortForward> both{{port, 80}, {taken->port, 22}};
    for (int call = 0; call < 2; ++call)
        EXPECT_EQ(facade->setPortForwards(both), (std::vector<PortForward>{{taken->port, 22}})) << "call " << call;
    EXPECT_EQ(facade->configuration().portForwards, both);

    // With the link up a connection goes to the user-mode network, which waits for the guest;
    // with the main card's link down it is closed at once.
    auto handed = LoopbackSocket::connected(port);
    ASSERT_TRUE(handed);
    EXPECT_FALSE(handed->closedByPeer(200));
    facade->setNetworkConnected(false);
    auto refused = LoopbackSocket::connected(port);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->closedByPeer());
    facade->setNetworkConnected(true);

    const struct {
        const char* name;
        std::vector<PortForward> forwards;
        bool listens;
    } changes[] = {
        {"removed", {}, false},
        {"added again", {{port, 81}}, true},
        {"another guest port", {{port, 8080}}, true},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(facade->setPortForwards(c.forwards).empty());
        EXPECT_EQ(bool(LoopbackSocket::connected(port)), c.listens);
    }

    stopAndWait(*facade);
    EXPECT_FALSE(LoopbackSocket::connected(port)) << "the machine's end closes the listeners";
    EXPECT_TRUE(facade->setPortForwards(both).empty()) << "without a machine the forwards are only stored";
    EXPECT_EQ(facade->configuration().portForwards, both);
    EXPECT_FALSE(LoopbackSocket::connected(port));

    ::testing::internal::CaptureStderr();
    facade->prepare();
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("port " + std::to_string(taken->port) + " of the Mac's is taken"), std::string::npos)
        << "a new run reports a taken port again: " << trace;
    EXPECT_TRUE(LoopbackSocket::connected(port));
}

// A guest reset builds a new machine; its forwards keep listening across the rebuild.
TEST_F(FacadeTest, PortForwardsOutliveAGuestReset) {
    uint16_t port = freePort();
    ASSERT_TRUE(port);
    auto facade = make("reset", [&](VirtualMachine::Configuration& c) {
        c.networkIdentity = "test";
        c.portForwards = {{port, 80}};
    });
    facade->prepare();
    ASSERT_TRUE(waitOnMain([&] {
        std::lock_guard guard(lock);
        return restarts > 0;
    }));
    EXPECT_GE(facade->machinesMade(), 2);
    EXPECT_TRUE(LoopbackSocket::connected(port));
}

// Switching the first card to a host interface keeps the card, takes its link down for 2 s and
// closes the port forwards (they only work on the user-mode network); switching back reopens them.
// A relink that falls due while paused waits for the resume.
TEST_F(FacadeTest, NetworkInterfaceSwitchKeepsTheCard) {
    uint16_t port = freePort();
    ASSERT_TRUE(port);
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto facade = make("counter", [&](VirtualMachine::Configuration& c) {
        c.networkIdentity = "test";
        c.portForwards = {{port, 80}};
    });
    facade->prepare();
    auto card = facade->currentMachine()->networkCard();
    ASSERT_TRUE(card);
    EXPECT_FALSE(facade->guestAddress()) << "the guest hasn't sent anything";
    EXPECT_FALSE(facade->localNetworkGuestAddress()) << "no second card";
    ASSERT_TRUE(LoopbackSocket::connected(port));

    auto host = VmnetInterface::open(VmnetInterface::Mode::shared(1500));
    facade->setNetworkInterface(host);
    EXPECT_EQ(facade->currentMachine()->networkCard(), card) << "only the backend changes";
    EXPECT_TRUE(std::dynamic_pointer_cast<VmnetBackend>(card->network()));
    EXPECT_FALSE(card->isConnected());
    EXPECT_FALSE(LoopbackSocket::connected(port)) << "forwards need the user-mode network";
    clock->advance(std::chrono::milliseconds(1900));
    EXPECT_FALSE(card->isConnected());
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(card->isConnected()) << "the link comes back 2 s later";

    auto backend = card->network();
    facade->setNetworkInterface(host);
    EXPECT_EQ(card->network(), backend) << "the same interface again changes nothing";
    EXPECT_TRUE(card->isConnected());

    facade->pause();
    facade->setNetworkInterface(nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<UserNetwork>(card->network()));
    EXPECT_TRUE(LoopbackSocket::connected(port)) << "back on the user-mode network the forwards listen again";
    clock->advance(std::chrono::seconds(3));
    EXPECT_FALSE(card->isConnected()) << "a paused machine gets its link at resume";
    facade->resume();
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(card->isConnected());
    card.reset();
    stopAndWait(*facade);
}

// A machine restored onto a host interface starts with its card unlinked; a second after start the
// guest is told to re-read the link, and two seconds later the link is up again.
TEST_F(FacadeTest, RestoredCardComesBackToTheHostNetwork) {
    auto host = VmnetInterface::open(VmnetInterface::Mode::shared(1500));
    auto onHost = [&](VirtualMachine::Configuration& c) {
        c.networkIdentity = "test";
        c.networkInterface = host;
    };
    auto first = make("counter", onHost);
    first->prepare();
    first->suspend(work / "session", false, nullptr);
    ASSERT_TRUE(waitOnMain([&] { return stopCount() == 1; }));

    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped(clock);
    auto second = make("counter", onHost);
    second->prepare(work / "session");
    auto card = second->currentMachine()->networkCard();
    ASSERT_TRUE(card);
    EXPECT_FALSE(card->isConnected());
    uint8_t generation = card->transportState().configGeneration;
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(card->transportState().configGeneration, uint8_t(generation + 1)) << "the guest is told at once";
    EXPECT_FALSE(card->isConnected());
    clock->advance(std::chrono::seconds(2));
    EXPECT_TRUE(card->isConnected());
    card.reset();
    stopAndWait(*second);
}

// A device that answers nothing, for the ports.
class PlainUSBDevice final : public USBDevice {
public:
    std::optional<Bytes> control(uint8_t, uint8_t, uint16_t, uint16_t, uint16_t, std::span<const uint8_t>) override {
        return std::nullopt;
    }
    std::optional<Bytes> receive(int, int) override { return std::nullopt; }
    int speed() const override { return 3; }
};

// A host device that answers every status request at once; it remembers being given back.
class AnsweringHostDevice final : public usbhost::HostDevice {
public:
    std::string name() const override { return "Test Device"; }
    usbhost::Speed speed() const override { return usbhost::Speed::high; }
    std::vector<uint8_t> deviceDescriptor() const override { return std::vector<uint8_t>(18, 0); }
    usbhost::ControlResult controlTransfer(const usbhost::ControlRequest&, uint16_t inLength, std::span<const uint8_t>,
                                           std::chrono::milliseconds) override {
        return usbhost::ControlResult::success(std::vector<uint8_t>(inLength, 0));
    }
    void abortTransfers() override { aborted = true; }
    void close() override { closed = true; }
    std::atomic<bool> aborted = false, closed = false;
};

// Where a device sits on the machine's controller; 0 when it is on no port.
int portOf(Machine& machine, const std::shared_ptr<USBDevice>& device) {
    XHCIController& usb = machine.usb();
    for (int port = 1; port <= usb.portCount(); ++port)
        if (usb.portDevice(port) == device) return port;
    return 0;
}

TEST_F(FacadeTest, USBDevicesFollowTheMachines) {
    auto facade = make("reset");
    auto early = std::make_shared<PlainUSBDevice>();
    auto waiting = facade->plugUSBDevice(early);
    EXPECT_EQ(facade->usbConnections().size(), 1u) << "without a machine the device waits";
    facade->prepare();
    ASSERT_TRUE(waitOnMain([&] {
        std::lock_guard guard(lock);
        return restarts > 0;
    }));
    auto machine = facade->currentMachine();
    ASSERT_TRUE(machine);
    EXPECT_GT(portOf(*machine, early), 0) << "every new machine gets the device again";
    EXPECT_GT(portOf(*machine, facade->keyboard()), 0) << "the facade's own input devices";
    EXPECT_GT(portOf(*machine, facade->mouse()), portOf(*machine, facade->tablet()));

    // Three more fill the free ports; a fifth finds none and leaves nothing behind.
    std::vector<std::shared_ptr<VirtualMachine::USBConnection>> connections{waiting};
    for (int i = 0; i < 3; ++i) connections.push_back(facade->plugUSBDevice(std::make_shared<PlainUSBDevice>()));
    try {
        facade->plugUSBDevice(std::make_shared<PlainUSBDevice>());
        ADD_FAILURE() << "a fifth device found a port";
    } catch (const VirtualMachine::USBError& error) {
        EXPECT_EQ(error.kind, VirtualMachine::USBError::Kind::noFreePort);
    }
    EXPECT_EQ(facade->usbConnections(), connections);
    facade->detachUSB(connections[1]);
    // The guest resets over and over, so each check looks at the machine the facade has now.
    auto current = [&] { return facade->currentMachine(); };
    EXPECT_TRUE(waitOnMain([&] {
        auto now = current();
        return now && portOf(*now, connections[1]->device) == 0;
    }));
    EXPECT_EQ(facade->usbConnections().size(), 3u);
    facade->detachUSB(connections[1]);  // not plugged any more: nothing happens
    EXPECT_EQ(facade->usbConnections().size(), 3u);

    EXPECT_THROW(facade->plugUSBDisk(work / "missing.img"), EngineError);
    EXPECT_EQ(facade->usbConnections().size(), 3u);
    std::ofstream(work / "stick.img").write(std::string(1 << 20, '\0').data(), 1 << 20);
    auto disk = facade->plugUSBDisk(work / "stick.img");
    std::vector<std::shared_ptr<USBStorage>> storage;
    EXPECT_TRUE(waitOnMain([&] {
        auto now = current();
        storage = now ? now->usb().storageDevices() : decltype(storage){};
        return storage.size() == 1;
    }));
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_EQ(storage[0], disk->device);
    EXPECT_EQ(storage[0]->blockSize(), 512u);

    // A passed-through device answers, is plugged, and is given back when detached.
    facade->detachUSB(disk);
    auto host = std::make_shared<AnsweringHostDevice>();
    std::shared_ptr<VirtualMachine::USBConnection> attached;
    std::atomic<bool> done = false;
    facade->attachUSBDevice(host, [&](std::shared_ptr<VirtualMachine::USBConnection> connection, std::exception_ptr error) {
        EXPECT_FALSE(error);
        attached = connection;
        done = true;
    });
    ASSERT_TRUE(waitOnMain([&] { return done.load(); }, 10s));
    ASSERT_TRUE(attached);
    EXPECT_TRUE(waitOnMain([&] {
        auto now = current();
        return now && portOf(*now, attached->device) > 0;
    }));
    facade->detachUSB(attached);
    EXPECT_TRUE(host->aborted);
    EXPECT_TRUE(host->closed);
    machine.reset();
    stopAndWait(*facade);
}

TEST_F(FacadeTest, CameraAndBluetoothDongle) {
    auto facade = make("counter");
    facade->prepare();
    auto machine = facade->currentMachine();
    auto pattern = std::make_shared<CameraTestPattern>();
    facade->setCamera(pattern);
    auto connections = facade->usbConnections();
    ASSERT_EQ(connections.size(), 1u);
    auto camera = std::dynamic_pointer_cast<USBCamera>(connections[0]->device);
    ASSERT_TRUE(camera);
    int port = portOf(*machine, camera);
    EXPECT_GT(port, 0);
    facade->setCamera(std::make_shared<CameraTestPattern>());
    EXPECT_EQ(portOf(*machine, camera), port) << "a second feed keeps the camera plugged";
    {
        std::lock_guard guard(camera->lock);
        EXPECT_NE(camera->feed(), pattern);
    }
    facade->pause();
    {
        std::lock_guard guard(camera->lock);
        EXPECT_TRUE(camera->held);
    }
    facade->resume();
    {
        std::lock_guard guard(camera->lock);
        EXPECT_FALSE(camera->held);
    }
    facade->setCamera(nullptr);
    EXPECT_EQ(portOf(*machine, camera), 0);
    EXPECT_TRUE(facade->usbConnections().empty());

    const std::array<uint8_t, 6> address{1, 2, 3, 4, 5, 6};
    facade->setBluetooth(std::make_shared<BluetoothFakeRadio>(), address);
    ASSERT_EQ(facade->usbConnections().size(), 1u);
    auto first = std::dynamic_pointer_cast<USBBluetooth>(facade->usbConnections()[0]->device);
    ASSERT_TRUE(first);
    int64_t generation = first->controller()->linkGeneration();
    facade->pause();
    facade->setBluetooth(std::make_shared<BluetoothFakeRadio>(), address);
    ASSERT_EQ(facade->usbConnections().size(), 1u);
    auto second = std::dynamic_pointer_cast<USBBluetooth>(facade->usbConnections()[0]->device);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first) << "a dongle is replaced, never given a new radio";
    EXPECT_EQ(portOf(*machine, first), 0);
    EXPECT_GT(portOf(*machine, second), 0);
    EXPECT_TRUE(waitOnMain([&] { return second->controller()->paused(); }, 5s)) << "made while paused";
    ASSERT_TRUE(waitOnMain([&] { return first->controller()->linkGeneration() > generation; }, 5s)) << "the old links are dropped";
    facade->resume();
    EXPECT_TRUE(waitOnMain([&] { return !second->controller()->paused(); }, 5s));
    facade->setBluetooth(nullptr, address);
    EXPECT_TRUE(facade->usbConnections().empty());
    machine.reset();
    stopAndWait(*facade);
}

TEST_F(FacadeTest, ConfiguredUSBStorage) {
    std::ofstream(work / "installer.iso").write(std::string(1 << 20, '\0').data(), 1 << 20);
    auto facade = make("counter", [&](VirtualMachine::Configuration& c) { c.dvd = work / "installer.iso"; });
    facade->prepare();
    auto storage = facade->currentMachine()->usb().storageDevices();
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_TRUE(storage[0]->isOptical());
    EXPECT_EQ(storage[0]->blockSize(), 2048u);
    stopAndWait(*facade);

    auto missing = make("counter", [&](VirtualMachine::Configuration& c) { c.usbDisk = work / "missing.img"; });
    EXPECT_THROW(missing->prepare(), EngineError) << "an image that can't be opened ends the build";
    EXPECT_EQ(missing->state(), VirtualMachine::State::stopped);
}

TEST(VirtualMachineSettings, SpinValue) {
    const struct { const char* text; std::optional<uint32_t> value; } cases[] = {
        {"0", 0u}, {"+42", 42u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-5", std::nullopt},
        {" 5", std::nullopt}, {"5 ", std::nullopt}, {"", std::nullopt}, {"0x10", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(spinSetting(c.text), c.value) << c.text;
    EXPECT_EQ(spinSetting(nullptr), std::nullopt);
}

}  // namespace
}  // namespace korvane
