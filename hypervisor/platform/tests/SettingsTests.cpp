#include "hypervisor/platform/Settings.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace korvane;

TEST(Settings, TraceListMatchesWholeWordsExactly) {
    const struct { const char* list; const char* category; bool on; } cases[] = {
        {"bluetooth,,camera", "bluetooth", true},
        {"bluetooth,,camera", "camera", true},
        {" bluetooth", "bluetooth", false},
        {"Bluetooth", "bluetooth", false},
        {"bluetoothx", "bluetooth", false},
        {"", "tpm", false},
        {",,tpm,", "tpm", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.category);
        EXPECT_EQ(traceListContains(c.list, c.category), c.on);
    }
}

TEST(Settings, TraceEnabledReadsTheEnvironment) {
    setenv("KORVANE_TRACE", "bluetooth,,camera", 1);
    EXPECT_TRUE(traceEnabled("camera"));
    EXPECT_FALSE(traceEnabled("tpm"));
    unsetenv("KORVANE_TRACE");
    EXPECT_FALSE(traceEnabled("camera"));
}

TEST(Settings, AttPaceInSeconds) {
    const struct { const char* value; double seconds; } cases[] = {
        {"2.5", 0.0025}, {"0", 0.0}, {"fast", 0.015}, {"", 0.015}, {nullptr, 0.015},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        if (c.value)
            setenv("KORVANE_BLUETOOTH_ATT_PACE_MS", c.value, 1);
        else
            unsetenv("KORVANE_BLUETOOTH_ATT_PACE_MS");
        EXPECT_DOUBLE_EQ(attPace(), c.seconds);
    }
    unsetenv("KORVANE_BLUETOOTH_ATT_PACE_MS");
}

TEST(Settings, WriteThroughSyncIsCaseSensitive) {
    const struct { const char* value; WriteThroughSync mode; } cases[] = {
        {"FULL", WriteThroughSync::none}, {"full", WriteThroughSync::full}, {"barrier", WriteThroughSync::barrier},
        {"none", WriteThroughSync::none}, {nullptr, WriteThroughSync::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        if (c.value)
            setenv("KORVANE_FUA_SYNC", c.value, 1);
        else
            unsetenv("KORVANE_FUA_SYNC");
        EXPECT_EQ(writeThroughSync(), c.mode);
    }
    unsetenv("KORVANE_FUA_SYNC");
}

TEST(Settings, RendererCreationLockIsOneLock) { EXPECT_EQ(&rendererCreationLock(), &rendererCreationLock()); }
