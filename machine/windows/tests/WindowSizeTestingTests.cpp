#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "machine/devices/DeviceLog.h"
#include "machine/windows/WindowSizeTesting.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

TEST(WindowSizeTesting, ParsesTheList) {
    auto sizes = WindowSizeTesting::parseSizes("1280x800, 1024.5x768,bad,0x10,10x,x10,7x7x7 640x480");
    EXPECT_EQ(sizes, (std::vector<std::pair<double, double>>{{1280, 800}, {1024.5, 768}, {640, 480}}));
}

TEST(WindowSizeTesting, NothingWithoutSizes) {
    EXPECT_FALSE(WindowSizeTesting::start("", nullptr, nullptr));
    EXPECT_FALSE(WindowSizeTesting::start("junk", nullptr, nullptr));
}

TEST(WindowSizeTesting, EachSignalStepsToTheNextSizeAndLogsTheDescription) {
    std::vector<std::string> logged;
    auto previous = setDeviceLogSink([&](const std::string& line) { logged.push_back(line); });
    std::vector<std::pair<double, double>> resized;
    auto driver = WindowSizeTesting::start("800x600,1024x768", [&](double w, double h) { resized.emplace_back(w, h); },
                                           [] { return std::string("screen 1:1"); });
    ASSERT_TRUE(driver);
    for (int i = 0; i < 3; ++i) {
        size_t before = resized.size();
        ::kill(getpid(), WindowSizeTesting::signal());
        for (int wait = 0; wait < 500 && resized.size() == before; ++wait) {
            dispatch::settle();
            usleep(2000);
        }
    }
    EXPECT_EQ(resized, (std::vector<std::pair<double, double>>{{800, 600}, {1024, 768}, {800, 600}}));
    EXPECT_EQ(logged.back(), "Window sizes: 800x600: screen 1:1");
    setDeviceLogSink(previous);
}

}  // namespace
}  // namespace brisel
