// The host's USB devices through libusb. One libusb context serves the process; it is made on
// first use and kept for the process's life.
#include "platform/usbhost/HostDevice.h"

#include <libusb.h>

#include <mutex>
#include <string>

namespace usbhost {
namespace {

libusb_context* context() {
    static std::once_flag once;
    static libusb_context* shared = nullptr;
    static int startError = 0;
    std::call_once(once, [] { startError = libusb_init(&shared); });
    if (startError != 0)
        throw HostError(std::string("The host's USB devices can't be reached: ") +
                        libusb_strerror(libusb_error(startError)));
    return shared;
}

Speed speedOf(libusb_device* device) {
    switch (libusb_get_device_speed(device)) {
    case LIBUSB_SPEED_LOW: return Speed::low;
    case LIBUSB_SPEED_HIGH: return Speed::high;
    case LIBUSB_SPEED_SUPER: return Speed::superSpeed;
    case LIBUSB_SPEED_SUPER_PLUS: return Speed::superSpeedPlus;
    default: return Speed::full;
    }
}

Error errorOf(int code) {
    Failure failure = Failure::other;
    switch (code) {
    case LIBUSB_ERROR_PIPE: failure = Failure::stalled; break;
    case LIBUSB_ERROR_TIMEOUT: failure = Failure::timeout; break;
    case LIBUSB_ERROR_NO_DEVICE: failure = Failure::noDevice; break;
    case LIBUSB_ERROR_NOT_FOUND: failure = Failure::notAttached; break;
    case LIBUSB_ERROR_INTERRUPTED: failure = Failure::aborted; break;
    default: break;
    }
    return {failure, uint32_t(int32_t(code))};
}

std::vector<uint8_t> descriptorBytes(const libusb_device_descriptor& d) {
    return {d.bLength,
            d.bDescriptorType,
            uint8_t(d.bcdUSB),
            uint8_t(d.bcdUSB >> 8),
            d.bDeviceClass,
            d.bDeviceSubClass,
            d.bDeviceProtocol,
            d.bMaxPacketSize0,
            uint8_t(d.idVendor),
            uint8_t(d.idVendor >> 8),
            uint8_t(d.idProduct),
            uint8_t(d.idProduct >> 8),
            uint8_t(d.bcdDevice),
            uint8_t(d.bcdDevice >> 8),
            d.iManufacturer,
            d.iProduct,
            d.iSerialNumber,
            d.bNumConfigurations};
}

class LibUSBDevice final : public HostDevice {
public:
    LibUSBDevice(libusb_device_handle* handle, std::string name, Speed speed, std::vector<uint8_t> descriptor)
        : m_handle(handle), m_name(std::move(name)), m_speed(speed), m_descriptor(std::move(descriptor)) {}
    ~LibUSBDevice() override { close(); }

    std::string name() const override { return m_name; }
    Speed speed() const override { return m_speed; }
    std::vector<uint8_t> deviceDescriptor() const override { return m_descriptor; }

    ControlResult controlTransfer(const ControlRequest& request, uint16_t inLength, std::span<const uint8_t> out,
                                  std::chrono::milliseconds timeout) override {
        bool in = request.requestType & 0x80;
        std::vector<uint8_t> buffer = in ? std::vector<uint8_t>(inLength) : std::vector<uint8_t>(out.begin(), out.end());
        if (buffer.size() > 0xFFFF) return ControlResult::failure({Failure::other, uint32_t(int32_t(LIBUSB_ERROR_INVALID_PARAM))});
        std::lock_guard guard(m_lock);
        if (!m_handle) return ControlResult::failure({Failure::notOpen, uint32_t(int32_t(LIBUSB_ERROR_NO_DEVICE))});
        int result = libusb_control_transfer(m_handle, request.requestType, request.request, request.value,
                                             request.index, buffer.empty() ? nullptr : buffer.data(),
                                             uint16_t(buffer.size()), unsigned(timeout.count()));
        if (result < 0) return ControlResult::failure(errorOf(result));
        if (!in) return ControlResult::success({});
        buffer.resize(std::min<size_t>(buffer.size(), size_t(result)));
        return ControlResult::success(std::move(buffer));
    }

    // Only synchronous control requests exist so far, and each ends by its own time limit: there
    // is nothing in flight to cancel.
    void abortTransfers() override {}

    void close() override {
        std::lock_guard guard(m_lock);
        if (m_handle) libusb_close(m_handle);
        m_handle = nullptr;
    }

private:
    std::mutex m_lock;  // one request at a time; close waits for the one in flight
    libusb_device_handle* m_handle;
    const std::string m_name;
    const Speed m_speed;
    const std::vector<uint8_t> m_descriptor;
};

// The host's device list, released when it goes.
struct DeviceList {
    explicit DeviceList(libusb_context* context) {
        ssize_t count = libusb_get_device_list(context, &devices);
        if (count < 0)
            throw HostError(std::string("The host's USB devices can't be listed: ") +
                            libusb_strerror(libusb_error(int(count))));
        size = size_t(count);
    }
    ~DeviceList() { libusb_free_device_list(devices, 1); }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
    libusb_device** devices = nullptr;
    size_t size = 0;
};

}  // namespace

std::vector<DeviceListing> listDevices() {
    DeviceList list(context());
    std::vector<DeviceListing> listings;
    for (size_t i = 0; i < list.size; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list.devices[i], &descriptor) != 0) continue;
        listings.push_back({libusb_get_bus_number(list.devices[i]), libusb_get_device_address(list.devices[i]),
                            descriptor.idVendor, descriptor.idProduct, speedOf(list.devices[i])});
    }
    return listings;
}

std::shared_ptr<HostDevice> openDevice(uint8_t bus, uint8_t address) {
    DeviceList list(context());
    const std::string where = "bus " + std::to_string(bus) + " address " + std::to_string(address);
    for (size_t i = 0; i < list.size; ++i) {
        libusb_device* device = list.devices[i];
        if (libusb_get_bus_number(device) != bus || libusb_get_device_address(device) != address) continue;
        libusb_device_descriptor descriptor{};
        int status = libusb_get_device_descriptor(device, &descriptor);
        libusb_device_handle* handle = nullptr;
        if (status == 0) status = libusb_open(device, &handle);
        if (status != 0)
            throw HostError("The USB device at " + where + " can't be opened: " + libusb_strerror(libusb_error(status)));
        std::string name;
        if (descriptor.iProduct != 0) {
            unsigned char text[256] = {};
            int length = libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text, sizeof text - 1);
            if (length > 0) name.assign(reinterpret_cast<const char*>(text), size_t(length));
        }
        return std::make_shared<LibUSBDevice>(handle, std::move(name), speedOf(device), descriptorBytes(descriptor));
    }
    throw HostError("There is no USB device at " + where + ".");
}

}  // namespace usbhost
