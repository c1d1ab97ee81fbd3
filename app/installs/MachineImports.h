#pragma once
// What the library's import jobs ask of the system: whether another process still holds a machine's
// files (the other app may still run it).
#include "app/installs/ParallelsVM.h"
#include "app/library/MachineLimits.h"
#include "app/library/MachineSettings.h"
#include "foundation/UUID.h"
#include "shared/model/BaseImage.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace brisel {

class ImportCancellation;
struct ParallelsDisk;

// A machine of another app chosen for import, as the import sheet gets it: the machine read from its
// folder, or the error reading it gave.
struct ImportRequest {
    UUID id;
    std::variant<ParallelsVM, std::exception_ptr> result;
    std::optional<std::filesystem::path> location;

    // Reads the folder; never throws (a failure is kept in `result`).
    static ImportRequest make(const std::filesystem::path& bundle, std::optional<std::filesystem::path> location);
};

// What the import sheet settles for the new machine.
struct ImportPlan {
    BaseImage base;
    MachineLimits limits;
    NewMachineHardware hardware;
};

// Copies the Parallels disk, expanded, into `fd` and forces it to storage. Throws the writer's errors,
// dispatch::Cancelled once the job is cancelled, or std::system_error (EIO) when the data can't be
// forced to storage.
void writeExpandedDisk(const ParallelsDisk& disk, int fd, const std::function<void(double)>& progress,
                       const ImportCancellation& cancellation);

// True when another process has one of `anyOpen` open in any way, or one of `openForWriting` open for
// writing. Files that can't be examined, and this process's own, don't count; never fails.
bool filesInUse(const std::vector<std::filesystem::path>& anyOpen,
                const std::vector<std::filesystem::path>& openForWriting);
// The same over a given /proc (tests and the fuzz target give their own).
bool filesInUse(const std::vector<std::filesystem::path>& anyOpen,
                const std::vector<std::filesystem::path>& openForWriting, const std::filesystem::path& proc);

}  // namespace brisel
