#include "app/installs/OSImage.h"

#include "app/installs/InstallError.h"
#include "app/installs/LinuxRelease.h"
#include "app/installs/ReleaseChecksums.h"
#include "shared/model/DecodingError.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brisel {

namespace {

using Json = nlohmann::json;
using ordered = nlohmann::ordered_json;

const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

[[noreturn]] void fail(DecodingError::Kind kind, const char* key, const std::string& sentence) {
    throw DecodingError(kind, key, sentence);
}

std::string requiredText(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) fail(DecodingError::Kind::missingKey, key, std::string("No value for “") + key + "”.");
    if (!value->is_string()) fail(DecodingError::Kind::typeMismatch, key, std::string("“") + key + "” isn't text.");
    return value->get<std::string>();
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
    if (!member(object, key)) return std::nullopt;
    return requiredText(object, key);
}

bool requiredBool(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) fail(DecodingError::Kind::missingKey, key, std::string("No value for “") + key + "”.");
    if (!value->is_boolean()) fail(DecodingError::Kind::typeMismatch, key, std::string("“") + key + "” isn't true or false.");
    return value->get<bool>();
}

}  // namespace

std::string_view downloadKey(Download download) {
    static constexpr std::string_view keys[] = {"macOS",   "windows",  "ubuntu",  "fedora",       "centOS",  "popOS",
                                                "kali",    "briselOS", "omarchy", "ubuntuServer", "macOS26", "macOS15",
                                                "macOS14", "macOS13",  "ubuntu2404", "fedora43",  "agentOS"};
    return keys[static_cast<size_t>(download)];
}

std::optional<Download> downloadFromKey(std::string_view key) {
    for (Download download : allDownloads)
        if (downloadKey(download) == key) return download;
    return std::nullopt;
}

std::string OSImageSource::key() const {
    if (auto download = std::get_if<Download>(&value)) return "download:" + std::string(downloadKey(*download));
    if (auto image = std::get_if<Image>(&value)) return image->name;
    return "file:" + std::get<File>(value).path.string();
}

OSImageSource OSImageSource::fromKey(std::string_view key) {
    if (key.starts_with("download:"))
        if (auto download = downloadFromKey(key.substr(9))) return OSImageSource::download(*download);
    if (!key.starts_with("file:")) return OSImageSource::image(std::string(key));
    return OSImageSource::file(std::string(key.substr(5)));
}

std::string windowsReleaseName(std::string_view build) {
    std::string_view prefix = build.substr(0, std::min<size_t>(5, build.size()));
    if (prefix == "26100") return "24H2";
    if (prefix == "26200") return "25H2";
    if (prefix == "26300") return "26H1";
    return std::string(prefix);
}

std::string OSImage::buildText() const {
    if (guest == GuestOS::windows && !build.empty() && build[0] >= '0' && build[0] <= '9' &&
        build.find('.') != std::string::npos)
        return windowsReleaseName(build);
    return build;
}

namespace {

// The first two non-empty pieces of a dotted build ("26.04.1" gives "26" and "04").
std::vector<std::string_view> releasePieces(std::string_view build) {
    std::vector<std::string_view> pieces;
    while (pieces.size() < 2 && !build.empty()) {
        size_t dot = build.find('.');
        std::string_view piece = build.substr(0, dot);
        if (!piece.empty()) pieces.push_back(piece);
        build = dot == std::string_view::npos ? std::string_view() : build.substr(dot + 1);
    }
    return pieces;
}

}  // namespace

std::optional<Download> OSImage::serverDownload() const {
    if (guest != GuestOS::linux || distribution != LinuxDistribution::ubuntu) return std::nullopt;
    if (edition == LinuxEdition::terminal || isInstalledByUser.value_or(false)) return std::nullopt;
    const std::string server = LinuxRelease::ubuntuServer().build;
    if (releasePieces(build) == releasePieces(server)) return Download::ubuntuServer;
    return std::nullopt;
}

std::string OSImage::displayName() const {
    switch (guest) {
    case GuestOS::macOS: return "macOS " + version + " (" + build + ")";
    case GuestOS::windows: return "Windows " + version + " (" + buildText() + ")";
    case GuestOS::linux:
        if (isInstalledByUser.value_or(false)) return version;
        return (distribution ? linuxDistributionDisplayName(*distribution, edition) : std::string("Linux")) + " " + version;
    }
    return version;
}

std::string OSImage::encode() const {
    Json object = Json::object();
    object["guest"] = std::string(guestOSText(guest));
    if (distribution) object["distribution"] = std::string(linuxDistributionText(*distribution));
    object["version"] = version;
    object["build"] = build;
    object["fileName"] = fileName;
    object["isDVD"] = isDVD;
    if (language) object["language"] = *language;
    object["origin"] = origin;
    object["createdAt"] = formatISO8601(createdAt, ISO8601Fraction::milliseconds);
    if (minimumCPUCount) object["minimumCPUCount"] = *minimumCPUCount;
    if (minimumMemorySize) object["minimumMemorySize"] = *minimumMemorySize;
    if (isInstalledByUser) object["isInstalledByUser"] = *isInstalledByUser;
    if (edition) object["edition"] = std::string(linuxEditionText(*edition));
    return object.dump(2) + "\n";  // nlohmann's object keeps its keys sorted
}

