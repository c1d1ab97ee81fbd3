#pragma once
// Display sizes and places: size clamping, the guest tools' "displays-layout" line, the arrangement
// the host asks the guest for, and the mapping of a point on one display to the whole desktop.
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace korvane {

// One display's rectangle on the guest desktop, in guest pixels; 0 is the primary display.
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

// Pure functions over place maps (display number → place, each stored under its own number) and
// size maps (display number → wanted size).
namespace DisplayLayout {

struct Decoded {
    int64_t leading = 0;  // the line's leading number, handed back as it is
    std::map<int64_t, DisplayPlace> places;
    bool operator==(const Decoded&) const = default;
};

// Decodes "displays-layout <leading> <count 0...16> (<display> <x> <y> <width> <height>)×count";
// pieces are split at spaces only, extra pieces at the end are ignored, a later entry for a display
// replaces an earlier one. Any malformed piece gives nothing at all.
std::optional<Decoded> decodeLayout(std::string_view line);

// The places to ask the guest for: display 0 at (0, 0); every other wanted display attached to the
// same side of the same neighbour as in the guest's reported layout (keeping its offset along the
// shared edge while the two still share a row or column), the rest in a row along the top edge to
// the right. Empty when `sizes` has no display 0.
std::map<int64_t, DisplayPlace> arrange(const std::map<int64_t, DisplaySize>& sizes,
                                        const std::map<int64_t, DisplayPlace>& reported);

// A point given as fractions of one display's width and height, as fractions of the bounding box of
// every display with a nonempty size; nothing when that display has no such place.
std::optional<std::pair<double, double>> place(int64_t display, const std::map<int64_t, DisplayPlace>& places,
                                               double x, double y);

}  // namespace DisplayLayout

// The engine's name for DisplayLayout::arrange.
std::map<int64_t, DisplayPlace> arrangeDisplays(const std::map<int64_t, DisplaySize>& sizes,
                                                const std::map<int64_t, DisplayPlace>& reported);

}  // namespace korvane
