#pragma once
// Entry points for the fuzzers in fuzz/ and for the tests that replay fuzz/inputs: each must return
// normally for any input.
#include <cstdint>
#include <span>

namespace brisel {

void fuzzMessageText(std::span<const uint8_t> input);
void fuzzPoint(std::span<const uint8_t> input);

}  // namespace brisel