OSImage OSImage::decode(std::string_view json) {
    Json object = Json::parse(json, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        throw DecodingError(DecodingError::Kind::corruptedData, "", "The data isn't a JSON object.");
    OSImage image;
    auto guest = guestOSFromText(requiredText(object, "guest"));
    if (!guest) fail(DecodingError::Kind::corruptedData, "guest", "Unknown guest system.");
    image.guest = *guest;
    if (auto text = optionalText(object, "distribution")) {
        auto distribution = linuxDistributionFromText(*text);
        if (!distribution) fail(DecodingError::Kind::corruptedData, "distribution", "Unknown distribution.");
        image.distribution = *distribution;
    }
    image.version = requiredText(object, "version");
    image.build = requiredText(object, "build");
    image.fileName = requiredText(object, "fileName");
    image.isDVD = requiredBool(object, "isDVD");
    image.language = optionalText(object, "language");
    image.origin = requiredText(object, "origin");
    const std::string date = requiredText(object, "createdAt");
    auto parsed = parseISO8601(date);
    if (!parsed || !(date.ends_with("Z"))) fail(DecodingError::Kind::corruptedData, "createdAt", "Invalid date: " + date);
    image.createdAt = *parsed;
    if (const Json* count = member(object, "minimumCPUCount")) {
        if (!count->is_number_integer()) fail(DecodingError::Kind::typeMismatch, "minimumCPUCount", "Not a whole number.");
        if (count->is_number_unsigned() && count->get<uint64_t>() > uint64_t(INT64_MAX))
            fail(DecodingError::Kind::typeMismatch, "minimumCPUCount", "Too large.");
        image.minimumCPUCount = count->get<int64_t>();
    }
    if (const Json* memory = member(object, "minimumMemorySize")) {
        if (!memory->is_number_unsigned()) fail(DecodingError::Kind::typeMismatch, "minimumMemorySize", "Not a size.");
        image.minimumMemorySize = memory->get<uint64_t>();
    }
    if (const Json* flag = member(object, "isInstalledByUser")) {
        if (!flag->is_boolean()) fail(DecodingError::Kind::typeMismatch, "isInstalledByUser", "Not true or false.");
        image.isInstalledByUser = flag->get<bool>();
    }
    if (auto text = optionalText(object, "edition")) {
        auto edition = linuxEditionFromText(*text);
        if (!edition) fail(DecodingError::Kind::corruptedData, "edition", "Unknown edition.");
        image.edition = *edition;
    }
    return image;
}

void sortNewestFirst(std::vector<OSImage>& images) {
    std::stable_sort(images.begin(), images.end(), [](const OSImage& a, const OSImage& b) { return a.createdAt > b.createdAt; });
}

int compareNumerically(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            size_t ei = si, ej = sj;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            if (int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj)); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool OSImage::precedes(const OSImage& a, const OSImage& b) {
    auto rank = [](const OSImage& image) {
        switch (image.guest) {
        case GuestOS::windows: return 0;
        case GuestOS::macOS: return 1;
        case GuestOS::linux: return image.distribution ? 2 + static_cast<int>(*image.distribution) : 9;
        }
        return 9;
    };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    int names = compareNumerically(a.displayName(), b.displayName());
    if (names != 0) return names > 0;
    return a.createdAt > b.createdAt;
}

std::vector<MacOSRelease> MacOSRelease::all() {
    const std::string host = ReleaseHosts::current().apple;
    return {
        {"26.6.2", "25G83",
         host + "/2026SummerFCS/fullrestores/140-75212/A2A24B94-1FC1-45A3-93F7-C51B02AF1F4D/UniversalMac_26.6.2_25G83_Restore.ipsw",
         19'772'231'540, "4833c12d9d8d330d47216edbcaaf8cb4b926c99a"},
        {"15.6.1", "24G90",
         host + "/2025SummerFCS/fullrestores/093-10809/CFD6DD38-DAF0-40DA-854F-31AAD1294C6F/UniversalMac_15.6.1_24G90_Restore.ipsw",
         16'814'137'790, "a19ba56bb931769580060647a466c5b2d09da761"},
        {"14.6.1", "23G93",
         host + "/2024SummerFCS/fullrestores/062-52859/932E0A8F-6644-4759-82DA-F8FA8DEA806A/UniversalMac_14.6.1_23G93_Restore.ipsw",
         14'790'601'661, "eb53bb5843675c4ab86765353322841941926c90"},
        {"13.6", "22G120",
         host + "/2023FallFCS/fullrestores/042-55833/C0830847-A2F8-458F-B680-967991820931/UniversalMac_13.6_22G120_Restore.ipsw",
         12'893'555'341, "a1675f2c8412122a5e796981571b0269a966708e"},
    };
}

void MacOSRelease::checkDownload(const std::filesystem::path& file) const {
    // Digests compare without regard to case, as every hex digest here does.
    try {
        verifySHA1(file, sha1);
    } catch (const InstallError& error) {
        if (error.kind() != InstallError::Case::damagedDownload) throw;
        throw InstallError::damagedDownload("macOS " + version);
    }
}

}  // namespace brisel
