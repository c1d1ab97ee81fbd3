#pragma once
// A container's published ports as links the user can open, as the containers views list them.
#include "app/containers/DockerContainerRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel::DockerPorts {

struct PortLink {
    // "localhost" for the engine's any-address, loopback or missing address, else the address given.
    std::string host;
    int64_t publicPort = 0;
    int64_t privatePort = 0;
    std::string type;  // lower case, "tcp" when the engine gave none
    // Only for tcp: http, or https for a private port of 443 or 8443.
    std::optional<std::string> url;

    bool operator==(const PortLink&) const = default;
    // "localhost:8080 → 80", "[fe80::1]:8080 → 80", "localhost:5353 → 53/udp".
    std::string label() const;
};

// The summary's published ports, and under host networking the running container's exposed ports,
// one link per host, public port and type, in link order.
std::vector<PortLink> links(const DockerContainerSummary& summary, const std::optional<DockerContainerDetails>& details);
// Appends a link unless one with the same host, public port and type is there already.
void addLink(const std::optional<std::string>& address, int64_t publicPort, int64_t privatePort,
             const std::optional<std::string>& type, std::vector<PortLink>& links);
// Lower public port first, then type, then host.
void sortPortLinks(std::vector<PortLink>& links);

}  // namespace brisel::DockerPorts
