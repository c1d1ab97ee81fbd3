#pragma once
// A new machine for an install: the choices of the new-machine sheet or the agents' create tool are
// checked, the hardware settled within the machine limits, the bundle made with base.json and
// config.json, and the machine added to the library with its install run started.
#include "app/installs/OSImage.h"
#include "shared/model/MachineInstallation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brisel {

class Machine;
class MachineStore;
class OSImages;
struct HostFacts;

struct InstallRequest {
    std::string name;
    OSImageSource source;
    std::string userName;
    std::string password;
    int64_t cpuCount = 0;
    int64_t memoryMB = 0;
    int64_t diskLimitGB = 0;
    std::optional<bool> gpuAcceleration;  // none: the suggested hardware
    bool installsUpdates = false;
    bool terminalOnly = false;
    std::optional<InstallerPlace> installerPlace;
    std::optional<std::filesystem::path> location;
};

struct InstallNeighbours {
    // Agent OS machines are made by the agent tools' library.
    std::function<std::shared_ptr<Machine>(const InstallRequest&)> createAgentOS;
    // The host facts the limits and suggestions read (this computer's when none).
    const HostFacts* host = nullptr;
};

// Throws BriselError with the sentences of the checks, or the file system's error. Nothing is added
// and no install starts on failure.
std::shared_ptr<Machine> prepareInstall(MachineStore& store, const OSImages& images, const InstallRequest& request,
                                        const InstallNeighbours& neighbours = {});

}  // namespace brisel
