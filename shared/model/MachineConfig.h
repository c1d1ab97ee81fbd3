#pragma once
// A machine's settings as stored in its bundle's config.json.
#include "shared/input/ShortcutMapping.h"
#include "shared/model/AgentRecords.h"
#include "shared/model/DisplaySettings.h"
#include "shared/model/GuestAccount.h"
#include "shared/model/GuestOS.h"
#include "shared/model/MachineHardware.h"
#include "shared/model/MachineInstallation.h"
#include "shared/model/NetworkChoice.h"
#include "shared/model/SharedFolder.h"
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct MachineConfig {
    UUID id;
    std::string name;
    GuestOS guest = GuestOS::macOS;
    std::string baseBuild;
    std::optional<UUID> baseDiskID;
    int64_t cpuCount = 0;
    uint64_t memorySize = 0;
    int64_t diskLimit = 128000000000;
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
    bool isTerminalOnly = false;
    std::optional<AgentOSSetup> agentOS;
    bool rosettaEnabled = false;
    bool nestedVirtualizationEnabled = false;
    std::vector<SharedFolder> sharedFolders;
    std::vector<ForwardedPort> forwardedPorts;
    std::vector<SocketForward> socketForwards;
    std::optional<NetworkChoice> ownNetwork;
    NetworkChoice defaultNetwork;
    std::optional<bool> ownLocalNetwork;
    bool defaultLocalNetwork = true;
    bool usesDefaultShortcuts = true;
    std::vector<StoredShortcut> ownShortcuts;  // elements that do not decode are kept as they were
    bool clipboardEnabled = true;
    bool dragAndDropEnabled = true;
    std::optional<bool> naturalScrolling;
    bool signsInAutomatically = false;
    bool signsInWithTouchID = true;
    bool autoSignInSetUp = false;
    bool startsAtLogin = false;
    std::string macAddress;
    GuestAccount account;
    bool isProvisioned = false;
    bool offlineSetup = true;
    Date createdAt;
    std::optional<MachineHardware> session;
    std::optional<GuestVersion> guestVersion;
    std::optional<std::string> guestHostName;
    std::optional<MachineInstallation> installation;
    bool basicDisplay = false;
    bool displayRepairPending = false;
    bool reinstallsToolsFromDrive = false;
    std::optional<Date> lastDisplayRecovery;
    int64_t displayRecoveries = 0;
    bool secureBoot = false;
    bool secureBootApplied = false;
    bool secureBootWaitsForBitLocker = false;
    std::optional<UUID> hardwareID;
    MachineView view = MachineView::window;
    RenderScale renderScale = RenderScale::full;
    std::optional<FixedDisplay> display;
    FrameRateLimit frameRateLimit = FrameRateLimit::off;

    // Keys of the file that this version does not know, as compact JSON per key: written back as
    // they were so that a newer version's settings survive. Not part of equality.
    std::map<std::string, std::string> unknownKeys;

    bool operator==(const MachineConfig& other) const;

    NetworkChoice effectiveNetwork() const { return ownNetwork ? *ownNetwork : defaultNetwork; }
    bool effectiveLocalNetwork() const { return ownLocalNetwork.value_or(defaultLocalNetwork); }
    bool isInstalling() const { return installation && installation->isInstalled != true; }
    std::string symbolName() const;

    // Bounds that keep a damaged or hand-edited file from asking for impossible hardware.
    static constexpr int64_t maximumCPUCount = 1024;
    static constexpr uint64_t maximumMemorySize = uint64_t(1) << 44;  // 16 TiB
    static constexpr int64_t maximumDiskLimit = int64_t(1) << 53;

    // Decodes config.json text; the two network defaults are read from the main app's settings.
    // Throws DecodingError (or FoundationError for text that is not JSON).
    static MachineConfig decode(std::string_view text);
    static MachineConfig decode(std::string_view text, const NetworkChoice& defaultNetwork, bool defaultLocalNetwork);
    // The file's text: pretty-printed, keys sorted.
    // The main disk's file name: "disk.img" with an Agent OS setup, else "disk.qcow2" for Windows and
    // "disk.asif" for the others.
    std::string diskFileName() const;
    std::string encode() const;
};

// The legacy key set: earlier versions kept the frame-rate cap under "frameRateLimit".
struct LegacyKeys {
    static constexpr const char* frameRateLimit = "frameRateLimit";
};

}  // namespace brisel
