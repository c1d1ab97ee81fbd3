// Snapshots of a machine, stopped or running, and the revert to one.
#include "machine/session/MachineSession.h"

#include "machine/session/MachineOperation.h"

#include "machine/session/DiskWatch.h"
#include "machine/session/VMControlServer.h"
#include "platform/files/Files.h"
#include "platform/virtualization/VirtualMachine.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/SmallFunctions.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace brisel {

namespace fs = std::filesystem;
using virtualization::MachineError;
using virtualization::MachineFailure;
using virtualization::VirtualMachine;

namespace {

bool inTransition(MachineStatus status) {
    return status == MachineStatus::starting || status == MachineStatus::saving || status == MachineStatus::stopping ||
           status == MachineStatus::takingSnapshot || status == MachineStatus::reverting;
}

}  // namespace

bool MachineSession::canTakeSnapshot() const {
    if (inTransition(m_status)) return false;
    if ((m_status == MachineStatus::running || m_status == MachineStatus::paused) && gpuDevice) return false;
    return !m_config.installation;
}

std::string MachineSession::busyText() const {
    return "\u201C" + m_config.name + "\u201D is busy. Try again in a moment.";
}

dispatch::TaskHandle MachineSession::watchSnapshotProgress(const std::shared_ptr<SnapshotWork>& work) {
    std::weak_ptr<MachineSession> weak = weak_from_this();
    return dispatch::spawn(dispatch::main(), MachineSnapshots::reportProgress(work, [weak](double fraction, bool unknown) {
                               if (auto strong = weak.lock())
                                   strong->setProgress(unknown ? std::nullopt : std::optional(fraction));
                           }));
}

