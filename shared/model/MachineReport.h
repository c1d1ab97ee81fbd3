#pragma once
// The report a machine process posts about its machine, and the records inside it. Encoded whole as
// JSON with the field names as keys (pretty-printed, sorted keys, ISO 8601 dates); every field after
// `lastActive` is optional and left out when absent.
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"
#include "shared/model/MachineStatus.h"
#include "shared/model/SharedFoldersDrive.h"
#include "shared/model/GuestAccount.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct AppsOnMacReport {
    struct Window {
        std::string id;
        std::string title;
        friend bool operator==(const Window&, const Window&) = default;
    };
    bool on = false;
    bool showing = false;
    std::optional<std::string> unavailable;  // a reason word ("notRunning", …)
    std::optional<std::string> frontApp;
    std::vector<Window> windows;
    friend bool operator==(const AppsOnMacReport&, const AppsOnMacReport&) = default;
};

struct DisplaysReport {
    bool canAdd = false;
    std::optional<std::string> unavailable;
    bool canFillScreens = false;
    std::optional<std::string> fillScreensUnavailable;
    friend bool operator==(const DisplaysReport&, const DisplaysReport&) = default;
};

// A Touch ID sign-in the guest asks for; the app answers it with the kept password.
struct TouchIDRequest {
    UUID id;
    std::string userName;
    friend bool operator==(const TouchIDRequest&, const TouchIDRequest&) = default;
};

// The coding agent a machine runs, and which agents it has added (agent names, as reported).
struct CodingAgentConfiguration {
    std::string command;
    std::vector<std::string> args;
    friend bool operator==(const CodingAgentConfiguration&, const CodingAgentConfiguration&) = default;
};
struct CodingAgentStatus {
    std::vector<std::string> added;
    std::vector<std::string> outdated;
    friend bool operator==(const CodingAgentStatus&, const CodingAgentStatus&) = default;
};

struct MachineReport {
    UUID id;
    int32_t processID = 0;
    MachineStatus status = MachineStatus::stopped;
    int64_t diskUsage = 0;
    Date lastActive = distantPast();
    std::optional<std::string> lastError;
    std::optional<bool> canRestart;
    std::optional<UUID> completed;
    std::optional<bool> quitting;
    std::optional<bool> canReinstallTools;
    std::optional<bool> fullScreen;
    std::optional<std::string> failure;
    std::optional<int64_t> snapshotsRevision;
    std::optional<bool> canDrop;
    std::optional<CodingAgentConfiguration> agentConfiguration;
    std::optional<InstallStatus> installing;
    std::optional<double> progress;
    std::optional<bool> canChangeAgents;
    std::optional<bool> agentApprovalNeeded;
    std::optional<CodingAgentStatus> agentStatus;
    std::optional<bool> canCheckAccount;
    std::optional<bool> dropsThroughSpice;
    std::optional<std::string> internetAddress;
    std::optional<std::string> localAddress;
    std::optional<bool> toolsConnected;
    std::optional<GuestToolsUser> guestUser;
    std::optional<std::vector<std::string>> usbDevices;
    std::optional<std::vector<std::string>> bluetoothDevices;
    std::optional<TouchIDRequest> touchIDRequest;
    std::optional<bool> settingUpOffline;
    std::optional<bool> terminalReady;
    std::optional<bool> settingUp;
    std::optional<std::vector<std::string>> terminalItems;
    std::optional<bool> ownWindow;
    std::optional<AppsOnMacReport> appsOnMac;
    std::optional<DisplaysReport> displays;
    std::optional<SharedFoldersDrive> sharedFoldersDrive;
    friend bool operator==(const MachineReport&, const MachineReport&) = default;

    // A date before every other ("never active"); written as "0001-01-01T00:00:00Z" and read back.
    static Date distantPast();

    // The JSON text of the report.
    std::string encode() const;
    // Throws JSONRecord::Failure or FoundationError when the text is not a report: a missing required
    // field, any field of the wrong type or an unknown word.
    static MachineReport decode(std::string_view json);
};

}  // namespace brisel
