#pragma once
// The host's USB accessories, in place of the Mac's accessory manager and its USB plugging
// notifications: libusb's hot-plug events. A watch reports devices plugged in from its start on and
// their removal; the accessory manager offers each newly plugged device to its registered listener.
// The version gate of the accessory manager and the accessory entitlement are capability switches
// (on unless a test or a build turns them off).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbaccessories {

struct Accessory {
    std::string id;  // "<bus>-<address>", unique while plugged
    std::string name;
    uint8_t bus = 0;
    uint8_t address = 0;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    std::array<uint8_t, 3> deviceClass{};                 // class, subclass, protocol
    std::vector<std::array<uint8_t, 3>> interfaceClasses;  // of every interface of every configuration
    bool operator==(const Accessory&) const = default;
};

// A Bluetooth controller: class E0h, subclass 01h, protocol 01h on the device or any interface.
bool isBluetooth(const Accessory& accessory);

struct Capabilities {
    bool hasAccessoryManager = true;  // the host's version offers the accessory manager
    bool claimsAccessories = true;    // the build carries the accessory entitlement
    static Capabilities& process();
};

// Ends its reports when destroyed (waiting for a report that is running on another thread).
class Watch {
public:
    virtual ~Watch();
};

class Host {
public:
    using Arrived = std::function<void(const Accessory&)>;
    using Left = std::function<void(const std::string& id)>;
    virtual ~Host();
    // Reports come on a thread of the host's.
    virtual std::unique_ptr<Watch> watchPlugging(Arrived arrived, Left left) = 0;
    virtual std::unique_ptr<Watch> registerListener(Arrived offered, Left withdrawn) = 0;
    // libusb's hot-plug events; a host without hot-plug support reports nothing.
    static std::shared_ptr<Host> system();
};

}  // namespace usbaccessories
