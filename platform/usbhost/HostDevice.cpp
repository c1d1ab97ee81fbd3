#include "platform/usbhost/HostDevice.h"

namespace usbhost {

HostDevice::~HostDevice() = default;
HostError::~HostError() = default;

std::optional<std::pair<uint16_t, uint16_t>> descriptorIDs(std::span<const uint8_t> deviceDescriptor) {
    if (deviceDescriptor.size() < 12) return std::nullopt;
    uint16_t vendor = uint16_t(deviceDescriptor[8] | deviceDescriptor[9] << 8);
    uint16_t product = uint16_t(deviceDescriptor[10] | deviceDescriptor[11] << 8);
    return std::pair{vendor, product};
}

}  // namespace usbhost
