#pragma once
// UTF-8 text from guests: repaired on the way in, cut at whole characters for traces.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string repairUTF8(std::string_view bytes);
// The first count user-perceived characters (grapheme clusters) of valid UTF-8 text.
std::string firstCharacters(std::string_view text, size_t count);

}  // namespace korvane
