#include "machine/containers/engine/DNSTable.h"

#include "machine/containers/engine/EngineText.h"

#include <algorithm>
#include <cctype>

namespace brisel::containers {

namespace {

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

const ContainerEndpoint* endpointOn(const DNSTable::Member& member, const std::string& networkID) {
    for (const auto& endpoint : member.endpoints)
        if (endpoint.networkID == networkID) return &endpoint;
    return nullptr;
}

}  // namespace

bool DNSTable::isUsableName(const std::string& name) {
    // A blank or control character would split or end a line of the table: such names stay out.
    return !name.empty() && std::none_of(name.begin(), name.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

std::string DNSTable::text(const std::vector<Member>& members, const std::set<std::string>& networkIDs,
                           const std::vector<Subnet>& subnets, IPv4 gateway) {
    std::vector<std::string> lines;
    for (const auto& subnet : subnets) lines.push_back("subnet " + subnet.description());
    for (const auto& member : members) {
        bool onNetwork = std::any_of(member.endpoints.begin(), member.endpoints.end(),
                                     [&](const ContainerEndpoint& endpoint) { return networkIDs.count(endpoint.networkID) > 0; });
        if (!onNetwork) continue;
        std::vector<std::string> own;
        auto add = [&](std::string line) {
            if (std::find(own.begin(), own.end(), line) == own.end()) own.push_back(std::move(line));
        };
        for (const auto& endpoint : member.endpoints) {
            if (!networkIDs.count(endpoint.networkID)) continue;
            std::string network = lowercase(endpoint.networkName);
            for (const auto& target : members) {
                const auto* theirs = endpointOn(target, endpoint.networkID);
                if (!theirs) continue;
                std::string address = theirs->address.description();
                std::vector<std::string> names = {target.name, target.id.substr(0, 12)};
                if (auto found = target.aliases.find(endpoint.networkName); found != target.aliases.end())
                    names.insert(names.end(), found->second.begin(), found->second.end());
                names.push_back(target.hostname);
                for (const auto& name : names) {
                    if (!isUsableName(name)) continue;
                    add("a " + member.id + " " + lowercase(name) + " " + address);
                    add("a " + member.id + " " + lowercase(name) + "." + network + " " + address);
                }
                if (isUsableName(target.name) && isUsableName(endpoint.networkName))
                    add("ptr " + member.id + " " + address + " " + target.name + "." + endpoint.networkName);
            }
            if (auto links = member.links.find(endpoint.networkName); links != member.links.end())
                for (const auto& link : links->second) {
                    auto parts = splitNonEmpty(link, ':');
                    for (auto& part : parts) {
                        auto slash = part.rfind('/');
                        if (slash != std::string::npos) part = part.substr(slash + 1);
                    }
                    if (parts.empty() || parts[0].empty()) continue;
                    const Member* target = nullptr;
                    for (const auto& candidate : members)
                        if (candidate.name == parts[0] || candidate.id.starts_with(parts[0])) {
                            target = &candidate;
                            break;
                        }
                    const auto* theirs = target ? endpointOn(*target, endpoint.networkID) : nullptr;
                    if (!theirs) continue;
                    for (size_t index = 1; index < parts.size(); ++index)
                        if (isUsableName(parts[index]))
                            add("a " + member.id + " " + lowercase(parts[index]) + " " + theirs->address.description());
                }
        }
        add("a " + member.id + " host.docker.internal " + gateway.description());
        add("a " + member.id + " gateway.docker.internal " + gateway.description());
        std::string upstream;
        for (const auto& server : member.dns)
            if (auto address = IPv4::parse(server)) upstream += " " + address->description();
        if (!upstream.empty()) add("up " + member.id + upstream);
        if (std::all_of(member.endpoints.begin(), member.endpoints.end(), [](const ContainerEndpoint& e) { return e.isInternal; }))
            add("internal " + member.id);
        lines.insert(lines.end(), own.begin(), own.end());
    }
    std::string table;
    for (const auto& line : lines) table += line + "\n";
    return table;
}

std::vector<DNSTable::PortRule> DNSTable::portRules(const std::map<std::string, std::vector<int>>& boundPorts) {
    std::vector<PortRule> rules;
    for (const auto& [key, ports] : boundPorts) {
        size_t slash = key.find('/');
        std::string number = key.substr(0, slash);
        if (number.empty() || number.size() > 5 || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::string protocol = slash == std::string::npos ? "tcp" : key.substr(slash + 1);
        std::set<int> unique(ports.begin(), ports.end());
        if (protocol == "tcp") unique.erase(1236);
        for (int port : unique) rules.emplace_back(protocol, port, std::stoi(number));
    }
    return rules;
}

std::vector<std::string> DNSTable::hostPortRules(const std::vector<PortRule>& rules) {
    std::set<std::string> lines;
    for (const auto& [protocol, hostPort, containerPort] : rules) {
        if (hostPort == 53) continue;
        std::string port = std::to_string(hostPort);
        lines.insert("-A BRISEL-HOST -p " + protocol + " -m " + protocol + " --dport " + port + " -j REDIRECT --to-ports " + port);
    }
    return {lines.begin(), lines.end()};
}

}  // namespace brisel::containers
