#pragma once
// What the emulated controller reaches the outside world through: a radio that scans and
// connects, and links to connected LE peripherals with their GATT databases. Both are implemented
// by the machine process's bridge to the host's Bluetooth and by the test radio. Completions,
// reports and handlers may come on any thread; callers move them onto their own queue. The
// operations never block: implementations work on a queue of their own.
#include "hypervisor/bluetooth/BluetoothUUID.h"
#include "foundation/UUID.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane {

// One advertisement the radio received while scanning.
struct BluetoothAdvertisement {
    brisel::UUID device;  // the radio's identifier of the peripheral (not a Bluetooth address)
    bool connectable = false;
    int8_t rssi = 0;                    // dBm
    std::vector<uint8_t> data;          // AD structures, at most 31 bytes
    std::vector<uint8_t> scanResponse;  // the same, may be empty
};

struct BluetoothGATTDescriptor {
    int64_t id = 0;  // unique among one link's descriptors
    BluetoothUUID uuid;
};

struct BluetoothGATTCharacteristic {
    int64_t id = 0;  // unique among one link's characteristics
    BluetoothUUID uuid;
    uint8_t properties = 0;  // 0x02 read, 0x04 write without response, 0x08 write, 0x10 notify, 0x20 indicate
    std::vector<BluetoothGATTDescriptor> descriptors;
};

struct BluetoothGATTService {
    BluetoothUUID uuid;
    bool isPrimary = true;
    std::vector<BluetoothGATTCharacteristic> characteristics;
};

// An ATT error code (0x02 Read Not Permitted, 0x03 Write Not Permitted, 0x06 Request Not
// Supported, 0x80 and up application errors).
struct BluetoothATTError {
    uint8_t code = 0;
    bool operator==(const BluetoothATTError&) const = default;
};

// One connected peripheral. Every read, write and setNotify is answered by exactly one call of its
// completion.
class BluetoothLink {
public:
    using ReadCompletion = std::function<void(std::variant<std::vector<uint8_t>, BluetoothATTError>)>;
    using WriteCompletion = std::function<void(std::optional<BluetoothATTError>)>;

    virtual ~BluetoothLink();
    virtual std::optional<std::string> name() const = 0;
    virtual std::vector<BluetoothGATTService> services() const = 0;
    virtual int64_t mtu() const = 0;
    virtual void read(int64_t characteristic, ReadCompletion completion) = 0;
    virtual void readDescriptor(int64_t descriptor, ReadCompletion completion) = 0;
    virtual void write(int64_t characteristic, std::vector<uint8_t> value, bool withResponse,
                       WriteCompletion completion) = 0;
    virtual void writeDescriptor(int64_t descriptor, std::vector<uint8_t> value, WriteCompletion completion) = 0;
    virtual void setNotify(int64_t characteristic, bool enabled, WriteCompletion completion) = 0;
    virtual void setHandlers(std::function<void(int64_t, std::vector<uint8_t>)> notification,
                             std::function<void()> disconnected, std::function<void()> servicesChanged) = 0;
    // Afterwards the link calls no handler and starts no timer.
    virtual void disconnect() = 0;
};

// A connection attempt's outcome: the link, or an error text.
using BluetoothConnection = std::variant<std::shared_ptr<BluetoothLink>, std::string>;

class BluetoothRadio {
public:
    virtual ~BluetoothRadio();
    // Reports every advertisement received until stopScan; a second start replaces the first.
    virtual void startScan(std::function<void(BluetoothAdvertisement)> report) = 0;
    virtual void stopScan() = 0;
    // The completion is called at most once, and not after cancelConnect.
    virtual void connect(const brisel::UUID& device, std::function<void(BluetoothConnection)> completion) = 0;
    virtual void cancelConnect(const brisel::UUID& device) = 0;
};

}  // namespace korvane
