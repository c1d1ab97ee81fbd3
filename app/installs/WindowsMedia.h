#pragma once
// Windows installation media: the newest Windows 11 for Arm in Microsoft's products catalogue, the
// SHA-1 check of its ESD, the installer disc image built from the ESD, and the language of the
// Windows in an ESD, a WIM or an installation ISO. Failures are BriselError clauses.
#include "platform/dispatch/Task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {
class Client;
}

namespace brisel::WindowsMedia {

struct Download {
    std::string fileName;
    std::string url;
    std::string sha1;
    int64_t size = 0;
    std::string language;  // lower case

    std::string build() const;
    friend bool operator==(const Download&, const Download&) = default;
};

// The catalogue's address (the link service's host is a setting).
std::string catalogURL();
void setCatalogHost(std::string host);

std::string elementText(std::string_view name, std::string_view text);
std::vector<Download> parseCatalog(std::string_view text);
std::optional<std::string> catalogLanguage(const std::string& wanted, const std::vector<Download>& entries);
// The entry for the first wanted language that the catalogue has (then "en-us").
std::optional<Download> choose(const std::vector<std::string>& languages, const std::vector<Download>& entries);

// Fetches and unpacks the catalogue (a CAB or any archive libarchive reads) and chooses.
dispatch::Task<Download> newestDownload(std::vector<std::string> languages, http::Client* client = nullptr);
// Unpacks the archive's regular files and folders into `folder`; entries with absolute paths,
// "..", links or devices are refused. Throws BriselError "<tool> failed".
void unpack(const std::filesystem::path& archive, const std::filesystem::path& folder);

void verifySHA1(const std::filesystem::path& file, const std::string& expected);

using ExportList = std::vector<std::pair<int32_t, bool>>;
// The installer disc image (FAT32 in an MBR partition) made from an ESD in the work folder.
void makeInstaller(const std::filesystem::path& esd, const std::filesystem::path& work, const std::filesystem::path& output,
                   bool removingESD, const std::function<void(double)>& progress);
std::optional<std::string> defaultLanguage(const std::filesystem::path& wim);
// Reads sources/install.wim or install.esd of a UDF installation ISO with 7zz.
std::optional<std::string> defaultLanguageOfISO(const std::filesystem::path& iso);

// A language tag in canonical case ("de-DE", "zh-Hans-CN"), or nothing when it is not well-formed.
std::optional<std::string> canonicalLanguage(std::string_view tag);

inline constexpr uint64_t partSize = 3'800'000'000ull;

}  // namespace brisel::WindowsMedia
