#pragma once
// Fuzz functions of the video back end, replayed by ctest over fuzz/inputs.
#include <cstdint>
#include <span>

namespace korvane {

// An Annex B stream: split into units; each unit de-escaped, read as Exp-Golomb codes and bits to
// its end, copied bit by bit into a writer and packed again as a NAL unit, whose de-escaped payload
// must equal the unit's.
void fuzzBitstream(std::span<const uint8_t> input);

}  // namespace korvane