dispatch::Task<MachineSnapshot> MachineSession::copyIntoSnapshot(std::string name, std::vector<std::string> agents,
                                                                std::optional<AgentCall> call,
                                                                std::shared_ptr<SnapshotWork> work) {
    if (work->isCancelled()) throw SnapshotWork::Cancelled();
    auto watcher = watchSnapshotProgress(work);
    std::exception_ptr failure;
    std::optional<MachineSnapshot> taken;
    try {
        auto copying = MachineSnapshots::takeWithMachineFiles(name, m_folder, m_config.guest, std::nullopt, agents, call, work);
        taken = co_await std::move(copying);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dispatch::resumeOn(dispatch::main());
    watcher.cancel();
    if (failure) std::rethrow_exception(failure);
    co_return *taken;
}

dispatch::Task<std::optional<MachineError>> MachineSession::pauseAndSave(std::shared_ptr<VirtualMachine> machine,
                                                                        std::filesystem::path saved) {
    std::optional<MachineError> error;
    if (machine->state() == VirtualMachine::State::running) {
        auto pausing = machineOperation([machine](VirtualMachine::Completion done) { machine->pause(std::move(done)); });
        error = co_await pausing;
    }
    if (!error) {
        auto saving = machineOperation(
            [machine, saved](VirtualMachine::Completion done) { machine->saveMachineStateTo(saved, std::move(done)); });
        error = co_await saving;
    }
    co_return error;
}

dispatch::Task<MachineSnapshot> MachineSession::takeSnapshot(std::string name, std::optional<AgentCall> call) {
    auto self = shared_from_this();
    if (snapshotWork || inTransition(m_status)) throw BriselMessage(busyText());
    if (m_status == MachineStatus::running || m_status == MachineStatus::paused) {
        auto running = takeRunningSnapshot(name, call);
        MachineSnapshot taken = co_await std::move(running);
        ++snapshotsRevision;
        setSnapshots(MachineSnapshots::list(m_folder));
        sendReport();
        co_return taken;
    }
    if (auto shortage = MachineSnapshots::spaceNeeded(m_folder, m_config, false).shortageMessage())
        throw BriselMessage(*shortage);
    auto work = std::make_shared<SnapshotWork>();
    snapshotWork = work;
    MachineStatus found = m_status;
    setStatus(MachineStatus::takingSnapshot);
    std::exception_ptr failure;
    std::optional<MachineSnapshot> taken;
    try {
        auto copying = copyIntoSnapshot(name, {}, call, work);
        taken = co_await std::move(copying);
    } catch (...) {
        failure = std::current_exception();
    }
    setProgress(std::nullopt);
    snapshotWork.reset();
    setStatus(found);
    if (failure) std::rethrow_exception(failure);
    ++snapshotsRevision;
    setSnapshots(MachineSnapshots::list(m_folder));
    sendReport();
    co_return *taken;
}

dispatch::Task<MachineSnapshot> MachineSession::takeRunningSnapshot(std::string name, std::optional<AgentCall> call) {
    auto self = shared_from_this();
    if (!m_virtualMachine) throw BriselMessage(busyText());
    std::vector<std::string> agents;  // the agents connected to the control server, when there is one
    if (auto reason = snapshotBlockReason()) throw BriselMessage(*reason);
    if (isMacLocked && isMacLocked())
        throw BriselMessage("Unlock this Mac to take a snapshot of \u201C" + m_config.name + "\u201D while it runs.");
    if (auto shortage = MachineSnapshots::spaceNeeded(m_folder, m_config, true).shortageMessage())
        throw BriselMessage(*shortage);
    auto work = std::make_shared<SnapshotWork>();
    snapshotWork = work;
    MachineStatus found = m_status;
    bool wasSettingUpOffline = m_isSettingUpOffline;
    setStatus(MachineStatus::takingSnapshot);

    std::exception_ptr early;
    try {
        auto saving = saveStateForSnapshot();
        co_await std::move(saving);
        if (work->isCancelled()) throw SnapshotWork::Cancelled();
    } catch (...) {
        early = std::current_exception();
    }
    if (early) {
        bool cancelled = false;
        try {
            std::rethrow_exception(early);
        } catch (const SnapshotWork::Cancelled&) {
            cancelled = true;
        } catch (...) {
        }
        auto machine = m_virtualMachine;
        if (cancelled) {
            std::error_code ignored;
            fs::remove(m_folder / savedStateName, ignored);
            if (found != MachineStatus::paused && machine) {
                auto resuming = machineOperation([machine](VirtualMachine::Completion done) { machine->resume(std::move(done)); });
                (void)co_await resuming;
            }
        }
        setStatus(machine && machine->state() == VirtualMachine::State::paused ? MachineStatus::paused
                                                                              : MachineStatus::running);
        snapshotWork.reset();
        setProgress(std::nullopt);
        std::rethrow_exception(early);
    }

    if (controlServer) {
        controlServer->cancelRunningCalls();
        controlServer->endRunningExecutions("Taking a snapshot of the running VM ended this command.");
    }
    auto releasing = stopAndRelease();
    co_await std::move(releasing);

    std::exception_ptr failure;
    std::optional<MachineSnapshot> taken;
    try {
        auto copying = copyIntoSnapshot(name, agents, call, work);
        taken = co_await std::move(copying);
    } catch (...) {
        failure = std::current_exception();
    }
    setProgress(std::nullopt);
    // The machine goes on whether the copy succeeded, failed or was cancelled.
    auto goingOn = goOnAfterSnapshot(found == MachineStatus::paused, wasSettingUpOffline);
    co_await std::move(goingOn);
    snapshotWork.reset();
    if (failure) std::rethrow_exception(failure);
    co_return *taken;
}

dispatch::Task<void> MachineSession::saveStateForSnapshot() {
    auto self = shared_from_this();
    auto machine = m_virtualMachine;
    if (!machine) co_return;
    bool wasRunning = machine->state() == VirtualMachine::State::running;
    fs::path saved = m_folder / savedStateName;
    auto pausingAndSaving = pauseAndSave(machine, saved);
    std::optional<MachineError> error = co_await std::move(pausingAndSaving);
    if (error) {
        std::error_code ignored;
        fs::remove(saved, ignored);
        if (wasRunning && machine->state() == VirtualMachine::State::paused) {
            auto resuming = machineOperation([machine](VirtualMachine::Completion done) { machine->resume(std::move(done)); });
            (void)co_await resuming;
        }
        throw MachineFailure(*error);
    }
}

dispatch::Task<void> MachineSession::stopAndRelease() {
    auto self = shared_from_this();
    std::weak_ptr<VirtualMachine> weak = m_virtualMachine;
    if (auto machine = m_virtualMachine) {
        auto stopping = machineOperation([machine](VirtualMachine::Completion done) { machine->stop(std::move(done)); });
        (void)co_await stopping;
    }
    didStop();
    for (int i = 0; i < 40 && !weak.expired(); ++i) co_await dispatch::sleep(std::chrono::milliseconds(50));
}

dispatch::Task<void> MachineSession::goOnAfterSnapshot(bool wasPaused, bool wasSettingUpOffline) {
    auto self = shared_from_this();
    fs::path saved = m_folder / savedStateName;
    fs::path kept = m_folder / keptStateName;
    std::error_code ignored;
    fs::remove(kept, ignored);
    // Kept beside the state the restore consumes, so a failed restart can leave the machine suspended.
    try {
        files::cloneFile(saved, kept);
    } catch (const std::exception&) {
        fs::create_hard_link(saved, kept, ignored);
    }
    std::exception_ptr failure;
    try {
        // The network is prepared (resuming) before the restore, so a bridged or host-only machine comes
        // back on its own network with its local card attached, not on the builder's default.
        auto resuming = prepareResume();
        co_await std::move(resuming);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (m_virtualMachine) {
            if (wasSettingUpOffline) setSettingUpOffline(true);
            startDiskWatch();
            setUpRunningMachine(false);
            if (wasPaused) {
                auto machine = m_virtualMachine;
                auto pausing = machineOperation([machine](VirtualMachine::Completion done) { machine->pause(std::move(done)); });
                (void)co_await pausing;
            }
            setLastError(std::nullopt);
            setStatus(wasPaused ? MachineStatus::paused : MachineStatus::running);
        }
        co_return;
    }
    ++networkChange;
    ++localNetworkChange;
    if (fs::exists(kept, ignored)) {
        fs::remove(saved, ignored);
        fs::rename(kept, saved, ignored);
    }
    std::string reason;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        reason = error.what();
    }
    setLastError(joinSentences({"\u201C" + m_config.name +
                                    "\u201D couldn't go on after the snapshot, so it's suspended. Start it to try again.",
                                reason}));
    setStatus(fs::exists(saved, ignored) ? MachineStatus::suspended : MachineStatus::stopped);
}

