#pragma once
#include <cstdint>

namespace korvane {

// One port forward of a machine: a TCP port of the host's loopback to a port of the guest.
struct PortForward {
    uint16_t hostPort = 0;
    uint16_t guestPort = 0;
    bool operator==(const PortForward&) const = default;
};

}  // namespace korvane
