// The start of a run: the checks, the cold boot and the resume from a saved session, their failures,
// and what follows once the machine runs.
#include "machine/session/MachineSession.h"

#include "machine/session/MachineOperation.h"

#include "machine/session/GuestToolsListener.h"
#include "machine/session/MachineConfiguration.h"
#include "machine/session/MachineObserver.h"
#include "machine/session/VMWindowController.h"
#include "hypervisor/engine/VirtualMachine.h"
#include "platform/files/Files.h"
#include "platform/virtualization/SandboxGuest.h"
#include "platform/virtualization/ScriptedGuest.h"
#include "platform/virtualization/VirtualMachine.h"
#include "shared/model/ByteCountText.h"
#include "shared/model/DecodingError.h"
#include "shared/model/SmallFunctions.h"

#include <cstdlib>
#include <system_error>

namespace brisel {

namespace fs = std::filesystem;
using virtualization::MachineError;
using virtualization::MachineFailure;
using virtualization::VirtualMachine;

namespace {

void throwIfFailed(const std::optional<MachineError>& error) {
    if (error) throw MachineFailure(*error);
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

}  // namespace

void MachineSession::failStart(const std::string& message) {
    setLastError(message);
    std::error_code error;
    setStatus(fs::exists(m_folder / savedStateName, error) ? MachineStatus::suspended : MachineStatus::stopped);
    reportAndFinish();
}

dispatch::Task<void> MachineSession::start() {
    auto self = shared_from_this();  // the run keeps the session while it awaits
    bool recovery = std::exchange(startsInRecovery, false);
    MachineStatus found = m_status;
    if (found != MachineStatus::stopped && found != MachineStatus::suspended) {
        if (window) window->showWindow();
        co_return;
    }
    if (m_base.manifest.isSimulated) {
        failStart(simulatedBaseText);
        co_return;
    }
    diskUsage = int64_t(files::allocatedSize(m_folder / m_config.diskFileName()).value_or(0));
    if (diskUsage >= m_config.diskLimit) {
        failStart(diskLimitText());
        co_return;
    }
    if (auto problem = installerProblem()) {
        failStart(*problem);
        co_return;
    }
    setLastError(std::nullopt);
    setCanRestart(false);
    lastActive = std::chrono::system_clock::now();
    agentResumeArmed = true;
    hasUpdatedTools = false;
    if (m_config.installation && !installerURL()) {
        auto installing = runInstallation(*m_config.installation);
        co_await std::move(installing);
        co_return;
    }
    setStatus(MachineStatus::starting);
    auto rosetta = installRosettaIfNeeded();
    co_await std::move(rosetta);
    if (found == MachineStatus::suspended) {
        try {
            co_await prepareResume();
        } catch (...) {
            resumeFailed(std::current_exception());
            co_return;
        }
    } else {
        try {
            co_await prepareBoot(recovery);
        } catch (...) {
            bootFailed(describe(std::current_exception()));
            co_return;
        }
    }
    setUpRunningMachine(recovery);
}

std::shared_ptr<VirtualMachine> MachineSession::createVirtualMachine(const MachineHardware& hardware, bool) {
    prepareCopiesFolder(m_id);
    virtualization::VirtualMachineConfiguration configuration;
    if (m_config.guest == GuestOS::linux) {
        MachineConfiguration::LinuxDevices devices;
        devices.folder = m_folder;
        devices.disk = m_folder / "disk.asif";
        devices.name = m_config.name;
        devices.cpuCount = hardware.cpuCount;
        devices.memorySize = hardware.memorySize;
        devices.speakers = hardware.speakersEnabled;
        devices.microphone = hardware.microphoneEnabled;
        devices.separateSound = hardware.separateSound;
        if (!m_config.macAddress.empty()) devices.macAddress = m_config.macAddress;
        devices.sharedFolders = m_config.sharedFolders;
        std::error_code error;
        if (fs::exists(m_folder / "first-start.img", error)) devices.readOnlyDisks = {m_folder / "first-start.img"};
        devices.installMedia = installerURL();
        if (const char* console = std::getenv("BRISEL_CONSOLE"); console && *console) {
            devices.consoleLog = fs::path(console) / "console.log";
            devices.consoleInput = fs::path(console) / "console.in";
        }
        devices.hasNetwork = true;
        devices.rosetta = hardware.rosetta;
        devices.nestedVirtualization = hardware.nestedVirtualization;
        configuration = MachineConfiguration::linux(devices);
    } else {
        if (auto problem = m_base.hostProblem(m_config.name, m_config.guestVersion)) throw BriselError::message(problem->text());
        std::optional<fs::path> toolsDisk;
        if (hardware.toolsDisk && fs::exists(m_folder / "tools.img")) toolsDisk = m_folder / "tools.img";
        configuration = MachineConfiguration::macOS(m_config, hardware, m_folder, m_base.folder, std::nullopt, toolsDisk,
                                                    {}, std::nullopt, std::nullopt);
    }
    if (hardware.localNetwork == true && !configuration.networkDevices.empty()) {
        // The second card on the local network among machines: its address follows from the machine's
        // identity, so that its leases are found again; no local relay yet means a detached card.
        virtualization::NetworkDevice local;
        local.attachment = virtualization::NetworkDevice::Attachment::none;
        local.macAddress.bytes = korvane::VirtualMachine::localNetworkMACAddress(m_id.string());
        configuration.networkDevices.push_back(local);
        configuration.validate();
    }
    auto guest = m_makeGuest ? m_makeGuest() : defaultGuest();
    auto machine = VirtualMachine::make(std::move(configuration), m_runtimeFolder, guest);
    auto delegate = std::make_shared<MachineObserver>();
    std::weak_ptr<MachineSession> weak = weak_from_this();
    delegate->onStop = [weak](const std::optional<std::string>& error) {
        if (auto strong = weak.lock()) strong->virtualMachineStopped(error);
    };
    machine->setDelegate(delegate);
    observer = delegate;
    setVirtualMachine(machine);
    return machine;
}

std::shared_ptr<virtualization::GuestProgram> MachineSession::defaultGuest() const {
    // A Linux machine runs as a sandbox of its own disk where the host allows one; a macOS machine,
    // and any machine on a host without root, runs the scripted guest.
    if (m_config.guest != GuestOS::linux || !virtualization::SandboxGuest::isAvailable())
        return std::make_shared<virtualization::ScriptedGuest>();
    virtualization::SandboxSettings settings;
    settings.disk = m_folder / "disk.asif";
    std::error_code error;
    settings.initProgram = fs::read_symlink("/proc/self/exe", error).parent_path() / "brisel-guest-init";
    if (m_config.guestHostName && !m_config.guestHostName->empty()) settings.hostname = *m_config.guestHostName;
    if (const char* console = std::getenv("BRISEL_CONSOLE"); console && *console)
        settings.consoleLog = fs::path(console) / "console.log";
    return std::make_shared<virtualization::SandboxGuest>(settings);
}

dispatch::Task<void> MachineSession::runInstallation(MachineInstallation installation) {
    auto self = shared_from_this();
    if (!installation.installer) {
        failStart("Brisel is still getting what \u201C" + m_config.name +
                  "\u201D installs. It starts by itself once that's there.");
        co_return;
    }
    setStatus(MachineStatus::starting);
    isStoppingInstall = false;
    int64_t run = ++installRuns;
    fs::path installer = m_folder / *installation.installer;
    std::optional<std::string> failure;
    try {
        if (m_config.guest == GuestOS::linux) {
            if (!installLinux) throw std::runtime_error("This Linux installer can't run here.");
            auto installing = installLinux(installer);
            co_await std::move(installing);
        } else {
            if (!installMacOS) throw std::runtime_error("macOS can't be installed here.");
            auto installing = installMacOS(installer);
            co_await std::move(installing);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        // A macOS install that was replaced by a newer run, or is being stopped, ends without a word.
        if (m_config.guest != GuestOS::linux && (run != installRuns || isStoppingInstall)) co_return;
        didStop();
        failStart(systemTitle() + " couldn't be installed: " + *failure);
        co_return;
    }
    if (m_config.guest != GuestOS::linux && run == installRuns && finishMacOSInstall) {
        auto finishing = finishMacOSInstall();
        co_await std::move(finishing);
    }
}

dispatch::Task<void> MachineSession::installRosettaIfNeeded() {
    auto self = shared_from_this();
    if (m_config.guest != GuestOS::linux) co_return;
    bool wanted = m_config.rosettaEnabled || (m_config.session && m_config.session->rosetta);
    using Availability = virtualization::DirectorySharingDevice::RosettaAvailability;
    if (!wanted || virtualization::DirectorySharingDevice::rosettaAvailability() != Availability::notInstalled) co_return;
    try {
        if (!installRosetta) throw std::runtime_error("Rosetta can't be installed here.");
        auto installing = installRosetta();
        co_await std::move(installing);
    } catch (const std::exception& error) {
        setLastError(joinSentences({"Rosetta couldn't be installed on this Mac, so the VM starts without it.", error.what()}));
    }
}

dispatch::Task<void> MachineSession::prepareBoot(bool recovery) {
    MachineHardware hardware(m_config);
    keepsToolsFolder = false;
    if (m_config.guest == GuestOS::macOS) {
        std::optional<std::string> reported;
        if (m_config.guestVersion) reported = m_config.guestVersion->name;
        auto major = m_base.majorVersion(reported);
        hardware.usbInput = !major || *major < 14;
        hardware.macDisplay = MachineConfiguration::macDisplayFromMainScreen(std::nullopt, major);
    }
    auto machine = createVirtualMachine(hardware, true);
    bool provisioning = m_config.guest == GuestOS::macOS && !m_config.isProvisioned &&
                        HostSystem::current().macOSMajorVersion >= 27;
    (void)recovery;  // the stand-in has no recovery system: a recovery start boots the system
    if (provisioning) {
        setSettingUpOffline(m_config.offlineSetup);
        setFirstSetup(m_config.networkEnabled);
    }
    // Each awaiter is made in a statement of its own: GCC 12 destroys temporaries of a full expression
    // holding co_await twice, which would drop the machine the lambda holds.
    auto starting = machineOperation([machine](VirtualMachine::Completion done) { machine->start(std::move(done)); });
    throwIfFailed(co_await starting);
    if (m_isSettingUpOffline) startSetupWatch();
    recordSessionHardware(hardware);
}

dispatch::Task<void> MachineSession::prepareResume() {
    if (isMacLocked && isMacLocked()) throw BriselError::message(macLockedText);
    MachineHardware hardware = m_config.session ? *m_config.session : MachineHardware(m_config);
    hardware.keepsSharedFolders = false;
    auto machine = createVirtualMachine(hardware, true);
    fs::path saved = m_folder / savedStateName;
    try {
        auto restoring = machineOperation([machine, saved](VirtualMachine::Completion done) {
            machine->restoreMachineStateFrom(saved, std::move(done));
        });
        throwIfFailed(co_await restoring);
        auto resuming = machineOperation([machine](VirtualMachine::Completion done) { machine->resume(std::move(done)); });
        throwIfFailed(co_await resuming);
    } catch (...) {
        didStop();
        throw;
    }
    std::error_code ignored;
    fs::remove(saved, ignored);
    resumedAt = dispatch::continuousNow();
    recordSessionHardware(hardware);
}

void MachineSession::bootFailed(const std::string& description) {
    didStop();
    std::error_code error;
    if (!fs::exists(m_folder / savedStateName, error)) recordSessionHardware(std::nullopt);
    failStart(description);
}

void MachineSession::resumeFailed(const std::exception_ptr& error) {
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const BriselError& e) {
        if (e.what() == std::string(macLockedText))
            text = macLockedText;
        else
            text = joinSentences({"The saved session couldn't be restored, so \u201C" + m_config.name +
                                      "\u201D stays suspended. Start it to try again, or choose Stop to discard the "
                                      "session and start fresh.",
                                  e.what()});
    } catch (const MachineFailure& e) {
        setCanRestart(true);
        text = savedSessionFailureText(e.error().code, e.error().message);
    } catch (const std::exception& e) {
        setCanRestart(true);
        text = savedSessionFailureText(0, e.what());
    }
    didStop();
    std::error_code exists;
    if (!fs::exists(m_folder / savedStateName, exists)) recordSessionHardware(std::nullopt);
    failStart(text);
}

bool MachineSession::macOSChangedSince(const std::optional<std::string>& build) {
    if (!build) return false;  // this host keeps no install history to compare a date with
    std::string current = hostOSBuild();
    return !current.empty() && current != *build;
}

std::string MachineSession::savedSessionFailureText(int code, const std::string& reason) const {
    const std::string hint = "Files in it are kept, but unsaved work is lost. Please click Restart to start it again.";
    std::optional<std::string> build = m_config.session ? m_config.session->macOSBuild : std::nullopt;
    if (code == MachineError::restore && macOSChangedSince(build))
        return "\u201C" + m_config.name +
               "\u201D can't resume because macOS was updated after it was suspended, and Apple made a breaking change "
               "in its Virtualization framework.\n" +
               hint;
    return "\u201C" + m_config.name + "\u201D couldn't resume where it left off.\n" + hint + "\nApple's error: " + reason;
}

void MachineSession::setUpRunningMachine(bool) {
    setStatus(MachineStatus::running);
    if (!m_virtualMachine) return;
    startDiskWatch();
    startAddressWatch();
    std::weak_ptr<MachineSession> weak = weak_from_this();
    m_tools = GuestToolsListener::make(
        m_virtualMachine->socketDevice(), toolsPort,
        [weak](const std::string& line) {
            if (auto strong = weak.lock()) strong->toolsLine(line);
        },
        [weak] {
            if (auto strong = weak.lock()) strong->sendReport();
        });
    toolsListener = m_tools;
}

std::optional<std::string> MachineSession::helloVersion(std::string_view line) {
    if (line.substr(0, 6) != "hello ") return std::nullopt;
    std::string_view version = line.substr(6);
    // A version is short and plain: it is kept in the bundle, where the app and the next start read it.
    bool plain = !version.empty() && version.size() <= 32 &&
                 version.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-") ==
                     std::string_view::npos;
    if (!plain) return std::nullopt;
    return std::string(version);
}

void MachineSession::toolsLine(const std::string& line) {
    if (line == "trimmed") {
        finishTrimWait();
        return;
    }
    if (line.rfind("hello ", 0) == 0) {
        if (auto version = helloVersion(line)) setToolsVersion(*version);
        sendReport();
    }
}

}  // namespace brisel
