// Controlling a run: pause and resume, shutting down through the guest, turning off after a trim,
// restart, restart to apply settings, and reset.
#include "machine/session/MachineSession.h"

#include "machine/session/MachineOperation.h"

#include "machine/session/GuestToolsListener.h"
#include "machine/session/TerminalSession.h"
#include "machine/session/VMControlServer.h"
#include "machine/session/VMWindowController.h"
#include "platform/files/Files.h"
#include "platform/virtualization/VirtualMachine.h"
#include "shared/model/ByteCountText.h"
#include "shared/model/MachineConfigFile.h"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace brisel {

namespace fs = std::filesystem;
using virtualization::MachineError;
using virtualization::VirtualMachine;

namespace {

void logLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool isActiveStatus(MachineStatus status) {
    return status != MachineStatus::stopped && status != MachineStatus::suspended;
}

}  // namespace

bool MachineSession::canPause() const { return !m_installStatus || m_config.guest == GuestOS::linux; }

dispatch::Task<void> MachineSession::pause() {
    auto self = shared_from_this();
    auto machine = m_virtualMachine;
    if (!machine || m_status != MachineStatus::running || !canPause() || isPausingForDiskLimit) co_return;
    if (controlServer) controlServer->cancelRunningCalls();
    // Awaiters are built in statements of their own (GCC 12 and temporaries around co_await).
    auto pausing = machineOperation([machine](VirtualMachine::Completion done) { machine->pause(std::move(done)); });
    auto error = co_await pausing;
    if (error)
        setLastError(error->message);
    else
        setStatus(MachineStatus::paused);
}

dispatch::Task<void> MachineSession::resume() {
    auto self = shared_from_this();
    auto machine = m_virtualMachine;
    if (!machine || m_status != MachineStatus::paused) co_return;
    diskUsage = int64_t(files::allocatedSize(m_folder / m_config.diskFileName()).value_or(0));
    if (diskUsage >= effectiveDiskLimit()) {
        setLastError(diskLimitText());
        co_return;
    }
    auto resuming = machineOperation([machine](VirtualMachine::Completion done) { machine->resume(std::move(done)); });
    auto error = co_await resuming;
    if (error) {
        setLastError(error->message);
        co_return;
    }
    setLastError(std::nullopt);
    setStatus(MachineStatus::running);
    sendTime();
}

void MachineSession::sendTime() {
    if (toolsFeatures.count("time") && m_tools && m_tools->hasConnection()) {
        auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        (void)m_tools->send("time " + std::to_string(milliseconds.count()));
    }
}

bool MachineSession::awaitsToolsAfterRestore() const {
    if (m_status != MachineStatus::running || !m_toolsVersion || !resumedAt) return false;
    if (dispatch::continuousNow() >= *resumedAt + toolsReturnAfterRestore) return false;
    return !toolsListener || !toolsListener->hasConnection() || toolsFeatures.empty();
}

dispatch::Task<void> MachineSession::waitForToolsAfterRestore() {
    auto self = shared_from_this();
    while (awaitsToolsAfterRestore()) {
        try {
            co_await dispatch::sleep(std::chrono::milliseconds(100));
        } catch (const dispatch::Cancelled&) {
            // an interrupted sleep counts as a finished one
        }
    }
}

dispatch::Task<void> MachineSession::stop(bool byAgent) {
    auto self = shared_from_this();
    if (!m_virtualMachine) co_return;
    if (dropLeftCommand) dropLeftCommand("the VM was shut down from outside.");
    if (m_installStatus) isStoppingInstall = true;
    allowDiskGrowthWhileEnding();
    if (m_status == MachineStatus::paused) co_await resume();
    co_await waitForToolsAfterRestore();
    if (!m_virtualMachine || m_status != MachineStatus::running) co_return;
    if (controlServer) {
        controlServer->cancelRunningCalls();
        controlServer->endRunningExecutions("The VM was asked to shut down, which ended this command.");
    }
    std::string line = m_config.guest == GuestOS::linux ? "shutdown" : "shutdown-now";
    if (byAgent && (m_config.guest == GuestOS::linux || toolsFeatures.count("shutdown-now")) && m_tools &&
        m_tools->send(line)) {
        logLine("Shut Down: an agent on this Mac asked, and Brisel Tools shut the system down");
        co_return;
    }
    if (window) window->showWindow();
    if (m_tools && m_tools->send("shutdown")) {
        logLine("Shut Down: Brisel Tools shut the system down");
        co_return;
    }
    logLine("Shut Down: Brisel Tools aren't connected, so the power button is pressed");
    if (!m_virtualMachine->requestStop()) setLastError("The virtual machine can't be shut down in its current state.");
}

