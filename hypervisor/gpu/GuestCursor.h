#pragma once
// The pointer picture a guest's display driver hands to the host.
#include "platform/graphics/Image.h"

namespace korvane {

struct GuestCursor {
    graphics::Image image;  // as the guest drew it (rgba)
    // The picture's point that marks the pointer's position, in pixels from its top-left corner.
    double hotX = 0, hotY = 0;
};

}  // namespace korvane
