#include "platform/usbhost/HostDevice.h"

namespace usbhost {

HostDevice::~HostDevice() = default;

// A device that can only answer control requests: no configuration, interfaces or pipes.
std::vector<uint8_t> HostDevice::activeConfiguration() { return {}; }
std::optional<Error> HostDevice::setConfiguration(uint8_t) { return Error{Failure::other, 0}; }
std::optional<Error> HostDevice::claimInterface(uint8_t) { return Error{Failure::other, 0}; }
void HostDevice::releaseInterface(uint8_t) {}
std::optional<Error> HostDevice::setAlternateSetting(uint8_t, uint8_t) { return Error{Failure::other, 0}; }
bool HostDevice::submit(uint8_t, size_t, std::vector<uint8_t>, TransferCompletion) { return false; }
void HostDevice::abortEndpoint(uint8_t) {}
std::optional<Error> HostDevice::clearHalt(uint8_t) { return Error{Failure::other, 0}; }
HostError::~HostError() = default;

std::optional<std::pair<uint16_t, uint16_t>> descriptorIDs(std::span<const uint8_t> deviceDescriptor) {
    if (deviceDescriptor.size() < 12) return std::nullopt;
    uint16_t vendor = uint16_t(deviceDescriptor[8] | deviceDescriptor[9] << 8);
    uint16_t product = uint16_t(deviceDescriptor[10] | deviceDescriptor[11] << 8);
    return std::pair{vendor, product};
}

}  // namespace usbhost