dispatch::Task<void> MachineSession::forceStop(bool finishes) {
    auto self = shared_from_this();
    if (!m_virtualMachine) co_return;
    if (dropLeftCommand) dropLeftCommand("the VM was turned off from outside.");
    if (m_installStatus) isStoppingInstall = true;
    setStatus(MachineStatus::stopping);
    co_await reclaimSpace();
    co_await powerOff(finishes);
}

dispatch::Task<void> MachineSession::reclaimSpace() {
    auto self = shared_from_this();
    if (m_trimWaiter || !m_virtualMachine || m_virtualMachine->state() != VirtualMachine::State::running) co_return;
    if (!toolsFeatures.count("trim") || !m_tools || !m_tools->send("trim")) co_return;
    logLine("Stop: Brisel Tools give the disk's free space back first");
    std::weak_ptr<MachineSession> weak = weak_from_this();
    auto waiting = dispatch::completion<void>([this, weak](dispatch::Resume<void> resume) {
        m_trimWaiter = resume;
        dispatch::main().asyncAfter(trimWait, [weak] {
            if (auto strong = weak.lock()) strong->finishTrimWait();
        });
    });
    co_await waiting;
}

void MachineSession::finishTrimWait() {
    if (auto waiter = std::exchange(m_trimWaiter, std::nullopt)) (*waiter)();
}

dispatch::Task<void> MachineSession::powerOff(bool finishes) {
    auto self = shared_from_this();
    auto machine = m_virtualMachine;
    if (!machine) co_return;
    setStatus(MachineStatus::stopping);
    auto stopping = machineOperation([machine](VirtualMachine::Completion done) { machine->stop(std::move(done)); });
    if (auto error = co_await stopping) setLastError(error->message);
    didStop();
    recordSessionHardware(std::nullopt);
    diskUsage = int64_t(files::allocatedSize(m_folder / m_config.diskFileName()).value_or(0));
    setStatus(MachineStatus::stopped);
    co_await checkUserInstall();
    if (finishes) reportAndFinish();
}

dispatch::Task<void> MachineSession::checkUserInstall() {
    auto self = shared_from_this();
    if (m_userInstallCheckRunning) {
        while (m_userInstallCheckRunning) co_await dispatch::sleep(std::chrono::milliseconds(50));
        co_return;
    }
    if (!installerURL()) co_return;
    std::error_code error;
    if (fs::exists(m_folder / savedStateName, error)) co_return;
    if (int64_t(files::allocatedSize(m_folder / m_config.diskFileName()).value_or(0)) <= untouchedDiskSize) co_return;
    if (!checkLinuxInstall) co_return;
    m_userInstallCheckRunning = true;
    try {
        co_await checkLinuxInstall();
    } catch (const std::exception&) {
        // The check shows nothing: a machine not found installed stays as it was.
    }
    m_userInstallCheckRunning = false;
}

dispatch::Task<bool> MachineSession::stopAndWait(dispatch::Duration timeout) {
    auto self = shared_from_this();
    if (!isActiveStatus(m_status)) co_return true;
    co_await stop(false);
    auto deadline = dispatch::continuousNow() + timeout;
    while (m_virtualMachine && dispatch::continuousNow() < deadline) {
        try {
            co_await dispatch::sleep(std::chrono::milliseconds(200));
        } catch (const dispatch::Cancelled&) {
        }
    }
    co_return !m_virtualMachine;
}

dispatch::Task<void> MachineSession::restart() {
    auto self = shared_from_this();
    if (!isActiveStatus(m_status)) co_return;
    if (dropLeftCommand) dropLeftCommand("the VM was restarted from outside.");
    allowDiskGrowthWhileEnding();
    if (m_status == MachineStatus::paused) co_await resume();
    co_await waitForToolsAfterRestore();
    if (m_status != MachineStatus::running) co_return;
    if (controlServer) {
        controlServer->cancelRunningCalls();
        controlServer->endRunningExecutions("The VM was asked to restart, which ended this command.");
    }
    if (m_tools && m_tools->send("restart")) {
        logLine("Restart: Brisel Tools restart the system");
        if (window) window->showWindow();
        co_return;
    }
    logLine("Restart: Brisel Tools aren't connected, so the system shuts down and starts again");
    if (window) window->showWindow();
    co_await restartToApply();
}

