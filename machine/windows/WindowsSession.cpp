#include "machine/windows/WindowsSession.h"

#include "foundation/AtomicFile.h"
#include "hypervisor/engine/StopReason.h"
#include "hypervisor/engine/VirtualMachine.h"
#include "hypervisor/network/VmnetInterface.h"
#include "hypervisor/virtio/AgentChannel.h"
#include "machine/devices/DeviceLog.h"
#include "machine/devices/MACAddress.h"
#include "machine/windows/ProgressWatch.h"
#include "machine/windows/WindowsClipboard.h"
#include "machine/windows/WindowsSignIn.h"
#include "machine/windows/WindowsWindowController.h"
#include "platform/dispatch/Queue.h"
#include "platform/files/Files.h"
#include "platform/vmnet/LeaseScript.h"
#include "shared/link/LinkPosting.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/ByteCountText.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/SmallFunctions.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <system_error>

namespace brisel {

std::shared_ptr<WindowsSession> WindowsSession::make(const std::filesystem::path& folder, BaseImage base) {
    return make(folder, std::move(base), [](const MachineReport& report) { MachineLink::postReport(report); });
}

std::shared_ptr<WindowsSession> WindowsSession::make(const std::filesystem::path& folder, BaseImage base,
                                                     ReportPoster poster) {
    // Reading through the configuration file first rolls back a revert a dead process left half way,
    // so the session never sees one snapshot's disk with another's settings.
    MachineConfig config = MachineConfigFile::read(folder);
    std::shared_ptr<WindowsSession> session(new WindowsSession(folder, std::move(base), std::move(poster)));
    session->m_config = std::move(config);
    session->m_id = session->m_config.id;
    std::error_code error;
    session->hasConnectedTools = std::filesystem::exists(folder / toolsConnectedMarker, error);
    session->diskUsage = int64_t(files::allocatedSize(folder / "disk.qcow2").value_or(0));
    // A saved machine is announced at once: the app shows it as suspended before anything starts.
    if (korvane::VirtualMachine::hasSavedState(folder / savedSessionName)) session->setStatus(MachineStatus::suspended);
    session->m_snapshots = MachineSnapshots::list(folder);
    return session;
}

WindowsSession::WindowsSession(std::filesystem::path folder, BaseImage base, ReportPoster poster)
    : m_folder(std::move(folder)), m_base(std::move(base)), m_poster(std::move(poster)) {}

void WindowsSession::setConfig(MachineConfig config) { m_config = std::move(config); }

void WindowsSession::setStatus(MachineStatus status) {
    if (status == m_status) return;
    MachineStatus previous = m_status;
    m_status = status;
    runStatusChangeSteps(previous);
}

bool WindowsSession::isActive() const {
    return m_status != MachineStatus::stopped && m_status != MachineStatus::suspended;
}

std::string WindowsSession::statusLabel(MachineStatus status) {
    if (status == MachineStatus::takingSnapshot) return "taking snapshot";
    return std::string(rawValue(status));
}

void WindowsSession::runStatusChangeSteps(MachineStatus previous) {
    (void)previous;
    endProgressWatch(statusLabel(m_status));
    if (signIn) signIn->setRunning(m_status == MachineStatus::running);
    // A snapshot keeps the tools' polling as it was: the machine comes back to where it was.
    if (m_status != MachineStatus::takingSnapshot && clipboard)
        clipboard->setPollingPaused(m_status != MachineStatus::running);
    sendReport();
}

void WindowsSession::endProgressWatch(const std::string& outcome) {
    if (progressWatch) {
        progressWatch->finish(outcome);
        progressWatch.reset();
    }
    if (progress) progress.reset();
}

std::function<void(double)> WindowsSession::progressShower() {
    std::weak_ptr<WindowsSession> weak = weak_from_this();
    return [weak](double fraction) {
        auto self = weak.lock();
        if (self && self->progress != fraction) self->progress = fraction;
    };
}

bool WindowsSession::canTakeSnapshot() const {
    switch (m_status) {
    case MachineStatus::starting:
    case MachineStatus::saving:
    case MachineStatus::stopping:
    case MachineStatus::takingSnapshot:
    case MachineStatus::reverting:
        return false;
    default:
        break;
    }
    // A snapshot of a half-installed Windows or of the repair display would bring that state back.
    return !m_config.installation && !m_config.basicDisplay;
}

std::optional<std::string> WindowsSession::snapshotBlockReason() const {
    std::string name = "“" + m_config.name + "”";
    if (m_config.basicDisplay)
        return name + " is using a basic display while its display driver is repaired. Take a snapshot once Windows "
                      "has restarted with its own.";
    if (m_config.installation && m_config.installation->isInstalled.value_or(false))
        return name + " finishes setting up when it shuts down. Shut it down once, then take a snapshot.";
    if (m_config.installation) return name + " is installing Windows. Take a snapshot once it's installed.";
    return std::nullopt;
}

std::string WindowsSession::busyMessage() const {
    return "“" + m_config.name + "” is busy. Try again in a moment.";
}

dispatch::Task<MachineSnapshot> WindowsSession::takeSnapshotOfStoppedMachine(std::string name,
                                                                            std::optional<AgentCall> call) {
    co_await dispatch::resumeOn(dispatch::main());
    if (snapshotWork || isActive()) throw BriselMessage(busyMessage());
    MachineConfig config = m_config;
    if (auto shortage = MachineSnapshots::spaceNeeded(m_folder, config, false).shortageMessage())
        throw BriselMessage(*shortage);

    auto work = std::make_shared<SnapshotWork>();
    snapshotWork = work;
    MachineStatus found = m_status;
    setStatus(MachineStatus::takingSnapshot);

    std::exception_ptr failure;
    std::optional<MachineSnapshot> taken;
    dispatch::TaskHandle watcher;
    if (work->isCancelled()) {
        failure = std::make_exception_ptr(SnapshotWork::Cancelled());
    } else {
        std::weak_ptr<WindowsSession> weak = weak_from_this();
        watcher = dispatch::spawn(dispatch::main(), MachineSnapshots::reportProgress(work, [weak](double fraction, bool unknown) {
                                      auto self = weak.lock();
                                      if (!self) return;
                                      std::optional<double> shown = unknown ? std::nullopt : std::optional(fraction);
                                      if (self->progress != shown) self->progress = shown;
                                  }));
        try {
            taken = co_await MachineSnapshots::takeWithMachineFiles(name, m_folder, config.guest, std::nullopt, {}, call, work);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    co_await dispatch::resumeOn(dispatch::main());
    watcher.cancel();
    progress.reset();
    snapshotWork.reset();
    setStatus(found);
    if (failure) std::rethrow_exception(failure);
    ++snapshotsRevision;
    m_snapshots = MachineSnapshots::list(m_folder);
    sendReport();
    co_return *taken;
}

void WindowsSession::failStart(const std::string& message) {
    lastError = message;
    setStatus(korvane::VirtualMachine::hasSavedState(m_folder / savedSessionName) ? MachineStatus::suspended
                                                                                 : MachineStatus::stopped);
    showForAppsIfNeeded();
    finishUnlessShown();
}

void WindowsSession::showForAppsIfNeeded() {
    if (m_config.view != MachineView::appsOnMac || inBackground || !hasConnectedTools || m_config.installation ||
        agentCommands != 0 || isQuitting)
        return;
    if (window && window->isVisible()) return;
    if (window) window->show(false);
}

void WindowsSession::beginQuit() {
    isQuitting = true;
    if (window) window->orderOut();
}

void WindowsSession::cancelQuit() {
    isQuitting = false;
    if (isOn2DForQuit) {
        isOn2DForQuit = false;
        if (virtualMachine && virtualMachine->agent()) virtualMachine->agent()->send("gpu 3d");
    }
    if (window) window->show(false);
}

void WindowsSession::finishUnlessShown() {
    sendReport();
    if (isRestartingToApply) return;
    bool shown = window && window->isVisible();
    if ((!shown || isQuitting) && onFinish) onFinish();
}

bool WindowsSession::toolsCanShutDown() const {
    return toolsConnected() && virtualMachine && virtualMachine->agent() && !virtualMachine->agent()->legacyAgent();
}

bool WindowsSession::toolsCanRestart() const { return toolsCanShutDown() && toolsHaveFeature("restart"); }

dispatch::Task<void> WindowsSession::waitWhileStarting() {
    auto self = shared_from_this();
    while (m_status == MachineStatus::starting) {
        try {
            co_await dispatch::sleep(std::chrono::milliseconds(100));
        } catch (const dispatch::Cancelled&) {
            // A cancelled wait goes on as if it had ended; looking again would only wake at once
            // again, holding the main thread the start needs.
            break;
        }
    }
}

dispatch::Task<void> WindowsSession::stop() {
    auto self = shared_from_this();
    co_await waitWhileStarting();
    if (dropLeftCommand) dropLeftCommand("Windows was shut down from outside.");
    endingPastDiskLimit();
    // A paused Windows can't act on the request.
    resumeIfPaused();
    if (toolsCanShutDown()) {
        deviceLog("Shut Down: Brisel Tools shut Windows down");
        virtualMachine->agent()->send("shutdown");
        co_return;
    }
    deviceLog("Shut Down: Brisel Tools aren't connected, so the power button is pressed");
    if (virtualMachine) virtualMachine->pressPowerButton();
}

dispatch::Task<void> WindowsSession::forceStop(bool finishing) {
    auto self = shared_from_this();
    co_await waitWhileStarting();
    if (!virtualMachine) co_return;
    if (dropLeftCommand) dropLeftCommand("Windows was turned off from outside.");
    setStatus(MachineStatus::stopping);
    std::shared_ptr<korvane::VirtualMachine> machine = virtualMachine;
    // The awaiter is made in a statement of its own: GCC 12 destroys the temporaries of a full
    // expression holding co_await twice, which would drop the machine the closure holds.
    auto stopped = dispatch::completion<void>([machine](dispatch::Resume<void> resume) {
        // The stop is this operation's to handle: the session's usual stop handling is replaced.
        machine->onStop = [resume](const korvane::StopReason&) { resume(); };
        machine->stop();
    });
    co_await stopped;
    machine->onStop = nullptr;
    tearDown(false);
    setStatus(MachineStatus::stopped);
    if (finishing) finishUnlessShown();
}

dispatch::Task<bool> WindowsSession::stopAndWait(dispatch::Duration limit) {
    auto self = shared_from_this();
    if (!isActive()) co_return true;
    co_await stop();
    dispatch::Time deadline = dispatch::now() + limit;
    while (virtualMachine && dispatch::now() < deadline) co_await dispatch::sleep(std::chrono::milliseconds(200));
    co_return !virtualMachine;
}

dispatch::Task<void> WindowsSession::restart() {
    auto self = shared_from_this();
    if (!isActive()) co_return;
    if (dropLeftCommand) dropLeftCommand("Windows was restarted from outside.");
    endingPastDiskLimit();
    resumeIfPaused();
    if (toolsCanRestart()) {
        deviceLog("Restart: Brisel Tools restart Windows");
        virtualMachine->agent()->send("restart");
        if (window) window->show(true);
        co_return;
    }
    deviceLog("Restart: Brisel Tools can't restart Windows now, so it shuts down and starts again");
    if (window) window->show(true);
    co_await restartToApply();
}

dispatch::Task<void> WindowsSession::restartToApply() {
    auto self = shared_from_this();
    if (!isActive()) co_return;
    isRestartingToApply = true;
    bool gone = co_await stopAndWait(restartShutdownLimit);
    isRestartingToApply = false;
    if (!gone) co_return;
    reloadSettings();
    co_await start();
    // A kept interface the new run did not take has no run left to serve.
    if (keptLocalNetworkInterface) keptLocalNetworkInterface->stop();
    keptLocalNetworkInterface.reset();
}

dispatch::Task<void> WindowsSession::reset() {
    auto self = shared_from_this();
    reloadSettings();
    if (dropLeftCommand) dropLeftCommand("Windows was reset from outside.");
    if (isActive()) {
        co_await forceStop(false);
    } else if (m_status == MachineStatus::suspended) {
        // The saved session must be gone before a fresh boot: booting beside it would later restore
        // the old memory over the new disk.
        std::error_code error = moveSavedSessionAside();
        if (error && korvane::VirtualMachine::hasSavedState(m_folder / savedSessionName)) {
            lastError = savedSessionNotRemovedPrefix + error.message();
            sendReport();
            co_return;
        }
        setStatus(MachineStatus::stopped);
        rememberSessionHardware(std::nullopt);
    }
    co_await start();
}

std::optional<std::string> WindowsSession::agentRestartProblem() const {
    if (m_status == MachineStatus::running && toolsCanRestart()) return std::nullopt;
    return std::string(agentRestartRefusal);
}

void WindowsSession::agentRestart() {
    if (agentRestartProblem()) return;
    deviceLog("Restart: an agent in Windows asked");
    virtualMachine->agent()->send("restart");
}

void WindowsSession::tearDown(bool afterSuspend) {
    isTearingDown = true;
    if (displayWatch) displayWatch->cancel();
    displayWatch.reset();
    displayNothingChecks = 0;
    addresses = {};
    sharedFoldersDrive.reset();
    endsPastDiskLimit = false;
    failAgentRequests();
    if (isQuitting && window) {
        window->orderOut();
        window.reset();
    }
    if (clipboard) clipboard->stop();
    clipboard.reset();
    if (signIn) signIn->stop();
    signIn.reset();
    gameHoldsMouse = false;
    virtualMachine.reset();
    ++networkChange;
    if (networkInterface) networkInterface->stop();
    networkInterface.reset();
    if (localNetworkInterface) {
        if (isRestartingToApply) {
            // The next run takes the interface over instead of waiting for a new one.
            if (keptLocalNetworkInterface && keptLocalNetworkInterface != localNetworkInterface)
                keptLocalNetworkInterface->stop();
            keptLocalNetworkInterface = localNetworkInterface;
        } else {
            localNetworkInterface->stop();
        }
    }
    localNetworkInterface.reset();
    std::error_code ignored;
    std::filesystem::remove(m_folder / "first-start.cdr", ignored);
    installStatus.reset();
    setupNeedsHelp = false;
    if (!afterSuspend) rememberSessionHardware(std::nullopt);
    diskUsage = int64_t(files::allocatedSize(m_folder / "disk.qcow2").value_or(0));
    isTearingDown = false;
}

std::error_code WindowsSession::moveSavedSessionAside() {
    std::filesystem::path aside = m_folder.parent_path() / ("." + UUID::random().string() + ".deleting");
    std::error_code error;
    std::filesystem::rename(m_folder / savedSessionName, aside, error);
    if (error) return error;
    dispatch::global(dispatch::QoS::utility).async([aside] {
        std::error_code ignored;
        std::filesystem::remove_all(aside, ignored);
    });
    return {};
}

void WindowsSession::discardSavedSession() {
    if (!moveSavedSessionAside()) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_folder / savedSessionName, ignored);
}

void WindowsSession::cancelSnapshot() {
    if (snapshotWork) snapshotWork->cancel();
}

bool WindowsSession::toolsConnected() const { return clipboard && clipboard->connected(); }

bool WindowsSession::toolsHaveFeature(const std::string& word) const {
    return toolsConnected() && clipboard->features().count(word) > 0;
}

bool WindowsSession::allowsDragAndDrop(const std::string& word) const {
    return m_status == MachineStatus::running && m_config.dragAndDropEnabled && toolsHaveFeature(word);
}

bool WindowsSession::canReclaimSpace() const {
    return m_status == MachineStatus::running && !m_config.installation && !isReclaimingSpace;
}

bool WindowsSession::canReinstallTools() const {
    if (m_status != MachineStatus::running) return false;
    if (toolsConnected()) return virtualMachine && virtualMachine->agent() && !virtualMachine->agent()->legacyAgent();
    return !m_config.installation;
}

std::optional<ToolsSetup> WindowsSession::toolsSetup() const {
    if (m_status != MachineStatus::running) return std::nullopt;
    const auto& importedFrom = m_base.manifest.importedFrom;
    if (importedFrom && !hasConnectedTools) {
        std::string source = *importedFrom == "Parallels" ? "Parallels Desktop" : *importedFrom;
        return ToolsSetup{hasToolsDrive ? ToolsSetup::Kind::drive : ToolsSetup::Kind::restart, source};
    }
    if (m_config.reinstallsToolsFromDrive)
        return ToolsSetup{hasToolsDrive ? ToolsSetup::Kind::windowsDrive : ToolsSetup::Kind::windowsRestart, {}};
    return std::nullopt;
}

std::optional<SetupMask> WindowsSession::setupMask() const {
    if (!installStatus || isSetupMaskLifted) return std::nullopt;
    if (m_status != MachineStatus::running && m_status != MachineStatus::starting) return std::nullopt;
    return SetupMask{installStatus->title, installStatus->fraction, "Windows"};
}

bool WindowsSession::restoresSavedSession() const {
    return m_status == MachineStatus::suspended && korvane::VirtualMachine::hasSavedState(m_folder / savedSessionName);
}

WindowsSession::StartPlan WindowsSession::planStart(std::optional<std::filesystem::path> toolsDisk) const {
    StartPlan plan;
    plan.restoring = restoresSavedSession();
    if (plan.restoring) {
        std::error_code error;
        plan.switchesTo3D = std::filesystem::exists(m_folder / savedSessionName / "switches-to-3d", error);
        plan.hardware = m_config.session ? *m_config.session : MachineHardware(m_config);
    } else {
        plan.hardware = MachineHardware(m_config);
        // The tools drive goes only to a fresh boot of an installed machine.
        if (!m_config.installation) plan.toolsDisk = std::move(toolsDisk);
    }
    return plan;
}

korvane::VirtualMachine::Configuration WindowsSession::machineConfiguration(
    const StartPlan& plan, const std::filesystem::path& firmware,
    std::optional<std::vector<korvane::FolderShare>> shares) const {
    korvane::VirtualMachine::Configuration configuration(
        firmware, m_folder / "vars.fd", m_folder / "disk.qcow2", plan.hardware.memorySize, plan.hardware.cpuCount,
        std::nullopt, plan.toolsDisk, m_folder / "tpm.state", m_id.string(), std::move(shares));
    const auto& installation = m_config.installation;
    if (installation && installation->installer) {
        if (!installation->isCopied.value_or(false)) {
            auto installer = m_folder / *installation->installer;
            if (installation->isDVD.value_or(false))
                configuration.dvd = installer;
            else
                configuration.usbDisk = installer;
        }
        configuration.answersDisk = m_folder / "answers.img";
    }
    return configuration;
}

namespace {

// Dotted version numbers compared part by part as numbers; a missing part counts as 0.
bool versionAtLeast(const std::string& version, const std::string& least) {
    auto parts = [](const std::string& text) {
        std::vector<uint64_t> numbers;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('.', start);
            if (end == std::string::npos) end = text.size();
            uint64_t number = 0;
            for (size_t i = start; i < end; ++i) {
                if (text[i] < '0' || text[i] > '9') break;
                number = std::min<uint64_t>(number * 10 + uint64_t(text[i] - '0'), UINT32_MAX);
            }
            numbers.push_back(number);
            start = end + 1;
        }
        return numbers;
    };
    auto a = parts(version), b = parts(least);
    size_t count = std::max(a.size(), b.size());
    a.resize(count, 0);
    b.resize(count, 0);
    return a >= b;
}

}  // namespace

bool WindowsSession::toolsVersionAtLeast041() const {
    std::string text;
    try {
        text = readFileContents(m_folder / toolsConnectedMarker, 4096);
    } catch (const std::exception&) {
        return false;
    }
    const char* space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return false;
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    return versionAtLeast(text, "0.41");
}

void WindowsSession::completeConfiguration(korvane::VirtualMachine::Configuration& configuration,
                                           StartPlan& plan) const {
    configuration.networkConnected = m_config.networkEnabled;
    configuration.networkInterface = networkInterface;
    if (localNetworkInterface || plan.restoring) {
        configuration.localNetwork = plan.hardware.localNetwork.value_or(false);
    } else {
        // Without a host interface a fresh boot gets no second card, and the hardware recorded for
        // this run says so.
        configuration.localNetwork = false;
        if (plan.hardware.localNetwork.value_or(false)) plan.hardware.localNetwork = false;
    }
    configuration.localNetworkInterface = localNetworkInterface;
    configuration.localNetworkConnected = wantsLocalNetwork();
    // With live sound the devices always exist and only their permission follows the settings, so
    // that a setting changes on the running machine.
    bool live = plan.hardware.liveSound;
    configuration.speaker = live || plan.hardware.speakersEnabled;
    configuration.microphone = live || plan.hardware.microphoneEnabled;
    configuration.speakerAllowed = live ? m_config.speakersEnabled : true;
    configuration.microphoneAllowed = live ? m_config.microphoneEnabled : true;
    configuration.gpuAcceleration = plan.hardware.gpuAcceleration;
    configuration.direct3D12 = plan.hardware.direct3D12;
    configuration.basicDisplay = m_config.basicDisplay;
    configuration.portForwards.clear();
    for (const auto& port : m_config.forwardedPorts) configuration.portForwards.push_back({port.hostPort, port.guestPort});
    configuration.battery = toolsVersionAtLeast041();
    configuration.location = true;
    if (m_config.hardwareID) configuration.hardwareID = m_config.hardwareID->bytes();
}

dispatch::detail::CompletionAwaiter<std::exception_ptr> WindowsSession::prepareInBackground(
    std::shared_ptr<korvane::VirtualMachine> machine, std::optional<std::filesystem::path> saved) {
    return dispatch::completion<std::exception_ptr>([machine, saved](dispatch::Resume<std::exception_ptr> resume) {
        dispatch::global().async([machine, saved, resume] {
            std::exception_ptr failure;
            try {
                machine->prepareRestoring(saved, nullptr);
            } catch (...) {
                failure = std::current_exception();
            }
            resume(failure);
        });
    });
}

void WindowsSession::tearDownLinks() {
    if (clipboard) clipboard->stop();
    clipboard.reset();
    if (signIn) signIn->stop();
    signIn.reset();
    if (networkInterface) networkInterface->stop();
    networkInterface.reset();
    if (localNetworkInterface) localNetworkInterface->stop();
    localNetworkInterface.reset();
}

void WindowsSession::machineStopped(const korvane::StopReason& reason) {
    if (reason.kind == korvane::StopReason::Kind::failed) lastError = "Windows stopped: " + reason.message;
    // The basic display lasts until Windows is shut down once.
    if (runsBasicDisplay && m_config.basicDisplay) leaveBasicDisplay();
    tearDown(false);
    setStatus(MachineStatus::stopped);
    finishUnlessShown();
}

dispatch::Task<void> WindowsSession::start() {
    auto self = shared_from_this();
    if (isActive()) {
        if (window) window->show(true);
        co_return;
    }
    diskUsage = int64_t(files::allocatedSize(m_folder / "disk.qcow2").value_or(0));
    if (diskUsage >= m_config.diskLimit) {
        checkDiskLimit();
        showForAppsIfNeeded();
        finishUnlessShown();
        co_return;
    }
    if (lastError) lastError.reset();
    lastActive = std::chrono::system_clock::now();
    agentResumeArmed = true;
    // Decided before the status moves on: only a suspended machine restores.
    StartPlan plan = planStart(std::nullopt);
    if (auto message = installerMissingMessage()) {
        failStart(*message);
        co_return;
    }
    setStatus(MachineStatus::starting);
    if (hasToolsDrive != plan.toolsDisk.has_value()) hasToolsDrive = plan.toolsDisk.has_value();
    auto configuration = machineConfiguration(plan, firmware, std::nullopt);
    ++networkChange;
    if (!plan.hardware.localNetwork.value_or(false)) {
        for (auto* held : {&localNetworkInterface, &keptLocalNetworkInterface}) {
            if (*held) (*held)->stop();
            held->reset();
        }
    } else if (!localNetworkInterface && keptLocalNetworkInterface) {
        localNetworkInterface = std::move(keptLocalNetworkInterface);
    }
    completeConfiguration(configuration, plan);

    auto machine = korvane::VirtualMachine::make(configuration);
    machine->setLocationAvailable(m_config.locationEnabled);
    auto channel = WindowsClipboard::make(machine->agent(), nullptr, m_folder.string());
    channel->setClipboardOn(m_config.clipboardEnabled);
    if (plan.restoring) {
        channel->restoreOffer(savedClipboardOffer(m_folder / savedSessionName));
        for (auto& [job, reason] : loadEndedJobs(m_folder / savedSessionName)) endedJobs.insert_or_assign(job, reason);
    }
    clipboard = channel;
    installToolsHandlers();
    signIn = WindowsSignIn::make(machine->signIn(), [] { return std::optional<std::string>(); });
    signIn->setRunning(false);
    std::weak_ptr<WindowsSession> weak = weak_from_this();
    machine->onStop = [weak](const korvane::StopReason& reason) {
        if (auto session = weak.lock()) session->machineStopped(reason);
    };
    machine->onRestart = [weak](bool) {
        if (auto session = weak.lock()) session->endsPastDiskLimit = false;
    };

    std::optional<std::string> restoreError;
    bool freshAfterFailedRestore = false;
    std::exception_ptr failure;
    // Each task is made in a statement of its own: GCC 12 destroys the temporaries of a full expression
    // holding co_await twice, which would drop the machine.
    std::optional<std::filesystem::path> saved;
    if (plan.restoring) saved = m_folder / savedSessionName;
    auto preparing = prepareInBackground(machine, saved);
    failure = co_await preparing;
    auto describe = [](const std::exception_ptr& error) -> std::string {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& caught) {
            return caught.what();
        } catch (...) {
        }
        return "Unknown error";
    };
    if (failure && plan.restoring) {
        restoreError = describe(failure);
        lastError = joinSentences({"The saved session couldn't be restored, so Windows started fresh.", *restoreError});
        endProgressWatch("started fresh");
        failure = nullptr;
        freshAfterFailedRestore = true;
        auto fresh = prepareInBackground(machine, std::nullopt);
        failure = co_await fresh;
    }
    if (failure) {
        machine->onStop = nullptr;
        machine->onRestart = nullptr;
        tearDownLinks();
        std::string message = "Windows couldn't start: " + describe(failure);
        if (restoreError)
            failStart(joinSentences({"The saved session couldn't be restored, and Windows couldn't start fresh either, so “" +
                                         name() + "” stays suspended. Start it to try again, or choose Stop to discard the session.",
                                     *restoreError, message}));
        else
            failStart(message);
        co_return;
    }

