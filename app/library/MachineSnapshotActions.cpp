// Snapshots from the app side: taken, reverted, renamed and cancelled, by the machine process when it
// runs and by the app on a background task when none does.
#include "app/library/Machine.h"
#include "app/library/LibraryText.h"

#include "app/library/MachineProcess.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/MachineConfigFile.h"
#include "platform/dispatch/Queue.h"

namespace fs = std::filesystem;

namespace brisel {

namespace {

const char* const cancelledText = "The snapshot was cancelled.";

dispatch::Task<void> revertInBackground(fs::path folder, MachineSnapshot snapshot, GuestOS guest) {
    co_await dispatch::resumeOn(dispatch::global(dispatch::QoS::utility));
    MachineSnapshots::revert(folder, snapshot, guest, RevertOrigin{});
}

}  // namespace

SnapshotSpace Machine::snapshotSpace() const {
    bool running = m_status == MachineStatus::running || m_status == MachineStatus::paused;
    return MachineSnapshots::spaceNeeded(m_folder, m_config, running);
}

dispatch::Task<void> Machine::takeSnapshot(std::string name) {
    co_await dispatch::resumeOn(dispatch::main());
    name = trimmedText(name);
    if (m_config.installation) {
        if (m_config.installation->isInstalled == true)
            throw BriselMessage(curlyQuoted(m_config.name) +
                                " finishes setting up when it shuts down. Shut it down once, then take a snapshot.");
        throw BriselMessage(curlyQuoted(m_config.name) + " is installing its system. Take a snapshot once it's installed.");
    }
    if (hasLiveProcess()) {
        std::optional<std::string> failure = co_await perform("takeSnapshot", name);
        if (!failure) {
            setSnapshots(MachineSnapshots::list(m_folder));
            co_return;
        }
        if (*failure == cancelledText) throw dispatch::Cancelled();
        throw BriselMessage(*failure);
    }
    switch (m_status) {
    case MachineStatus::starting:
    case MachineStatus::saving:
    case MachineStatus::stopping:
    case MachineStatus::takingSnapshot:
    case MachineStatus::reverting:
        throw BriselMessage(curlyQuoted(m_config.name) + " is busy. Try again in a moment.");
    default:
        break;
    }
    if (snapshotWork) throw BriselMessage(curlyQuoted(m_config.name) + " is busy. Try again in a moment.");
    if (auto shortage = snapshotSpace().shortageMessage()) throw BriselMessage(*shortage);

    auto work = std::make_shared<SnapshotWork>();
    snapshotWork = work;
    MachineStatus found = m_status;
    setStatus(MachineStatus::takingSnapshot);

    std::exception_ptr failure;
    dispatch::TaskHandle watcher;
    if (work->isCancelled()) {
        failure = std::make_exception_ptr(SnapshotWork::Cancelled());
    } else {
        // The watcher holds the machine only weakly: a machine dropped from the library is not kept.
        std::weak_ptr<bool> alive = m_alive;
        watcher = dispatch::spawn(dispatch::main(),
                                  MachineSnapshots::reportProgress(work, [this, alive](double fraction, bool unknown) {
                                      if (alive.expired()) return;
                                      setProgress(unknown ? std::nullopt : std::optional(fraction));
                                  }));
        try {
            (void)co_await MachineSnapshots::takeWithMachineFiles(name, m_folder, m_config.guest, std::nullopt, {},
                                                                  std::nullopt, work);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    co_await dispatch::resumeOn(dispatch::main());
    watcher.cancel();
    setProgress(std::nullopt);
    snapshotWork.reset();
    setStatus(found);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const SnapshotWork::Cancelled&) {
            throw dispatch::Cancelled();
        }
    }
    setSnapshots(MachineSnapshots::list(m_folder));
}

dispatch::Task<void> Machine::cancelSnapshotWork() {
    co_await dispatch::resumeOn(dispatch::main());
    if (m_status != MachineStatus::takingSnapshot) co_return;
    if (snapshotWork) {
        snapshotWork->cancel();
        co_return;
    }
    if (hasLiveProcess()) (void)co_await perform("cancelSnapshot", std::nullopt, std::chrono::seconds(10));
}

dispatch::Task<void> Machine::revertSnapshot(MachineSnapshot snapshot) {
    co_await dispatch::resumeOn(dispatch::main());
    if (m_compressions >= 1)
        throw BriselMessage(curlyQuoted(m_config.name) + " is being compressed for transfer. Revert it once that's done.");
    if (hasLiveProcess()) {
        std::optional<std::string> failure = co_await perform("revertToSnapshot", snapshot.id.string());
        if (failure) throw BriselMessage(*failure);
        setSnapshots(MachineSnapshots::list(m_folder));
        co_return;
    }
    setStatus(MachineStatus::reverting);
    std::exception_ptr failure;
    try {
        co_await revertInBackground(m_folder, snapshot, m_config.guest);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await dispatch::resumeOn(dispatch::main());
    std::error_code error;
    MachineStatus rest = fs::exists(savedSessionURL(), error) ? MachineStatus::suspended : MachineStatus::stopped;
    if (failure) {
        setStatus(rest);
        std::rethrow_exception(failure);
    }
    try {
        MachineConfig reverted = MachineConfigFile::read(m_folder);
        setConfig(std::move(reverted));
        noteExternalSettingsChange();
    } catch (const std::exception&) {
        // A configuration that doesn't decode leaves the one in memory.
    }
    setStatus(rest);
    setLastError(std::nullopt);
    refreshDiskUsage();
    setSnapshots(MachineSnapshots::list(m_folder));
}

void Machine::renameSnapshot(const MachineSnapshot& snapshot, const std::string& name) {
    std::string trimmed = trimmedText(name);
    if (trimmed.empty()) throw BriselMessage("Enter a name for the snapshot.");
    MachineSnapshots::rename(snapshot, trimmed);
    reloadSnapshots();
}

}  // namespace brisel
