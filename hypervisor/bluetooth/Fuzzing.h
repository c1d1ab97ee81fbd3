#pragma once
// Guest input for the fuzz targets of the Bluetooth controller; the tests replay saved inputs
// through it.
#include <cstdint>
#include <span>

namespace korvane {

// A sequence of HCI command and ACL data packets, with time passing and pauses between them, on
// the test radio, in LE-only or dual mode.
void fuzzHCICommands(std::span<const uint8_t> input);
// A sequence of ATT PDUs to one connection's attribute server on the test radio's heart-rate
// peripheral, with its notifications, services changes and time passing between them.
void fuzzATTServer(std::span<const uint8_t> input);

}  // namespace korvane
