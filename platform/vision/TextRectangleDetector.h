#pragma once
// Where a picture holds text, without reading it: rectangles around runs of letter-sized marks on one
// baseline, found on a binarisation of our own (marks are what differs from the commonest shade).
// Boxes are normalised like the recogniser's (0…1, origin bottom-left).
#include "platform/graphics/Image.h"
#include "platform/vision/TextRecognizer.h"

#include <optional>
#include <vector>

namespace vision {

// In no particular order of importance: top to bottom, then left to right. None for an empty picture.
std::optional<std::vector<NormalizedRect>> detectTextRectangles(const graphics::Image& image);

}  // namespace vision
