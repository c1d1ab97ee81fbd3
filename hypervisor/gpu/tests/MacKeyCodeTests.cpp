#include "hypervisor/gpu/MacKeyCode.h"

#include <gtest/gtest.h>

#include <set>

namespace korvane {
namespace {

TEST(MacKeyCode, MapsKeysToTheirUsages) {
    const struct {
        uint16_t code;
        std::optional<uint8_t> usage;
    } cases[] = {
        {0x00, 0x04},         {0x0A, 0x64}, {0x72, 0x49}, {0x47, 0x53}, {0x6E, 0x65}, {0x5D, 0x89},
        {0x68, 0x90},         {0x66, 0x91}, {0x36, 0xE7}, {0x3B, 0xE0}, {0x7E, 0x52}, {0x3F, std::nullopt},
        {0x48, std::nullopt}, {0x34, std::nullopt}, {0x7F, std::nullopt}, {0xFFFF, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(MacKeyCode::hidUsage(c.code), c.usage);
    }
    // 116 keys, no two on one usage.
    std::set<uint8_t> usages;
    int keys = 0;
    for (uint16_t code = 0; code < 0x100; ++code)
        if (auto usage = MacKeyCode::hidUsage(code)) {
            ++keys;
            usages.insert(*usage);
        }
    EXPECT_EQ(keys, 116);
    EXPECT_EQ(usages.size(), 116u);
}

TEST(MacKeyCode, ModifiersAreCapsLockAndTheEightModifierKeys) {
    EXPECT_TRUE(MacKeyCode::isModifierUsage(0x39));
    EXPECT_TRUE(MacKeyCode::isModifierUsage(0xE0));
    EXPECT_TRUE(MacKeyCode::isModifierUsage(0xE7));
    EXPECT_TRUE(MacKeyCode::isModifierUsage(0x1E7));  // only the low byte counts
    EXPECT_FALSE(MacKeyCode::isModifierUsage(0xE8));
    EXPECT_FALSE(MacKeyCode::isModifierUsage(0x38));
}

}  // namespace
}  // namespace korvane
