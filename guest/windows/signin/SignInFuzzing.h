#pragma once
// Fuzzing entry for what the host may send over the sign-in port (tests' build only).
#include <cstddef>
#include <cstdint>

namespace signin {

// Hands every line of `data` to the port client's line handling on a fresh provider.
int fuzzPortLines(const uint8_t* data, size_t size);

}  // namespace signin
