#pragma once
// Forwards TCP ports of the host's loopback to the guest on the shared network: each accepted
// connection goes to the address the host's DHCP service leased to the machine's MAC address.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hypervisor/network/PortForward.h"
#include "machine/devices/MACAddress.h"

namespace korvane {
class PortListener;
}

namespace brisel {

class ByteSplice;

class PortForwarder : public std::enable_shared_from_this<PortForwarder> {
public:
    // Finds the guest's address (dotted text) when a connection arrives; the lease file's by default.
    using AddressFinder = std::function<std::optional<std::string>(const std::optional<MACAddress>&)>;

    static std::shared_ptr<PortForwarder> make(std::string macAddress, AddressFinder findAddress = nullptr);
    ~PortForwarder();

    // Makes the listeners match `forwards` (a changed guest port is taken over by the running
    // listener) and answers the forwards it could not open.
    std::vector<korvane::PortForward> apply(const std::vector<korvane::PortForward>& forwards);
    std::vector<korvane::PortForward> forwards() const;
    // Closes every listener and every forwarded connection.
    void stop();

private:
    PortForwarder(std::string macAddress, AddressFinder findAddress);
    void forward(int descriptor, uint16_t guestPort);

    std::optional<MACAddress> m_mac;
    AddressFinder m_findAddress;
    mutable std::mutex m_lock;
    std::map<uint16_t, std::unique_ptr<korvane::PortListener>> m_listeners;
    std::vector<std::shared_ptr<ByteSplice>> m_splices;
    bool m_isStopped = false;
};

}  // namespace brisel
