#pragma once
// Turns scroll events, from wheels and trackpads alike, into whole notches for the guest's USB wheel
// (vertical) and pan (horizontal): fractions carry over, a line of a plain wheel and 12 points of a
// trackpad are one notch, and a trackpad gesture stays on the axis it started on.
#include <cstdint>
#include <optional>
#include <utility>

namespace brisel {

struct ScrollEvent {
    // The gesture phases, as the desktop reports them.
    enum Phase : uint32_t { began = 1, stationary = 2, changed = 4, ended = 8, cancelled = 16, mayBegin = 32 };
    double deltaX = 0;
    double deltaY = 0;
    bool precise = false;  // points (trackpad) rather than lines (wheel)
    uint32_t phase = 0;
    uint32_t momentumPhase = 0;
};

struct ScrollNotches {
    enum class Axis { vertical, horizontal };
    struct Point {
        double x = 0;
        double y = 0;
    };
    static constexpr double notch = 12;

    Point remainder;
    std::optional<Axis> axis;
    Point travel;

    // (vertical, horizontal) notches, each within −127…127; none when no whole notch is due.
    std::optional<std::pair<int8_t, int8_t>> take(const ScrollEvent& event);
};

}  // namespace brisel
