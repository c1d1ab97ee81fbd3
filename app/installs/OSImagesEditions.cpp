// Which systems can be installed without a desktop, and the words new machines are named with.
#include "app/installs/OSImages.h"

namespace brisel {

std::string kindTitle(const std::optional<OSImage>& image, bool server) {
    if (!image) return "macOS";
    if (image->isAgentOS) return "Agent OS";
    if (image->distribution) {
        const std::string name = linuxDistributionDisplayName(*image->distribution, std::nullopt);
        return server ? name + " Server" : name;
    }
    switch (image->guest) {
    case GuestOS::macOS: return "macOS";
    case GuestOS::windows: return "Windows";
    case GuestOS::linux: break;
    }
    return "Linux";
}

std::string withoutDesktopMessage(const OSImage& image) { return image.displayName() + " can't be installed without a desktop."; }

TerminalOnlyChoice OSImages::terminalChoice(const OSImageSource& source) const {
    if (const Download* download = source.asDownload()) {
        switch (*download) {
        case Download::ubuntu:
        case Download::fedora:
        case Download::centOS:
        case Download::kali:
        case Download::fedora43: return TerminalOnlyChoice::optional;
        case Download::ubuntuServer: return TerminalOnlyChoice::always;
        default: return TerminalOnlyChoice::never;
        }
    }
    auto image = expectedImage(source);
    if (!image) return TerminalOnlyChoice::never;
    if (image->guest == GuestOS::linux && image->distribution == LinuxDistribution::ubuntu && !image->edition)
        image->edition = LinuxEdition::desktop;
    if (std::get_if<OSImageSource::Image>(&source.value) && image->serverDownload()) return TerminalOnlyChoice::optional;
    if (image->guest != GuestOS::linux || !image->distribution || image->isInstalledByUser.value_or(false))
        return TerminalOnlyChoice::never;
    switch (*image->distribution) {
    case LinuxDistribution::popOS:
    case LinuxDistribution::briselOS:
    case LinuxDistribution::omarchy: return TerminalOnlyChoice::never;
    default: break;
    }
    if (!image->edition) return TerminalOnlyChoice::optional;
    return *image->edition == LinuxEdition::terminal ? TerminalOnlyChoice::always : TerminalOnlyChoice::never;
}

OSImageSource OSImages::editionSource(const OSImageSource& source, bool terminal) const {
    if (const Download* download = source.asDownload()) {
        if (*download == Download::ubuntu || *download == Download::ubuntuServer)
            return OSImageSource::download(terminal ? Download::ubuntuServer : Download::ubuntu);
        return source;
    }
    if (std::get_if<OSImageSource::Image>(&source.value) && terminal) {
        if (auto image = expectedImage(source)) {
            if (image->guest == GuestOS::linux && image->distribution == LinuxDistribution::ubuntu && !image->edition)
                image->edition = LinuxEdition::desktop;
            if (auto server = image->serverDownload()) return OSImageSource::download(*server);
        }
    }
    return source;
}

}  // namespace brisel
