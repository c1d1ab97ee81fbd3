#pragma once
// Entry points for the fuzzers in fuzz/ and for the tests that replay fuzz/inputs.
#include <cstdint>
#include <span>

namespace brisel {

// A "drop" command's argument, as any process of the user may post it.
void fuzzDroppedPaths(std::span<const uint8_t> input);

}  // namespace brisel
