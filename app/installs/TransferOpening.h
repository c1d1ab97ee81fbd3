#pragma once
// Opening a transfer file: the archive becomes a new machine of the library on this computer, with a
// new identity, a free name, the user's Downloads folder shared and its processors and memory fitted
// to this computer.
#include "app/installs/MachineTransfer.h"

#include "platform/dispatch/Task.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace brisel {

class Machine;
class MachineStore;
struct BaseImage;

namespace MachineTransfer {

// The entries a transfer file may bring: every guest kind's machine files, config.json and base.json.
const std::set<std::string>& acceptedNames();

// The limits of a machine of this base on this computer (the library's machine limits).
struct ArrivalLimits {
    int64_t cpuLower = 1;
    int64_t cpuUpper = 1;
    // Memory in MiB fitted into the limits (whole GiB where the base needs them).
    std::function<uint64_t(uint64_t mebibytes)> roundMemoryMB;
};

struct Arrival {
    std::filesystem::path downloads;                                                  // the user's Downloads folder
    std::function<std::optional<ArrivalLimits>(const BaseImage&)> limits;             // none: left as they are
    Progress progress;
    IsCancelled isCancelled;
};

// Unpacks, makes the configuration this computer's own, places the bundle under a free name in the
// library's "Virtual Machines" folder and adds the machine to the store. Throws TransferError,
// BriselError, dispatch::Cancelled or the file system's error; a failure leaves no staging folder.
std::shared_ptr<Machine> openTransferFile(const std::filesystem::path& file, MachineStore& store, const Arrival& arrival);

// The same from the library: waits for its one job slot ("Adding “<name>”" in the machines folder),
// unpacks in the background with the slot's progress and cancellation, and frees the slot on every
// way out.
dispatch::Task<std::shared_ptr<Machine>> openTransferFileInLibrary(std::filesystem::path file, MachineStore& store,
                                                                  Arrival arrival);

// "name", or "name 2", "name 3", … : the first that no machine of the store has.
std::string copyName(const std::string& name, const MachineStore& store);

}  // namespace MachineTransfer
}  // namespace brisel
