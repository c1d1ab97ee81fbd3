#pragma once
// Entry point for the fuzzer in fuzz/ and for the tests that replay fuzz/inputs.
#include <cstdint>
#include <span>

namespace brisel {

// One frame's body as an observer reads it from a peer.
void fuzzNotificationFrame(std::span<const uint8_t> input);

}  // namespace brisel
