#pragma once
#include "machine/containers/engine/ContainerEndpoint.h"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace brisel::containers {

// The table the resolver in the container VM answers from: for every container with endpoints, the
// names it may resolve and their addresses, reverse names, upstream servers and whether it is cut off.
class DNSTable {
public:
    struct Member {
        std::string id, name, hostname;
        std::vector<ContainerEndpoint> endpoints;
        std::map<std::string, std::vector<std::string>> aliases;  // network name → aliases
        std::map<std::string, std::vector<std::string>> links;    // network name → "target:alias" texts
        std::vector<std::string> dns;
    };
    // The table's text. `networkIDs`: the networks the engine still has; `subnets`: their subnets.
    static std::string text(const std::vector<Member>& members, const std::set<std::string>& networkIDs,
                            const std::vector<Subnet>& subnets, IPv4 gateway);
    // A name the resolver can be given: not empty, no white space or control characters.
    static bool isUsableName(const std::string& name);
    // (protocol, host port, container port) of bound published ports; TCP 1236 is the build mirror's.
    using PortRule = std::tuple<std::string, int, int>;
    static std::vector<PortRule> portRules(const std::map<std::string, std::vector<int>>& boundPorts);
    // The iptables lines that send a container's connections to the gateway on a published port to
    // that port of the VM; sorted, each once, port 53 left to the resolver.
    static std::vector<std::string> hostPortRules(const std::vector<PortRule>& rules);
};

}  // namespace brisel::containers
