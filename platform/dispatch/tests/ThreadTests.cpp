#include "platform/dispatch/Thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

TEST(Thread, ShortNamesFitTheKernelsLimitWithoutSplittingCharacters) {
    const struct {
        const char* label;
        const char* expected;
    } cases[] = {
        {"vCPU 0", "vCPU 0"},
        {"exactly fifteen", "exactly fifteen"},
        {"Korvane battery watcher", "Korvane battery"},
        {"Korvane caf\xC3\xA9 queue", "Korvane caf\xC3\xA9 q"},  // two-byte é inside the limit
        {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},           // € would straddle byte 15
        {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},           // é would straddle byte 15
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = dispatch::Thread::shortName(c.label);
        EXPECT_EQ(name, c.expected);
        EXPECT_LE(name.size(), 15u);
    }
}

TEST(Thread, RunsWithItsNameAndStackSize) {
    constexpr size_t eightMiB = size_t(8) << 20;
    std::string name;
    size_t stack = 0;
    {
        dispatch::Thread thread({"Korvane vCPU 12 of 16", eightMiB}, [&] {
            name = dispatch::Thread::currentName();
            pthread_attr_t attributes;
            pthread_getattr_np(pthread_self(), &attributes);
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
        });
        EXPECT_TRUE(thread.joinable());
    }  // joins
    EXPECT_EQ(name, "Korvane vCPU 12");
    EXPECT_GE(stack, eightMiB);
}

TEST(Thread, RefusesAStackTooSmall) {
    EXPECT_THROW(dispatch::Thread({"tiny", 1}, [] {}), std::system_error);
}
