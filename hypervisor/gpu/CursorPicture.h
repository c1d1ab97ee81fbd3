#pragma once
// A guest's cursor picture: 4-byte pixels blue, green, red, premultiplied alpha, rows of width × 4
// bytes from the top, as an rgba image with straight alpha and the transparent columns and rows at
// the right and the bottom cut off (an all-transparent picture stays whole).
#include "platform/graphics/Image.h"

#include <cstdint>

namespace korvane {

struct CursorPicture {
    graphics::Image image;
    // The drawn extent: the columns up to the rightmost visible pixel, the rows up to the last.
    int64_t drawnWidth = 0, drawnHeight = 0;
};

CursorPicture cursorPicture(const uint8_t* pixels, int64_t width, int64_t height);

}  // namespace korvane
