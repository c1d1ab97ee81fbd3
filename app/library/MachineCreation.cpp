// A new machine bundle from a base system: its disk, firmware files, base.json and config.json.
#include "app/library/Machine.h"
#include "app/library/LibraryText.h"

#include "app/library/MachineSettings.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/MachineConfigFile.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/virtualization/EFIVariableStore.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;

namespace brisel {

namespace {

void copyFrom(const fs::path& source, const fs::path& destination) {
    fs::copy_file(source, destination, fs::copy_options::none);
}

}  // namespace

void Machine::makeWindowsFirmwareVariables(const fs::path& destination, fs::path resource) {
    if (resource.empty()) {
        auto found = appResource("edk2-arm-vars.fd");
        if (!found) throw BriselError("the Windows firmware is missing from Brisel");
        resource = *found;
    }
    copyFrom(resource, destination);
    fs::resize_file(destination, 67108864);
}

std::shared_ptr<Machine> Machine::create(const MachineSettings& settings, const fs::path& folder,
                                         const BaseImage& base, const fs::path& disk) {
    fs::create_directories(folder);
    GuestOS guest = base.manifest.guest.value_or(GuestOS::macOS);
    MachineConfig config;
    try {
        switch (guest) {
        case GuestOS::macOS:
            fs::rename(disk, folder / "disk.asif");
            for (const char* name : {"aux.img", "hardware-model.bin", "machine-identifier.bin"})
                copyFrom(base.folder / name, folder / name);
            break;
        case GuestOS::windows:
            fs::rename(disk, folder / "disk.qcow2");
            makeWindowsFirmwareVariables(folder / "vars.fd");
            break;
        case GuestOS::linux:
            fs::rename(disk, folder / "disk.asif");
            if (fs::exists(base.folder / "efi-vars.bin")) copyFrom(base.folder / "efi-vars.bin", folder / "efi-vars.bin");
            else virtualization::createEFIVariableStore(folder / "efi-vars.bin");
            break;
        }
        base.manifest.write(folder);

        config.id = UUID::random();
        config.name = trimmedText(settings.name);
        config.guest = guest;
        config.baseBuild = base.manifest.build;
        config.baseDiskID = base.manifest.diskLayerID;
        config.cpuCount = settings.cpuCount;
        config.memorySize = uint64_t(settings.memoryMB) << 20;
        config.diskLimit = settings.diskLimitGB * 1000000000;
        config.networkEnabled = settings.networkEnabled;
        config.agentControlEnabled = settings.agentControlEnabled;
        config.speakersEnabled = settings.speakersEnabled;
        config.microphoneEnabled = settings.microphoneEnabled;
        config.gpuAcceleration = settings.gpuAcceleration;
        config.sharedFolders = settings.sharedFolders;
        config.clipboardEnabled = settings.clipboardEnabled;
        config.dragAndDropEnabled = settings.dragAndDropEnabled;
        config.account = settings.account;
        config.cameraEnabled = config.bluetoothEnabled = config.locationEnabled = config.isTerminalOnly = false;
        config.direct3D12 = config.usesDefaultShortcuts = config.signsInWithTouchID = true;
        config.isProvisioned = config.offlineSetup = true;
        config.defaultNetwork = NetworkChoice::savedDefault();
        config.defaultLocalNetwork = savedDefaultLocalNetwork();
        config.macAddress = randomMACAddress();
        // Whole seconds, as config.json keeps dates: memory and file agree.
        config.createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        config.secureBoot = guest == GuestOS::windows;
        if (guest == GuestOS::windows) config.hardwareID = UUID::random();
        MachineConfigFile::write(folder, config);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    auto machine = std::make_shared<Machine>(folder, config);
    machine->refreshDiskUsage();
    return machine;
}

}  // namespace brisel
