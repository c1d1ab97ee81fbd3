#pragma once
// config.json in a machine bundle, shared by the app and the machine process. Every write takes the
// bundle's config lock (".config.json.lock"), reads what is on disk, applies its change and replaces
// the file atomically, so that two processes changing different settings both keep their change, and
// keys a newer version wrote survive.
#include "shared/model/MachineConfig.h"

#include <filesystem>
#include <functional>

namespace brisel {

class MachineConfigFile {
public:
    static std::filesystem::path path(const std::filesystem::path& folder) { return folder / "config.json"; }

    // Reads and decodes the file; an empty account password is taken from the machine's keychain item.
    // Throws DecodingError or FoundationError.
    static MachineConfig read(const std::filesystem::path& folder);

    // Writes `config` whole. A non-empty account password goes to the keychain first and is blanked
    // in the file only when that succeeded. Throws FoundationError when the file cannot be written.
    static void write(const std::filesystem::path& folder, const MachineConfig& config);

    // Reads the file under the lock, lets `change` edit it and writes it back; returns what was
    // written. The password stays in the keychain unless `change` sets a new one.
    static MachineConfig update(const std::filesystem::path& folder, const std::function<void(MachineConfig&)>& change);

private:
    static void writeLocked(const std::filesystem::path& folder, MachineConfig config);
};

}  // namespace brisel
