// The host's USB devices through libusb. One libusb context serves the process; it is made on
// first use and kept for the process's life.
#include "platform/usbhost/HostDevice.h"

#include <libusb.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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

// Asynchronous transfers complete inside libusb's event handling: one thread of the process runs
// it for every device, from the first transfer on.
void startEventThread() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            libusb_context* shared = context();
            for (;;) {
                timeval wait{0, 100000};
                libusb_handle_events_timeout_completed(shared, &wait, nullptr);
            }
        }).detach();
    });
}

Error transferError(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_STALL: return {Failure::stalled, uint32_t(status)};
    case LIBUSB_TRANSFER_TIMED_OUT: return {Failure::timeout, uint32_t(status)};
    case LIBUSB_TRANSFER_NO_DEVICE: return {Failure::noDevice, uint32_t(status)};
    case LIBUSB_TRANSFER_CANCELLED: return {Failure::aborted, uint32_t(status)};
    default: return {Failure::other, uint32_t(status)};
    }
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
    ~LibUSBDevice() override {
        close();
        // Cancelled transfers still complete on the event thread, and their jobs point here.
        for (int wait = 0; wait < 200; ++wait) {
            {
                std::lock_guard guard(m_transfersLock);
                if (m_transfers.empty()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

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

    void abortTransfers() override {
        std::lock_guard guard(m_transfersLock);
        for (const auto& [transfer, endpoint] : m_transfers) libusb_cancel_transfer(transfer);
    }

    void close() override {
        abortTransfers();
        std::lock_guard guard(m_lock);
        if (m_handle) libusb_close(m_handle);
        m_handle = nullptr;
    }

    std::vector<uint8_t> activeConfiguration() override {
        std::lock_guard guard(m_lock);
        if (!m_handle) return {};
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(m_handle), &config) != 0 || !config) return {};
        const uint8_t value = config->bConfigurationValue;
        libusb_free_config_descriptor(config);
        // The raw descriptor set, as the device sends it.
        uint8_t head[9];
        int length = libusb_get_descriptor(m_handle, LIBUSB_DT_CONFIG, uint8_t(value - 1), head, sizeof head);
        if (length < 4) return {};
        std::vector<uint8_t> whole(size_t(head[2] | head[3] << 8));
        length = libusb_get_descriptor(m_handle, LIBUSB_DT_CONFIG, uint8_t(value - 1), whole.data(), int(whole.size()));
        if (length < 0) return {};
        whole.resize(size_t(length));
        return whole;
    }

    std::optional<Error> setConfiguration(uint8_t value) override {
        std::lock_guard guard(m_lock);
        if (!m_handle) return Error{Failure::notOpen, uint32_t(int32_t(LIBUSB_ERROR_NO_DEVICE))};
        // The host's own drivers let go of every interface before the configuration changes.
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(m_handle), &config) == 0 && config) {
            for (int i = 0; i < config->bNumInterfaces; ++i)
                if (libusb_kernel_driver_active(m_handle, i) == 1) libusb_detach_kernel_driver(m_handle, i);
            libusb_free_config_descriptor(config);
        }
        const int status = libusb_set_configuration(m_handle, value == 0 ? -1 : value);
        if (status != 0) return errorOf(status);
        return std::nullopt;
    }

    std::optional<Error> claimInterface(uint8_t number) override {
        std::lock_guard guard(m_lock);
        if (!m_handle) return Error{Failure::notOpen, uint32_t(int32_t(LIBUSB_ERROR_NO_DEVICE))};
        libusb_set_auto_detach_kernel_driver(m_handle, 1);
        const int status = libusb_claim_interface(m_handle, number);
        if (status != 0) return errorOf(status);
        return std::nullopt;
    }

    void releaseInterface(uint8_t number) override {
        std::lock_guard guard(m_lock);
        if (m_handle) libusb_release_interface(m_handle, number);
    }

    std::optional<Error> setAlternateSetting(uint8_t interface, uint8_t alternate) override {
        std::lock_guard guard(m_lock);
        if (!m_handle) return Error{Failure::notOpen, uint32_t(int32_t(LIBUSB_ERROR_NO_DEVICE))};
        const int status = libusb_set_interface_alt_setting(m_handle, interface, alternate);
        if (status != 0) return errorOf(status);
        return std::nullopt;
    }

    bool submit(uint8_t endpoint, size_t inLength, std::vector<uint8_t> out, TransferCompletion completion) override {
        const bool in = endpoint & 0x80;
        const size_t length = in ? inLength : out.size();
        if (length > size_t(INT32_MAX)) return false;
        const std::optional<uint8_t> type = endpointType(endpoint);
        std::lock_guard guard(m_lock);
        if (!m_handle || !type) return false;
        startEventThread();
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer) return false;
        auto* job = new Job{this, in ? std::vector<uint8_t>(length) : std::move(out), std::move(completion)};
        if (*type == LIBUSB_TRANSFER_TYPE_INTERRUPT)
            libusb_fill_interrupt_transfer(transfer, m_handle, endpoint, job->buffer.data(), int(length), &LibUSBDevice::done,
                                           job, 0);
        else
            libusb_fill_bulk_transfer(transfer, m_handle, endpoint, job->buffer.data(), int(length), &LibUSBDevice::done, job, 0);
        {
            std::lock_guard transfers(m_transfersLock);
            m_transfers[transfer] = endpoint;
        }
        if (libusb_submit_transfer(transfer) != 0) {
            std::lock_guard transfers(m_transfersLock);
            m_transfers.erase(transfer);
            delete job;
            libusb_free_transfer(transfer);
            return false;
        }
        return true;
    }

    void abortEndpoint(uint8_t endpoint) override {
        std::lock_guard guard(m_transfersLock);
        for (const auto& [transfer, address] : m_transfers)
            if (address == endpoint) libusb_cancel_transfer(transfer);
    }

    std::optional<Error> clearHalt(uint8_t endpoint) override {
        std::lock_guard guard(m_lock);
        if (!m_handle) return Error{Failure::notOpen, uint32_t(int32_t(LIBUSB_ERROR_NO_DEVICE))};
        const int status = libusb_clear_halt(m_handle, endpoint);
        if (status != 0) return errorOf(status);
        return std::nullopt;
    }

