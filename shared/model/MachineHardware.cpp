#include "shared/model/MachineHardware.h"

#include "shared/model/MachineConfig.h"

#include <algorithm>

namespace brisel {

MachineHardware::MachineHardware(const MachineConfig& config) {
    const bool windows = config.guest == GuestOS::windows;
    const bool linux = config.guest == GuestOS::linux;
    cpuCount = config.cpuCount;
    memorySize = config.memorySize;
    speakersEnabled = config.speakersEnabled;
    microphoneEnabled = config.microphoneEnabled;
    gpuAcceleration = config.gpuAcceleration && !config.isTerminalOnly;
    direct3D12 = config.gpuAcceleration && windows ? config.direct3D12 : false;
    liveSound = windows;
    separateSound = linux;
    rosetta = linux && config.rosettaEnabled;
    nestedVirtualization = linux && config.nestedVirtualizationEnabled;
    NetworkChoice network = config.effectiveNetwork();
    networkMode = network.mode;
    bridgedInterface = network.bridgedInterface;
    liveNetwork = windows;
    localNetwork = config.effectiveLocalNetwork() && network.mode != NetworkMode::hostOnly;
}

std::vector<MachineHardware::Setting> MachineHardware::changes(const MachineHardware& current) const {
    std::vector<Setting> list;
    if (cpuCount != current.cpuCount) list.push_back(Setting::cpu);
    if (memorySize != current.memorySize) list.push_back(Setting::memory);
    if (!liveSound && speakersEnabled != current.speakersEnabled) list.push_back(Setting::speakers);
    if (!liveSound && microphoneEnabled != current.microphoneEnabled) list.push_back(Setting::microphone);
    if (gpuAcceleration != current.gpuAcceleration) list.push_back(Setting::gpuAcceleration);
    if (direct3D12 != current.direct3D12) list.push_back(Setting::direct3D12);
    if (rosetta != current.rosetta) list.push_back(Setting::rosetta);
    if (nestedVirtualization != current.nestedVirtualization) list.push_back(Setting::nestedVirtualization);
    bool network = false;
    if (nativeBridge) {
        network = !(current.networkMode == NetworkMode::bridged && bridgedInterface == current.bridgedInterface);
    } else if (!liveNetwork && !current.liveNetwork) {
        network = (networkMode == NetworkMode::shared) != (current.networkMode == NetworkMode::shared);
    }
    if (network) list.push_back(Setting::network);
    if (localNetwork == false && current.localNetwork == true) list.push_back(Setting::localNetwork);
    if (keepsSharedFolders) list.push_back(Setting::sharedFolders);
    return list;
}

bool staysOnSharedNetwork(const MachineConfig& config) {
    switch (config.guest) {
    case GuestOS::windows: return config.isInstalling();
    case GuestOS::macOS:
        if (config.installation) return true;
        return !config.account.password.empty();
    case GuestOS::linux: return config.installation.has_value();
    }
    return false;
}

std::vector<MachineHardware::Setting> pendingChanges(const MachineConfig& config) {
    if (!config.session) return {};
    auto list = config.session->changes(MachineHardware(config));
    if (staysOnSharedNetwork(config)) std::erase(list, MachineHardware::Setting::network);
    return list;
}

std::string pendingChangeText(MachineHardware::Setting setting) {
    using Setting = MachineHardware::Setting;
    switch (setting) {
    case Setting::cpu: return "Processors";
    case Setting::memory: return "Memory";
    case Setting::speakers: return "Speakers";
    case Setting::microphone: return "Microphone";
    case Setting::gpuAcceleration: return "Graphics acceleration";
    case Setting::direct3D12: return "Direct3D 12";
    case Setting::rosetta: return "Rosetta";
    case Setting::nestedVirtualization: return "Nested virtualization";
    case Setting::network: return "Network";
    case Setting::localNetwork: return "Local network access";
    case Setting::sharedFolders: return "Shared folders";
    }
    return "Settings";
}

std::vector<std::string> pendingChangeTexts(const MachineConfig& config) {
    std::vector<std::string> texts;
    for (auto setting : pendingChanges(config)) texts.push_back(pendingChangeText(setting));
    return texts;
}

}  // namespace brisel

