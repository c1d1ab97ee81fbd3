#include "shared/input/ScrollNotches.h"

#include <algorithm>
#include <cmath>

namespace brisel {

std::optional<std::pair<int8_t, int8_t>> ScrollNotches::take(const ScrollEvent& event) {
    bool mayLock = true;
    if (event.phase & (ScrollEvent::began | ScrollEvent::mayBegin)) {
        axis.reset();
        travel = {};
    } else if (event.phase == 0 && event.momentumPhase == 0) {
        // A plain wheel: a tilt wheel may send both axes in one event.
        axis.reset();
        travel = {};
        mayLock = false;
    }
    const double scale = event.precise ? 1 : notch;
    double x = -event.deltaX * scale;
    double y = event.deltaY * scale;
    if (!axis && mayLock) {
        travel.x += x;
        travel.y += y;
    }
    if (axis == Axis::horizontal) y = 0;
    if (axis == Axis::vertical) x = 0;
    remainder.x += x;
    remainder.y += y;
    double nx = std::trunc(remainder.x / notch);
    double ny = std::trunc(remainder.y / notch);
    if (nx == 0 && ny == 0) return std::nullopt;
    if (!axis && mayLock) {
        if (std::abs(travel.y) < std::abs(travel.x)) {
            axis = Axis::horizontal;
            remainder.y = 0;
            ny = 0;
            if (nx == 0) return std::nullopt;
        } else {
            axis = Axis::vertical;
            remainder.x = 0;
            nx = 0;
            if (ny == 0) return std::nullopt;
        }
    }
    remainder.x -= nx * notch;
    remainder.y -= ny * notch;
    auto clamp = [](double notches) { return int8_t(std::clamp(notches, -127.0, 127.0)); };
    return std::pair{clamp(ny), clamp(nx)};
}

}  // namespace brisel
