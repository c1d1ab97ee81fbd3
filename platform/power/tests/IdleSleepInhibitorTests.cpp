#include "platform/power/IdleSleepInhibitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace power {
namespace {

TEST(IdleSleepInhibitor, WithoutLogindNothingIsHeld) {
    // A system bus address that leads nowhere: the inhibitor is simply not there.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brisel-no-bus", 1);
    EXPECT_EQ(IdleSleepInhibitor::acquire("Downloading ubuntu.iso"), nullptr);
}

}  // namespace
}  // namespace power
