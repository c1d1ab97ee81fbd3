#pragma once
// Display sizes and places: size clamping and the arrangement of the displays in the guest's desktop.
#include <cstdint>
#include <map>

namespace korvane {

struct DisplayPlace {
    int64_t display = 0;
    int64_t x = 0, y = 0;
    int64_t width = 0, height = 0;
    bool operator==(const DisplayPlace&) const = default;
};

struct DisplaySize {
    int64_t width = 0, height = 0;
    bool operator==(const DisplaySize&) const = default;
};

// The largest side a request may give; sides are bounded before they are multiplied, so no
// product of two sides can overflow.
inline constexpr int64_t largestDisplaySide = 1 << 20;
inline constexpr int64_t acceleratedPixelCap = 0xF00000;
inline constexpr int64_t basicPixelCap = 0x1000000;

// Width in 640...7680, lowered to a multiple of 8; height in 480...min(4320, cap ÷ width).
DisplaySize clampDisplaySize(int64_t width, int64_t height, int64_t pixelCap);
// Display 0 at (0, 0) with its size; reported places of asked displays taken relative to the
// reported origin of display 0; the other displays in index order to the right of the rest.
std::map<int64_t, DisplayPlace> arrangeDisplays(const std::map<int64_t, DisplaySize>& sizes,
                                                const std::map<int64_t, DisplayPlace>& reported);

}  // namespace korvane
