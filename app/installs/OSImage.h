#pragma once
// The Base OS catalogue's records: a kept image with its image.json, where an image comes from,
// where a download goes, one unit of work, an offer and a macOS restore image Apple publishes.
#include "foundation/ISO8601.h"
#include "shared/model/GuestOS.h"
#include "shared/model/LinuxSetup.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisel {

enum class Download;

struct OSImage {
    GuestOS guest = GuestOS::linux;
    std::optional<LinuxDistribution> distribution;
    std::string version;
    std::string build;
    std::string fileName;
    bool isDVD = false;
    std::optional<std::string> language;
    std::string origin;
    Date createdAt{};
    std::optional<int64_t> minimumCPUCount;
    std::optional<uint64_t> minimumMemorySize;
    std::optional<bool> isInstalledByUser;
    std::optional<LinuxEdition> edition;
    std::filesystem::path folder = "/";
    bool isKept = true;
    bool isAgentOS = false;

    // The name of its folder in Base OS.
    std::string id() const { return folder.lexically_normal().filename().string(); }
    std::string displayName() const;
    std::string buildText() const;
    // The Ubuntu Server download for a kept Ubuntu desktop image of the same release: a machine
    // without a desktop installs from it instead.
    std::optional<Download> serverDownload() const;

    // image.json: pretty-printed, sorted keys, absent optionals left out. Decoding fails (throws
    // DecodingError) on a missing required key, a wrong type or an unknown enumeration text.
    std::string encode() const;
    static OSImage decode(std::string_view json);

    // The order of the lists a user chooses from.
    static bool precedes(const OSImage& a, const OSImage& b);

    friend bool operator==(const OSImage&, const OSImage&) = default;
};

// Sorts by createdAt, newest first, keeping the order of equal dates.
void sortNewestFirst(std::vector<OSImage>& images);

// "26100…" → "24H2" and so on; otherwise the first five characters.
std::string windowsReleaseName(std::string_view build);
// Texts compared with digit runs as numbers.
int compareNumerically(std::string_view a, std::string_view b);

enum class Download : int {
    macOS, windows, ubuntu, fedora, centOS, popOS, kali, briselOS, omarchy, ubuntuServer,
    macOS26, macOS15, macOS14, macOS13, ubuntu2404, fedora43, agentOS
};
inline constexpr Download allDownloads[] = {
    Download::macOS,        Download::windows, Download::ubuntu,  Download::fedora,  Download::centOS, Download::popOS,
    Download::kali,         Download::briselOS, Download::omarchy, Download::ubuntuServer, Download::macOS26,
    Download::macOS15,      Download::macOS14, Download::macOS13, Download::ubuntu2404, Download::fedora43,
    Download::agentOS};
std::string_view downloadKey(Download download);
std::optional<Download> downloadFromKey(std::string_view key);

struct OSImageSource {
    struct Image {
        std::string name;
        friend bool operator==(const Image&, const Image&) = default;
        friend auto operator<=>(const Image&, const Image&) = default;
    };
    struct File {
        std::filesystem::path path;
        friend bool operator==(const File&, const File&) = default;
        friend auto operator<=>(const File&, const File&) = default;
    };
    std::variant<Download, Image, File> value;

    static OSImageSource download(Download d) { return {d}; }
    static OSImageSource image(std::string name) { return {Image{std::move(name)}}; }
    static OSImageSource file(std::filesystem::path path) { return {File{std::move(path)}}; }

    // "download:<key>", the image's name, or "file:<path>"; also the owner of a partial download.
    std::string key() const;
    static OSImageSource fromKey(std::string_view key);
    const Download* asDownload() const { return std::get_if<Download>(&value); }

    friend bool operator==(const OSImageSource&, const OSImageSource&) = default;
    friend auto operator<=>(const OSImageSource&, const OSImageSource&) = default;
};

struct OSImageDestination {
    enum class Kind { machine, folder, baseOS };
    Kind kind = Kind::baseOS;
    std::filesystem::path url;  // machine, folder

    static OSImageDestination machine(std::filesystem::path folder) { return {Kind::machine, std::move(folder)}; }
    static OSImageDestination chosenFolder(std::filesystem::path folder) { return {Kind::folder, std::move(folder)}; }
    static OSImageDestination baseOS() { return {Kind::baseOS, {}}; }

    friend bool operator==(const OSImageDestination&, const OSImageDestination&) = default;
    friend auto operator<=>(const OSImageDestination&, const OSImageDestination&) = default;
};

struct OSImageWork {
    OSImageSource source;
    OSImageDestination destination;
    friend bool operator==(const OSImageWork&, const OSImageWork&) = default;
    friend auto operator<=>(const OSImageWork&, const OSImageWork&) = default;
};

struct OSImageOffer {
    std::string build;
    std::optional<std::string> language;
    std::string fileName;
    std::optional<std::string> version;
    friend bool operator==(const OSImageOffer&, const OSImageOffer&) = default;
};

struct MacOSRelease {
    std::string version;
    std::string build;
    std::string image;  // URL
    int64_t size = 0;
    std::string sha1;

    // The four fixed restore images, newest first (hosts from the release hosts setting).
    static std::vector<MacOSRelease> all();
    // Throws InstallError damagedDownload naming "macOS <version>" when the SHA-1 differs.
    void checkDownload(const std::filesystem::path& file) const;
};

}  // namespace brisel
