#pragma once
// The listeners of a machine's port forwards: applying a new list keeps, retargets, opens and closes
// listeners, and reports the forwards whose host port could not be opened (with one trace line per
// port until it has once opened).
#include <memory>
#include <set>
#include <vector>

#include "hypervisor/network/PortForward.h"
#include "hypervisor/network/PortListener.h"

namespace korvane {

class PortForwards {
public:
    // wanted is empty when the machine is halting or its main card uses a host network.
    std::vector<PortForward> apply(const std::vector<PortForward>& wanted, const PortListener::AcceptHandler& handler);
    const std::vector<std::unique_ptr<PortListener>>& listeners() const { return m_listeners; }
    // After a machine's end, a port still taken is reported again the next time.
    void forgetTakenPorts() { m_takenPorts.clear(); }

private:
    std::vector<std::unique_ptr<PortListener>> m_listeners;
    std::set<uint16_t> m_takenPorts;
};

}  // namespace korvane
