#include "app/containers/CreationPorts.h"

#include "app/containers/ContainerGallery.h"

namespace brisel::CreationPorts {

std::set<int64_t> inUse(const std::vector<Holder>& creations, const std::optional<std::string>& except) {
    std::set<int64_t> ports;
    for (const Holder& creation : creations) {
        if (except && creation.id == *except) continue;
        if (creation.phase == Holder::Phase::failed || creation.phase == Holder::Phase::stopped) continue;
        ports.insert(creation.hostPorts.begin(), creation.hostPorts.end());
    }
    return ports;
}

bool portIsFree(int64_t port, bool udp) {
    return ContainerCreation::isPortFree("127.0.0.1", port, udp) && ContainerCreation::isPortFree("::1", port, udp);
}

std::optional<int64_t> suggestedHostPort(int64_t containerPort, bool udp, const std::set<int64_t>& reserved, const FreeTest& isFree) {
    const int64_t port = containerPort < 1024 ? containerPort + 8000 : containerPort;
    if (port >= 65536 || reserved.contains(port) || !isFree(port, udp)) return std::nullopt;
    return port;
}

std::set<int64_t> plannedHostPorts(const ContainerCreation::Request& request, const std::set<int64_t>& reserved, const FreeTest& isFree) {
    std::vector<std::string> exposed;
    if (const auto* known = ContainerGallery::knownImage(request.reference))
        for (int64_t port : known->ports) exposed.push_back(std::to_string(port) + "/tcp");
    std::set<int64_t> planned;
    for (const ContainerCreation::Port& port : ContainerCreation::choosePorts(exposed, request.ports, reserved, isFree))
        if (port.hostPort) planned.insert(*port.hostPort);
    return planned;
}

}  // namespace brisel::CreationPorts
