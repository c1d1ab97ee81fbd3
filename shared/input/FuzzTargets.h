#pragma once
// Entry points for the fuzzers in fuzz/ and for the tests that replay fuzz/inputs.
#include <cstdint>
#include <span>

namespace brisel {

void fuzzChordText(std::span<const uint8_t> input);
void fuzzShortcutList(std::span<const uint8_t> input);
// The stored settings of one guest kind, as another process may have written them.
void fuzzShortcutSettings(std::span<const uint8_t> input);

}  // namespace brisel