    if (plan.restoring || freshAfterFailedRestore) discardSavedSession();
    machine->start();
    virtualMachine = machine;
    rememberSessionHardware(plan.hardware);
    setStatus(MachineStatus::running);
    startDisplayWatch();
    if (window && !inBackground) window->show(true);
}

std::optional<std::string> WindowsSession::installerMissingMessage() const {
    if (!m_config.installation || m_config.installation->installer) return std::nullopt;
    return "Brisel is still getting what “" + m_config.name +
           "” installs. It starts by itself once that's there.";
}

bool WindowsSession::wantsLocalNetwork() const {
    bool mainHostOnly = networkInterface && networkInterface->mode().kind == korvane::VmnetInterface::Mode::Kind::host;
    return m_config.networkEnabled && m_config.effectiveLocalNetwork() && !m_config.isInstalling() && !mainHostOnly;
}

GuestAddresses WindowsSession::addressesFrom(const AddressSources& sources, const std::filesystem::path& leases) {
    GuestAddresses found;
    if (!sources.hasMachine || !sources.networkEnabled) return found;
    auto seenOrLeased = [&](const std::optional<std::string>& seen, const MACAddress& mac) {
        return seen ? seen : leasedAddressText(mac, leases);
    };
    if (sources.mainHostOnly) {
        // A host-only card has no way out: its address is one on the Mac's local side.
        found.local = seenOrLeased(sources.mainSeen, sources.mainMAC);
        found.hasLocal = true;
    } else {
        found.internet = sources.mainSeen;
        found.hasInternet = true;
    }
    if (sources.localInUse) {
        found.local = seenOrLeased(sources.localSeen, sources.localMAC);
        found.hasLocal = true;
    }
    return found;
}

