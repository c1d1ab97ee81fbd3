#pragma once
#include <cstdint>
#include <vector>

namespace korvane {

// One whole Ethernet frame for the guest (no virtio-net header, no frame check sequence).
struct NetworkFrame {
    std::vector<uint8_t> bytes;
    bool isIPv4 = false;  // lets the card mark the frame's checksums as valid
};

}  // namespace korvane
