#pragma once
// Boot menus of Linux install disks: before a new machine first starts from its disk, the disk's GRUB
// menu is replaced, inside the image file and in place, by one entry that starts the installer at
// once with the arguments that make it find its answers disk. Refusals are BriselError clauses.
#include "shared/model/LinuxSetup.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::LinuxMedia {

// Added to the kernel arguments of the Ubuntu, Fedora/CentOS and Pop!_OS menus.
inline constexpr std::string_view consoleArguments = "plymouth.ignore-serial-consoles console=hvc0 console=tty0";

// A grub.cfg larger than this is no menu we know; it is never read into memory whole.
inline constexpr uint64_t menuSizeLimit = 1u << 20;

void rewriteBootMenu(const std::filesystem::path& iso, LinuxDistribution distribution, bool isTerminal);

// Overwrites the file at `path` in the image with `text`, filled with line feeds to the file's own
// length, after checking that the file begins with `expectedStart`. Copies of the old bytes inside
// the file `alsoInside` (a FAT image on the disk, when present) are overwritten too.
void replaceInPlace(std::string_view path, const std::filesystem::path& iso, std::string_view expectedStart,
                    std::string_view text, std::optional<std::string_view> alsoInside = std::nullopt);

std::string ubuntuMenu(bool isTerminal);
std::string fedoraMenu(std::string_view label);
// Built from the disk's own /boot/grub/grub.cfg; nothing when it lacks a kernel or initrd line
// (Omarchy: its archlinux entry).
std::optional<std::string> popOSMenu(std::string_view grubConfiguration);
std::optional<std::string> debianMenu(std::string_view grubConfiguration, LinuxDistribution distribution);
std::optional<std::string> omarchyMenu(std::string_view grubConfiguration);

}  // namespace brisel::LinuxMedia
