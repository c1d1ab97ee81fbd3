#pragma once
// The contract between the xHCI controller and every USB device on its ports. A device sees only
// USB-level operations: control requests on endpoint 0, data for its IN and OUT endpoints, resets
// and its own speed; the controller keeps everything that belongs to xHCI (ports, slots, rings).
//
// The controller calls every operation with its own recursive lock held, so a device calls
// notifyData() and transfer completions without holding any lock its operations take.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvane {

using Bytes = std::vector<uint8_t>;

class USBDevice {
public:
    virtual ~USBDevice();

    // One control transfer on endpoint 0. Absent = stall. For IN requests the controller cuts the
    // answer to the request's length; OUT requests carry their data in `data`.
    virtual std::optional<Bytes> control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                         uint16_t length, std::span<const uint8_t> data) = 0;
    // Data for one IN transfer of an endpoint (number 0-15). Absent = nothing now (the transfer
    // waits); an empty array is a zero-length transfer. Data given once is never given again.
    virtual std::optional<Bytes> receive(int endpoint, int length) = 0;
    // OUT data of an endpoint. The default drops it.
    virtual void send(int endpoint, std::span<const uint8_t> data);
    // The xHCI Protocol Speed ID: 1 full, 2 low, 3 high, 4 SuperSpeed.
    virtual int speed() const = 0;
    // One OUT transfer; the completion is called exactly once, with success or failure, on any
    // thread. The default sends the data and completes with success at once.
    virtual void transfer(int endpoint, std::span<const uint8_t> data, std::function<void(bool)> completion);
    // Whether the IN endpoint with that number is stalled. The default: never.
    virtual bool isStalled(int endpoint);
    // Drops what is pending: DCI 0 = the whole device, else one endpoint (2n OUT, 2n+1 IN). The
    // default does nothing.
    virtual void reset(int dci);

    // The hook through which the device tells the controller that an IN endpoint may have new
    // data. The controller sets it when the device is put on a port and empties it when it leaves.
    void setOnData(std::function<void()> hook);
    // Calls the hook (if any); never with a lock of the device held.
    void notifyData();

private:
    std::mutex m_hookLock;  // guards the hook only; never held while it runs
    std::function<void()> m_onData;
};

// String descriptor `text` (ASCII) in UTF-16 little-endian with its two-byte header.
Bytes usbStringDescriptor(std::string_view text);

}  // namespace korvane
