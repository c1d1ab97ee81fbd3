#pragma once
// The layer's readers of files a guest or another process could have written, for the fuzzer and for
// the replay of its saved inputs: the first byte picks the reader, the rest is the file.
#include <cstdint>
#include <span>

namespace virtualization {

void fuzzStandInFile(std::span<const uint8_t> input);

}  // namespace virtualization
