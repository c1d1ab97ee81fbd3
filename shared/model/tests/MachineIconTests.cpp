#include "shared/model/MachineIcon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace brisel {
namespace {

TEST(MachineIcon, FullSizeRenderingsAreCached) {
    auto first = MachineIcon::image(GuestOS::linux, "apple.meditate", 1024);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 1024);
    EXPECT_EQ(MachineIcon::image(GuestOS::linux, "apple.meditate", 1024), first);
    EXPECT_NE(MachineIcon::image(GuestOS::macOS, "apple.meditate", 1024), first);  // another key
    auto small = MachineIcon::image(GuestOS::linux, "apple.meditate", 64);
    EXPECT_NE(MachineIcon::image(GuestOS::linux, "apple.meditate", 64), small);  // drawn anew
    EXPECT_EQ(MachineIcon::image(GuestOS::linux, "x", 0), nullptr);
    EXPECT_EQ(MachineIcon::cacheKey(GuestOS::windows, "shippingbox"), "windows shippingbox");
    if (const char* where = std::getenv("BRISEL_ICON_DUMP")) {  // to look at it: raw RGBA, 1024 × 1024
        std::ofstream out(where, std::ios::binary);
        out.write(reinterpret_cast<const char*>(first->rgba.data()), std::streamsize(first->rgba.size()));
    }
}

TEST(MachineIcon, GradientShadowAndSymbol) {
    auto icon = MachineIcon::image(GuestOS::windows, "square.grid.2x2.fill", 256);
    ASSERT_TRUE(icon);
    // Top of the square (unit 110, left of the symbol): hue 0.58, saturation 0.55, brightness 0.95.
    const uint8_t* top = icon->pixel(128, 28);
    EXPECT_EQ(top[3], 255);
    EXPECT_NEAR(top[2], 0.95 * 255, 3);                 // blue is the brightest channel
    EXPECT_NEAR(top[0], 0.95 * (1 - 0.55) * 255, 3);    // red is the least
    const uint8_t* bottom = icon->pixel(128, 228);
    EXPECT_NEAR(bottom[2], 0.62 * 255, 4);
    EXPECT_NEAR(bottom[0], 0.62 * (1 - 0.75) * 255, 4);
    // The symbol is white in its cells; the gaps between them show the square.
    const uint8_t* cell = icon->pixel(128 - 24, 125 - 24);
    EXPECT_EQ(cell[0], 255);
    EXPECT_EQ(cell[1], 255);
    const uint8_t* gap = icon->pixel(128, 125);
    EXPECT_LT(gap[0], 200);
    // The shadow falls below the square, not above it.
    EXPECT_GT(icon->pixel(128, 234)[3], icon->pixel(128, 21)[3]);
    EXPECT_EQ(icon->pixel(2, 2)[3], 0);
}

TEST(MachineIcon, UnknownSymbolLeavesTheSquareBare) {
    EXPECT_FALSE(MachineIcon::knowsSymbol("no.such.symbol"));
    for (const char* name : {"shippingbox", "apple.terminal", "apple.logo", "square.grid.2x2.fill", "apple.meditate"})
        EXPECT_TRUE(MachineIcon::knowsSymbol(name)) << name;
    auto bare = MachineIcon::image(GuestOS::macOS, "no.such.symbol", 128);
    for (int y = 20; y < 108; ++y)
        for (int x = 20; x < 108; ++x) ASSERT_LT(bare->pixel(x, y)[0], 250) << x << "," << y;
}

}  // namespace
}  // namespace brisel
