#pragma once
#include "machine/containers/api/IPv4.h"

#include <optional>
#include <string>

namespace brisel::containers {

// One network interface of a running container: its address on one of the engine's networks.
struct ContainerEndpoint {
    std::string id;
    std::string networkID;
    std::string networkName;
    std::string bridge;
    IPv4 address;
    std::optional<Subnet> subnet;
    std::optional<IPv4> gateway;
    std::string mac;
    std::string interface;
    std::string hostVeth;
    int mtu = 1500;
    bool isInternal = false;
    int gatewayPriority = 0;
};

}  // namespace brisel::containers
