#pragma once
// A USB device of this host, as the pass-through device sees it: its name and speed, its device
// descriptor, synchronous control requests, its configuration and interfaces, asynchronous bulk
// and interrupt transfers, and closing. The libusb implementation lives in LibUSBHost.cpp; tests
// use their own devices.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace usbhost {

// The bus speed the device runs at.
enum class Speed { low, full, high, superSpeed, superSpeedPlus };

// The classes of failure that the pass-through device tells apart.
enum class Failure {
    stalled,             // the device stalled the request
    transactionTimeout,  // the bus gave up on a transaction
    noDevice,            // the device is gone
    notOpen,             // the device was closed
    timeout,             // the request's own time limit passed
    notAttached,         // the device is not attached to this host's bus
    aborted,             // the request was cancelled
    other,
};

// A failed request: its class and the host library's own code (for log lines).
struct Error {
    Failure failure = Failure::other;
    uint32_t code = 0;
    bool operator==(const Error&) const = default;
};

// The outcome of a control request: the bytes the device sent (IN; empty for OUT), or an error.
struct ControlResult {
    std::optional<std::vector<uint8_t>> bytes;
    Error error;
    bool succeeded() const { return bytes.has_value(); }
    static ControlResult success(std::vector<uint8_t> bytes) { return {std::move(bytes), {}}; }
    static ControlResult failure(Error error) { return {std::nullopt, error}; }
};

// A setup packet without its length: wLength is the IN length or the OUT data's size.
struct ControlRequest {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
};

class HostDevice {
public:
    virtual ~HostDevice();

    // The product string, or empty when the device has none or it can't be read.
    virtual std::string name() const = 0;
    virtual Speed speed() const = 0;
    // The 18-byte device descriptor, or empty when it is unknown.
    virtual std::vector<uint8_t> deviceDescriptor() const = 0;

    // A control request on endpoint 0. For a device-to-host request (bit 7 of requestType set)
    // `inLength` bytes are asked for and `out` is ignored; otherwise `out` is sent.
    virtual ControlResult controlTransfer(const ControlRequest& request, uint16_t inLength,
                                          std::span<const uint8_t> out, std::chrono::milliseconds timeout) = 0;

    // Cancels every transfer in flight; each then completes as aborted.
    virtual void abortTransfers() = 0;

    // The descriptor set of the current configuration; empty when unconfigured or unknown.
    virtual std::vector<uint8_t> activeConfiguration();
    // Selects a configuration (0: unconfigured), letting the host's own drivers go of its
    // interfaces first.
    virtual std::optional<Error> setConfiguration(uint8_t value);
    // Takes one interface of the current configuration for this process, or gives it back.
    virtual std::optional<Error> claimInterface(uint8_t number);
    virtual void releaseInterface(uint8_t number);
    virtual std::optional<Error> setAlternateSetting(uint8_t interface, uint8_t alternate);
    // One transfer on a bulk or interrupt endpoint (its address, 0x80 for IN): an IN transfer
    // reads up to `inLength` bytes, an OUT one sends `out`. The completion comes exactly once, on a
    // thread of the host's, with the bytes read (IN) or an error; false when it could not start
    // (then there is no completion).
    using TransferCompletion = std::function<void(std::optional<Error>, std::vector<uint8_t>)>;
    virtual bool submit(uint8_t endpoint, size_t inLength, std::vector<uint8_t> out, TransferCompletion completion);
    // Cancels the endpoint's transfers in flight (they complete as aborted).
    virtual void abortEndpoint(uint8_t endpoint);
    virtual std::optional<Error> clearHalt(uint8_t endpoint);
    // Gives the device back to the host: later requests fail with notOpen.
    virtual void close() = 0;
};

// Listing or opening the host's devices failed; the text says why.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~HostError() override;
};

// One device on the host's buses, as listed.
struct DeviceListing {
    uint8_t bus = 0;
    uint8_t address = 0;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    Speed speed = Speed::full;
};

// The devices on the host's buses now (root hubs included). Throws HostError when the host's USB
// access can't start.
std::vector<DeviceListing> listDevices();
// Opens the device at that bus and address. Throws HostError when there is none or it can't be
// opened (permissions, gone).
std::shared_ptr<HostDevice> openDevice(uint8_t bus, uint8_t address);

// The vendor and product ids of a device descriptor, when it has at least their bytes.
std::optional<std::pair<uint16_t, uint16_t>> descriptorIDs(std::span<const uint8_t> deviceDescriptor);

}  // namespace usbhost
