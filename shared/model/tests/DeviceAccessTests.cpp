#include "shared/model/DeviceAccess.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace brisel {
namespace {

// A platform whose answers the test sets; it counts managers and camera prompts.
class FakePlatform final : public DeviceAccessPlatform {
public:
    std::atomic<DeviceAuthorization> bluetooth{DeviceAuthorization::notDetermined};
    std::atomic<DeviceAuthorization> camera{DeviceAuthorization::notDetermined};
    std::atomic<int> managers{0}, prompts{0};
    std::mutex lock;
    std::optional<dispatch::Queue> queue;
    std::function<void(bool)> update;
    bool cameraGrant = true;

    DeviceAuthorization bluetoothAuthorization() override { return bluetooth; }
    std::shared_ptr<void> makeBluetoothManager(const dispatch::Queue& q, std::function<void(bool)> u) override {
        ++managers;
        std::lock_guard guard(lock);
        queue = q;
        update = std::move(u);
        return std::make_shared<int>(0);
    }
    DeviceAuthorization cameraAuthorization() override { return camera; }
    void requestCameraAccess(std::function<void(bool)> granted) override {
        ++prompts;
        granted(cameraGrant);
    }
    // The manager's state update, delivered on the asker's queue as the platform would.
    void stateChanged(bool known) {
        std::lock_guard guard(lock);
        auto u = update;
        queue->sync([&] { u(known); });
    }
};

class DeviceAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform = std::make_shared<FakePlatform>();
        DeviceAccessPlatform::set(platform);
    }
    void TearDown() override { DeviceAccessPlatform::set(nullptr); }
    std::shared_ptr<std::optional<bool>> ask(dispatch::Task<bool> task) {
        auto answer = std::make_shared<std::optional<bool>>();
        dispatch::spawn(dispatch::main(), std::move(task), [answer](dispatch::Result<bool> r) { *answer = r.value(); });
        return answer;
    }
    void settle() {
        for (int i = 0; i < 100; ++i) {
            dispatch::drainMain();
            ::usleep(500);
        }
    }
    std::shared_ptr<FakePlatform> platform;
};

TEST_F(DeviceAccessTest, DeterminedAnswersComeAtOnce) {
    const struct {
        DeviceAuthorization state;
        bool allowed;
    } cases[] = {{DeviceAuthorization::allowedAlways, true},
                 {DeviceAuthorization::denied, false},
                 {DeviceAuthorization::restricted, false}};
    for (const auto& c : cases) {
        platform->bluetooth = c.state;
        platform->camera = c.state;
        auto bluetooth = ask(BluetoothAccess::ask());
        auto camera = ask(CameraAccess::ask());
        settle();
        EXPECT_EQ(*bluetooth, c.allowed);
        EXPECT_EQ(*camera, c.allowed);
    }
    EXPECT_EQ(platform->managers, 0);
    EXPECT_EQ(platform->prompts, 0);
}

TEST_F(DeviceAccessTest, AsksWhileUndeterminedShareOnePrompt) {
    auto first = ask(BluetoothAccess::ask());
    auto second = ask(BluetoothAccess::ask());
    settle();
    EXPECT_EQ(platform->managers, 1);
    platform->stateChanged(false);  // the manager's state still unknown
    settle();
    EXPECT_FALSE(first->has_value());
    platform->stateChanged(true);  // known, but the user hasn't answered
    settle();
    EXPECT_FALSE(first->has_value());
    platform->bluetooth = DeviceAuthorization::allowedAlways;
    platform->stateChanged(true);
    settle();
    EXPECT_EQ(*first, true);
    EXPECT_EQ(*second, true);

    // Undetermined again (as after a reset of the permission): a new manager for the next ask.
    platform->bluetooth = DeviceAuthorization::notDetermined;
    auto third = ask(BluetoothAccess::ask());
    settle();
    EXPECT_EQ(platform->managers, 2);
    platform->bluetooth = DeviceAuthorization::denied;
    platform->stateChanged(true);
    settle();
    EXPECT_EQ(*third, false);
}

TEST_F(DeviceAccessTest, TheCameraPromptAnswers) {
    platform->cameraGrant = false;
    auto answer = ask(CameraAccess::ask());
    settle();
    EXPECT_EQ(*answer, false);
    EXPECT_EQ(platform->prompts, 1);
    EXPECT_EQ(CameraAccess::settingsURL(), "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera");
    DeviceAccessPlatform::set(nullptr);
    auto standIn = ask(BluetoothAccess::ask());
    settle();
    EXPECT_EQ(*standIn, true);
}

}  // namespace
}  // namespace brisel
