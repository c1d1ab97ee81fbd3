#pragma once
// The hardware of a run, recorded under `session` in config.json, and the comparison that lists the
// settings waiting for a restart.
#include "shared/model/NetworkChoice.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

struct MachineConfig;

struct MacDisplay {
    int64_t widthInPixels = 0;
    int64_t heightInPixels = 0;
    int64_t pixelsPerInch = 0;
    friend bool operator==(const MacDisplay&, const MacDisplay&) = default;
};

struct MachineHardware {
    int64_t cpuCount = 0;
    uint64_t memorySize = 0;
    bool speakersEnabled = false;
    bool microphoneEnabled = false;
    bool gpuAcceleration = false;
    bool direct3D12 = false;
    bool liveSound = false;
    bool separateSound = false;
    bool rosetta = false;
    bool nestedVirtualization = false;
    bool usbInput = false;
    bool toolsDisk = false;
    NetworkMode networkMode = NetworkMode::shared;
    std::optional<std::string> bridgedInterface;
    bool liveNetwork = false;
    bool nativeBridge = false;
    std::optional<int64_t> sharedMTU;
    std::optional<bool> localNetwork;
    std::optional<MacDisplay> macDisplay;
    bool keepsSharedFolders = false;
    std::optional<std::string> macOSBuild;

    friend bool operator==(const MachineHardware&, const MachineHardware&) = default;

    enum class Setting {
        cpu, memory, speakers, microphone, gpuAcceleration, direct3D12, rosetta, nestedVirtualization, network,
        localNetwork, sharedFolders
    };

    MachineHardware() = default;
    // The hardware a configuration asks for.
    explicit MachineHardware(const MachineConfig& config);

    // Called on the recorded hardware with the current one: the settings waiting for a restart.
    std::vector<Setting> changes(const MachineHardware& current) const;
};

// True while the machine is still being set up: its network stays on Shared meanwhile.
bool staysOnSharedNetwork(const MachineConfig& config);
// The settings of `config` waiting for a restart (empty without a recorded `session`).
std::vector<MachineHardware::Setting> pendingChanges(const MachineConfig& config);
// The name of a setting as the pending-changes pane lists it ("Memory").
std::string pendingChangeText(MachineHardware::Setting setting);
// The names of the settings of `config` waiting for a restart, in the settings' order.
std::vector<std::string> pendingChangeTexts(const MachineConfig& config);

}  // namespace brisel
