#pragma once
// What the host knows of the guest's pointer at a moment: its picture, where the guest last put it
// and whether the host draws it. The facade keeps one and hands copies to its pointer listeners.
#include "hypervisor/gpu/GuestCursor.h"

#include <cstdint>
#include <optional>

namespace korvane {

struct HostPointer {
    struct Place {
        int64_t display = 0;  // 0 is the primary display
        double x = 0, y = 0;  // on that display
        bool operator==(const Place&) const = default;
    };
    std::optional<GuestCursor> cursor;  // none while the guest shows no cursor picture
    std::optional<Place> place;         // none until the guest reports a position
    bool isMacs = false;                // the guest driver hands its pointer to the host to draw
};

}  // namespace korvane
