#pragma once
// Entry points for the fuzzers in fuzz/ and for the tests that replay fuzz/inputs: each must return
// normally for any input.
#include <cstdint>
#include <span>

namespace brisel {

void fuzzPropertyList(std::span<const uint8_t> input);
void fuzzLineFramer(std::span<const uint8_t> input);
// Parses the bytes as JSON and reads them as a record; what parses is written out and reads back equal.
void fuzzJSON(std::span<const uint8_t> input);

}
