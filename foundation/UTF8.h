#pragma once
// UTF-8 checks for bytes from outside: whole sequences only, no overlong forms, no surrogates, nothing
// past U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace brisel {

// The length of the well-formed sequence at `at`, or 0 when none starts there.
size_t utf8SequenceLength(std::string_view text, size_t at);
bool isValidUTF8(std::string_view text);
// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view text);

}  // namespace brisel
