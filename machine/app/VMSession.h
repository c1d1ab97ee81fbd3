#pragma once
// The one session a machine process owns for its life, as the delegate, the window, the menus and the
// snapshot prompts drive it. The Windows, virtualization-framework and Agent OS sessions conform.
// None of the operations reports a failure to its caller, except taking a snapshot: a session shows
// failures through its own state and its machine report. Main queue only.
#include "foundation/UUID.h"
#include "platform/dispatch/Task.h"
#include "shared/link/MachineCommand.h"
#include "shared/model/MachineConfig.h"
#include "shared/model/MachineSnapshots.h"
#include "shared/model/MachineStatus.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

class VMSession {
public:
    virtual ~VMSession();

    virtual UUID id() const = 0;
    virtual std::string name() const = 0;
    virtual std::filesystem::path folder() const = 0;
    virtual const MachineConfig& config() const = 0;
    virtual MachineStatus status() const = 0;
    // Neither stopped nor suspended.
    virtual bool isActive() const;
    virtual bool canPause() const = 0;

    // Called once when the session has finished: its machine is off and nothing more is to be done.
    std::function<void()> onFinish;
    // Started in the background: no window until asked.
    bool inBackground = false;
    // Agent-driven operations under way.
    int agentCommands = 0;

    virtual dispatch::Task<void> handleCommand(MachineLink::Command command, std::optional<UUID> request,
                                               std::optional<std::string> argument) = 0;
    virtual void sendReport(const std::optional<UUID>& request = {}) = 0;
    virtual void show(bool activate) = 0;

    // The window session's start: boots the machine, or restores its saved session.
    virtual dispatch::Task<void> start() = 0;
    virtual dispatch::Task<void> pause() = 0;
    virtual dispatch::Task<void> resume() = 0;
    virtual dispatch::Task<void> stop() = 0;
    virtual dispatch::Task<void> restart() = 0;
    virtual dispatch::Task<void> reset() = 0;
    virtual dispatch::Task<void> forceStop(bool finishing) = 0;

    virtual void beginQuit() = 0;
    virtual void cancelQuit() = 0;
    // True at once when not active; otherwise saves the machine and answers whether it is no longer active.
    virtual dispatch::Task<bool> prepareToQuit() = 0;

    // Whether the session took the files to copy them into the guest.
    virtual bool drop(const std::vector<std::filesystem::path>& files) = 0;
    virtual bool canReinstallTools() const = 0;
    virtual void reinstallTools() = 0;

    virtual bool canTakeSnapshot() const = 0;
    virtual std::optional<std::string> snapshotBlockReason() const = 0;
    virtual dispatch::Task<MachineSnapshot> takeSnapshot(std::string name) = 0;
    virtual dispatch::Task<void> revertToSnapshot(UUID snapshot) = 0;
    virtual void cancelSnapshot() = 0;
};

}  // namespace brisel
