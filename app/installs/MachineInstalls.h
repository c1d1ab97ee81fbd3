#pragma once
// The install run: a machine made for an install has a bundle without a system until the run gets
// its image (a built-in download, a kept base system or a chosen file), prepares the bundle with
// disks, firmware, answers and install media, records the installer and starts the machine. Also
// what the library does around pending installs: resuming them at load, retrying, stopping a
// download, the progress shown for a machine and removing installers no machine waits for.
// Main thread only.
#include "app/installs/InstallBundle.h"
#include "app/installs/OSImage.h"
#include "platform/dispatch/Task.h"
#include "platform/workspace/MountTable.h"
#include "shared/model/MachineStatus.h"

#include <functional>
#include <memory>
#include <optional>

namespace brisel {

class Machine;
class MachineStore;
class OSImages;
struct MachineLocation;
class UUID;

// The work of a machine's install: none without a record; the destination follows installerPlace.
std::optional<OSImageWork> installWork(const Machine& machine);
bool isInstallRetryable(const Machine& machine);
void endInstallRun(Machine& machine, const UUID& run);

class MachineInstalls {
public:
    struct Options {
        BundlePreparation preparation;
        // Agent OS machines install through the agent tools' library.
        std::function<dispatch::Task<void>(std::shared_ptr<Machine>, UUID)> installAgentOS;
        // The mounted volumes (the kernel's table when none).
        std::function<std::vector<workspace::Mount>()> mounts;
        // A volume's UUID text from its device (libblkid's when none).
        std::function<std::optional<std::string>(const workspace::Mount&)> volumeUUID;
    };

    MachineInstalls(MachineStore& store, OSImages& images, Options options = {});
    // Becomes the store's install, resume, stop and installer clean-up.
    void attach();

    dispatch::Task<void> install(std::shared_ptr<Machine> machine);
    void resumeInstalls();
    bool canRetryInstall(const Machine& machine) const;
    void retryInstall(std::shared_ptr<Machine> machine);
    std::optional<InstallStatus> installProgress(const Machine& machine) const;
    void stopGettingFile(Machine& machine);
    void stopInstall(Machine& machine);
    void removeUnclaimedInstallers();
    bool isOnDisconnectedDrive(const MachineLocation& location) const;

private:
    bool isInStore(const Machine& machine) const;
    void fail(Machine& machine, const UUID& run, std::exception_ptr error);

    MachineStore& m_store;
    OSImages& m_images;
    Options m_options;
};

}  // namespace brisel
