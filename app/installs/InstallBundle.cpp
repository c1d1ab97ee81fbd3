#include "app/installs/InstallBundle.h"

#include "app/installs/ASIFImage.h"
#include "app/installs/AnswersDisk.h"
#include "app/installs/InstallSpace.h"
#include "app/installs/LinuxMedia.h"
#include "foundation/PrivateFolder.h"
#include "hypervisor/storage/QCOW2Disk.h"
#include "shared/model/BaseManifest.h"
#include "shared/model/BriselMessage.h"
#include "shared/model/DecodingError.h"
#include "shared/model/LibraryPaths.h"
#include "shared/model/WindowsAnswers.h"

#include <limits>

namespace brisel {

namespace fs = std::filesystem;

BaseManifest baseManifest(const OSImage& image, int64_t diskSize) {
    BaseManifest manifest;
    manifest.guest = image.guest;
    manifest.distribution = image.distribution;
    manifest.language = image.language;
    if (image.guest == GuestOS::windows) manifest.windowsGeneralized = true;
    manifest.build = image.build;
    manifest.version = image.version;
    manifest.createdAt = std::chrono::system_clock::now();
    manifest.diskSize = diskSize;
    manifest.minimumCPUCount = image.minimumCPUCount.value_or(2);
    manifest.minimumMemorySize = image.minimumMemorySize.value_or(4'294'967'296ull);
    manifest.isInstalledByUser = image.isInstalledByUser;
    return manifest;
}

namespace {

int64_t systemRoom(const OSImage& image, const MachineConfig& config) {
    if (config.isTerminalOnly && image.distribution) {
        switch (*image.distribution) {
        case LinuxDistribution::ubuntu: return 4'000'000'000;
        case LinuxDistribution::fedora:
        case LinuxDistribution::centOS:
        case LinuxDistribution::briselOS: return 2'500'000'000;
        case LinuxDistribution::popOS: return 9'000'000'000;
        case LinuxDistribution::kali: return 10'000'000'000;
        case LinuxDistribution::omarchy: return 4'800'000'000;
        }
    }
    switch (image.guest) {
    case GuestOS::macOS: return 30'000'000'000;
    case GuestOS::windows: return 25'000'000'000;
    case GuestOS::linux: break;
    }
    return 10'000'000'000;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

bool sameDrive(const fs::path& a, const fs::path& b) {
    auto first = InstallSpace::driveIdentifier(a), second = InstallSpace::driveIdentifier(b);
    return first == second;
}

void removeQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

void copyInstaller(const fs::path& from, const fs::path& to) {
    removeQuietly(to);
    fs::copy_file(from, to);
}

}  // namespace

MachineInstallation prepareBundle(const fs::path& bundle, const OSImage& image, const MachineConfig& config,
                                  const LibraryPaths& paths, const BundlePreparation& preparation) {
    const bool windows = image.guest == GuestOS::windows;
    for (const char* name : {"install.ipsw", "install.iso", "install.img", "answers.img", "install.log"}) removeQuietly(bundle / name);
    removeQuietly(bundle / (windows ? "disk.qcow2" : "disk.asif"));
    for (const char* name : {"efi-vars.bin", "vars.fd", "tpm.state", "aux.img", "hardware-model.bin", "machine-identifier.bin"})
        removeQuietly(bundle / name);

    const fs::path installer = image.folder / image.fileName;
    std::error_code error;
    const bool inBundle = fs::weakly_canonical(image.folder, error).lexically_normal() ==
                          fs::weakly_canonical(bundle / ".installer", error).lexically_normal();
    const auto size = fs::file_size(installer, error);
    const int64_t installerSize = error ? 0 : static_cast<int64_t>(size);
    int64_t copyRoom = installerSize;
    if (inBundle || (sameDrive(installer, bundle) && InstallSpace::supportsCloning(bundle))) copyRoom = 0;
    const int64_t unpackRoom = image.guest == GuestOS::macOS ? installerSize * 35 / 100 : 0;
    int64_t need = saturatingAdd(copyRoom, systemRoom(image, config));
    const fs::path temporary = fs::temp_directory_path();
    if (unpackRoom > 0 && sameDrive(temporary, bundle)) need = saturatingAdd(need, unpackRoom);
    const InstallSpace::Volumes volumes = preparation.volumes ? *preparation.volumes : InstallSpace::Volumes::live();
    auto room = InstallSpace::Room::make(bundle, paths.root, volumes);
    if (auto shortage = room.shortage(need, image.displayName())) throw *shortage;
    if (unpackRoom > 0 && !sameDrive(temporary, bundle)) {
        auto temporaryRoom = InstallSpace::Room::make(temporary, paths.root, volumes);
        if (auto shortage = temporaryRoom.shortage(unpackRoom, "macOS's installer, which unpacks part of the restore image there"))
            throw *shortage;
    }
    baseManifest(image, newDiskSize).write(bundle);

    MachineInstallation record;
    if (image.isKept) record.source = image.folder.lexically_normal().filename().string();
    else if (config.installation) record.source = config.installation->source;
    else record.source = image.folder.lexically_normal().filename().string();
    auto installerName = [&](const char* copy) {
        return inBundle ? ".installer/" + image.fileName : std::string(copy);
    };

    switch (image.guest) {
    case GuestOS::macOS:
        // The platform's macOS machines (hardware model, machine identifier, auxiliary storage) do not
        // exist on this computer.
        throw BriselMessage("This Mac can't run " + image.displayName() +
                                   " in a virtual machine. A Mac can only run its own macOS version or an older one.");
    case GuestOS::linux: {
        ASIFImage::create(bundle / "disk.asif", newDiskSize);
        if (image.isInstalledByUser.value_or(false)) {
            if (!inBundle) copyInstaller(installer, bundle / "install.iso");
            record.installer = installerName("install.iso");
            return record;
        }
        const LinuxDistribution distribution = image.distribution.value_or(LinuxDistribution::ubuntu);
        const bool installsUpdates = config.installation && config.installation->installsUpdates.value_or(false);
        LinuxMedia::makeAnswersDisk(bundle / "answers.img", distribution, image.version, installsUpdates, config.isTerminalOnly,
                                    newDiskSize);
        if (inBundle) {
            LinuxMedia::rewriteBootMenu(installer, distribution, config.isTerminalOnly);
        } else {
            copyInstaller(installer, bundle / "install.iso");
            LinuxMedia::rewriteBootMenu(bundle / "install.iso", distribution, config.isTerminalOnly);
        }
        record.installer = installerName("install.iso");
        return record;
    }
    case GuestOS::windows: break;
    }
    korvane::QCOW2Disk::create((bundle / "disk.qcow2").string(), static_cast<uint64_t>(newDiskSize), 20);
    if (!preparation.makeWindowsVars) throw BriselError("the Windows firmware is missing from Brisel");
    preparation.makeWindowsVars(bundle / "vars.fd");
    const std::string answers = WindowsAnswers::autounattend(
        config.account.name, config.account.password, config.name,
        preparation.windowsTimeZone.empty() ? WindowsAnswers::timeZoneID(WindowsAnswers::currentTimeZone()) : preparation.windowsTimeZone,
        image.language.value_or("en-US"));
    WindowsAnswers::makeAnswersDisk(bundle / "answers.img", answers, WindowsAnswers::extraFolders(),
                                    preparation.scratch.empty() ? scratchFolder() : preparation.scratch);
    const char* copy = image.isDVD ? "install.iso" : "install.img";
    if (!inBundle) copyInstaller(installer, bundle / copy);
    record.installer = installerName(copy);
    record.isDVD = image.isDVD;
    return record;
}

}  // namespace brisel
