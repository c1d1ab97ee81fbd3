#include "app/installs/LinuxISO.h"

#include "app/installs/ISO9660.h"
#include "app/installs/InstallError.h"
#include "foundation/Pattern.h"
#include "app/installs/ReleaseText.h"

#include <map>

namespace brisel {

namespace fs = std::filesystem;

namespace {

bool exists(const fs::path& image, std::string_view path) { return ISO9660::find(path, image).has_value(); }

std::optional<std::string> text(const fs::path& image, std::string_view path) { return ISO9660::text(path, image); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

const std::string& group(const Pattern::Groups& groups, size_t index) {
    static const std::string empty;
    return index < groups.size() && groups[index] ? *groups[index] : empty;
}

bool matched(const Pattern::Groups& groups, size_t index) { return index < groups.size() && groups[index].has_value(); }

[[noreturn]] void refuse(const std::string& sentence) { throw InstallError::unsupportedLinuxISO(sentence); }

std::string baseName(const fs::path& image) { return image.stem().string(); }

// The first `count` characters (code points) of UTF-8 text.
std::string prefixCharacters(const std::string& text, size_t count) {
    size_t i = 0, taken = 0;
    while (i < text.size() && taken < count) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        i = std::min(text.size(), i + length);
        ++taken;
    }
    return text.substr(0, i);
}

std::optional<LinuxISO> ubuntuDesktop(const fs::path& image, const std::string& info) {
    if (!contains(info, " arm64")) refuse("This Ubuntu ISO is for Intel and AMD PCs. Choose the one for Arm (arm64).");
    auto sources = text(image, "casper/install-sources.yaml");
    if (!sources || !contains(*sources, "ubuntu-desktop-minimal")) return std::nullopt;
    auto groups = Pattern(R"(^Ubuntu (\d+\.\d+(?:\.\d+)?)( LTS)?)").search(info);
    if (!groups) return std::nullopt;
    std::string build = group(*groups, 1);
    return LinuxISO{LinuxDistribution::ubuntu, build + (matched(*groups, 2) ? " LTS" : ""), build, LinuxEdition::desktop};
}

std::optional<LinuxISO> ubuntuServer(const fs::path& image, const std::string& info) {
    if (!contains(info, " arm64")) refuse("This Ubuntu ISO is for Intel and AMD PCs. Choose the one for Arm (arm64).");
    auto sources = text(image, "casper/install-sources.yaml");
    if (!sources || !isUbuntuServerSources(*sources)) return std::nullopt;
    auto groups = Pattern(R"(^Ubuntu-Server (\d+)\.(\d+)((?:\.\d+)?)( LTS)?)").search(info);
    if (!groups) return std::nullopt;
    auto major = parseInteger(group(*groups, 1));
    if (!major || *major < 24) return std::nullopt;
    std::string build = group(*groups, 1) + "." + group(*groups, 2) + group(*groups, 3);
    return LinuxISO{LinuxDistribution::ubuntu, build + (matched(*groups, 4) ? " LTS" : ""), build, LinuxEdition::terminal};
}

std::optional<LinuxISO> popOS(const fs::path& image, const std::string& info) {
    if (!contains(info, " arm64")) refuse("This Pop!_OS ISO is for Intel and AMD PCs. Choose the one for Arm (arm64).");
    auto groups = Pattern(R"(^Pop_OS (\d+)\.(\d+))").search(info);
    if (!groups) return std::nullopt;
    auto grub = text(image, "/boot/grub/grub.cfg");
    if (!grub) return std::nullopt;
    auto live = LinuxISO::liveMediaPath(*grub);
    if (!live) return std::nullopt;
    auto manifest = text(image, *live + "/filesystem.manifest");
    if (!manifest) return std::nullopt;
    bool hasInstaller = false;
    for (const auto& line : lines(*manifest))
        if (line.starts_with("distinst\t")) hasInstaller = true;
    if (!hasInstaller) return std::nullopt;
    const std::string release = group(*groups, 1) + "." + group(*groups, 2);
    auto major = parseInteger(group(*groups, 1));
    bool longTerm = group(*groups, 2) == "04" && major && *major % 2 == 0;
    std::string build = release;
    if (auto number = Pattern(R"(_(\d+)\.iso$)").search(image.filename().string())) build += "-" + group(*number, 1);
    return LinuxISO{LinuxDistribution::popOS, release + (longTerm ? " LTS" : ""), build, std::nullopt};
}

std::optional<LinuxISO> kali(const fs::path& image, const std::string& info) {
    if (!contains(info, " arm64 ")) refuse("This Kali Linux ISO is for Intel and AMD PCs. Choose the one for Arm (arm64).");
    if (!exists(image, "install.a64/initrd.gz") || !exists(image, "simple-cdd/kali.postinst")) return std::nullopt;
    const std::string name = image.filename().string();
    std::string version;
    if (auto g = Pattern(R"(^kali-linux-(\d{4}\.\d+)-)").search(name)) version = group(*g, 1);
    else if (auto w = Pattern(R"(^kali-linux-(\d{4}-W\d+)-)").search(name)) version = group(*w, 1);
    else if (auto t = Pattern(R"(^Kali GNU\/Linux (\d{4}\.\d+))").search(info)) version = group(*t, 1);
    else version = "Rolling";
    std::string build = contains(info, "NETINST") ? version + "-netinst" : version;
    return LinuxISO{LinuxDistribution::kali, version, build, std::nullopt};
}

std::optional<LinuxISO> omarchy(const fs::path& image) {
    if (!exists(image, "arch/aarch64/omarchy-root.img.zst")) {
        if (exists(image, "arch/x86_64/omarchy-root.img.zst"))
            refuse("This Omarchy ISO is for Intel and AMD PCs. Choose the one for Arm (aarch64).");
        return std::nullopt;
    }
    std::string list = text(image, "arch/pkglist.aarch64.txt").value_or("");
    std::optional<std::string> package;
    for (const auto& line : lines(list)) {
        if (line.starts_with("omarchy-settings ")) {
            package = line.substr(17);
            break;
        }
    }
    if (!package) return std::nullopt;
    auto groups = Pattern(R"(^(\d+(?:\.\d+)*)(?:rc(\d+))?-)").search(*package);
    if (!groups) return std::nullopt;
    if (matched(*groups, 2))
        return LinuxISO{LinuxDistribution::omarchy, group(*groups, 1) + " RC" + group(*groups, 2),
                        group(*groups, 1) + "-rc" + group(*groups, 2), std::nullopt};
    return LinuxISO{LinuxDistribution::omarchy, group(*groups, 1), group(*groups, 1), std::nullopt};
}

std::optional<LinuxISO> redHat(const fs::path& image, const std::string& volume, bool& fallBack) {
    auto discinfo = text(image, ".discinfo");
    if (!discinfo) return std::nullopt;
    fallBack = true;
    auto entries = lines(*discinfo);
    LinuxDistribution distribution;
    std::string displayName;
    if (volume.starts_with("Fedora-") && entries.size() >= 3) {
        distribution = LinuxDistribution::fedora;
        displayName = "Fedora";
    } else if (volume.starts_with("CentOS-Stream-") && entries.size() >= 3) {
        distribution = LinuxDistribution::centOS;
        displayName = "CentOS Stream";
    } else {
        return std::nullopt;
    }
    const std::string release = entries[1];
    const std::string processor = entries[2];
    if (processor == "aarch64") {
        auto number = parseInteger(release);
        if (!exists(image, "images/install.img") || !exists(image, "images/pxeboot/vmlinuz") || !number)
            return std::nullopt;
        if (distribution == LinuxDistribution::centOS && *number < 9) return std::nullopt;
        const std::string name = image.filename().string();
        auto groups = distribution == LinuxDistribution::fedora ? Pattern(R"(-(\d+-\d+\.\d+)\.iso$)").search(name)
                                                                : Pattern(R"(^CentOS-Stream-(\d+-\d+\.\d+)-)").search(name);
        std::string build = groups ? group(*groups, 1) : release;
        return LinuxISO{distribution, release, build, std::nullopt};
    }
    if (processor == "x86_64") refuse("This " + displayName + " ISO is for Intel and AMD PCs. Choose the one for Arm (aarch64).");
    refuse("This " + displayName + " ISO is for " + processor + ". Choose the one for Arm (aarch64).");
}

}  // namespace

bool isUbuntuServerSources(std::string_view text) {
    const Pattern pattern(R"(\s*(?:-\s+)?id:\s*ubuntu-server\s*)");
    for (const auto& line : lines(text))
        if (pattern.matchWhole(line)) return true;
    return false;
}

std::optional<std::string> LinuxISO::liveMediaPath(std::string_view grubConfiguration) {
    auto groups = Pattern(R"(live-media-path=/*([^\s/]+))").search(grubConfiguration);
    if (!groups || !matched(*groups, 1)) return std::nullopt;
    return group(*groups, 1);
}

std::optional<std::string> LinuxISO::discLabel(const fs::path& image, const std::string& volumeIdentifier) {
    if (auto info = text(image, ".disk/info")) {
        auto entries = lines(*info);
        if (!entries.empty()) {
            auto groups = Pattern(R"(^(.+?)(?: "[^"]*")? - )").search(entries.front());
            return groups ? group(*groups, 1) : entries.front();
        }
    }
    if (auto treeinfo = text(image, ".treeinfo")) {
        std::map<std::string, std::string> values;
        std::string section;
        for (const auto& raw : lines(*treeinfo)) {
            std::string line = trimmed(raw, " \t");
            if (line.starts_with("[")) {
                section = line;
                continue;
            }
            size_t equals = line.find('=');
            if (equals == std::string::npos || (section != "[release]" && section != "[general]")) continue;
            values.try_emplace(section + trimmed(line.substr(0, equals), " \t"), trimmed(line.substr(equals + 1), " \t"));
        }
        if (auto name = values.find("[release]name"); name != values.end()) {
            auto version = values.find("[release]version");
            return version == values.end() ? name->second : name->second + " " + version->second;
        }
        if (auto name = values.find("[general]name"); name != values.end()) return name->second;
        if (auto family = values.find("[general]family"); family != values.end()) return family->second;
    }
    if (auto discinfo = text(image, ".discinfo")) {
        auto entries = lines(*discinfo);
        if (entries.size() >= 2) {
            size_t start = volumeIdentifier.find_first_not_of('-');
            if (start == std::string::npos) return std::nullopt;
            size_t end = volumeIdentifier.find('-', start);
            return volumeIdentifier.substr(start, end == std::string::npos ? std::string::npos : end - start) + " " + entries[1];
        }
    }
    return std::nullopt;
}

LinuxISO LinuxISO::generic(const fs::path& image, const std::string& volumeIdentifier) {
    if (!exists(image, "EFI/BOOT/BOOTAA64.EFI")) {
        if (exists(image, "EFI/BOOT/BOOTX64.EFI") || exists(image, "EFI/BOOT/BOOTIA32.EFI"))
            refuse("This ISO is for Intel and AMD PCs. Choose one for Arm (arm64 or aarch64).");
        if (exists(image, "EFI/BOOT/BOOTARM.EFI") || exists(image, "EFI/BOOT/BOOTRISCV64.EFI") ||
            exists(image, "EFI/BOOT/BOOTLOONGARCH64.EFI"))
            refuse("This ISO isn't for Arm. Choose one for Arm (arm64 or aarch64).");
    }
    const std::string whitespace = " \t\r\n\v\f";
    std::string title;
    for (const std::string& candidate : {discLabel(image, volumeIdentifier).value_or(""), volumeIdentifier, baseName(image)}) {
        title = trimmed(candidate, whitespace);
        if (!title.empty()) break;
    }
    if (title.empty()) title = "Linux";
    return LinuxISO{std::nullopt, prefixCharacters(title, 64), volumeIdentifier.empty() ? title : volumeIdentifier,
                    std::nullopt};
}

LinuxISO LinuxISO::identify(const fs::path& image) {
    std::string volume;
    try {
        volume = ISO9660::volumeIdentifier(image);
    } catch (...) {
        refuse("This file isn't an ISO image.");
    }
    const std::string info = text(image, ".disk/info").value_or("");
    std::optional<LinuxISO> found;
    if (info.starts_with("Ubuntu ")) {
        found = ubuntuDesktop(image, info);
    } else if (info.starts_with("Ubuntu-Server ")) {
        found = ubuntuServer(image, info);
    } else if (info.starts_with("Pop_OS ")) {
        found = popOS(image, info);
    } else if (info.starts_with("Kali GNU/Linux")) {
        found = kali(image, info);
    } else if (volume.starts_with("OMARCHY") && exists(image, "arch/version")) {
        found = omarchy(image);
    } else {
        bool ruled = false;
        found = redHat(image, volume, ruled);
    }
    if (found) return *found;
    return generic(image, volume);
}

}  // namespace brisel
