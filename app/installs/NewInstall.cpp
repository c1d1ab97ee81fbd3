#include "app/installs/NewInstall.h"

#include "app/installs/InstallBundle.h"
#include "app/installs/OSImages.h"
#include "app/library/LibraryText.h"
#include "app/library/Machine.h"
#include "app/library/MachineLimits.h"
#include "app/library/MachineSettings.h"
#include "app/library/MachineStore.h"
#include "shared/model/BaseImage.h"
#include "shared/model/BaseManifest.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/GuestAccount.h"
#include "shared/model/LinuxSetup.h"
#include "shared/model/MachineConfigFile.h"
#include "shared/model/NetworkChoice.h"
#include "shared/model/WindowsUserName.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Task.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace brisel {

namespace fs = std::filesystem;

namespace {

// Trims blanks but keeps line breaks, as Windows user names are trimmed.
std::string trimmedOfBlanks(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

GuestAccount accountFor(GuestOS guest, const BaseImage& base, const InstallRequest& request, const GuestAccount& suggestion) {
    const GuestAccount empty{"", "", "", true, false};
    GuestAccount account = suggestion;
    switch (guest) {
    case GuestOS::windows:
        if (auto problem = windowsUserNameProblem(request.userName)) throw BriselMessage(*problem);
        if (request.password.empty()) throw BriselMessage("Enter a password.");
        account.name = trimmedOfBlanks(request.userName);
        account.password = request.password;
        return account;
    case GuestOS::macOS:
        if (!base.createsAccount()) return empty;
        account.name = request.userName;
        account.password = request.password;
        GuestAccount::macProvisioningOptions(account, HostSystem::current().macOSMajorVersion);
        return account;
    case GuestOS::linux:
        if (!base.createsAccount()) return empty;
        if (auto problem = linuxUserNameProblem(request.userName)) throw BriselMessage(*problem);
        if (request.password.empty()) throw BriselMessage("Enter a password.");
        account.name = request.userName;
        account.password = request.password;
        return account;
    }
    return empty;
}

}  // namespace

std::shared_ptr<Machine> prepareInstall(MachineStore& store, const OSImages& images, const InstallRequest& request,
                                        const InstallNeighbours& neighbours) {
    const HostFacts host = neighbours.host ? *neighbours.host : HostFacts::current();
    if (request.source.asDownload() && *request.source.asDownload() == Download::agentOS) {
        if (!neighbours.createAgentOS) throw BriselMessage("Agent OS machines can't be made here.");
        return neighbours.createAgentOS(request);
    }
    TerminalOnlyChoice choice = images.terminalChoice(request.source);
    if (request.terminalOnly && choice == TerminalOnlyChoice::never) {
        auto expected = images.expectedImage(request.source);
        throw BriselMessage(expected ? withoutDesktopMessage(*expected) : "This system can't be installed without a desktop.");
    }
    const bool terminalOnly =
        choice == TerminalOnlyChoice::always || (choice == TerminalOnlyChoice::optional && request.terminalOnly);
    const OSImageSource source = images.editionSource(request.source, terminalOnly);
    auto image = images.expectedImage(source);
    if (!image) throw BriselMessage("Brisel doesn't know what that file installs. Choose it again.");

    BaseManifest manifest = baseManifest(*image, 1'000'000'000'000);
    BaseImage base{request.location.value_or(store.paths().root), manifest};
    MachineLimits limits = MachineLimits::make(base, 0, terminalOnly, host);
    std::string name = trimmedText(request.name);
    if (name.empty()) throw BriselMessage::invalidName();
    MachineSettings settings = MachineSettings::forNewMachine(name, limits, true, host);

    NewMachineHardware hardware{request.cpuCount, request.memoryMB, request.diskLimitGB, request.gpuAcceleration.value_or(false)};
    if (!request.gpuAcceleration) hardware = NewMachineHardware::suggested(base, limits, terminalOnly, host);
    hardware.cpuCount = std::clamp(hardware.cpuCount, limits.cpu.lower, std::max(limits.cpu.lower, limits.cpu.upper));
    hardware.memoryMB =
        MachineLimits::roundMemoryMB(hardware.memoryMB, limits.memoryMB.lower, limits.memoryMB.upper, limits.memoryInWholeGB);
    hardware.diskLimitGB = std::clamp(hardware.diskLimitGB, limits.diskGB.lower, std::max(limits.diskGB.lower, limits.diskGB.upper));

    const bool gpu = hardware.gpuAcceleration && base.gpuAccelerationHelp().has_value() && !terminalOnly;
    const GuestOS guest = manifest.guest.value_or(GuestOS::macOS);
    const GuestAccount account = accountFor(guest, base, request, settings.account);

    store.paths().createFolders();
    const fs::path bundle = store.newBundleURL(settings.name, request.location);
    if (::mkdir(bundle.c_str(), 0755) != 0) {
        throw fs::filesystem_error("Couldn't make the machine's folder", bundle, std::error_code(errno, std::generic_category()));
    }
    MachineConfig config;
    try {
        manifest.write(bundle);
        config.id = UUID::random();
        config.name = trimmedText(settings.name);
        config.guest = guest;
        config.baseBuild = manifest.build;
        config.cpuCount = hardware.cpuCount;
        config.memorySize = uint64_t(hardware.memoryMB) * 1'048'576;
        config.diskLimit = hardware.diskLimitGB * 1'000'000'000;
        config.networkEnabled = settings.networkEnabled;
        config.agentControlEnabled = settings.agentControlEnabled;
        config.speakersEnabled = terminalOnly ? false : settings.speakersEnabled;
        config.microphoneEnabled = terminalOnly ? false : settings.microphoneEnabled;
        config.cameraEnabled = config.bluetoothEnabled = config.locationEnabled = false;
        config.gpuAcceleration = gpu;
        config.direct3D12 = true;
        config.isTerminalOnly = terminalOnly;
        config.sharedFolders = settings.sharedFolders;
        config.defaultNetwork = NetworkChoice::savedDefault();
        config.defaultLocalNetwork = savedDefaultLocalNetwork();
        config.usesDefaultShortcuts = true;
        config.clipboardEnabled = settings.clipboardEnabled;
        config.dragAndDropEnabled = settings.dragAndDropEnabled;
        config.signsInAutomatically = false;
        config.signsInWithTouchID = true;
        config.macAddress = randomMACAddress();
        config.account = account;
        config.isProvisioned = !base.createsAccount();
        config.offlineSetup = true;
        config.createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        MachineInstallation installation;
        installation.source = source.key();
        if (guest == GuestOS::linux) installation.installsUpdates = request.installsUpdates;
        if (request.installerPlace && request.installerPlace->kind != InstallerPlace::Kind::baseOS) {
            installation.installerPlace = request.installerPlace;
        }
        config.installation = installation;
        config.secureBoot = guest == GuestOS::windows;
        if (guest == GuestOS::windows) config.hardwareID = UUID::random();
        MachineConfigFile::write(bundle, config);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(bundle, ignored);
        throw;
    }
    auto machine = std::make_shared<Machine>(bundle, config);
    if (store.neighbours.placeDockApp) {
        try {
            store.neighbours.placeDockApp(*machine);
        } catch (const std::exception&) {
            // A machine without its Dock app still works; the next refresh tries again.
        }
    }
    store.add({machine});
    if (store.install) dispatch::spawn(dispatch::main(), store.install(machine));
    return machine;
}

}  // namespace brisel
