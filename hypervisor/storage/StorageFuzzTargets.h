#pragma once
// The storage module's fuzz targets, as library functions: the libFuzzer mains in fuzz/ call
// them, and the tests replay every file of fuzz/inputs through them.
#include <cstdint>
#include <span>

namespace korvane {

// The bytes are a disk file: open-time checks and table loading, then a few reads, a write,
// a discard and a close.
void fuzzQCOW2Open(std::span<const uint8_t> input);
// The bytes are an image file for the read-only reader.
void fuzzQCOW2Image(std::span<const uint8_t> input);
// The bytes are guest RAM holding an admin queue and I/O queues with hostile commands.
void fuzzNVMeCommands(std::span<const uint8_t> input);

}  // namespace korvane
