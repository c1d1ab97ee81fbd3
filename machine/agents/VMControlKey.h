#pragma once
#include <cstdint>
#include <string>

namespace brisel {

// One key as agents name it: its KeyboardEvent.code name, the Mac virtual key code and the USB HID
// keyboard usage.
struct VMControlKey {
    std::string code;
    uint16_t mac = 0;
    uint8_t hid = 0;
    bool operator==(const VMControlKey&) const = default;
};

}  // namespace brisel
