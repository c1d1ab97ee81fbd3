#include "hypervisor/gpu/WindowsGPUTimeout.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(WindowsGPUTimeout, ParsesTheToolsValue) {
    const struct {
        const char* value;
        std::optional<WindowsGPUTimeout> expected;
    } cases[] = {
        {"none", WindowsGPUTimeout::never()},
        {"2", WindowsGPUTimeout::after(2s)},
        {"60", WindowsGPUTimeout::after(60s)},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"-3", std::nullopt},
        {"+3", std::nullopt},
        {"2.5", std::nullopt},
        {"soon", std::nullopt},
        {"None", std::nullopt},
        {" 2", std::nullopt},
        {"99999999999999999999999", WindowsGPUTimeout::after(std::chrono::seconds(INT64_MAX / 1'000'000'000))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(WindowsGPUTimeout::parse(c.value), c.expected);
    }
}

TEST(WindowsGPUTimeout, EqualityAndFenceTimeouts) {
    EXPECT_NE(WindowsGPUTimeout::never(), WindowsGPUTimeout::after(60s));
    EXPECT_EQ(WindowsGPUTimeout::never(), WindowsGPUTimeout::never());
    EXPECT_EQ(WindowsGPUTimeout::after(2s), WindowsGPUTimeout::after(2000ms));
    EXPECT_EQ(std::optional<WindowsGPUTimeout>(), std::optional<WindowsGPUTimeout>());
    EXPECT_NE(std::optional<WindowsGPUTimeout>(), std::optional(WindowsGPUTimeout::never()));

    EXPECT_EQ(guestFenceTimeoutNanoseconds(std::nullopt), 0u);
    EXPECT_EQ(guestFenceTimeoutNanoseconds(WindowsGPUTimeout::never()), UINT64_MAX);
    EXPECT_EQ(guestFenceTimeoutNanoseconds(WindowsGPUTimeout::after(500ms)), 1'000'000'000u);
    EXPECT_EQ(guestFenceTimeoutNanoseconds(WindowsGPUTimeout::after(2500ms)), 2'000'000'000u);
    EXPECT_EQ(guestFenceTimeoutNanoseconds(WindowsGPUTimeout::after(60s)), 60'000'000'000u);
}

}  // namespace
}  // namespace korvane
