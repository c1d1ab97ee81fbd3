#include <gtest/gtest.h>

#include <atomic>

#include "platform/camera/Camera.h"
#include "platform/dispatch/VirtualClock.h"

namespace camera {
namespace {

using namespace std::chrono_literals;

TEST(Camera, TheSimulatedCameraDeliversPicturesOfTheRequestUntilStopped) {
    auto clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed(clock);
    ASSERT_EQ(devices().size(), 1u);
    EXPECT_EQ(defaultDevice()->uniqueID, simulatedCameraID);
    EXPECT_FALSE(Capture::start("no such camera", {korvane::CameraPixelFormat::nv12, 64, 48, 10}, nullptr));
    std::atomic<int> pictures{0};
    std::atomic<size_t> size{0};
    auto capture = Capture::start(simulatedCameraID, {korvane::CameraPixelFormat::nv12, 64, 48, 10}, [&](std::vector<uint8_t> picture) {
        size = picture.size();
        ++pictures;
    });
    ASSERT_TRUE(capture);
    clock->advance(1s);
    dispatch::settle();
    EXPECT_GE(pictures.load(), 9);
    EXPECT_EQ(size.load(), 64u * 48 * 3 / 2);
    capture.reset();
    dispatch::settle();
    int seen = pictures;
    clock->advance(1s);
    dispatch::settle();
    EXPECT_EQ(pictures.load(), seen);
}

}  // namespace
}  // namespace camera