void WindowsSession::refreshAddresses() {
    std::filesystem::path leases;
    try {
        leases = vmnet::leasesFile();
    } catch (const std::exception&) {
        // no lease file to be had: a host-only address then comes only from the wire
    }
    refreshAddresses(leases);
}

void WindowsSession::refreshAddresses(const std::filesystem::path& leases) {
    AddressSources sources;
    sources.networkEnabled = m_config.networkEnabled;
    sources.hasMachine = virtualMachine != nullptr;
    if (virtualMachine) {
        std::string identity = m_id.string();
        sources.mainHostOnly =
            networkInterface && networkInterface->mode().kind == korvane::VmnetInterface::Mode::Kind::host;
        sources.mainSeen = virtualMachine->guestAddress();
        sources.mainMAC = korvane::VirtualMachine::macAddress(identity);
        bool runHasLocal = m_config.session && m_config.session->localNetwork.value_or(false);
        sources.localInUse = wantsLocalNetwork() && localNetworkInterface && runHasLocal;
        if (sources.localInUse) {
            sources.localSeen = virtualMachine->localNetworkGuestAddress();
            sources.localMAC = korvane::VirtualMachine::localNetworkMACAddress(identity);
        }
    }
    GuestAddresses found = addressesFrom(sources, leases);
    if (found == addresses) return;
    addresses = std::move(found);
    sendReport();
}

