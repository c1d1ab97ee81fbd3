#pragma once
// The guest's pointer as the host sees it: the cursor picture the guest's display driver hands over
// and where the guest last put the pointer.
#include "platform/graphics/Image.h"

#include <cstdint>
#include <optional>

namespace korvane {

struct GuestCursor {
    graphics::Image image;  // as the guest drew it (rgba)
    // The picture's point that marks the pointer's position, in pixels from its top-left corner.
    double hotX = 0, hotY = 0;
};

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
