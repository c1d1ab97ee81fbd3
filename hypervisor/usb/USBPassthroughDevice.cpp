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
        if (request == 0x01 && (requestType & 0x1F) == 0x02 && value == 0) {  // ENDPOINT_HALT
            clearHalt(uint8_t(index));
            return Bytes{};
        }
        if (request == 0x05) return Bytes{};  // the host device keeps its own address
        if (request == 0x09 && (requestType & 0x1F) == 0x00)
            return setConfiguration(uint8_t(value)) ? std::optional<Bytes>(Bytes{}) : std::nullopt;
        if (request == 0x0B && (requestType & 0x1F) == 0x01)
            return setInterface(uint8_t(value), uint8_t(index)) ? std::optional<Bytes>(Bytes{}) : std::nullopt;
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
namespace {

// The endpoint addresses of one alternate setting of an interface, in descriptor order.
std::vector<uint8_t> endpointAddresses(std::span<const uint8_t> configuration, uint8_t interface, uint8_t alternate) {
    std::vector<uint8_t> addresses;
    const size_t total = configuration.size() >= 4 ? std::min<size_t>(configuration.size(), configuration[2] | configuration[3] << 8)
                                                   : 0;
    bool inside = false;
    for (size_t at = 0; at + 2 <= total;) {
        const uint8_t length = configuration[at], type = configuration[at + 1];
        if (length == 0 || at + length > total) break;
        if (type == 4 && length >= 4) inside = configuration[at + 2] == interface && configuration[at + 3] == alternate;
        else if (type == 5 && length >= 3 && inside) addresses.push_back(configuration[at + 2]);
        at += length;
    }
    return addresses;
}

}  // namespace

bool USBPassthroughDevice::forgetEndpoint(uint8_t address) {
    ++m_generations[address];
    m_reading.erase(address);
    m_received.erase(address);
    m_stalled.erase(address);
    return m_pipes.count(address) > 0;
}

void USBPassthroughDevice::resetEndpoint(uint8_t address) {
    bool pipe;
    {
        std::lock_guard guard(lock);
        pipe = forgetEndpoint(address);
    }
    if (pipe) m_device->abortEndpoint(address);
}

void USBPassthroughDevice::reset(int dci) {
    if (dci == 1) return;
    if (dci > 1) return resetEndpoint(uint8_t((dci >> 1) | (dci & 1 ? 0x80 : 0)));
    std::set<uint8_t> pipes;
    {
        std::lock_guard guard(lock);
        pipes = m_pipes;
    }
    for (uint8_t address : pipes) resetEndpoint(address);
}

void USBPassthroughDevice::closeInterfaces() {
    for (const auto& [number, alternate] : m_interfaces) m_device->releaseInterface(number);
    m_interfaces.clear();
    m_interfaceEndpoints.clear();
    m_pipes.clear();
}

bool USBPassthroughDevice::setConfiguration(uint8_t value) {
    reset(0);
    {
        std::lock_guard guard(lock);
        closeInterfaces();
    }
    if (m_device->setConfiguration(value)) return false;
    if (value == 0) return true;
    // The host opens a configuration's interfaces as soon as it is set.
    const Bytes configuration = m_device->activeConfiguration();
    std::set<uint8_t> numbers;
    for (size_t at = 0; at + 4 <= configuration.size();) {
        const uint8_t length = configuration[at];
        if (length == 0 || at + length > configuration.size()) break;
        if (configuration[at + 1] == 4 && length >= 4) numbers.insert(configuration[at + 2]);
        at += length;
    }
    for (uint8_t number : numbers) {
        if (m_device->claimInterface(number)) continue;  // one that can't be taken is left out
        {
            std::lock_guard guard(lock);
            m_interfaces[number] = 0;
        }
        openPipes(number, 0);
    }
    return true;
}