namespace {

// The file as it is on disk now, for a caller that holds the configuration lock.
MachineConfig readLocked(const std::filesystem::path& folder) {
    return MachineConfig::decode(readFileContents(MachineConfigFile::path(folder), 16u << 20));
}

}  // namespace

void WindowsSession::updateSettings(const std::function<void(MachineConfig&)>& change) {
    // Reading first also rolls back a revert a dead process left half way; it takes the lock itself.
    try {
        MachineConfigFile::read(m_folder);
    } catch (const std::exception&) {
        return;
    }
    try {
        // Held from the read to the write, so that a change the app writes meanwhile is not lost.
        MachineConfigFile::Lock lock(m_folder);
        MachineConfig onDisk;
        try {
            onDisk = readLocked(m_folder);
        } catch (const std::exception&) {
            return;
        }
        MachineConfig changed = onDisk;
        change(changed);
        if (changed == onDisk) return;
        MachineConfigFile::writeLocked(m_folder, changed);
    } catch (const std::exception& error) {
        lastError = std::string(settingsNotSavedPrefix) + error.what();
        sendReport();
        return;
    }
    reloadSettings();
    sendReport();
}

void WindowsSession::clearBitLockerWait() {
    updateSettings([](MachineConfig& config) { config.secureBootWaitsForBitLocker = false; });
}