dispatch::Task<void> MachineSession::revertToSnapshot(std::optional<UUID> id, std::optional<RevertOrigin> request) {
    auto self = shared_from_this();
    auto all = MachineSnapshots::list(m_folder);
    auto found = std::find_if(all.begin(), all.end(), [&](const MachineSnapshot& s) { return id && s.id == *id; });
    if (found == all.end()) throw BriselMessage("That snapshot is gone.");
    MachineSnapshot snapshot = *found;
    if (inTransition(m_status) || snapshotWork) throw BriselMessage(busyText());
    MachineStatus before = m_status;
    setStatus(MachineStatus::reverting);
    if (m_virtualMachine) {
        auto releasing = stopAndRelease();
        co_await std::move(releasing);
    }
    std::error_code ignored;
    try {
        // All or nothing: a revert that fails leaves the machine's files and configuration as they were.
        MachineSnapshots::revert(m_folder, snapshot, m_config.guest, request.value_or(RevertOrigin{}));
    } catch (...) {
        if (before == MachineStatus::running || before == MachineStatus::paused) recordSessionHardware(std::nullopt);
        setStatus(fs::exists(m_folder / savedStateName, ignored) ? MachineStatus::suspended : MachineStatus::stopped);
        ++snapshotsRevision;
        setSnapshots(MachineSnapshots::list(m_folder));
        throw;
    }
    reloadSettings();
    setLastError(std::nullopt);
    diskUsage = int64_t(files::allocatedSize(m_folder / m_config.diskFileName()).value_or(0));
    setStatus(fs::exists(m_folder / savedStateName, ignored) ? MachineStatus::suspended : MachineStatus::stopped);
    bool wasAtRest = before == MachineStatus::stopped || before == MachineStatus::suspended;
    if (!request && (wasAtRest || !snapshot.hasSession)) {
        reportAndFinish();
    } else {
        auto starting = start();
        co_await std::move(starting);
    }
    ++snapshotsRevision;
    setSnapshots(MachineSnapshots::list(m_folder));
}

}  // namespace brisel
