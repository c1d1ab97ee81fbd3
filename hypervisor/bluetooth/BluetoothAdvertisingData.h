#pragma once
// The host's central reports advertisements as decoded fields; the guest's stack wants the raw
// advertising and scan response data of an LE advertising report. This codec builds the two
// blocks (at most 31 bytes each, AD structures: length, type, data) from the fields, and splits a
// block back into its structures.
#include "hypervisor/bluetooth/BluetoothUUID.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

struct BluetoothAdvertisingFields {
    bool connectable = false;
    std::optional<std::string> localName;
    std::optional<int8_t> txPower;
    std::vector<BluetoothUUID> serviceUUIDs;
    std::vector<BluetoothUUID> solicitedServiceUUIDs;
    std::map<BluetoothUUID, std::vector<uint8_t>> serviceData;
    // Starts with the company identifier as the advertiser sent it.
    std::optional<std::vector<uint8_t>> manufacturerData;

    bool operator==(const BluetoothAdvertisingFields&) const = default;
};

class BluetoothAdvertisingData {
public:
    static constexpr size_t blockSize = 31;

    // (advertising data, scan response data).
    static std::pair<std::vector<uint8_t>, std::vector<uint8_t>> encode(const BluetoothAdvertisingFields& fields);
    // The (type, data) pairs of a block, up to its first empty or overrunning structure.
    static std::vector<std::pair<uint8_t, std::vector<uint8_t>>> parse(const std::vector<uint8_t>& block);
};

}  // namespace korvane