void USBPassthroughDevice::openPipes(uint8_t interface, uint8_t alternate) {
    const std::vector<uint8_t> addresses = endpointAddresses(m_device->activeConfiguration(), interface, alternate);
    std::lock_guard guard(lock);
    for (uint8_t address : addresses) m_pipes.insert(address);
    m_interfaceEndpoints[interface] = addresses;
}

bool USBPassthroughDevice::setInterface(uint8_t alternate, uint8_t interface) {
    std::vector<uint8_t> endpoints;
    {
        std::lock_guard guard(lock);
        if (!m_interfaces.count(interface)) return false;
        endpoints = m_interfaceEndpoints[interface];
    }
    for (uint8_t address : endpoints) {
        resetEndpoint(address);
        std::lock_guard guard(lock);
        m_pipes.erase(address);
    }
    if (m_device->setAlternateSetting(interface, alternate)) return false;
    {
        std::lock_guard guard(lock);
        m_interfaces[interface] = alternate;
    }
    openPipes(interface, alternate);
    return true;
}

void USBPassthroughDevice::clearHalt(uint8_t address) {
    bool pipe;
    {
        std::lock_guard guard(lock);
        m_stalled.erase(address);
        pipe = m_pipes.count(address) > 0;
    }
    if (pipe) (void)m_device->clearHalt(address);
}

bool USBPassthroughDevice::isStalled(int endpoint) {
    std::lock_guard guard(lock);
    return m_stalled.erase(uint8_t(0x80 | endpoint)) > 0;
}

std::optional<Bytes> USBPassthroughDevice::receive(int endpoint, int length) {
    const uint8_t address = uint8_t(0x80 | endpoint);
    std::optional<int64_t> generation;
    {
        std::lock_guard guard(lock);
        auto& waiting = m_received[address];
        if (!waiting.empty()) {
            Bytes chunk = std::move(waiting.front());
            waiting.pop_front();
            return chunk;
        }
        if (m_reading.count(address) || m_stalled.count(address) || !m_pipes.count(address)) return std::nullopt;
        m_reading.insert(address);
        if (auto found = m_generations.find(address); found != m_generations.end()) generation = found->second;
    }
    const bool started = m_device->submit(
        address, size_t(std::max(length, 0)), {},
        [weak = weak_from_this(), address, generation](std::optional<usbhost::Error> error, Bytes data) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard guard(self->lock);
                auto found = self->m_generations.find(address);
                const std::optional<int64_t> now =
                    found == self->m_generations.end() ? std::nullopt : std::optional<int64_t>(found->second);
                if (now != generation) return;  // the endpoint was reset meanwhile
                self->m_reading.erase(address);
                if (error && error->failure == Failure::aborted) return;
                if (error) self->m_stalled.insert(address);
                else self->m_received[address].push_back(std::move(data));
            }
            self->notifyData();
        });
    if (!started) {
        std::lock_guard guard(lock);
        m_reading.erase(address);
        m_stalled.insert(address);
    }
    return std::nullopt;
}

void USBPassthroughDevice::send(int endpoint, std::span<const uint8_t> data) {
    {
        std::lock_guard guard(lock);
        if (!m_pipes.count(uint8_t(endpoint))) return;
    }
    (void)m_device->submit(uint8_t(endpoint), 0, Bytes(data.begin(), data.end()), [](std::optional<usbhost::Error>, Bytes) {});
}

// Without a pipe an OUT transfer fails at once.
void USBPassthroughDevice::transfer(int endpoint, std::span<const uint8_t> data, std::function<void(bool)> completion) {
    bool pipe;
    {
        std::lock_guard guard(lock);
        pipe = m_pipes.count(uint8_t(endpoint)) > 0;
    }
    if (!pipe) return completion(false);
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(completion));
    if (!m_device->submit(uint8_t(endpoint), 0, Bytes(data.begin(), data.end()),
                          [shared](std::optional<usbhost::Error> error, Bytes) { (*shared)(!error); }))
        (*shared)(false);
}

}  // namespace korvane
