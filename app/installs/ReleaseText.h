#pragma once
// How release lists, checksum lists and texts read from install disks are split: bytes decoded as
// UTF-8 with invalid sequences replaced, every kind of line break, fields at spaces only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string decodeUTF8(std::string_view bytes);
// Lines at LF, CR, CRLF, VT, FF, NEL, LS and PS; empty lines dropped.
std::vector<std::string> lines(std::string_view text);
// Fields at spaces (runs count as one; tabs do not separate); empty fields dropped.
std::vector<std::string> fields(std::string_view line);
// Version numbers: the pieces between "." that are whole decimal numbers (an optional sign).
std::vector<int64_t> versionComponents(std::string_view version);
bool isNewer(const std::vector<int64_t>& first, const std::vector<int64_t>& than);
bool isNewer(std::string_view first, std::string_view than);
// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<int64_t> parseInteger(std::string_view text);
// Trims the given characters from both ends.
std::string trimmed(std::string_view text, std::string_view characters = " \t");

}  // namespace brisel
