#pragma once
#include "machine/containers/api/IPv4.h"
#include "machine/containers/engine/ContainerEndpoint.h"

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisel::containers {

struct DockerNetwork;

// The engine's networks inside the container VM: the addresses leased to containers, where the next
// automatic address is searched from, the run counter that names network namespaces, and the VM's
// own uplink network.
class NetworkFabric {
public:
    // `networkExists`: whether the engine still has a user network of that id.
    explicit NetworkFabric(std::function<bool(const std::string&)> networkExists);

    // An address on `network` for the container: the requested one, or the next free one from the
    // network's cursor. ContainerError as the endpoint fails with.
    IPv4 allocateAddress(const DockerNetwork& network, const std::string& containerID, std::optional<IPv4> requested);
    void releaseAddresses(const std::string& containerID);
    void releaseAddress(const std::string& networkID, IPv4 address, const std::string& containerID);
    bool hasLeases(const std::string& networkID) const;
    // The VM stopped: its leases and uplink go; cursors and the run counter stay.
    void vmStopped();
    // "c" + the first 12 characters of the id + "-" + the next run number in hexadecimal.
    std::string nextRunName(const std::string& containerID);

    struct Uplink {
        Subnet subnet;
        IPv4 gateway;
    };
    // The VM's own network from the uplink file's text; none unless both the subnet and the gateway read.
    static std::optional<Uplink> parseUplink(const std::string& text);
    // The uplink of the running boot (read once per boot with `read`), else 192.168.64.0/24 via .1.
    Uplink uplink(std::optional<int64_t> boot, const std::function<std::optional<std::string>()>& read);
    static Uplink defaultUplink();

    // Writes the VM's DNS table: `write` builds and sends it. Concurrent requests share writes: one runs
    // at a time, and each request returns after a write that began after it.
    void writeDNSTable(const std::function<void()>& write);

    // Among the endpoints that aren't internal: the highest gateway priority, then the smaller network name.
    static std::optional<ContainerEndpoint> gatewayEndpoint(const std::vector<ContainerEndpoint>& endpoints);

private:
    std::function<bool(const std::string&)> m_networkExists;
    mutable std::mutex m_lock;
    std::map<std::string, std::map<uint32_t, std::string>> m_leases;
    std::map<std::string, uint32_t> m_cursors;
    int64_t m_runs = 0;
    std::optional<std::pair<int64_t, Uplink>> m_uplinkCache;
    std::mutex m_tableLock;
    std::condition_variable m_tableChanged;
    uint64_t m_tableWanted = 0, m_tableWritten = 0;
    bool m_tableWriting = false;
};

}  // namespace brisel::containers
