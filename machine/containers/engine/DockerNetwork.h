#pragma once
#include "machine/containers/api/IPv4.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisel::containers {

// A Docker-style network: a bridge with an IPv4 subnet in the container VM.
struct DockerNetwork {
    std::string id;
    std::string name;
    std::string driver = "bridge";
    std::map<std::string, std::string> labels;
    std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
    nlohmann::json options = nlohmann::json::object();
    bool isPredefined = false;
    std::optional<Subnet> subnet;
    std::optional<IPv4> gateway;
    std::optional<Subnet> ipRange;

    // "bridge", "host" and "none", in that order.
    static const std::vector<DockerNetwork>& predefined();
    // A new network from a create request's body.
    static DockerNetwork fromRequest(const std::string& name, const nlohmann::json& body);
    // The state file's record; none without text "Id" and "Name".
    static std::optional<DockerNetwork> fromRecord(const nlohmann::json& record);
    nlohmann::json storedRecord() const;
    nlohmann::json document() const;
    bool matches(const std::map<std::string, std::vector<std::string>>& filters) const;

    std::map<std::string, std::string> driverOptions() const;
    int mtu() const;
    bool masquerades() const;
    bool isInternal() const;
    std::vector<IPv4> auxiliaryAddresses() const;
    std::string creationWarning() const;
    // The line the fabric sends into the VM for this network's bridge.
    std::optional<std::string> bridgeLine() const;
};

// Fills a network's subnet, gateway and range (ContainerError as the API answers it), avoiding
// `taken` (other networks) and `reserved` (the VM's and this machine's own networks).
void assignSubnet(DockerNetwork& network, const std::vector<Subnet>& taken, const std::vector<Subnet>& reserved,
                  std::optional<Subnet> vmNetwork);

// This machine's own IPv4 networks (loopback left out): a new network must not shadow them.
std::vector<Subnet> hostSubnets();

}  // namespace brisel::containers
