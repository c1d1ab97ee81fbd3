#include "machine/containers/engine/NetworkFabric.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/DockerNetwork.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace brisel::containers {

NetworkFabric::NetworkFabric(std::function<bool(const std::string&)> networkExists) : m_networkExists(std::move(networkExists)) {}

IPv4 NetworkFabric::allocateAddress(const DockerNetwork& network, const std::string& containerID, std::optional<IPv4> requested) {
    if (!network.subnet || !network.gateway) throw ContainerError(400, "network " + network.name + " has no addresses");
    if (!network.isPredefined && m_networkExists && !m_networkExists(network.id))
        throw ContainerError(404, "network " + network.name + " not found");
    const Subnet& subnet = *network.subnet;
    std::set<uint32_t> reserved = {subnet.base, network.gateway->value, subnet.broadcastAddress().value};
    for (const auto& address : network.auxiliaryAddresses()) reserved.insert(address.value);
    std::lock_guard guard(m_lock);
    auto& leases = m_leases[network.id];
    if (requested) {
        if (!subnet.contains(*requested) || reserved.count(requested->value))
            throw ContainerError(400, "invalid endpoint settings: no configured subnet or ip-range contain the IP address " +
                                          requested->description());
        auto held = leases.find(requested->value);
        if (held != leases.end() && held->second != containerID)
            throw ContainerError(409, "Address already in use: " + requested->description() + " on network " + network.name);
        leases[requested->value] = containerID;
        return *requested;
    }
    const Subnet& range = network.ipRange ? *network.ipRange : subnet;
    uint32_t lower = std::max(subnet.base + 1, range.base + 1);
    uint32_t upper = std::min(subnet.lastHostAddress().value, range.lastHostAddress().value);
    if (upper < lower) throw ContainerError(503, "network " + network.name + " has no addresses left");
    uint32_t start = lower;
    if (auto cursor = m_cursors.find(network.id); cursor != m_cursors.end() && cursor->second >= lower && cursor->second <= upper)
        start = cursor->second;
    uint64_t count = uint64_t(upper) - lower + 1;
    uint32_t candidate = start;
    for (uint64_t tried = 0; tried < count; ++tried) {
        if (!reserved.count(candidate) && !leases.count(candidate)) {
            leases[candidate] = containerID;
            m_cursors[network.id] = candidate == upper ? lower : candidate + 1;
            return IPv4{candidate};
        }
        candidate = candidate == upper ? lower : candidate + 1;
    }
    throw ContainerError(503, "no available IPv4 addresses on network " + network.name +
                                  ": remove containers you don't use, or give the network a bigger subnet");
}

void NetworkFabric::releaseAddresses(const std::string& containerID) {
    std::lock_guard guard(m_lock);
    for (auto& [network, leases] : m_leases) std::erase_if(leases, [&](const auto& lease) { return lease.second == containerID; });
}

void NetworkFabric::releaseAddress(const std::string& networkID, IPv4 address, const std::string& containerID) {
    std::lock_guard guard(m_lock);
    auto network = m_leases.find(networkID);
    if (network == m_leases.end()) return;
    if (auto lease = network->second.find(address.value); lease != network->second.end() && lease->second == containerID)
        network->second.erase(lease);
}

bool NetworkFabric::hasLeases(const std::string& networkID) const {
    std::lock_guard guard(m_lock);
    auto found = m_leases.find(networkID);
    return found != m_leases.end() && !found->second.empty();
}

void NetworkFabric::vmStopped() {
    std::lock_guard guard(m_lock);
    m_leases.clear();
    m_uplinkCache.reset();
}

std::string NetworkFabric::nextRunName(const std::string& containerID) {
    std::lock_guard guard(m_lock);
    char number[24];
    std::snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(++m_runs));
    return "c" + containerID.substr(0, 12) + "-" + number;
}

NetworkFabric::Uplink NetworkFabric::defaultUplink() {
    return {*Subnet::parse("192.168.64.0/24"), *IPv4::parse("192.168.64.1")};
}

std::optional<NetworkFabric::Uplink> NetworkFabric::parseUplink(const std::string& text) {
    std::optional<Subnet> subnet;
    std::optional<IPv4> gateway;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> parts;
        for (std::string word; words >> word;) parts.push_back(word);
        if (parts.size() >= 2 && parts[0] == "inet") subnet = Subnet::parse(parts[1]);
        if (!parts.empty() && parts[0] == "default") {
            auto via = std::find(parts.begin(), parts.end(), "via");
            gateway = via != parts.end() && via + 1 != parts.end() ? IPv4::parse(*(via + 1)) : std::nullopt;
        }
    }
    if (!subnet || !gateway) return std::nullopt;
    return Uplink{*subnet, *gateway};
}

NetworkFabric::Uplink NetworkFabric::uplink(std::optional<int64_t> boot, const std::function<std::optional<std::string>()>& read) {
    if (!boot) return defaultUplink();
    {
        std::lock_guard guard(m_lock);
        if (m_uplinkCache && m_uplinkCache->first == *boot) return m_uplinkCache->second;
    }
    auto text = read ? read() : std::nullopt;
    auto parsed = text ? parseUplink(*text) : std::nullopt;
    if (!parsed) return defaultUplink();
    std::lock_guard guard(m_lock);
    m_uplinkCache = std::pair{*boot, *parsed};
    return *parsed;
}

void NetworkFabric::writeDNSTable(const std::function<void()>& write) {
    std::unique_lock guard(m_tableLock);
    uint64_t ticket = ++m_tableWanted;
    for (;;) {
        m_tableChanged.wait(guard, [&] { return !m_tableWriting || m_tableWritten >= ticket; });
        if (m_tableWritten >= ticket) return;
        m_tableWriting = true;
        uint64_t mark = m_tableWanted;
        guard.unlock();
        try {
            write();
        } catch (...) {
            // A failed write is left for the next one, which sends the whole table again.
        }
        guard.lock();
        m_tableWritten = std::max(m_tableWritten, mark);
        m_tableWriting = false;
        m_tableChanged.notify_all();
    }
}

std::optional<ContainerEndpoint> NetworkFabric::gatewayEndpoint(const std::vector<ContainerEndpoint>& endpoints) {
    std::optional<ContainerEndpoint> best;
    for (const auto& endpoint : endpoints) {
        if (endpoint.isInternal) continue;
        if (!best || endpoint.gatewayPriority > best->gatewayPriority ||
            (endpoint.gatewayPriority == best->gatewayPriority && endpoint.networkName < best->networkName))
            best = endpoint;
    }
    return best;
}

}  // namespace brisel::containers