void WindowsSession::saveGuestVersion(const std::string& name, const std::string& build) {
    updateSettings([&](MachineConfig& config) { config.guestVersion = GuestVersion{name, build}; });
}

void WindowsSession::setReinstallsToolsFromDrive(bool reinstalls) {
    updateSettings([&](MachineConfig& config) { config.reinstallsToolsFromDrive = reinstalls; });
}

void WindowsSession::clearDisplayRepair(bool alsoBasicDisplay) {
    updateSettings([&](MachineConfig& config) {
        config.displayRepairPending = false;
        if (alsoBasicDisplay) config.basicDisplay = false;
    });
}

void WindowsSession::saveGuestHostName(const std::optional<std::string>& name) {
    updateSettings([&](MachineConfig& config) { config.guestHostName = name; });
}

void WindowsSession::leaveBasicDisplay() {
    updateSettings([](MachineConfig& config) {
        config.basicDisplay = false;
        config.displayRepairPending = false;
    });
}

void WindowsSession::setSecureBootApplied(bool applied) {
    updateSettings([&](MachineConfig& config) { config.secureBootApplied = applied; });
}

void WindowsSession::recordDisplayRecovery(int64_t count) {
    updateSettings([&](MachineConfig& config) {
        config.displayRecoveries = count;
        config.lastDisplayRecovery = std::chrono::system_clock::now();
        // The second recovery in a row asks for the basic display and a driver repair; later ones keep
        // the basic display without asking for the repair again.
        if (count > 1) config.basicDisplay = true;
        if (count == 2) config.displayRepairPending = true;
    });
}

