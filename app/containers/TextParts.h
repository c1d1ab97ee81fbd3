#pragma once
// Small text steps the containers client repeats: cutting at a separator, percent-encoding.
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// The pieces between separators, empty ones left out.
std::vector<std::string> nonEmptyPieces(std::string_view text, char separator);
// Letters, digits and "-._~" as they are, and the characters of `alsoKept`; every other byte as
// "%" and two upper-case hexadecimal digits.
std::string percentEncoded(std::string_view text, std::string_view alsoKept = {});
// The order of names in a file browser, in the user's language: case aside, runs of digits by their
// value. Negative, zero or positive.
int localizedStandardCompare(std::string_view a, std::string_view b);

}  // namespace brisel
