#pragma once
// What a machine process posts about itself. The fields the library applies are typed; the agent and
// guest-app records, which only the windows read, are kept whole as their JSON text.
#include "app/library/MachineStatus.h"
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct MachineReport {
    UUID id;
    pid_t processID = 0;
    MachineStatus status = MachineStatus::stopped;
    int64_t diskUsage = 0;
    Date lastActive;
    std::optional<std::string> lastError;
    std::optional<UUID> completed;
    std::optional<std::string> failure;
    std::optional<int64_t> snapshotsRevision;
    std::optional<InstallStatus> installing;
    std::optional<double> progress;
    std::optional<std::string> internetAddress, localAddress;
    std::optional<std::vector<std::string>> usbDevices, bluetoothDevices;
    std::optional<bool> canRestart, quitting, canReinstallTools, fullScreen, canDrop, canChangeAgents,
        agentApprovalNeeded, dropsThroughSpice, toolsConnected, settingUpOffline, terminalReady, settingUp, ownWindow;
    // Kept whole (compact JSON) for the windows and the agents' entries.
    std::optional<std::string> agentConfiguration, agentStatus, appsOnMac, sharedFoldersDrive;

    // Throws DecodingError or FoundationError.
    static MachineReport decode(std::string_view json);
};

void fuzzMachineReport(std::span<const uint8_t> input);

}  // namespace brisel