namespace {

template <typename Field>
void rememberInFile(const std::filesystem::path& folder, Field MachineConfig::*field, const Field& value) {
    try {
        MachineConfigFile::read(folder);
        MachineConfigFile::Lock lock(folder);
        MachineConfig onDisk = readLocked(folder);
        if (onDisk.*field == value) return;
        onDisk.*field = value;
        MachineConfigFile::writeLocked(folder, onDisk);
    } catch (const std::exception&) {
        // dropped: the session already holds the value, and the next record writes the file again
    }
}

}  // namespace

void WindowsSession::rememberSessionHardware(const std::optional<MachineHardware>& hardware) {
    m_config.session = hardware;
    rememberInFile(m_folder, &MachineConfig::session, hardware);
}

void WindowsSession::rememberView(MachineView view) {
    if (m_config.view == view) return;
    m_config.view = view;
    rememberInFile(m_folder, &MachineConfig::view, view);
}

void WindowsSession::reloadSettings() {
    MachineConfig next;
    try {
        next = MachineConfigFile::read(m_folder);
    } catch (const std::exception&) {
        return;
    }
    if (next == m_config) {
        if (signIn) signIn->refreshAccount();
        return;
    }
    if (clipboard) clipboard->setClipboardOn(next.clipboardEnabled);
    bool dragAndDropChanged = next.dragAndDropEnabled != m_config.dragAndDropEnabled;
    if (next.networkEnabled != m_config.networkEnabled && virtualMachine)
        virtualMachine->setNetworkConnected(next.networkEnabled);
    bool diskLimitChanged = next.diskLimit != m_config.diskLimit;
    m_config = std::move(next);
    if (signIn) signIn->refreshAccount();
    if (diskLimitChanged) diskUsage = int64_t(files::allocatedSize(m_folder / "disk.qcow2").value_or(0));
    if (dragAndDropChanged) sendReport();
}

