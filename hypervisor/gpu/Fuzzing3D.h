#pragma once
// The 3D dispatch's fuzz function; it runs over the recording bridge (RecordingBridge.h), so it
// lives in its own library and test program.
#include <cstdint>
#include <span>

namespace korvane {

// Byte 0: bit 0 the guest draws its pointer through the cursor queue, bits 1–2 the scanouts less
// one, bit 3 blob mappings succeed. Then records: a byte (bit 0 the queue), a 16-bit little-endian
// length and that many request bytes, run as one batch on the renderer thread; then fences are
// polled and the 3D part stops. A command answered twice, or a backing piece outside guest RAM
// reaching the renderer, aborts.
void fuzz3DDispatch(std::span<const uint8_t> input);

}  // namespace korvane
