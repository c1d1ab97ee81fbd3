#include "app/shell/Wakefulness.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

TEST(Wakefulness, OneActivityFromBeginToEnd) {
    int begun = 0, ended = 0;
    auto saved = Wakefulness::beginActivity;
    Wakefulness::beginActivity = [&](const std::string& reason) {
        EXPECT_EQ(reason, "Downloading ubuntu-26.04-live-server-arm64.iso");
        ++begun;
        return std::shared_ptr<void>(new int(0), [&](void* token) {
            delete static_cast<int*>(token);
            ++ended;
        });
    };
    {
        Wakefulness awake("Downloading ubuntu-26.04-live-server-arm64.iso");
        EXPECT_FALSE(awake.isActive());
        awake.begin();
        awake.begin();
        EXPECT_TRUE(awake.isActive());
        EXPECT_EQ(begun, 1);
        awake.end();
        awake.end();
        EXPECT_FALSE(awake.isActive());
        EXPECT_EQ(ended, 1) << "two ends end the activity once";
    }
    Wakefulness::beginActivity = saved;
}

}  // namespace
}  // namespace brisel
