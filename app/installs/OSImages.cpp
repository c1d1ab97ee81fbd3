#include "app/installs/OSImages.h"

#include "app/installs/ByteCount.h"
#include "app/installs/FileDownloader.h"
#include "app/installs/InstallError.h"
#include "app/installs/OwnerMark.h"
#include "app/installs/ReleaseText.h"
#include "foundation/AtomicFile.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace brisel {

namespace fs = std::filesystem;

KeepAwake::~KeepAwake() = default;

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

OSImages::OSImages(fs::path libraryRoot, Options options)
    : m_root(std::move(libraryRoot)), m_options(std::move(options)), m_alive(std::make_shared<bool>(true)) {}

OSImages::OSImages(fs::path libraryRoot) : OSImages(std::move(libraryRoot), Options()) {}

OSImages::~OSImages() = default;

void OSImages::notify() {
    if (changed) changed();
}

void OSImages::log(const std::string& line) const {
    if (m_options.log) m_options.log(line);
}

std::unique_ptr<KeepAwake> OSImages::makeKeepAwake(const std::string& reason) const {
    if (m_options.keepAwake) return m_options.keepAwake(reason);
    return nullptr;
}

bool OSImages::onLibraryDrive(const fs::path& folder) const {
    auto here = InstallSpace::driveIdentifier(folder);
    auto library = InstallSpace::driveIdentifier(m_root);
    return here && library && *here == *library;
}

fs::path OSImages::downloadFolder(const OSImageWork& work) const {
    switch (work.destination.kind) {
    case OSImageDestination::Kind::machine: return work.destination.url / ".installer";
    case OSImageDestination::Kind::folder: return work.destination.url;
    case OSImageDestination::Kind::baseOS: break;
    }
    return stagingFolder();
}

std::optional<std::string> OSImages::destinationVolumeName(const OSImageWork& work) const {
    if (work.destination.kind == OSImageDestination::Kind::baseOS) return std::nullopt;
    fs::path folder = downloadFolder(work);
    if (onLibraryDrive(folder)) return std::nullopt;
    return InstallSpace::volumeName(folder);
}

std::optional<OSImage> OSImages::read(const fs::path& folder) {
    std::ifstream in(folder / "image.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    OSImage image;
    try {
        image = OSImage::decode(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The file name comes from a file anyone can edit: it must name a file in this folder.
    if (!isPlainName(image.fileName)) return std::nullopt;
    image.folder = folder;
    if (image.guest == GuestOS::linux && image.distribution == LinuxDistribution::ubuntu &&
        !image.isInstalledByUser.value_or(false) && !image.edition)
        image.edition = LinuxEdition::desktop;
    std::error_code error;
    if (!fs::exists(folder / image.fileName, error)) return std::nullopt;
    return image;
}

void OSImages::reload() {
    std::vector<OSImage> found;
    std::error_code error;
    fs::directory_iterator entries(baseOSFolder(), error);
    if (!error) {
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".")) continue;
            if (auto image = read(entry.path())) found.push_back(std::move(*image));
        }
    }
    sortNewestFirst(found);
    if (found != m_images) {
        m_images = std::move(found);
        notify();
    }
}

std::optional<OSImage> OSImages::image(const std::string& name) const {
    for (const auto& image : m_images)
        if (image.id() == name) return image;
    return std::nullopt;
}

GuestOS OSImages::guest(Download download) {
    switch (download) {
    case Download::macOS:
    case Download::macOS26:
    case Download::macOS15:
    case Download::macOS14:
    case Download::macOS13: return GuestOS::macOS;
    case Download::windows: return GuestOS::windows;
    default: return GuestOS::linux;
    }
}

std::optional<LinuxDistribution> OSImages::distribution(Download download) {
    switch (download) {
    case Download::ubuntu:
    case Download::ubuntuServer:
    case Download::ubuntu2404: return LinuxDistribution::ubuntu;
    case Download::fedora:
    case Download::fedora43: return LinuxDistribution::fedora;
    case Download::centOS: return LinuxDistribution::centOS;
    case Download::popOS: return LinuxDistribution::popOS;
    case Download::kali: return LinuxDistribution::kali;
    case Download::briselOS: return LinuxDistribution::briselOS;
    case Download::omarchy: return LinuxDistribution::omarchy;
    default: return std::nullopt;
    }
}

