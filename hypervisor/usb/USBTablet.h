#pragma once
// The absolute pointer that follows the Mac's pointer: positions as fractions of the guest's
// pointer area, 7-byte reports.
#include "hypervisor/usb/HIDDevice.h"

#include <optional>
#include <utility>

namespace korvane {

class USBTablet final : public HIDDevice {
public:
    USBTablet();
    ~USBTablet() override;

    // x and y in 0...1 (0 = left/top); out-of-range values are clamped and a value that is not a
    // number counts as 1.
    void move(double x, double y, uint8_t buttons = 0, int8_t wheel = 0, int8_t pan = 0);
    // The last position moved to, absent before the first move.
    std::optional<std::pair<double, double>> position();

private:
    std::mutex m_positionLock;
    std::optional<std::pair<double, double>> m_lastPosition;
};

}  // namespace korvane