dispatch::Task<void> MachineSession::restartToApply() {
    auto self = shared_from_this();
    if (!isActiveStatus(m_status)) co_return;
    isRestartingToApply = true;
    bool ended = co_await stopAndWait(std::chrono::seconds(90));
    isRestartingToApply = false;
    if (!ended) co_return;
    reloadSettings();
    co_await start();
}

dispatch::Task<void> MachineSession::reset() {
    auto self = shared_from_this();
    reloadSettings();
    if (dropLeftCommand) dropLeftCommand("the VM was reset from outside.");
    if (isActiveStatus(m_status)) {
        co_await powerOff(false);
    } else if (m_status == MachineStatus::suspended) {
        std::error_code ignored;
        fs::remove(m_folder / savedStateName, ignored);
        setStatus(MachineStatus::stopped);
        recordSessionHardware(std::nullopt);
    }
    co_await start();
}

dispatch::Task<void> MachineSession::suspend(bool finishes) {
    auto self = shared_from_this();
    while (isInTransition()) {
        try {
            co_await dispatch::sleep(std::chrono::milliseconds(100));
        } catch (const dispatch::Cancelled&) {
        }
    }
    auto machine = m_virtualMachine;
    if (!machine) co_return;
    if (m_status != MachineStatus::running && m_status != MachineStatus::paused) co_return;
    if (m_installStatus) {
        co_await forceStop(finishes);
        co_return;
    }
    if (gpuDevice) {
        (void)co_await stopAndWait(std::chrono::seconds(90));
        co_return;
    }
    MachineStatus previous = m_status;
    setStatus(MachineStatus::saving);
    fs::path saved = m_folder / savedStateName;
    auto pausingAndSaving = pauseAndSave(machine, saved);
    std::optional<MachineError> error = co_await std::move(pausingAndSaving);
    if (!error) {
        auto stopping = machineOperation([machine](VirtualMachine::Completion done) { machine->stop(std::move(done)); });
        error = co_await stopping;
    }
    if (error) {
        std::error_code ignored;
        fs::remove(saved, ignored);
        setLastError("The session couldn't be saved: " + error->message);
        setStatus(machine->state() == VirtualMachine::State::paused ? MachineStatus::paused : previous);
        co_return;
    }
    didStop();
    setStatus(MachineStatus::suspended);
    diskUsage = int64_t(files::allocatedSize(m_folder / m_config.diskFileName()).value_or(0));
    if (finishes) reportAndFinish();
}

void MachineSession::beginQuit() {
    setQuitting(true);
    if (window) window->orderOut();
}

void MachineSession::cancelQuit() {
    setQuitting(false);
    // Shown again without taking the focus from where the user is.
    if (window && !window->isVisible()) window->orderFront();
}

dispatch::Task<bool> MachineSession::suspendForQuit() {
    auto self = shared_from_this();
    if (!isActiveStatus(m_status)) co_return true;
    co_await suspend(false);
    co_return !isActiveStatus(m_status);
}

void MachineSession::reloadSettings() {
    MachineConfig fresh;
    try {
        fresh = MachineConfigFile::read(m_folder);
    } catch (const std::exception&) {
        return;  // an unreadable or undecodable file changes nothing
    }
    if (fresh == m_config) return;
    MachineConfig old = m_config;
    setConfig(std::move(fresh));
    const MachineConfig& now = m_config;
    if (!now.agentControlEnabled && controlServer) {
        controlServer->cancelRunningCalls();
        controlServer->cancelAllExecutions();
    }
    if (now.clipboardEnabled != old.clipboardEnabled && m_terminal) m_terminal->setAllowsClipboardWrites(now.clipboardEnabled);
    if (now.dragAndDropEnabled != old.dragAndDropEnabled) sendReport();
    if (now.naturalScrolling != old.naturalScrolling) {
        scrollingSent.reset();
        sendScrollDirection();
    }
    checkDiskLimit();
}

void MachineSession::sendScrollDirection() {
    if (m_config.guest != GuestOS::macOS || !toolsFeatures.count("scroll-set")) return;
    bool natural = m_config.naturalScrolling.value_or(macNaturalScrolling ? macNaturalScrolling() : true);
    // Only when the guest scrolls the other way now, and not the same line twice.
    if (toolsFeatures.count("scroll-standard") != (natural ? 1u : 0u)) return;
    if (scrollingSent == natural || !m_tools) return;
    if (m_tools->send(natural ? "scroll natural" : "scroll standard")) scrollingSent = natural;
}

}  // namespace brisel
