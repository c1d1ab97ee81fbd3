#pragma once
// The boot keyboard: HID usages in, 8-byte reports out; it keeps the LED report the guest sends.
#include "hypervisor/usb/HIDDevice.h"

namespace korvane {

class USBKeyboard final : public HIDDevice {
public:
    USBKeyboard();
    ~USBKeyboard() override;

    // A key (HID keyboard usage) goes down or up; a report is queued on every call. Calls of one
    // keyboard's key and releaseAll must not overlap.
    void key(uint8_t usage, bool pressed);
    // Releases every key and modifier (one report, only when something was held).
    void releaseAll();
    // The guest has lit the Caps Lock LED.
    bool capsLockLit();

private:
    void queueKeys();
    Bytes m_pressed;  // non-modifier usages held, in pressing order
    uint8_t m_modifiers = 0;
};

}  // namespace korvane
