#pragma once
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

namespace brisel::containers {

struct DockerNetwork;

// The checks a container's settings pass before the engine makes anything of them. Each throws
// ContainerError 400 with Docker's message for what it refuses.
class CreateOptions {
public:
    // Log driver, runtime, and binds from this machine: a bind must lie in a folder the container VM
    // shares; a missing folder of "Binds" is made, one of "Mounts" refused. `isEngineSocket` tells the
    // engine's own socket, which is never checked as a folder.
    static void validateHostConfig(const nlohmann::json& hostConfig,
                                   const std::function<bool(const std::string&)>& isEngineSocket);
    // Aliases, a fixed IPv4 address and a MAC address of one endpoint on `network`.
    static void validateEndpointSettings(const nlohmann::json& settings, const DockerNetwork& network);
    // Six colon-separated two-digit hexadecimal parts, not a group address; empty passes.
    static void validateMACAddress(const std::string& text);
    static bool isValidMACAddress(const std::string& text);
    // An adjective and a scientist's name, such as "brave_curie".
    static std::string randomContainerName();
    // The name rule of containers: [a-zA-Z0-9][a-zA-Z0-9_.-]*.
    static bool isValidName(const std::string& name);
};

}  // namespace brisel::containers
