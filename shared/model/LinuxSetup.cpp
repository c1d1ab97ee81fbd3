#include "shared/model/LinuxSetup.h"

#include "shared/model/DecodingError.h"
#include "platform/tools/Tools.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>

namespace brisel {

namespace fs = std::filesystem;

namespace {

// Characters as a reader counts them: grapheme clusters.
int32_t characterCount(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return unicode.countChar32();
    characters->setText(unicode);
    int32_t count = 0;
    for (int32_t at = characters->next(); at != icu::BreakIterator::DONE; at = characters->next()) ++count;
    return count;
}

bool lowerASCII(char c) { return c >= 'a' && c <= 'z'; }
bool digitASCII(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<std::string_view, 30> reservedNames = {
    "root",  "daemon", "bin",    "sys",    "sync",   "games",   "man",  "lp",   "mail", "news",
    "uucp",  "proxy",  "www-data", "backup", "list", "irc",     "nobody", "systemd-network", "messagebus", "syslog",
    "admin", "adm",    "sudo",   "wheel",  "users",  "ubuntu",  "fedora", "gdm",  "sshd", "polkitd"};

}  // namespace

std::optional<std::string> linuxUserNameProblem(std::string_view name) {
    if (name.empty()) return "Enter a user name.";
    if (characterCount(name) > 32) return "A Linux user name can have at most 32 characters.";
    if (!lowerASCII(name.front()) && name.front() != '_') return "A Linux user name starts with a lowercase letter.";
    for (char c : name)
        if (!lowerASCII(c) && !digitASCII(c) && c != '-' && c != '_')
            return "A Linux user name can have only lowercase letters, digits, hyphens and underscores.";
    if (std::find(reservedNames.begin(), reservedNames.end(), name) != reservedNames.end())
        return "Linux keeps \xE2\x80\x9C" + std::string(name) + "\xE2\x80\x9D for itself. Choose another user name.";
    return std::nullopt;
}

std::optional<std::string> suggestedLinuxUserName(std::string_view proposed) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(proposed.data(), int32_t(proposed.size()))).toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    std::string kept;
    for (char c : lowered)
        if (lowerASCII(c) || digitASCII(c) || c == '-' || c == '_' || (c >= 'A' && c <= 'Z')) kept.push_back(c);
    size_t first = kept.find_first_not_of("0123456789-");
    kept = first == std::string::npos ? std::string() : kept.substr(first);
    if (kept.size() > 32) kept.resize(32);
    if (linuxUserNameProblem(kept)) return std::nullopt;
    return kept;
}

std::string_view linuxEditionText(LinuxEdition edition) { return edition == LinuxEdition::terminal ? "terminal" : "desktop"; }

std::optional<LinuxEdition> linuxEditionFromText(std::string_view text) {
    if (text == "desktop") return LinuxEdition::desktop;
    if (text == "terminal") return LinuxEdition::terminal;
    return std::nullopt;
}

std::string_view linuxDistributionText(LinuxDistribution d) {
    switch (d) {
    case LinuxDistribution::ubuntu: return "ubuntu";
    case LinuxDistribution::fedora: return "fedora";
    case LinuxDistribution::centOS: return "centOS";
    case LinuxDistribution::popOS: return "popOS";
    case LinuxDistribution::kali: return "kali";
    case LinuxDistribution::briselOS: return "briselOS";
    case LinuxDistribution::omarchy: return "omarchy";
    }
    return "ubuntu";
}

std::optional<LinuxDistribution> linuxDistributionFromText(std::string_view text) {
    for (LinuxDistribution d : allLinuxDistributions)
        if (linuxDistributionText(d) == text) return d;
    return std::nullopt;
}

std::string linuxDistributionDisplayName(LinuxDistribution d, std::optional<LinuxEdition> edition) {
    switch (d) {
    case LinuxDistribution::ubuntu: return edition == LinuxEdition::terminal ? "Ubuntu Server" : "Ubuntu";
    case LinuxDistribution::fedora: return "Fedora";
    case LinuxDistribution::centOS: return "CentOS Stream";
    case LinuxDistribution::popOS: return "Pop!_OS";
    case LinuxDistribution::kali: return "Kali Linux";
    case LinuxDistribution::briselOS: return "Brisel OS";
    case LinuxDistribution::omarchy: return "Omarchy";
    }
    return "";
}

TerminalOnlyRule linuxTerminalOnlyRule(LinuxDistribution d, std::optional<LinuxEdition> edition) {
    if (d == LinuxDistribution::popOS || d == LinuxDistribution::briselOS || d == LinuxDistribution::omarchy)
        return TerminalOnlyRule::never;
    if (!edition) return TerminalOnlyRule::userChooses;
    return *edition == LinuxEdition::terminal ? TerminalOnlyRule::always : TerminalOnlyRule::never;
}

bool linuxNeedsLiveKernel(LinuxDistribution d, std::string_view version, bool terminal) {
    if (d != LinuxDistribution::ubuntu || terminal) return false;
    size_t digits = 0;
    while (digits < version.size() && digitASCII(version[digits])) ++digits;
    if (digits == 0 || digits > 9) return false;
    return std::stoi(std::string(version.substr(0, digits))) < 26;
}

uint64_t folderImageSize(const fs::path& folder) {
    uint64_t sum = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code itemError;
        if (it->is_regular_file(itemError)) {
            uint64_t size = it->file_size(itemError);
            if (!itemError) sum += size;
        }
    }
    constexpr uint64_t mib = 1 << 20;
    if (sum < 10 * mib) return 16;
    return (sum / mib) * 5 / 4 + 4;
}

void makeDiskImage(const fs::path& destination, const fs::path& folder, const std::string& volumeName,
                   const std::string& failureClause) {
    fs::path output = destination;
    output.replace_extension(".cdr");
    std::error_code error;
    fs::remove(output, error);
    try {
        tools::makeFATImage(output, folder, volumeName, folderImageSize(folder));
    } catch (const tools::Failure&) {
        throw BriselError(failureClause);
    }
    if (!fs::exists(output, error)) throw BriselError(failureClause);
    if (output == destination) return;
    fs::remove(destination, error);
    fs::rename(output, destination);  // throws the file system's error
}

}  // namespace brisel
