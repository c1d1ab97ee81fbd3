#include "hypervisor/usb/USBPassthroughDevice.h"

#include "hypervisor/device/Trace.h"
#include "platform/dispatch/Clock.h"
#include "platform/usbhost/HostDevice.h"

#include <condition_variable>
#include <cstdio>

namespace korvane {
namespace {

using usbhost::ControlRequest;
using usbhost::ControlResult;
using usbhost::Failure;

constexpr auto forwardTimeout = std::chrono::seconds(5);
constexpr auto statusTimeout = std::chrono::seconds(1);
constexpr auto retryDelay = std::chrono::milliseconds(50);
constexpr int forwardTries = 4;
constexpr int loggedFailures = 30;

// Waits on dispatch's clock, so that tests run the retry rules in virtual time.
void pause(dispatch::Duration duration) {
    std::mutex mutex;
    std::condition_variable condition;
    std::unique_lock hold(mutex);
    dispatch::currentClock()->waitUntil(hold, condition, dispatch::now() + duration, [] { return false; });
}

double secondsSince(dispatch::Time start) { return std::chrono::duration<double>(dispatch::now() - start).count(); }

std::string requestText(const ControlRequest& request, uint16_t length) {
    char text[64];
    std::snprintf(text, sizeof text, "request %02x %02x %04x %04x %d", request.requestType, request.request,
                  request.value, request.index, int(length));
    return text;
}

}  // namespace

USBPassthroughDevice::USBPassthroughDevice(std::shared_ptr<usbhost::HostDevice> device) : m_device(std::move(device)) {
    std::string name = m_device->name();
    m_label = name.empty() ? "USB device" : name;
    auto ids = usbhost::descriptorIDs(m_device->deviceDescriptor());
    if (ids) {
        char text[16];
        std::snprintf(text, sizeof text, "%04x:%04x", ids->first, ids->second);
        m_label += std::string(" (") + text + ")";
    } else {
        m_label += " (?)";
    }
    switch (m_device->speed()) {
    case usbhost::Speed::low: m_speed = 2; break;
    case usbhost::Speed::full: m_speed = 1; break;
    default: m_speed = 3; break;
    }
    m_superSpeed = m_device->speed() >= usbhost::Speed::superSpeed;
}

USBPassthroughDevice::~USBPassthroughDevice() = default;

bool USBPassthroughDevice::waitForAnswer(double seconds) {
    const dispatch::Time start = dispatch::now();
    const ControlRequest getStatus{0x80, 0, 0, 0};
    for (int attempt = 1;; ++attempt) {
        ControlResult result = m_device->controlTransfer(getStatus, 2, {}, statusTimeout);
        if (result.succeeded() || result.error.failure == Failure::stalled) {
            if (attempt > 1) {
                char line[256];
                std::snprintf(line, sizeof line, "%s answered after %.2f s, on try %d", m_label.c_str(),
                              secondsSince(start), attempt);
                writeTrace("usb", line);
            }
            return true;
        }
        const Failure failure = result.error.failure;
        const bool cannotAnswer =
            failure == Failure::noDevice || failure == Failure::notOpen || failure == Failure::notAttached;
        if (cannotAnswer || secondsSince(start) >= seconds) {
            char line[256];
            std::snprintf(line, sizeof line, "%s didn't answer in %.2f s (0x%08x), plugged in anyway",
                          m_label.c_str(), secondsSince(start), result.error.code);
            writeTrace("usb", line);
            return false;
        }
        pause(retryDelay);
    }
}

void USBPassthroughDevice::stopTransfers() { m_device->abortTransfers(); }

void USBPassthroughDevice::close() { m_device->close(); }

std::optional<Bytes> USBPassthroughDevice::control(uint8_t requestType, uint8_t request, uint16_t value,
                                                   uint16_t index, uint16_t length, std::span<const uint8_t> data) {
    const ControlRequest setup{requestType, request, value, index};
    const bool standard = (requestType & 0x60) == 0;
    if (standard) {
        if (request == 0x01 && (requestType & 0x1F) == 0x02 && value == 0) return Bytes{};  // ENDPOINT_HALT
        if (request == 0x05) return Bytes{};  // the host device keeps its own address
        if (request == 0x06 && (requestType & 0x80) && m_superSpeed) {
            if (auto descriptor = superSpeedDescriptor(uint8_t(value >> 8), uint8_t(value), length)) return descriptor;
        }
    }
    return forward(setup, length, data);
}

std::optional<Bytes> USBPassthroughDevice::superSpeedDescriptor(uint8_t type, uint8_t index, uint16_t length) {
    auto read = [&](uint8_t readType, uint16_t readLength) -> std::optional<Bytes> {
        ControlResult result =
            m_device->controlTransfer({0x80, 0x06, uint16_t(readType << 8 | index), 0}, readLength, {}, forwardTimeout);
        return result.bytes;
    };
    std::optional<Bytes> answer;
    if (type == 1) {
        Bytes descriptor = m_device->deviceDescriptor();
        if (descriptor.size() < 18) return std::nullopt;
        descriptor[2] = 0x00;  // bcdUSB 2.00
        descriptor[3] = 0x02;
        descriptor[7] = 64;  // bMaxPacketSize0
        answer = std::move(descriptor);
    } else if (type == 2) {
        std::optional<Bytes> head = read(2, 9);
        if (!head || head->size() < 4) return std::nullopt;
        const uint16_t total = uint16_t((*head)[2] | (*head)[3] << 8);
        std::optional<Bytes> whole = read(2, total);
        if (!whole) return std::nullopt;
        answer = highSpeedConfiguration(*whole);
    } else {
        return std::nullopt;
    }
    if (answer->size() > length) answer->resize(length);
    return answer;
}

Bytes USBPassthroughDevice::highSpeedConfiguration(std::span<const uint8_t> descriptors) {
    Bytes result;
    size_t offset = 0;
    while (descriptors.size() - offset >= 2) {
        const size_t length = descriptors[offset];
        if (length == 0 || length > descriptors.size() - offset) break;
        const uint8_t type = descriptors[offset + 1];
        if (type == 0x30 || type == 0x31) {  // SuperSpeed (Plus) endpoint companions
            offset += length;
            continue;
        }
        size_t start = result.size();
        result.insert(result.end(), descriptors.begin() + std::ptrdiff_t(offset),
                      descriptors.begin() + std::ptrdiff_t(offset + length));
        if (type == 0x05 && length >= 7 && (descriptors[offset + 3] & 3) == 2) {  // bulk: 512 bytes
            result[start + 4] = 0x00;
            result[start + 5] = 0x02;
        }
        offset += length;
    }
    if (result.size() >= 4) {
        result[2] = uint8_t(result.size());
        result[3] = uint8_t(result.size() >> 8);
    }
    return result;
}

std::optional<Bytes> USBPassthroughDevice::forward(const ControlRequest& request, uint16_t length,
                                                   std::span<const uint8_t> data) {
    const bool in = request.requestType & 0x80;
    if (!in && data.size() > 0xFFFF) data = data.first(0xFFFF);
    const uint16_t sent = in ? length : uint16_t(data.size());
    ControlResult result;
    int attempt = 1;
    for (;; ++attempt) {
        result = m_device->controlTransfer(request, in ? length : 0, data, forwardTimeout);
        if (result.succeeded()) {
            if (attempt > 1)
                writeTrace("usb", m_label + ": " + requestText(request, sent) + " answered on try " +
                                      std::to_string(attempt));
            if (!in) return Bytes{};
            if (result.bytes->size() > length) result.bytes->resize(length);
            return std::move(result.bytes);
        }
        const Failure failure = result.error.failure;
        const bool final = failure == Failure::stalled || failure == Failure::transactionTimeout ||
                           failure == Failure::noDevice || failure == Failure::notOpen ||
                           failure == Failure::timeout || failure == Failure::notAttached;
        if (final || attempt >= forwardTries) break;
        pause(retryDelay);
    }
    int logged;
    {
        std::lock_guard guard(lock);
        logged = ++m_failuresLogged;
    }
    if (logged <= loggedFailures) {
        std::string line = m_label + ": " + requestText(request, sent) + " ";
        if (result.error.failure == Failure::stalled) {
            line += "stalled";
        } else {
            char code[32];
            std::snprintf(code, sizeof code, "failed (0x%08x)", result.error.code);
            line += code;
        }
        if (attempt > 1) line += ", " + std::to_string(attempt) + " tries";
        if (logged == loggedFailures) line += "; more failures aren't logged";
        writeTrace("usb", line);
    }
    return std::nullopt;
}

// IN data waits for the host device's pipes.
std::optional<Bytes> USBPassthroughDevice::receive(int, int) { return std::nullopt; }

void USBPassthroughDevice::send(int, std::span<const uint8_t>) {}

// Without a pipe an OUT transfer fails at once.
void USBPassthroughDevice::transfer(int, std::span<const uint8_t>, std::function<void(bool)> completion) {
    if (completion) completion(false);
}

}  // namespace korvane
