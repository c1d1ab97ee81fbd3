// What downloads offer and weigh, and the room a new machine needs.
#include "app/installs/DownloadSizes.h"
#include "app/installs/OSImages.h"

#include "app/containers/ContainerPaths.h"
#include "platform/virtualization/RestoreImage.h"

#include <algorithm>

namespace brisel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sizes beyond this are no real download; they would overflow the sums of the space needs.
constexpr int64_t largestSize = int64_t(1) << 50;

int64_t fileSize(const fs::path& file) {
    std::error_code error;
    auto size = fs::file_size(file, error);
    return error ? 0 : static_cast<int64_t>(std::min<uintmax_t>(size, largestSize));
}

int64_t guestInstalledSize(GuestOS guest) {
    switch (guest) {
    case GuestOS::macOS: return 30'000'000'000;
    case GuestOS::windows: return 25'000'000'000;
    case GuestOS::linux: break;
    }
    return 10'000'000'000;
}

// A Linux machine without a desktop: from a kept image or a chosen file, and the cap for a download.
struct TerminalSize {
    int64_t kept;
    int64_t downloadCap;
};

TerminalSize terminalSize(LinuxDistribution distribution) {
    switch (distribution) {
    case LinuxDistribution::ubuntu: return {4'000'000'000, 4'000'000'000};
    case LinuxDistribution::fedora:
    case LinuxDistribution::centOS:
    case LinuxDistribution::briselOS: return {2'500'000'000, 2'500'000'000};
    case LinuxDistribution::popOS: return {9'000'000'000, 9'000'000'000};
    case LinuxDistribution::kali: return {10'000'000'000, 11'000'000'000};
    case LinuxDistribution::omarchy: return {4'800'000'000, 4'800'000'000};
    }
    return {10'000'000'000, 10'000'000'000};
}

bool isMacOSDownload(Download download) { return OSImages::guest(download) == GuestOS::macOS; }

std::string versionText(const virtualization::OperatingSystemVersion& version) {
    std::string text = std::to_string(version.majorVersion) + "." + std::to_string(version.minorVersion);
    if (version.patchVersion > 0) text += "." + std::to_string(version.patchVersion);
    return text;
}

}  // namespace

dispatch::Task<void> OSImages::measure(OSImageSource source) {
    auto at = measuredAt.find(source);
    const bool fresh = at != measuredAt.end() && dispatch::now() - at->second < 3600s;
    const Download* download = source.asDownload();
    if (!download) co_return;
    if (macOSRelease(*download) || *download == Download::agentOS) co_return;
    if (measured.contains(source) && offers.contains(source) && fresh) co_return;
    if (measuring.contains(source)) co_return;
    measuring.insert(source);

    auto record = [this, &source](std::optional<int64_t> size) {
        if (size && *size >= 1) measured[source] = std::min(*size, largestSize);
    };
    std::optional<std::string> sizeOf;
    try {
        if (*download == Download::windows) {
            WindowsMedia::Download newest = co_await newestWindowsDownload();
            offers[source] = OSImageOffer{newest.build(), WindowsMedia::canonicalLanguage(newest.language),
                                          lastPathComponent(newest.url), std::nullopt};
            record(newest.size);
        } else if (guest(*download) == GuestOS::macOS) {
            virtualization::RestoreImage image = co_await virtualization::RestoreImage::fetchLatestSupported(m_options.client);
            offers[source] = OSImageOffer{image.buildVersion, std::nullopt, lastPathComponent(image.url),
                                          versionText(image.operatingSystemVersion)};
            sizeOf = image.url;
        } else if (auto release = linuxRelease(*download)) {
            LinuxRelease newest = co_await release->newestRelease(m_options.client);
            offers[source] = OSImageOffer{newest.build, std::nullopt, lastPathComponent(newest.image), std::nullopt};
            sizeOf = newest.image;
        }
    } catch (...) {
        // A failed lookup stores nothing new; an older offer stays and is renewed below.
    }
    notify();
    if (sizeOf) {
        record(co_await remoteSize(*sizeOf, m_options.client));
        notify();
    }
    if (offers.contains(source)) measuredAt[source] = dispatch::now();
    measuring.erase(source);
    notify();
}

OSImages::SpaceNeeds OSImages::spaceNeeds(const OSImageSource& source, bool terminalOnly) const {
    SpaceNeeds needs;
    needs.installed = 10'000'000'000;
    auto fromImage = [&](const std::optional<OSImage>& image) {
        if (image && image->guest == GuestOS::windows) {
            needs.installed = 25'000'000'000;
        } else if (image && image->guest == GuestOS::linux) {
            if (terminalOnly && image->distribution) needs.installed = terminalSize(*image->distribution).kept;
        } else {
            needs.temporary = needs.file * 35 / 100;
            needs.installed = 30'000'000'000;
        }
    };
    if (auto named = std::get_if<OSImageSource::Image>(&source.value)) {
        auto kept = image(named->name);
        if (kept) needs.file = fileSize(kept->folder / kept->fileName);
        fromImage(kept);
        return needs;
    }
    if (auto chosen = std::get_if<OSImageSource::File>(&source.value)) {
        needs.file = fileSize(chosen->path);
        auto found = identified.find(chosen->path);
        fromImage(found == identified.end() ? std::nullopt : std::optional<OSImage>(found->second));
        return needs;
    }
    const Download download = *source.asDownload();
    if (download == Download::agentOS) {
        ContainerPaths paths{m_root / "Containers"};
        needs.download = ContainerPaths::kernelFiles(paths.linuxFolder(3)) ? 0 : 34'449'248;
        needs.installed = 1'000'000'000;
        return needs;
    }
    auto release = linuxRelease(download);
    needs.installed = release ? release->installedSize : guestInstalledSize(guest(download));
    if (terminalOnly && guest(download) == GuestOS::linux)
        if (auto linuxDistribution = distribution(download))
            needs.installed = std::min(needs.installed, terminalSize(*linuxDistribution).downloadCap);
    if (auto kept = localImage(source)) {
        needs.file = fileSize(kept->folder / kept->fileName);
        if (isMacOSDownload(download)) needs.temporary = needs.file * 35 / 100;
        return needs;
    }
    auto size = measured.find(source);
    needs.download = size != measured.end() ? size->second : expectedSize(download, m_options.hostMacOSMajor);
    if (download == Download::windows) {
        needs.file = needs.download * 180 / 100;
        needs.working = needs.file;
    } else {
        needs.file = needs.download;
        if (isMacOSDownload(download)) needs.temporary = needs.download * 35 / 100;
    }
    if (auto partial = partialDownloadFile(download)) needs.downloaded = fileSize(*partial);
    needs.isEstimate = size == measured.end();
    return needs;
}

}  // namespace brisel
