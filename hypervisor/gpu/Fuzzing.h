#pragma once
// Fuzz functions of the GPU module: plain library functions, so ctest can replay saved inputs
// through them and libFuzzer mains stay one line.
#include <cstdint>
#include <span>

namespace korvane {

// Byte 0 picks how the record is bent (bit 0: address near RAM, bit 1: small sides, bit 2: a
// record cut short), byte 1 the RAM size, the next 28 bytes are the "etc/ramfb" record and the rest
// fills guest RAM; then every framebuffer operation runs and every image's pixels are read.
void fuzzRamFramebuffer(std::span<const uint8_t> input);

// The input is a guest tools line: decoded, and when it decodes, arranged against wanted sizes
// taken from its own places and mapped point by point.
void fuzzDisplayLayout(std::span<const uint8_t> input);

// Guest requests on the GPU's control and cursor queues. Byte 0 picks the display count (bits 0–1),
// whether backing addresses are folded into guest RAM (bit 2), whether the state is saved and
// restored into a second device at the end (bit 3) and whether the status line is asked for
// (bit 4). Then records follow: a byte (bit 0 the queue, bits 1–3 the size of the request's
// buffers, bits 4–7 the response buffer's size), a 16-bit little-endian length and that many
// request bytes. Every picture the host can take is read whole.
void fuzzGPUQueues(std::span<const uint8_t> input);

// A saved 3D state record (a property list), as a saved session's "threeD" holds it: decoded, and
// when it decodes, encoded and decoded again to the same record.
void fuzzSaved3DState(std::span<const uint8_t> input);

}  // namespace korvane
