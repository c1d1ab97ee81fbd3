#pragma once
// Text read off a guest's screen: lines with the boxes of their words, and what a search found.
// Boxes are pixels of the picture the text was read from (ScreenRect.h).
#include "machine/agents/ScreenRect.h"

#include <string>
#include <vector>

namespace brisel {

struct ScreenTextWord {
    std::string text;  // one piece of the line without white space, as recognised
    ScreenRect box;
    bool operator==(const ScreenTextWord&) const = default;
};

struct ScreenTextLine {
    std::string text;  // as recognised, not normalised
    ScreenRect box;
    float confidence = 0;  // 0…1
    std::vector<ScreenTextWord> words;  // in text order; may be empty
    bool operator==(const ScreenTextLine&) const = default;
};

struct ScreenTextMatch {
    std::string text;  // the matched words joined by one space, or the line's text
    ScreenRect box;    // their union, or the line's box
    int line = 0;      // index of the line in the list searched
    int score = 0;     // 100, 95, 80, 60 or 40
    bool operator==(const ScreenTextMatch&) const = default;
};

}  // namespace brisel
