#pragma once
// Linux account names, the distributions and editions the system offers, and the answer-disk images
// that guide unattended installs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

std::optional<std::string> linuxUserNameProblem(std::string_view name);
std::optional<std::string> suggestedLinuxUserName(std::string_view proposed);

enum class LinuxEdition { desktop, terminal };
std::string_view linuxEditionText(LinuxEdition edition);
std::optional<LinuxEdition> linuxEditionFromText(std::string_view text);

enum class LinuxDistribution { ubuntu, fedora, centOS, popOS, kali, briselOS, omarchy };
inline constexpr LinuxDistribution allLinuxDistributions[] = {
    LinuxDistribution::ubuntu, LinuxDistribution::fedora, LinuxDistribution::centOS, LinuxDistribution::popOS,
    LinuxDistribution::kali,   LinuxDistribution::briselOS, LinuxDistribution::omarchy};
std::string_view linuxDistributionText(LinuxDistribution distribution);
std::optional<LinuxDistribution> linuxDistributionFromText(std::string_view text);
std::string linuxDistributionDisplayName(LinuxDistribution distribution, std::optional<LinuxEdition> edition);

enum class TerminalOnlyRule { userChooses, always, never };
TerminalOnlyRule linuxTerminalOnlyRule(LinuxDistribution distribution, std::optional<LinuxEdition> edition);
bool linuxNeedsLiveKernel(LinuxDistribution distribution, std::string_view version, bool terminal);

// The image size in MiB for the files below `folder`: 16 below 10 MiB, else a quarter more plus 4.
uint64_t folderImageSize(const std::filesystem::path& folder);

// Writes an MBR-partitioned FAT image of `folder` named `volumeName` to `destination`. A tool that
// cannot be started throws its system error; a failed or missing image throws
// BriselError(`failureClause`). The source folder stays.
void makeDiskImage(const std::filesystem::path& destination, const std::filesystem::path& folder,
                   const std::string& volumeName, const std::string& failureClause);

}  // namespace brisel
