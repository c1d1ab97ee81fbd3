#pragma once
// The plain value that every settings form edits: the settings window for a machine, the new-machine
// sheet and the agent tools for one not made yet. The store checks it (validated) and saves it.
#include "app/library/MachineLimits.h"
#include "shared/input/ShortcutMapping.h"
#include "shared/model/AgentRecords.h"
#include "shared/model/DisplaySettings.h"
#include "shared/model/GuestAccount.h"
#include "shared/model/MachineHardware.h"
#include "shared/model/NetworkChoice.h"
#include "shared/model/SharedFolder.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisel {

struct MachineConfig;

// One sentence per group of what a save left out or put back; none where nothing was wrong.
struct SettingsProblems {
    std::optional<std::string> name;
    std::optional<std::string> sharedFolders;
    std::optional<std::string> forwardedPorts;
    std::optional<std::string> shortcuts;
    std::optional<std::string> account;
    friend bool operator==(const SettingsProblems&, const SettingsProblems&) = default;
};

struct MachineSettings {
    std::string name;
    int64_t cpuCount = 0;
    int64_t memoryMB = 0;
    int64_t diskLimitGB = 0;
    bool networkEnabled = true;
    bool agentControlEnabled = true;
    bool speakersEnabled = true;
    bool microphoneEnabled = false;
    bool cameraEnabled = false;
    std::optional<std::string> camera;
    bool bluetoothEnabled = false;
    bool locationEnabled = false;
    bool gpuAcceleration = false;
    bool direct3D12 = true;
    bool rosettaEnabled = false;
    bool nestedVirtualizationEnabled = false;
    std::vector<SharedFolder> sharedFolders;
    std::vector<ForwardedPort> forwardedPorts;
    std::vector<SocketForward> socketForwards;
    std::optional<NetworkChoice> ownNetwork;
    std::optional<bool> ownLocalNetwork;
    bool usesDefaultShortcuts = true;
    std::vector<StoredShortcut> ownShortcuts;
    bool liveNetwork = false;
    bool clipboardEnabled = true;
    bool dragAndDropEnabled = true;
    bool signsInAutomatically = false;
    bool signsInWithTouchID = true;
    bool startsAtLogin = false;
    std::optional<bool> naturalScrolling;
    GuestAccount account;
    bool offlineSetup = true;
    bool secureBoot = true;
    RenderScale renderScale = RenderScale::full;
    FrameRateLimit frameRateLimit = FrameRateLimit::off;
    std::optional<FixedDisplay> display;
    bool agentInternet = true;
    std::string agentStartCommand;

    friend bool operator==(const MachineSettings&, const MachineSettings&) = default;

    MachineSettings() = default;
    explicit MachineSettings(const MachineConfig& config);

    // A new machine's settings within `limits`; with `shareDownloads` the user's Downloads folder
    // (`downloads`, the desktop's own when empty) is shared when it is a folder.
    static MachineSettings forNewMachine(const std::string& name, const MachineLimits& limits, bool shareDownloads,
                                         const HostFacts& host = HostFacts::current(),
                                         const std::filesystem::path& downloads = {});

    void setNetworkMode(NetworkMode mode);
    // The hardware this form asks for, to compare with a running machine's.
    MachineHardware hardware() const;

    // The shortcut-list check of the screen view's input settings: (edited, saved) to the mappings to
    // keep and the first problem. Until the input settings provide theirs, edits pass unchanged.
    using ShortcutCheck = std::function<std::pair<std::vector<StoredShortcut>, std::optional<std::string>>(
        const std::vector<StoredShortcut>& edited, const std::vector<StoredShortcut>& saved)>;
    static ShortcutCheck shortcutCheck;

    // The settings to save, with every part that fails a rule put back or left out, and the problems.
    std::pair<MachineSettings, SettingsProblems> validated(const MachineConfig& config,
                                                           int64_t hostMacOSMajorVersion) const;
    std::pair<MachineSettings, SettingsProblems> validated(const MachineConfig& config) const;
    static std::pair<std::vector<SharedFolder>, std::optional<std::string>> checkSharedFolders(
        const std::vector<SharedFolder>& saved, const MachineSettings& settings);
    static std::optional<std::string> sharedFolderNameProblem(const std::string& name,
                                                              const std::vector<std::string>& taken);
    static std::pair<std::vector<ForwardedPort>, std::optional<std::string>> checkForwardedPorts(
        const MachineSettings& settings);
};

// What the new-machine sheet and the agent tools propose before a machine is made.
struct NewMachineHardware {
    int64_t cpuCount = 0;
    int64_t memoryMB = 0;
    int64_t diskLimitGB = 0;
    bool gpuAcceleration = false;
    friend bool operator==(const NewMachineHardware&, const NewMachineHardware&) = default;

    static NewMachineHardware suggested(const BaseImage& base, const MachineLimits& limits, bool terminalOnly,
                                        const HostFacts& host = HostFacts::current());
};

}  // namespace brisel
