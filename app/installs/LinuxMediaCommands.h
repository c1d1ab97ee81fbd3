#pragma once
// The work every unattended Linux install does on the installed system before it powers off
// (cloud-init's settings, the edition's settings, the shared folders' mount), and the first-start
// service for systems without cloud-init. `root` is where the installed system is mounted ("" when
// the commands run inside it); `inTarget` goes in front of programs that must run inside it.
#include "shared/model/LinuxSetup.h"

#include <string>
#include <string_view>
#include <vector>

namespace brisel::LinuxMedia {

// The fstab line that mounts the share named "brisel" at /media/Brisel when first used.
inline constexpr std::string_view sharedFoldersLine =
    "brisel /media/Brisel virtiofs rw,nofail,x-systemd.automount,x-gvfs-show,x-gvfs-name=Brisel 0 0";

std::vector<std::string> postInstallCommands(LinuxDistribution distribution, std::string_view root, bool isTerminal,
                                             std::string_view inTarget);
std::vector<std::string> terminalCommands(LinuxDistribution distribution, std::string_view root, std::string_view inTarget);
std::vector<std::string> desktopCommands(LinuxDistribution distribution, std::string_view root, std::string_view inTarget);
std::string xfconfChannelCommand(std::string_view name, std::string_view body, std::string_view folder);

// Shell text that installs the first-start service under `root` and enables it with `enable`.
std::string firstStartSetup(std::string_view root, const std::vector<std::string>& ordering, std::string_view enable);
// The unit's ordering lines for the systems that use the first-start service (Kali Linux offline,
// Brisel OS, Omarchy).
std::vector<std::string> firstStartOrdering(LinuxDistribution distribution);

}  // namespace brisel::LinuxMedia
