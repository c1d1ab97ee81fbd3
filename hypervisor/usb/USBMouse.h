#pragma once
// The relative mouse used while the pointer is captured: movements in, 7-byte reports out.
#include "hypervisor/usb/HIDDevice.h"

namespace korvane {

class USBMouse final : public HIDDevice {
public:
    USBMouse();
    ~USBMouse() override;

    // dx and dy are clamped to -32767...32767.
    void move(int dx, int dy, uint8_t buttons = 0, int8_t wheel = 0, int8_t pan = 0);
};

}  // namespace korvane
