#include "hypervisor/bluetooth/BluetoothController.h"

#include "hypervisor/bluetooth/BluetoothFakeRadio.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace korvane {
namespace {

std::shared_ptr<BluetoothController> makeController(
    BluetoothController::Mode mode = BluetoothController::Mode::dual) {
    return std::make_shared<BluetoothController>(std::make_shared<BluetoothFakeRadio>(),
                                                 std::array<uint8_t, 6>{6, 5, 4, 3, 2, 1}, mode);
}

TEST(BluetoothController, SettingsAreReadOnceWhenItIsMade) {
    const struct {
        const char* pace;
        const char* trace;
        double attPace;
        bool traced;
    } cases[] = {
        {nullptr, nullptr, 0.015, false},
        {"30", "usb,bluetooth", 0.030, true},
        {"2.5", "bluetoothx", 0.0025, false},
        {"fast", ",bluetooth,", 0.015, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pace ? c.pace : "(none)");
        c.pace ? setenv("KORVANE_BLUETOOTH_ATT_PACE_MS", c.pace, 1) : unsetenv("KORVANE_BLUETOOTH_ATT_PACE_MS");
        c.trace ? setenv("KORVANE_TRACE", c.trace, 1) : unsetenv("KORVANE_TRACE");
        auto controller = makeController();
        unsetenv("KORVANE_BLUETOOTH_ATT_PACE_MS");
        unsetenv("KORVANE_TRACE");
        EXPECT_DOUBLE_EQ(controller->attPace(), c.attPace);
        EXPECT_EQ(controller->trace(), c.traced);
        EXPECT_EQ(controller->queue().label(), "Korvane Bluetooth");
    }
}

TEST(BluetoothController, PausingIsDoneOnItsQueue) {
    auto controller = makeController();
    EXPECT_FALSE(controller->paused());
    controller->setPaused(true);
    dispatch::settle();
    EXPECT_TRUE(controller->paused());
    controller->setPaused(true);
    controller->setPaused(false);
    dispatch::settle();
    EXPECT_FALSE(controller->paused());
}

TEST(BluetoothController, ResetLinksAdvancesTheLinkGenerationEachTime) {
    auto controller = makeController();
    EXPECT_EQ(controller->linkGeneration(), 0);
    controller->resetLinks();
    controller->resetLinks();
    // It happens on the queue, after what was queued before.
    controller->queue().sync([&] { EXPECT_EQ(controller->linkGeneration(), 2); });
    std::vector<uint8_t> answer;
    controller->sendEvent = [&](std::vector<uint8_t> event) { answer = std::move(event); };
    controller->receiveCommand({0x03, 0x0C, 0x00});  // HCI Reset drops the links too
    dispatch::settle();
    EXPECT_EQ(controller->linkGeneration(), 3);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
}

TEST(BluetoothController, CommandsItDoesNotKnowAreAnsweredAsUnknown) {
    auto controller = makeController(BluetoothController::Mode::lowEnergy);
    std::mutex lock;
    std::vector<std::vector<uint8_t>> events;
    controller->sendEvent = [&](std::vector<uint8_t> event) {
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
    };
    testing::internal::CaptureStderr();
    controller->receiveCommand({0x03, 0x0C});                    // too short: no answer
    controller->receiveCommand({0x35, 0x0C, 0x00});              // Host Number Of Completed Packets: none
    controller->receiveCommand({0x1A, 0x0C, 0x05, 0x03});        // a length past the end: what is there
    std::vector<uint8_t> long_(3 + 30, 0x11);
    long_[0] = 0x01;
    long_[1] = 0x20;
    long_[2] = 30;
    controller->receiveCommand(long_);
    dispatch::settle();
    std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (std::vector<uint8_t>{0x0E, 0x04, 0x01, 0x1A, 0x0C, 0x01}));
    EXPECT_EQ(events[1], (std::vector<uint8_t>{0x0E, 0x04, 0x01, 0x01, 0x20, 0x01}));
    EXPECT_NE(trace.find("command 0x0c1a (OGF 0x03 OCF 0x01a, unknown) not supported: 03\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("command 0x2001 (OGF 0x08 OCF 0x001, unknown) not supported: "
                         "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 \u2026(30)\n"),
              std::string::npos)
        << trace;
}

TEST(BluetoothController, WorkOutlivingTheControllerDoesNothing) {
    auto controller = makeController();
    dispatch::Queue queue = controller->queue();
    queue.async([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
    controller->resetLinks();
    controller->receiveCommand({0x03, 0x0C, 0x00});
    controller.reset();
    dispatch::settle();
}

}  // namespace
}  // namespace korvane
