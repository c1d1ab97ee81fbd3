#pragma once
// What the fuzz programs call; the tests replay the saved inputs through the same functions.
#include <cstddef>
#include <cstdint>

namespace brisel::fuzz {

// Input bytes as an agent's standard input: split into lines and answered by the one-machine server.
int mcpLines(const uint8_t* data, size_t size);

}  // namespace brisel::fuzz
