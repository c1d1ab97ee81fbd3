#include "hypervisor/network/PortForwards.h"

#include <algorithm>
#include <string>

#include "hypervisor/network/NetworkTrace.h"

namespace korvane {

std::vector<PortForward> PortForwards::apply(const std::vector<PortForward>& wanted,
                                             const PortListener::AcceptHandler& handler) {
    std::erase_if(m_listeners, [&](const auto& listener) {
        return std::none_of(wanted.begin(), wanted.end(),
                            [&](const PortForward& f) { return f.hostPort == listener->hostPort(); });
    });
    std::vector<PortForward> failed;
    for (const PortForward& forward : wanted) {
        auto existing = std::find_if(m_listeners.begin(), m_listeners.end(),
                                     [&](const auto& listener) { return listener->hostPort() == forward.hostPort; });
        if (existing != m_listeners.end()) {
            (*existing)->setGuestPort(forward.guestPort);
            continue;
        }
        if (auto listener = PortListener::open(forward.hostPort, forward.guestPort, handler)) {
            m_listeners.push_back(std::move(listener));
            m_takenPorts.erase(forward.hostPort);
            continue;
        }
        if (m_takenPorts.insert(forward.hostPort).second) {
            std::string host = std::to_string(forward.hostPort), guest = std::to_string(forward.guestPort);
            writeNetworkTrace("net", forward.hostPort > 1023
                                         ? "port " + host + " of the Mac's is taken: not forwarded to the guest's " + guest
                                         : "port " + host +
                                               " of the Mac's is below 1024, which only root can listen on: not "
                                               "forwarded to the guest's " +
                                               guest);
        }
        failed.push_back(forward);
    }
    return failed;
}

}  // namespace korvane
