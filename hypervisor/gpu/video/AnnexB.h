#pragma once
// Annex B streams: splitting at start codes and removing emulation prevention bytes.
#include <cstdint>
#include <span>
#include <vector>

// The units of a picture's bytes between start codes (bytes before the first start code are
// dropped; trailing zeros of a unit before a start code are removed; a stream without a start code
// is one unit).
std::vector<std::span<const uint8_t>> vt_video_split_annexb(std::span<const uint8_t> stream);
// Copies `input` without the 0x03 that follows two zero bytes; at most `limit` input bytes.
std::vector<uint8_t> vt_video_unescape(std::span<const uint8_t> input, uint64_t limit = UINT64_MAX);
