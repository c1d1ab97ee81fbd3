#include "shared/model/BaseImage.h"

#include "foundation/AtomicFile.h"
#include "foundation/FoundationError.h"

#include <algorithm>

namespace brisel {

namespace {
HostSystem& currentHost() {
    static HostSystem host;
    return host;
}
}  // namespace

const HostSystem& HostSystem::current() { return currentHost(); }
void HostSystem::setCurrent(HostSystem host) { currentHost() = host; }

std::optional<BaseImage> BaseImage::load(const std::filesystem::path& folder) {
    try {
        return BaseImage{folder, BaseManifest::read(folder)};
    } catch (const DecodingError&) {
    } catch (const FoundationError&) {
    }
    return std::nullopt;
}

std::optional<std::string> BaseImage::gpuAccelerationHelp(const HostSystem& host) const {
    GuestOS guest = manifest.guest.value_or(GuestOS::macOS);
    if (guest == GuestOS::windows || (guest == GuestOS::linux && host.macOSMajorVersion >= 27))
        return "Lets the VM use this Mac's GPU, so it runs more smoothly.";
    return std::nullopt;
}

std::string BaseImage::gpuUnavailableReason() const {
    if (manifest.guest.value_or(GuestOS::macOS) == GuestOS::macOS)
        return "macOS always uses this Mac's GPU, so it runs smoothly.";
    return "Linux VMs can use this Mac's GPU with macOS 27.";
}

bool BaseImage::createsAccount(const HostSystem& host) const {
    if (manifest.importedFrom) return false;
    switch (manifest.guest.value_or(GuestOS::macOS)) {
    case GuestOS::windows: return manifest.windowsGeneralized == true;
    case GuestOS::linux: return manifest.isInstalledByUser != true;
    case GuestOS::macOS: {
        auto version = leadingNumber(manifest.version);
        return host.macOSMajorVersion >= 27 && version && *version > 26;
    }
    }
    return false;
}

std::optional<int64_t> BaseImage::majorVersion(const std::optional<std::string>& reported) const {
    std::optional<int64_t> result = leadingNumber(manifest.version);
    if (reported) {
        if (auto number = leadingNumber(*reported)) result = result ? std::max(*result, *number) : *number;
    }
    return result;
}

std::optional<BriselMessage> BaseImage::hostProblem(const std::string& name,
                                                    const std::optional<GuestVersion>& guestVersion,
                                                    const HostSystem& host) const {
    if (manifest.guest == GuestOS::windows || manifest.guest == GuestOS::linux) return std::nullopt;
    std::optional<std::string> reported;
    if (guestVersion) reported = guestVersion->name;
    if (auto v = majorVersion(reported); v && host.macOSMajorVersion < *v) return BriselMessage::newerMacOS(name, *v);
    std::string model;
    try {
        model = readFileContents(folder / "hardware-model.bin", 1u << 20);
    } catch (const FoundationError&) {
        return std::nullopt;
    }
    // The simulated machines of this host run any hardware model; only a file that holds no model at
    // all is refused.
    if (model.empty()) return BriselMessage("Brisel can't go on: the VM's hardware model can't be read.");
    return std::nullopt;
}

std::filesystem::path BaseImage::diskURL() const {
    return folder / (manifest.guest == GuestOS::windows ? "disk.qcow2" : "disk.asif");
}

std::string BaseImage::familyName() const {
    if (manifest.distribution) {
        switch (*manifest.distribution) {
        case LinuxDistribution::ubuntu: return "Ubuntu";
        case LinuxDistribution::fedora: return "Fedora";
        case LinuxDistribution::centOS: return "CentOS Stream";
        case LinuxDistribution::popOS: return "Pop!_OS";
        case LinuxDistribution::kali: return "Kali Linux";
        case LinuxDistribution::briselOS: return "Brisel OS";
        case LinuxDistribution::omarchy: return "Omarchy";
        }
    }
    switch (manifest.guest.value_or(GuestOS::macOS)) {
    case GuestOS::windows: return "Windows";
    case GuestOS::linux: return "Linux";
    case GuestOS::macOS: break;
    }
    return "macOS";
}

std::string BaseImage::displayName() const {
    if (manifest.importedFrom) return manifest.version.empty() ? familyName() : familyName() + " " + manifest.version;
    std::string suffix = manifest.build.empty() ? "" : " (" + manifest.build + ")";
    switch (manifest.guest.value_or(GuestOS::macOS)) {
    case GuestOS::windows: return "Windows " + manifest.version + suffix;
    case GuestOS::linux:
        if (manifest.isInstalledByUser == true) return manifest.version;
        return familyName() + " " + manifest.version;
    case GuestOS::macOS: break;
    }
    return "macOS " + manifest.version + suffix;
}

}  // namespace brisel
