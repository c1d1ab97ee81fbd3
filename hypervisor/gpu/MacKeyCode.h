#pragma once
// The Mac's virtual key codes as USB HID usages of the Keyboard/Keypad page (0x07): the usage of
// the same physical key, for the guest's emulated USB keyboard.
#include <cstdint>
#include <optional>

namespace korvane::MacKeyCode {

// None for codes without a key of the page (Function, the volume keys, 0x7F and above, ...).
std::optional<uint8_t> hidUsage(uint16_t keyCode);
// Caps Lock and the eight modifier keys; only the low 8 bits of the argument count.
bool isModifierUsage(unsigned usage);

}  // namespace korvane::MacKeyCode
