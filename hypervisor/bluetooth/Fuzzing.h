#pragma once
// Guest input for the fuzz targets of the Bluetooth controller; the tests replay saved inputs
// through it.
#include <cstdint>
#include <span>

namespace korvane {

// A sequence of HCI command packets (with the test radio's advertisements, connection outcomes
// and time passing between them), in LE-only or dual mode.
void fuzzHCICommands(std::span<const uint8_t> input);

}  // namespace korvane