private:
    struct Job {
        LibUSBDevice* device;
        std::vector<uint8_t> buffer;
        TransferCompletion completion;
    };
    // A transfer's completion, on the event thread.
    static void LIBUSB_CALL done(libusb_transfer* transfer) {
        auto* job = static_cast<Job*>(transfer->user_data);
        {
            std::lock_guard guard(job->device->m_transfersLock);
            job->device->m_transfers.erase(transfer);
        }
        std::optional<Error> error;
        if (transfer->status != LIBUSB_TRANSFER_COMPLETED) error = transferError(transfer->status);
        std::vector<uint8_t> data = std::move(job->buffer);
        data.resize(std::min<size_t>(data.size(), size_t(std::max(transfer->actual_length, 0))));
        TransferCompletion completion = std::move(job->completion);
        delete job;
        libusb_free_transfer(transfer);
        completion(error, error ? std::vector<uint8_t>{} : std::move(data));
    }
    // The transfer type of an endpoint of the current configuration's interfaces.
    std::optional<uint8_t> endpointType(uint8_t endpoint) {
        const std::vector<uint8_t> configuration = activeConfiguration();
        for (size_t at = 0; at + 2 <= configuration.size();) {
            const uint8_t length = configuration[at];
            if (length == 0 || at + length > configuration.size()) break;
            if (configuration[at + 1] == LIBUSB_DT_ENDPOINT && length >= 4 && configuration[at + 2] == endpoint) {
                const uint8_t attributes = configuration[at + 3] & 3;
                if (attributes == 2) return LIBUSB_TRANSFER_TYPE_BULK;
                if (attributes == 3) return LIBUSB_TRANSFER_TYPE_INTERRUPT;
                return std::nullopt;  // isochronous endpoints carry no data here
            }
            at += length;
        }
        return std::nullopt;
    }

    std::mutex m_transfersLock;  // guards m_transfers; never held while a completion runs
    std::map<libusb_transfer*, uint8_t> m_transfers;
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
