#include "hypervisor/usb/Fuzzing.h"

#include "hypervisor/usb/USBKeyboard.h"
#include "hypervisor/usb/USBMouse.h"
#include "hypervisor/usb/USBTablet.h"

#include <cstdlib>

namespace korvane {

void fuzzHIDControl(std::span<const uint8_t> input) {
    USBKeyboard keyboard;
    USBTablet tablet;
    USBMouse mouse;
    HIDDevice* devices[] = {&keyboard, &tablet, &mouse};
    // Each step: a device selector, an 8-byte setup packet, then wLength OUT bytes (as many as
    // are left) for host-to-device requests.
    size_t offset = 0;
    for (int step = 0; step < 4096 && input.size() - offset >= 9; ++step) {
        const uint8_t selector = input[offset];
        auto setup = input.subspan(offset + 1, 8);
        offset += 9;
        const uint8_t requestType = setup[0], request = setup[1];
        const uint16_t value = uint16_t(setup[2] | setup[3] << 8);
        const uint16_t index = uint16_t(setup[4] | setup[5] << 8);
        const uint16_t length = uint16_t(setup[6] | setup[7] << 8);
        std::span<const uint8_t> data;
        if (!(requestType & 0x80)) {
            data = input.subspan(offset, std::min<size_t>(length, input.size() - offset));
            offset += data.size();
        }
        HIDDevice& device = *devices[selector % 3];
        switch (selector >> 6) {
        case 0: {
            auto answer = device.control(requestType, request, value, index, length, data);
            // Answers are small: descriptors and reports, never more than 255 bytes.
            if (answer && answer->size() > 255) std::abort();
            break;
        }
        case 1:
            if (auto report = device.receive(1, length); report && report->size() > 8) std::abort();
            break;
        case 2:
            keyboard.key(uint8_t(value), index & 1);
            tablet.move(double(int16_t(value)) / 1000, double(int16_t(index)) / 1000, uint8_t(length));
            mouse.move(int16_t(value) * 3, int16_t(index) * 3, uint8_t(length));
            break;
        default:
            device.reset(setup[0] & 1 ? 0 : 3);
            if (device.queuedReports() > HIDDevice::maximumReports) std::abort();
            break;
        }
    }
    // The state saved after all that restores into a fresh device.
    USBKeyboard restored;
    restored.restoreState(keyboard.saveState());
}

}  // namespace korvane
