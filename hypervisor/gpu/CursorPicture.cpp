#include "hypervisor/gpu/CursorPicture.h"

#include <algorithm>
#include <vector>

namespace korvane {

CursorPicture cursorPicture(const uint8_t* pixels, int64_t width, int64_t height) {
    std::vector<uint8_t> rgba(size_t(width * height * 4));
    int64_t drawnWidth = 0, drawnHeight = 0;
    for (int64_t row = 0; row < height; ++row) {
        for (int64_t column = 0; column < width; ++column) {
            const uint8_t* from = pixels + 4 * (row * width + column);
            uint8_t* to = rgba.data() + 4 * (row * width + column);
            const unsigned alpha = from[3];
            // Premultiplied blue, green, red to straight red, green, blue.
            for (int c = 0; c < 3; ++c)
                to[c] = alpha == 0 ? 0 : uint8_t(std::min<unsigned>(255, (from[2 - c] * 255u + alpha / 2) / alpha));
            to[3] = uint8_t(alpha);
            if (alpha != 0) {
                drawnWidth = std::max(drawnWidth, column + 1);
                drawnHeight = row + 1;
            }
        }
    }
    int64_t shownWidth = width, shownHeight = height;
    if (drawnWidth >= 1 && !(drawnWidth >= width && drawnHeight >= height)) {
        shownWidth = drawnWidth;
        shownHeight = drawnHeight;
    }
    return {graphics::Image::copying(rgba.data(), shownWidth, shownHeight, width * 4, graphics::PixelLayout::rgba),
            drawnWidth, drawnHeight};
}

}  // namespace korvane
