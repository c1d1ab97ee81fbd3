#pragma once
// Host ports for containers made from the gallery: the ports creations under way hold, whether a
// port of this computer is free on both loopback addresses, the port to suggest for a form's row, and
// the ports a creation plans before its image is known.
#include "app/containers/ContainerCreation.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brisel::CreationPorts {

// What the ports need to know of one creation of the store.
struct Holder {
    enum class Phase { pulling, creating, starting, failed, stopped };
    std::string id;
    Phase phase = Phase::pulling;
    std::set<int64_t> hostPorts;
};

using FreeTest = std::function<bool(int64_t port, bool udp)>;

// The host ports of creations still under way, but for the one named.
std::set<int64_t> inUse(const std::vector<Holder>& creations, const std::optional<std::string>& except);
// Free on 127.0.0.1 and then on ::1 (a computer without IPv6 loopback: the first decides).
bool portIsFree(int64_t port, bool udp);
// The container port (moved up by 8000 below 1024) when nobody holds it; no other port is tried.
std::optional<int64_t> suggestedHostPort(int64_t containerPort, bool udp, const std::set<int64_t>& reserved,
                                         const FreeTest& isFree = portIsFree);
// The host ports a creation plans before its image is known: the known image's ports and the user's.
std::set<int64_t> plannedHostPorts(const ContainerCreation::Request& request, const std::set<int64_t>& reserved,
                                   const FreeTest& isFree = portIsFree);

}  // namespace brisel::CreationPorts
