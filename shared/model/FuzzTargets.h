#pragma once
// The bodies of the module's fuzz targets; the tests replay every file in fuzz/inputs through them.
#include <cstdint>
#include <span>

namespace brisel {

// Decodes the bytes as config.json text (with fixed network defaults) and writes back what it read.
void fuzzMachineConfig(std::span<const uint8_t> input);

}  // namespace brisel
