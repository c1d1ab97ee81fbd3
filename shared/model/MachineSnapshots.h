#pragma once
// A machine bundle's snapshots: the "Snapshots" folder with one folder per snapshot, each holding
// "snapshot.json", a copy of "config.json", an optional "screen.jpg" and copies of the machine files.
#include "shared/model/AgentJournal.h"
#include "shared/model/AgentRecords.h"
#include "shared/model/GuestOS.h"
#include "shared/model/SnapshotWork.h"
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"
#include "platform/dispatch/Task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct MachineConfig;

enum class SnapshotOwner { outside, agentInVM };
std::string_view snapshotOwnerText(SnapshotOwner owner);

struct MachineSnapshot {
    UUID id;
    std::string name;
    Date createdAt;
    bool hasSession = false;
    std::filesystem::path folder;
    SnapshotOwner takenBy = SnapshotOwner::outside;
    std::vector<std::string> agents;
    std::optional<AgentCall> call;

    friend bool operator==(const MachineSnapshot&, const MachineSnapshot&) = default;

    // "screen.jpg", else "Suspended Session/screen.png", else none.
    std::optional<std::filesystem::path> screenURL() const;
};

namespace MachineSnapshots {

std::vector<std::string> machineFiles(GuestOS guest);  // fixed names, then the session entry
std::string sessionName(GuestOS guest);

std::vector<MachineSnapshot> list(const std::filesystem::path& machineFolder);
std::vector<MachineSnapshot> find(std::string_view argument, const std::vector<MachineSnapshot>& snapshots);
void rename(const MachineSnapshot& snapshot, const std::string& name);
void deleteSnapshot(const MachineSnapshot& snapshot, bool byAgent);
int64_t spaceUsed(const MachineSnapshot& snapshot);

using FillStep = std::function<void(const std::filesystem::path& hiddenFolder)>;

// Makes a snapshot in a hidden folder and moves it into place only when it is complete. Throws the
// first error met (the fill step's, the file system's or SnapshotWork::Cancelled) after removing the
// hidden folder.
MachineSnapshot take(const std::string& name, const std::filesystem::path& machineFolder, GuestOS guest,
                     const std::optional<std::vector<uint8_t>>& screen, const std::vector<std::string>& agents,
                     const std::optional<AgentCall>& call, const FillStep& fill);

// take() with the machine's own files copied in, on a background queue.
dispatch::Task<MachineSnapshot> takeWithMachineFiles(std::string name, std::filesystem::path machineFolder,
                                                     GuestOS guest, std::optional<std::vector<uint8_t>> screen,
                                                     std::vector<std::string> agents, std::optional<AgentCall> call,
                                                     std::shared_ptr<SnapshotWork> work);

void copyMachineFiles(const std::filesystem::path& source, const std::filesystem::path& destination, GuestOS guest,
                      SnapshotWork* work);

// Reports (fraction, indeterminate) at once and every half second until the task is cancelled.
dispatch::Task<void> reportProgress(std::shared_ptr<SnapshotWork> work, std::function<void(double, bool)> report);
// The fraction one report gives: whole hundredths, at most 0.99; indeterminate while total is 0.
std::pair<double, bool> progressOf(SnapshotWork& work);

SnapshotSpace spaceNeeded(const std::filesystem::path& machineFolder, const MachineConfig& config, bool running);
// Whether the volume clones files; true when that cannot be told.
bool volumeClones(const std::filesystem::path& path);

// Puts the machine back to the snapshot, holding the bundle's configuration lock throughout. The
// configuration is written as MachineConfigFile writes it (a password goes to the keychain, never
// into the file). On any failure the machine's files and configuration are left as they were before
// the revert.
void revert(const std::filesystem::path& machineFolder, const MachineSnapshot& snapshot, GuestOS guest,
            const RevertOrigin& origin);
std::string revertDescription(const MachineSnapshot& snapshot, bool machineOn);

// Undoes a revert that was cut off before it wrote the new configuration (its process died): the
// machine's own entries and configuration go back in place and the snapshot's staged copies are
// removed, as are the temporaries of writers that died in the bundle folder. Takes the bundle's
// configuration lock, so it waits for a revert that is still running instead of undoing it. Returns
// whether there was one to undo. Throws the file system's error.
bool recoverInterruptedRevert(const std::filesystem::path& machineFolder);
// The same; `guest` names the machine's files when the revert's journal does not (older journals).
bool recoverInterruptedRevert(const std::filesystem::path& machineFolder, GuestOS guest);
// recoverInterruptedRevert for a caller that holds the bundle's configuration lock.
bool recoverInterruptedRevertLocked(const std::filesystem::path& machineFolder);
// Whether a revert's journal is in the folder: one that is running, or one that was cut off.
bool hasInterruptedRevert(const std::filesystem::path& machineFolder);

// Tests interrupt a revert at a named step ("stage", "read", "journal", "set aside", "swap",
// "write config", "finish") by throwing from this hook, or by ending the process. Empty in the product.
void setRevertFaultHook(std::function<void(std::string_view step, std::string_view item)> hook);

}  // namespace MachineSnapshots

std::string snapshotDefaultName(const std::filesystem::path& machineFolder, bool plain);

}  // namespace brisel
