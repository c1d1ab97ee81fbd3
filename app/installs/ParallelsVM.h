#pragma once
// Parallels Desktop machines on this computer: the list the import offers, and one machine's bundle
// read into what the import needs (its system, CPUs, memory and disk), or refused with the reason.
#include "app/installs/ParallelsDisk.h"
#include "shared/model/BaseManifest.h"
#include "shared/model/GuestOS.h"
#include "shared/model/LinuxSetup.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

struct ParallelsListing {
    std::string name;
    std::filesystem::path bundle;
    friend bool operator==(const ParallelsListing&, const ParallelsListing&) = default;

    // Parallels Desktop's list of machines and the "Parallels" folder of the home folder, sorted by name.
    static std::vector<ParallelsListing> all();
    static std::vector<ParallelsListing> all(const std::filesystem::path& machineList, const std::filesystem::path& home);
};

struct ParallelsVM {
    ImportSource source = ImportSource::parallels;
    std::filesystem::path bundle;
    std::string name;
    GuestOS guest = GuestOS::linux;
    std::optional<LinuxDistribution> distribution;
    std::string id;
    std::optional<int64_t> cpuCount;
    std::optional<uint64_t> memorySize;
    ParallelsDisk disk;
    std::optional<std::string> installedVersion;

    // Throws ParallelsImportError, or the file error when machw.bin can't be read.
    static ParallelsVM read(const std::filesystem::path& bundle);
    // A macOS guest's hardware model, machine identifier and auxiliary storage, copied into `folder`.
    void copyMacFiles(const std::filesystem::path& folder) const;
};

// Whether another process has one of `anyMode` open at all, or one of `forWriting` open for writing.
bool isOpenElsewhere(const std::vector<std::filesystem::path>& anyMode, const std::vector<std::filesystem::path>& forWriting);

}  // namespace brisel
