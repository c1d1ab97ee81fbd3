#include "shared/input/ScrollNotches.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

using Notches = std::optional<std::pair<int8_t, int8_t>>;
ScrollEvent wheel(double x, double y) { return {x, y, false, 0, 0}; }
ScrollEvent pad(double x, double y, uint32_t phase = ScrollEvent::changed, uint32_t momentum = 0) {
    return {x, y, true, phase, momentum};
}

TEST(ScrollNotches, WheelLinesAreNotchesAndSidewaysIsInverted) {
    ScrollNotches notches;
    EXPECT_EQ(notches.take(wheel(0, 1)), (Notches{{1, 0}}));
    EXPECT_EQ(notches.take(wheel(1, 0)), (Notches{{0, -1}}));
    EXPECT_EQ(notches.take(wheel(-2, -3)), (Notches{{-3, 2}}));  // a tilt wheel: both axes, never locked
    EXPECT_FALSE(notches.axis);
}

TEST(ScrollNotches, PreciseFractionsCarryOver) {
    ScrollNotches notches;
    EXPECT_EQ(notches.take(pad(0, 5, ScrollEvent::began)), std::nullopt);
    EXPECT_EQ(notches.take(pad(0, 5)), std::nullopt);
    EXPECT_EQ(notches.take(pad(0, 5)), (Notches{{1, 0}}));
    EXPECT_DOUBLE_EQ(notches.remainder.y, 3);
}

TEST(ScrollNotches, AGestureKeepsItsAxisThroughMomentumUntilTheNextBegins) {
    ScrollNotches notches;
    EXPECT_EQ(notches.take(pad(-4, 13, ScrollEvent::began)), (Notches{{1, 0}}));
    EXPECT_EQ(notches.axis, ScrollNotches::Axis::vertical);
    EXPECT_EQ(notches.take(pad(-30, 0)), std::nullopt);  // sideways is ignored now
    EXPECT_EQ(notches.take(pad(-30, 12, 0, ScrollEvent::changed)), (Notches{{1, 0}}));  // momentum keeps the lock
    EXPECT_EQ(notches.take(pad(-13, 1, ScrollEvent::began)), (Notches{{0, 1}}));
    EXPECT_EQ(notches.axis, ScrollNotches::Axis::horizontal);
}

TEST(ScrollNotches, EqualTravelLocksVertical) {
    ScrollNotches notches;
    EXPECT_EQ(notches.take(pad(-12, 12, ScrollEvent::began)), (Notches{{1, 0}}));
    EXPECT_EQ(notches.axis, ScrollNotches::Axis::vertical);
    EXPECT_DOUBLE_EQ(notches.remainder.x, 0);
}

TEST(ScrollNotches, NotchesBeyondTheClampAreLost) {
    ScrollNotches notches;
    EXPECT_EQ(notches.take(pad(0, 200 * 12 + 5, ScrollEvent::began)), (Notches{{127, 0}}));
    EXPECT_LT(notches.remainder.y, 12);
    EXPECT_EQ(notches.take(pad(0, -200 * 12, ScrollEvent::began)), (Notches{{-127, 0}}));
}

}  // namespace
}  // namespace brisel
