#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// Standard alphabet ("+/"), padded with "=".
std::string base64Encode(std::span<const uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Accepts text with or without its "=" padding. Any other character (whitespace included), padding in
// the wrong place or a length no encoder produces throws FoundationError.
std::vector<uint8_t> base64Decode(std::string_view text);

}
