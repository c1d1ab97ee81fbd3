#include "hypervisor/usb/USBDevice.h"

#include <algorithm>
#include <string_view>

namespace korvane {

USBDevice::~USBDevice() = default;

void USBDevice::send(int, std::span<const uint8_t>) {}

void USBDevice::transfer(int endpoint, std::span<const uint8_t> data, std::function<void(bool)> completion) {
    send(endpoint, data);
    if (completion) completion(true);
}

bool USBDevice::isStalled(int) { return false; }

void USBDevice::reset(int) {}

void USBDevice::setOnData(std::function<void()> hook) {
    std::lock_guard guard(m_hookLock);
    m_onData = std::move(hook);
}

void USBDevice::notifyData() {
    std::function<void()> hook;
    {
        std::lock_guard guard(m_hookLock);
        hook = m_onData;
    }
    if (hook) hook();
}

Bytes usbStringDescriptor(std::string_view text) {
    // Every string we send is short ASCII: one UTF-16 code unit per byte, bLength below 256.
    const size_t units = std::min<size_t>(text.size(), 126);
    Bytes descriptor{uint8_t(2 + 2 * units), 3};
    for (size_t i = 0; i < units; ++i) {
        descriptor.push_back(uint8_t(text[i]));
        descriptor.push_back(0);
    }
    return descriptor;
}

}  // namespace korvane