bool WindowsSession::isToolsVersion(const std::string& version) {
    if (version.empty() || version.size() > 32) return false;
    for (char c : version) {
        bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

void WindowsSession::installToolsHandlers() {
    if (!clipboard) return;
    std::weak_ptr<WindowsSession> weak = weak_from_this();
    clipboard->onHello = [weak](const std::optional<std::string>& version) {
        if (auto self = weak.lock()) self->toolsSaidHello(version);
    };
    clipboard->onConnectionChange = [weak] {
        if (auto self = weak.lock()) self->toolsConnectionChanged();
    };
    clipboard->onAgentConfiguration = [weak](const std::optional<CodingAgentConfiguration>& configuration) {
        if (auto self = weak.lock()) {
            self->agentConfiguration = configuration;
            self->sendReport();
        }
    };
    clipboard->onAgentStatus = [weak](const std::optional<CodingAgentStatus>& status) {
        if (auto self = weak.lock()) {
            self->agentStatus = status;
            self->sendReport();
        }
    };
    clipboard->onGameMouse = [weak](bool holds) {
        if (auto self = weak.lock()) self->gameHoldsMouse = holds;
    };
    clipboard->onSystem = [weak](const std::string& name, const std::string& build) {
        auto self = weak.lock();
        if (!self) return;
        GuestVersion version{name, build};
        if (self->m_config.guestVersion != version) self->saveGuestVersion(name, build);
    };
    clipboard->onHostName = [weak](const std::string& name) {
        auto self = weak.lock();
        if (!self) return;
        if (self->m_config.guestHostName != name) self->saveGuestHostName(name);
    };
}

void WindowsSession::failAgentRequests() {
    agentConfiguration.reset();
    agentStatus.reset();
}

void WindowsSession::toolsSaidHello(const std::optional<std::string>& said) {
    failAgentRequests();
    std::optional<std::string> version = said && isToolsVersion(*said) ? said : std::nullopt;
    try {
        writeFileAtomically(m_folder / toolsConnectedMarker, version.value_or(""));
    } catch (const std::exception&) {
        // only a trace for the app and the next start; the tools run either way
    }
    hasConnectedTools = true;
    toolsSetupRequest = 0;
    if (m_config.reinstallsToolsFromDrive) setReinstallsToolsFromDrive(false);
    // Windows goes back to the driver this run has: 3D when the machine runs its GPU with it.
    if (!runsBasicDisplay && virtualMachine && virtualMachine->agent())
        virtualMachine->agent()->send(virtualMachine->has3D() ? "gpu 3d" : "gpu 2d");
    sendReport();
}

void WindowsSession::toolsConnectionChanged() {
    if (!toolsConnected()) {
        failAgentRequests();
        sharedFoldersDrive.reset();
        agentResumeArmed = true;
    }
    sendReport();
}

std::string WindowsSession::diskLimitMessage(int64_t limit) {
    return "This VM reached its disk limit of " + fileByteCountText(uint64_t(std::max<int64_t>(0, limit))) +
           ". Raise the limit in Settings to continue.";
}

void WindowsSession::checkDiskLimit() {
    if (diskUsage < m_config.diskLimit) {
        if (diskLimitError) {
            // Another failure told since then stays.
            if (lastError == diskLimitError) lastError.reset();
            diskLimitError.reset();
            sendReport();
        }
        return;
    }
    std::string message = diskLimitMessage(m_config.diskLimit);
    diskLimitError = message;
    lastError = message;
    sendReport();
    if (virtualMachine && m_status == MachineStatus::running && !endsPastDiskLimit) {
        virtualMachine->pause();
        setStatus(MachineStatus::paused);
    }
}

void WindowsSession::endingPastDiskLimit() {
    if (!virtualMachine || diskUsage < m_config.diskLimit) return;
    endsPastDiskLimit = true;
    int ending = ++diskLimitEndings;
    std::weak_ptr<WindowsSession> weakSession = weak_from_this();
    std::weak_ptr<korvane::VirtualMachine> weakMachine = virtualMachine;
    dispatch::main().asyncAfter(diskLimitGrace, [weakSession, weakMachine, ending] {
        auto self = weakSession.lock();
        auto machine = weakMachine.lock();
        if (!self || !machine || self->virtualMachine != machine) return;
        if (!self->endsPastDiskLimit || self->diskLimitEndings != ending) return;
        self->endsPastDiskLimit = false;
        self->diskUsage = int64_t(files::allocatedSize(self->m_folder / "disk.qcow2").value_or(0));
        self->checkDiskLimit();
    });
}

void WindowsSession::resumeIfPaused() {
    if (!virtualMachine || m_status != MachineStatus::paused) return;
    virtualMachine->resume();
    setStatus(MachineStatus::running);
}

void WindowsSession::saveEndedJobs(const std::map<UUID, std::string>& jobs, const std::filesystem::path& folder) {
    if (jobs.empty()) return;
    try {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [id, reason] : jobs) object[id.string()] = reason;
        // Reasons come from the guest: invalid UTF-8 is replaced rather than failing the whole file.
        std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::ofstream out(folder / endedJobsName, std::ios::binary | std::ios::trunc);
        out.write(text.data(), std::streamsize(text.size()));
    } catch (const std::exception&) {
        // the saved session is complete without it
    }
}

void WindowsSession::writeSavedSessionFiles(const std::filesystem::path& folder,
                                            const std::optional<std::vector<uint8_t>>& screenPNG, bool switchesTo3D,
                                            const std::optional<std::string>& offer,
                                            const std::map<UUID, std::string>& endedJobs) {
    if (screenPNG) {
        std::ofstream out(folder / "screen.png", std::ios::binary | std::ios::trunc);
        if (out) out.write(reinterpret_cast<const char*>(screenPNG->data()), std::streamsize(screenPNG->size()));
    }
    if (switchesTo3D) std::ofstream(folder / "switches-to-3d", std::ios::binary | std::ios::trunc);
    if (offer) {
        try {
            writeFileAtomically(folder / "clipboard-offer", *offer);
        } catch (const std::exception&) {
            // the offer is lost; the guest offers its clipboard again when asked
        }
    }
    saveEndedJobs(endedJobs, folder);
}

std::optional<std::string> WindowsSession::savedClipboardOffer(const std::filesystem::path& folder) {
    try {
        return readFileContents(folder / "clipboard-offer", 1u << 20);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::map<UUID, std::string> WindowsSession::decodeEndedJobs(std::string_view text) {
    std::map<UUID, std::string> jobs;
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return {};
    for (const auto& [name, value] : object.items()) {
        if (!value.is_string()) return {};
        if (auto id = UUID::parse(name)) jobs[*id] = value.get<std::string>();
    }
    return jobs;
}

std::map<UUID, std::string> WindowsSession::loadEndedJobs(const std::filesystem::path& folder) {
    try {
        return decodeEndedJobs(readFileContents(folder / endedJobsName, 16u << 20));
    } catch (const std::exception&) {
        return {};
    }
}

void WindowsSession::startDisplayWatch() {
    if (displayWatch) displayWatch->cancel();
    displayWatch.reset();
    displayNothingChecks = 0;
    if (runsBasicDisplay) return;
    displayWatch.emplace(dispatch::main());
    std::weak_ptr<WindowsSession> weak = weak_from_this();
    displayWatch->setEventHandler([weak] {
        if (auto self = weak.lock()) self->checkDisplay();
    });
    displayWatch->schedule(displayTick, displayTick);
    displayWatch->resume();
}

void WindowsSession::checkDisplay() {
    if (m_status != MachineStatus::running || !virtualMachine || !virtualMachine->displayShowsNothing()) {
        displayNothingChecks = 0;
        return;
    }
    if (++displayNothingChecks >= blankTicksBeforeRecovery) recoverDisplay();
}

void WindowsSession::recoverDisplay() {
    if (displayWatch) displayWatch->cancel();
    displayWatch.reset();
    auto now = std::chrono::system_clock::now();
    int64_t count = 1;
    if (m_config.lastDisplayRecovery &&
        std::chrono::duration<double>(now - *m_config.lastDisplayRecovery).count() < recoverySeries)
        count = m_config.displayRecoveries + 1;
    const char* how = count == 1   ? "as it is"
                      : count == 2 ? "with its basic display while Brisel Tools repair the driver"
                                   : "with its basic display, which it keeps until it's shut down";
    deviceLog("Display: Windows' display driver draws a screen with no memory behind it (" + std::to_string(count) +
              " in a row; " + (virtualMachine ? virtualMachine->displayStatus() : std::string()) + "); Windows restarts " +
              how);
    recordDisplayRecovery(count);
}

std::optional<std::string> WindowsSession::displayNotice() const {
    if (isRestartingForDisplay) return "Windows' display showed nothing, so Windows is restarting to fix it.";
    if (!m_config.basicDisplay || !virtualMachine) return std::nullopt;
    if (m_config.displayRepairPending)
        return "Windows' display driver showed nothing, so Windows is using a basic display while Brisel repairs it. "
               "Sign in to Windows if it asks: it restarts by itself once the repair is done.";
    return "Windows' display driver showed nothing, so Windows is using a basic display. It's back to normal once "
           "Windows is shut down and started again.";
}

MachineReport WindowsSession::report(const std::optional<UUID>& completed,
                                     const std::optional<std::string>& failure) const {
    MachineReport report;
    report.id = m_id;
    report.processID = int32_t(getpid());
    report.status = m_status;
    report.diskUsage = diskUsage;
    report.lastActive = lastActive;
    report.lastError = lastError;
    report.completed = completed;
    report.quitting = isQuitting;
    report.canReinstallTools = canReinstallTools();
    report.fullScreen = window && window->isFullScreen();
    report.failure = failure;
    report.snapshotsRevision = snapshotsRevision;
    report.canDrop = allowsDragAndDrop("drop");
    report.agentConfiguration = agentConfiguration;
    report.installing = installStatus;
    switch (m_status) {
    case MachineStatus::starting:
    case MachineStatus::saving:
    case MachineStatus::stopping:
    case MachineStatus::takingSnapshot:
    case MachineStatus::reverting:
        report.progress = progress;
        break;
    default:
        break;
    }
    bool running = m_status == MachineStatus::running;
    report.canChangeAgents = running && toolsHaveFeature("agent-register");
    if (toolsConnected()) report.agentStatus = agentStatus;
    report.canCheckAccount = running && toolsHaveFeature("account-check");
    report.internetAddress = addresses.internet;
    report.localAddress = addresses.local;
    report.toolsConnected = toolsConnected();
    if (signIn && signIn->request()) report.touchIDRequest = TouchIDRequest{signIn->request()->id, signIn->request()->account};
    // The apps mode is not running in this build: a stopped machine reports whether it is chosen.
    AppsOnMacReport apps;
    if (!running) apps.on = m_config.view == MachineView::appsOnMac;
    report.appsOnMac = apps;
    report.displays = DisplaysReport{};
    if (toolsConnected()) report.sharedFoldersDrive = sharedFoldersDrive;
    return report;
}

void WindowsSession::sendReport(const std::optional<UUID>& completed, const std::optional<std::string>& failure) {
    if (m_poster) m_poster(report(completed, failure));
}

}  // namespace brisel
