#pragma once
// Fuzzing entries for what the virtio-gpu device writes back to the driver (tests' build only).
#include <cstddef>
#include <cstdint>

namespace display {

// Fills a ring with buffers, then lets `data` play the device: used-ring entries (id, length) and
// used-index moves. Every token must come back at most once and the free list stay whole.
int fuzzUsedRing(const uint8_t* data, size_t size);

// Lets `data` be the device's answer to each control request the driver reads an answer from
// (display information, EDID, capset information) and to a failing blob creation: the parsers must
// stay inside the response and the EDID block.
int fuzzResponses(const uint8_t* data, size_t size);

}  // namespace display
