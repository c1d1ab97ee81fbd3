#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// Lower-case hex, two digits per byte.
std::string hexString(std::span<const uint8_t> bytes);
// Either case; nullopt for an odd length or a character that is not a hex digit.
std::optional<std::vector<uint8_t>> parseHex(std::string_view text);

}
