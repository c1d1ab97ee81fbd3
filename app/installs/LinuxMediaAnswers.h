#pragma once
// The answers that make the Ubuntu, Fedora and CentOS Stream installers run without a person: the
// Ubuntu autoinstall user-data (with the script that gives the installed system the live system's
// kernel) and the kickstart file. The installed systems have no account: cloud-init makes it on the
// first start.
#include "shared/model/LinuxSetup.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::LinuxMedia {

std::string autoinstall(bool installsUpdates, bool isTerminal, bool swapsKernel);
std::string ubuntuKernelScript(bool installsUpdates);
std::string kickstart(LinuxDistribution distribution, std::string_view version, bool installsUpdates, bool isTerminal);

// Pop!_OS: the script the live system runs from the answers disk. Kali Linux and Brisel OS: the
// Debian installer's preseed and the script its late command runs.
std::string popOSInstallScript(bool installsUpdates);
std::string kaliPreseed(bool installsUpdates, bool isTerminal);
std::string kaliInstallScript(bool isTerminal);
std::string briselOSPreseed(bool installsUpdates);
std::string briselOSInstallScript();

// Omarchy: the installer's configuration for a disk of `diskSize` bytes, the live system's
// user-data that runs the install and then ours, and our part (brisel-install.sh).
std::string archinstallConfiguration(int64_t diskSize);
std::string omarchyUserData();
std::string omarchyInstallScript();

}  // namespace brisel::LinuxMedia
