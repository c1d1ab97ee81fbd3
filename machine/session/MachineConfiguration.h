#pragma once
// Building the virtualization layer's configuration of a machine: the Linux builder, the one
// directory share every guest sees its folders through, and the small rules both builders share.
#include "platform/virtualization/VirtualMachineConfiguration.h"
#include "shared/model/MachineConfig.h"
#include "shared/model/MachineHardware.h"
#include "shared/model/SharedFolder.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

namespace MachineConfiguration {

// The one share of a file-system device: the caller's named directories, the tools folder as
// "Brisel Tools" (read-only), the agent folder as "Agent", then the user's folders that have a
// usable name and location. Earlier entries win a name; nothing here fails.
std::map<std::string, virtualization::SharedDirectory> directoryShare(
    const std::vector<SharedFolder>& sharedFolders, const std::optional<std::filesystem::path>& toolsFolder,
    const std::map<std::string, virtualization::SharedDirectory>& namedShares,
    const std::optional<virtualization::SharedDirectory>& agentFolder);

struct LinuxDevices {
    std::filesystem::path folder;
    std::filesystem::path disk;
    std::string name;
    int64_t cpuCount = 0;
    uint64_t memorySize = 0;
    bool speakers = false;
    bool microphone = false;
    bool separateSound = false;
    std::optional<std::string> macAddress;
    std::vector<SharedFolder> sharedFolders;
    std::optional<std::filesystem::path> toolsFolder;
    std::map<std::string, virtualization::SharedDirectory> clipboardShares;
    std::optional<virtualization::SharedDirectory> agentFolder;
    std::optional<std::filesystem::path> installMedia;
    std::optional<std::array<uint8_t, 16>> installMediaID;
    std::vector<std::filesystem::path> readOnlyDisks;
    std::optional<std::filesystem::path> consoleLog;
    std::optional<std::filesystem::path> consoleInput;
    // The spice agent's console port, made by the caller.
    std::optional<virtualization::ConsolePort> agentPort;
    bool hasNetwork = false;
    // The Linux GPU bridge's device; used on hosts with macOS 27 or later.
    std::optional<virtualization::CustomVirtioDevice> gpu;
    virtualization::DiskSynchronizationMode diskSynchronization = virtualization::DiskSynchronizationMode::full;
    bool rosetta = false;
    bool nestedVirtualization = false;
};

// A validated configuration of a Linux machine; throws the first error met (writing a new machine
// identifier, creating the variable store, attaching a disk, opening the console log, validation).
virtualization::VirtualMachineConfiguration linux(const LinuxDevices& devices);

// The Mac's main screen as a display that follows it needs it.
struct MainScreen {
    double backingScaleFactor = 1;
    int64_t pixelsPerInch = 110;
};
// The size a macOS guest's display takes: the user's fixed display when there is one, else the
// display for the main screen at 1440 × 900 points, else 1920 × 1200 at 80 pixels per inch.
MacDisplay macDisplayForScreen(const std::optional<MainScreen>& screen);
// The display that follows the Mac's screen; guests before macOS 14 on a Retina screen get the
// largest display they handle well.
MacDisplay macDisplayFromMainScreen(const std::optional<MainScreen>& screen, std::optional<int64_t> guestMajorVersion);

// A validated configuration of a macOS machine from its settings, the run's hardware and the two
// folders (identity files come from the base folder and are never written here). Throws the file
// system's error for an unreadable identity file, BriselError "can't go on" for a refused one, the
// layer's error for a disk that can't be attached or a refused configuration.
virtualization::VirtualMachineConfiguration macOS(
    const MachineConfig& config, const MachineHardware& hardware, const std::filesystem::path& folder,
    const std::filesystem::path& baseFolder, const std::optional<std::filesystem::path>& toolsFolder,
    const std::optional<std::filesystem::path>& toolsDisk,
    const std::map<std::string, virtualization::SharedDirectory>& namedShares,
    const std::optional<virtualization::SharedDirectory>& agentFolder,
    const std::optional<MainScreen>& screen);

// The machine identifier kept in "machine-identifier.bin": read back when usable, else made and
// written atomically (a failed write throws).
virtualization::MachineIdentifier machineIdentifier(const std::filesystem::path& folder);
// Processors and memory within the layer's limits, memory in whole MiB.
int64_t clampedCPUCount(int64_t wanted);
uint64_t clampedMemorySize(uint64_t wanted);
// The name trimmed, at most 64 characters as a reader counts them; "Brisel" for a blank name.
std::string machineLabel(const std::string& name);
void createVariableStore(const std::filesystem::path& path);
virtualization::DiskImageAttachment diskAttachment(const std::filesystem::path& path, bool readOnly);
// Half the host's memory, 4 to 16 GiB, within the layer's limits.
uint64_t installerMemorySize();

}  // namespace MachineConfiguration
}  // namespace brisel