std::optional<LinuxRelease> OSImages::linuxRelease(Download download) {
    const ReleaseHosts& hosts = ReleaseHosts::current();
    switch (download) {
    case Download::ubuntu: {
        const std::string folder = hosts.ubuntu + "/ubuntu/releases/26.04.1/release/";
        return LinuxRelease{LinuxDistribution::ubuntu, "26.04.1 LTS", "26.04.1", folder + "ubuntu-26.04.1-desktop-arm64.iso",
                            folder + "SHA256SUMS", 9'000'000'000};
    }
    case Download::fedora: {
        const std::string folder = hosts.fedora + "/pub/fedora/linux/releases/44/Everything/aarch64/iso/";
        return LinuxRelease{LinuxDistribution::fedora, "44", "44-1.7", folder + "Fedora-Everything-netinst-aarch64-44-1.7.iso",
                            folder + "Fedora-Everything-44-1.7-aarch64-CHECKSUM", 9'000'000'000};
    }
    case Download::centOS: {
        const std::string folder = hosts.centOS + "/10-stream/BaseOS/aarch64/iso/";
        return LinuxRelease{LinuxDistribution::centOS, "10", "10-20261006.0",
                            folder + "CentOS-Stream-10-20261006.0-aarch64-boot.iso", folder + "SHA256SUM", 8'000'000'000};
    }
    case Download::popOS: {
        const std::string folder = hosts.popOSImages + "/24.04/arm64/generic/3/";
        return LinuxRelease{LinuxDistribution::popOS, "24.04 LTS", "24.04-3", folder + "pop-os_24.04_arm64_generic_3.iso",
                            folder + "SHA256SUMS", 10'000'000'000};
    }
    case Download::kali: {
        const std::string folder = hosts.kali + "/kali-2026.2/";
        return LinuxRelease{LinuxDistribution::kali, "2026.2", "2026.2", folder + "kali-linux-2026.2-installer-arm64.iso",
                            folder + "SHA256SUMS", 15'000'000'000};
    }
    case Download::briselOS: {
        const std::string folder = hosts.debian + "/debian-cd/13.7.0/arm64/iso-cd/";
        return LinuxRelease{LinuxDistribution::briselOS, "13.7", "13.7.0", folder + "debian-13.7.0-arm64-netinst.iso",
                            folder + "SHA256SUMS", 4'000'000'000};
    }
    case Download::omarchy:
        return LinuxRelease{LinuxDistribution::omarchy, "4.5.0", "4.5.0", hosts.omarchy + "/omarchy-4.5.0-aarch64.iso",
                            hosts.omarchy + "/omarchy-4.5.0-aarch64.iso.sha256", 6'000'000'000};
    case Download::ubuntuServer: return LinuxRelease::ubuntuServer();
    case Download::ubuntu2404: return LinuxRelease::ubuntu2404();
    case Download::fedora43: return LinuxRelease::fedora43();
    default: return std::nullopt;
    }
}

std::optional<MacOSRelease> OSImages::macOSRelease(Download download) {
    for (const auto& release : MacOSRelease::all()) {
        auto components = versionComponents(release.version);
        std::string key = "macOS" + std::to_string(components.empty() ? 0 : components.front());
        if (key == downloadKey(download)) return release;
    }
    return std::nullopt;
}

std::string OSImages::productName(Download download) {
    switch (download) {
    case Download::windows: return "Windows";
    case Download::ubuntu:
    case Download::ubuntuServer:
    case Download::ubuntu2404: return "Ubuntu";
    case Download::fedora:
    case Download::fedora43: return "Fedora";
    case Download::centOS: return "CentOS Stream";
    case Download::popOS: return "Pop!_OS";
    case Download::kali: return "Kali Linux";
    case Download::briselOS: return "Brisel OS";
    case Download::omarchy: return "Omarchy";
    case Download::agentOS: return "Agent OS";
    default: return "macOS";
    }
}

std::string OSImages::origin(Download download) {
    switch (download) {
    case Download::windows: return "Microsoft";
    case Download::ubuntu:
    case Download::ubuntuServer:
    case Download::ubuntu2404: return "Canonical";
    case Download::fedora:
    case Download::fedora43: return "Fedora";
    case Download::centOS: return "CentOS";
    case Download::popOS: return "System76";
    case Download::kali: return "OffSec";
    case Download::briselOS: return "Debian";
    case Download::omarchy: return "Basecamp";
    case Download::agentOS: return "Brisel";
    default: return "Apple";
    }
}

std::string OSImages::title(Download download) {
    if (download == Download::agentOS) return "Agent OS";
    if (download == Download::windows) return "Windows 11 from Microsoft";
    if (download == Download::macOS) return "macOS from Apple";
    if (auto release = macOSRelease(download)) return "macOS " + release->version;
    if (auto release = linuxRelease(download))
        return linuxDistributionDisplayName(release->distribution, release->edition()) + " " + release->version;
    return std::string(downloadKey(download));
}

std::optional<OSImage> OSImages::expectedImage(const OSImageSource& source) const {
    if (auto named = std::get_if<OSImageSource::Image>(&source.value)) return image(named->name);
    if (auto file = std::get_if<OSImageSource::File>(&source.value)) {
        auto found = identified.find(file->path);
        if (found == identified.end()) return std::nullopt;
        return found->second;
    }
    const Download download = *source.asDownload();
    OSImage expected;
    expected.createdAt = std::chrono::system_clock::now();
    if (download == Download::agentOS) {
        expected.guest = GuestOS::linux;
        expected.version = "Agent OS";
        expected.build = "3";
        expected.origin = "Brisel";
        expected.isInstalledByUser = true;
        expected.isAgentOS = true;
        return expected;
    }
    expected.guest = guest(download);
    expected.distribution = distribution(download);
    if (auto release = macOSRelease(download)) {
        expected.version = release->version;
        expected.build = release->build;
    } else if (auto release = linuxRelease(download)) {
        expected.version = release->version;
        expected.build = release->build;
    } else if (download == Download::windows) {
        expected.version = "11";
    } else {
        expected.version = std::to_string(m_options.hostMacOSMajor);
    }
    switch (download) {
    case Download::popOS:
    case Download::briselOS:
    case Download::omarchy:
    case Download::ubuntu2404: expected.edition = LinuxEdition::desktop; break;
    case Download::ubuntuServer: expected.edition = LinuxEdition::terminal; break;
    default: break;
    }
    expected.origin = origin(download);
    return expected;
}

std::optional<OSImageOffer> OSImages::offer(Download download) const {
    if (auto release = macOSRelease(download))
        return OSImageOffer{release->build, std::nullopt, lastPathComponent(release->image), std::nullopt};
    auto found = offers.find(OSImageSource::download(download));
    if (found == offers.end()) return std::nullopt;
    return found->second;
}

std::optional<OSImage> OSImages::localImage(const OSImageSource& source) const {
    const Download* download = source.asDownload();
    if (!download) return std::nullopt;
    auto current = offer(*download);
    if (!current) return std::nullopt;
    std::optional<LinuxEdition> edition;
    if (auto release = linuxRelease(*download)) edition = release->edition();
    for (const auto& image : m_images) {
        if (image.guest != guest(*download) || image.build != current->build) continue;
        switch (image.guest) {
        case GuestOS::macOS: return image;
        case GuestOS::linux:
            if (image.distribution == distribution(*download) && image.edition == edition) return image;
            break;
        case GuestOS::windows:
            if (!image.isDVD && image.language == current->language) return image;
            break;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> OSImages::partialDownloadFile(Download download) const {
    auto current = offer(download);
    if (!current || !isPlainName(current->fileName)) return std::nullopt;
    fs::path folder = download == Download::windows ? windowsFolder({OSImageSource::download(download), OSImageDestination::baseOS()})
                                                    : stagingFolder();
    return FileDownloader::partialFile(folder / current->fileName);
}

std::vector<std::vector<Download>> OSImages::olderReleases() const {
    std::vector<std::vector<Download>> groups;
    std::vector<Download> macOS;
    for (Download download : {Download::macOS26, Download::macOS15, Download::macOS14, Download::macOS13}) {
        auto release = macOSRelease(download);
        if (!release) continue;
        auto components = versionComponents(release->version);
        if ((components.empty() ? 0 : components.front()) < m_options.hostMacOSMajor) macOS.push_back(download);
    }
    if (!macOS.empty()) groups.push_back(macOS);
    groups.push_back({Download::ubuntu2404});
    groups.push_back({Download::fedora43});
    return groups;
}

std::string OSImages::macOSDownloadTitle(const std::string& version, const std::string& volume) {
    return "Downloading macOS " + version + " to “" + volume + "”…";
}

void OSImages::setStatus(const OSImageWork& work, WorkStatus status) {
    auto found = m_progress.find(work);
    if (found != m_progress.end() && found->second == status) return;
    m_progress[work] = std::move(status);
    notify();
}

void OSImages::showRetry(int attempt, int tries, const OSImageWork& work, const std::string& title) {
    std::optional<double> fraction;
    if (auto found = m_progress.find(work); found != m_progress.end()) fraction = found->second.fraction;
    setStatus(work, WorkStatus{title, fraction,
                               "Trying again (" + std::to_string(attempt) + " of " + std::to_string(tries) + ")…"});
}

void OSImages::showWaiting(const OSImageWork& work, const std::string& title, KeepAwake* awake) {
    if (awake && awake->isActive()) awake->end();
    std::optional<double> fraction;
    if (auto found = m_progress.find(work); found != m_progress.end()) fraction = found->second.fraction;
    setStatus(work, WorkStatus{title, fraction, "Waiting for the network…"});
}

void OSImages::showProgress(int64_t received, int64_t expected, double bytesPerSecond, const OSImageWork& work,
                            const std::string& title, int64_t knownSize, KeepAwake* awake) {
    if (awake && !awake->isActive()) awake->begin();
    const int64_t total = expected > 0 ? expected : knownSize;
    std::string amount = total < 1 ? formatByteCount(received) : formatByteCount(received) + " of " + formatByteCount(total);
    std::optional<double> fraction;
    if (total >= 1) fraction = static_cast<double>(received) / static_cast<double>(total);
    std::string speed = downloadSpeedText(bytesPerSecond);
    std::string detail = amount;
    if (!speed.empty()) detail = detail.empty() ? speed : detail + " · " + speed;
    setStatus(work, WorkStatus{title, fraction, detail.empty() ? std::nullopt : std::optional<std::string>(detail)});
}

OSImage OSImages::keep(const fs::path& file, OSImage image, const OSImageWork& work) {
    if (work.destination.kind != OSImageDestination::Kind::baseOS) {
        image.folder = file.parent_path();
        image.fileName = file.filename().string();
        image.isKept = false;
        return image;
    }
    fs::create_directories(m_root / "Virtual Machines");
    fs::create_directories(baseOSFolder());
    std::string name = image.displayName();
    std::replace(name.begin(), name.end(), '/', '-');
    std::replace(name.begin(), name.end(), ':', '-');
    std::erase(name, '\0');
    // A name that is no plain folder name ("", ".", "..") would leave Base OS.
    if (!isPlainName(name) || name.starts_with(".")) name = "Base OS image";
    fs::path folder = baseOSFolder() / name;
    std::error_code error;
    for (int n = 2; fs::exists(folder, error); ++n) folder = baseOSFolder() / (name + " " + std::to_string(n));
    fs::create_directory(folder);
    image.folder = folder;
    if (image.fileName.empty()) image.fileName = file.filename().string();
    if (!isPlainName(image.fileName))
        throw InstallError::message("The image's file name “" + image.fileName + "” can't be used in Base OS.");
    fs::rename(file, folder / image.fileName);
    writeFileAtomically(folder / "image.json", image.encode());
    log("Kept " + image.displayName() + " in Base OS");
    reload();
    return image;
}

dispatch::Task<fs::path> OSImages::freeFileURL(fs::path proposed, Accept accept, Check verifying) {
    const fs::path folder = proposed.parent_path();
    const std::string base = proposed.stem().string();
    const std::string extension = proposed.extension().string();
    fs::path candidate = proposed;
    std::error_code error;
    for (int n = 2;; ++n) {
        if (!fs::exists(candidate, error)) co_return candidate;
        if (accept) {
            if (co_await accept(candidate)) co_return candidate;
        } else if (!verifying) {
            co_return candidate;
        } else {
            bool usable = true;
            try {
                co_await verifying(candidate);
            } catch (const dispatch::Cancelled&) {
                throw;
            } catch (...) {
                usable = false;
            }
            if (usable) co_return candidate;
        }
        candidate = folder / (base + " " + std::to_string(n) + extension);
    }
}

std::vector<fs::path> OSImages::partialDownloads(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return found;
    for (const auto& entry : entries)
        if (entry.path().filename().string().ends_with(".download")) found.push_back(entry.path());
    return found;
}

std::vector<fs::path> OSImages::partialDownloads() const {
    auto found = partialDownloads(stagingFolder());
    auto windows = partialDownloads(stagingFolder() / ".Brisel Windows");
    found.insert(found.end(), windows.begin(), windows.end());
    return found;
}

void OSImages::dropAbandoned(const OSImageWork& work, const fs::path& file) {
    if (m_abandoned.erase(work) == 0) return;
    std::error_code ignored;
    fs::remove(FileDownloader::partialFile(file), ignored);
}

bool OSImages::isKeptCopy(const OSImage& kept, const OSImage& expected, const fs::path& file, int64_t size) {
    if (kept.guest != expected.guest || kept.build != expected.build) return false;
    if (kept.fileName != file.filename().string()) return false;
    std::error_code error;
    auto actual = fs::file_size(kept.folder / kept.fileName, error);
    return (error ? -1 : static_cast<int64_t>(actual)) == size;
}

}  // namespace brisel
