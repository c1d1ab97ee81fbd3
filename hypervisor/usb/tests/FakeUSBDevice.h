#pragma once
// A USB device for controller tests: it counts resets and answers nothing.
#include "hypervisor/usb/USBDevice.h"

#include <vector>

namespace korvane {

class FakeUSBDevice final : public USBDevice {
public:
    explicit FakeUSBDevice(int speed = 3) : m_speed(speed) {}
    std::optional<Bytes> control(uint8_t, uint8_t, uint16_t, uint16_t, uint16_t, std::span<const uint8_t>) override {
        return std::nullopt;
    }
    std::optional<Bytes> receive(int, int) override { return std::nullopt; }
    int speed() const override { return m_speed; }
    void reset(int dci) override { resets.push_back(dci); }
    std::vector<int> resets;

private:
    int m_speed;
};

}  // namespace korvane
