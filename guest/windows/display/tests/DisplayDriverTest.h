#pragma once
// The fixture of the display driver's tests: a graphics kernel with the driver loaded, time on a
// virtual clock, and the model's checks (interrupt levels, lock order, leaks) at the end of every
// test.
#include "guest/windows/display/GuestGpu3D.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/windows/GraphicsKernel.h"
#include "platform/windows/WindowsKernel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class DisplayDriverTest : public testing::Test {
protected:
    using WindowsKernel = windowsmodel::WindowsKernel;

    void SetUp() override {
        WindowsKernel::takeFaults();
        WindowsKernel::clearRegistry();
        WindowsKernel::takeDebugLines();
        WindowsKernel::forgetLockOrder();
    }
    void TearDown() override {
        WindowsKernel::runQueuedDpcs();
        WindowsKernel::checkPoolEmpty();
        EXPECT_EQ(WindowsKernel::takeFaults(), std::vector<std::string>{});
    }

    void setDebugLevel(uint32_t level) {
        WindowsKernel::setRegistryDword(graphics.registryPath() + u"\\Parameters", u"DebugLevel", level);
    }
    NTSTATUS load() { return graphics.loadDriver(&GuestGpu3DDriverEntry); }

    static bool printed(const std::vector<std::string>& lines, const std::string& text) {
        for (auto& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scopedClock{clock};
    windowsmodel::GraphicsKernel graphics;
};
