#pragma once
// Reading the text of a screen picture: recognised lines in page pixels and reading order, with word
// boxes shrunk to the ink. The recogniser behind it is platform/vision; tests may put their own in.
#include "machine/agents/ScreenTextLine.h"
#include "platform/graphics/Image.h"
#include "platform/vision/TextRecognizer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisel::ScreenText {

// Recognises a whole picture; none on failure.
using Recognizer = std::function<std::optional<std::vector<vision::RecognizedText>>(
    const graphics::Image& image, const std::vector<std::string>& languages)>;

// The platform's recogniser.
Recognizer platformRecognizer();

struct Reading {
    std::vector<ScreenTextLine> lines;      // reading order, page pixels
    std::vector<ScreenRect> unreadRegions;  // page pixels
};

// Reads the picture, or the part of it inside `region` (clipped to it; boxes stay in page pixels).
// A region that is not a number or lies outside the picture reads nothing. With recoverMissed, places
// that look like text but were not read get a second reading (below); what stays unread is returned.
Reading read(const graphics::Image& image, const std::optional<ScreenRect>& region,
             const std::vector<std::string>& languages, bool recoverMissed,
             const Recognizer& recognizer = platformRecognizer());

// How much of `rect` the list covers (0…1): the summed areas of its intersections, capped at 1; 0 for
// a rectangle without area.
double coverage(const std::vector<ScreenRect>& list, const ScreenRect& rect);

// An integral rectangle of buffer pixels.
struct PixelRect {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The marks that differ from the background colour of `region` in an RGBA buffer (rows of 4 × w
// bytes), in the order their first pixel is met row by row. Components touching a flagged edge of
// the buffer are dropped. The buffer's fourth bytes are used as scratch.
std::vector<ScreenRect> inkComponents(uint8_t* rgba, int64_t w, int64_t h, bool dropLeft, bool dropTop,
                                      bool dropRight, bool dropBottom, PixelRect region);

// The line with its word boxes shrunk to the ink of `image`, or unchanged when nothing can be measured.
ScreenTextLine tightenWords(const ScreenTextLine& line, const graphics::Image& image);

// Rows top to bottom (lines whose centres are within half the taller one's height share a row),
// each left to right.
std::vector<ScreenTextLine> readingOrder(std::vector<ScreenTextLine> lines);

}  // namespace brisel::ScreenText
