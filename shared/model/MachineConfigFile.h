#pragma once
// config.json in a machine bundle, shared by the app and the machine process. Every write takes the
// bundle's config lock (".config.json.lock"), reads what is on disk, applies its change and replaces
// the file atomically, so that two processes changing different settings both keep their change, and
// keys a newer version wrote survive.
//
// Whoever opens a bundle reads it through read() or update(), which first finish off (roll back) a
// revert whose process died half way: otherwise the machine files of one snapshot could be seen with
// another's configuration. The app's and the machine program's load paths must read the bundle
// through here, not by decoding config.json themselves.
#include "shared/model/MachineConfig.h"

#include <filesystem>
#include <functional>

namespace brisel {

class MachineConfigFile {
public:
    // The bundle's configuration lock, exclusive (flock): held by every configuration write, by a
    // revert from its start to its end, and by the recovery of an interrupted revert. Released when
    // the holder's process ends, however it ends.
    class Lock {
    public:
        explicit Lock(const std::filesystem::path& folder);  // throws FoundationError
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        int m_fd = -1;
    };

    static std::filesystem::path path(const std::filesystem::path& folder) { return folder / "config.json"; }

    // Reads and decodes the file; an empty account password is taken from the machine's keychain item.
    // Throws DecodingError or FoundationError.
    static MachineConfig read(const std::filesystem::path& folder);

    // Writes `config` whole. A non-empty account password goes to the keychain and is blanked in the
    // file; when the keychain refuses it, the write fails with the keychain's error and config.json
    // stays as it was. Throws FoundationError (or the keychain's std::runtime_error).
    static void write(const std::filesystem::path& folder, const MachineConfig& config);

    // Reads the file under the lock, lets `change` edit it and writes it back as write() does; returns
    // what was written. The password stays in the keychain unless `change` sets a new one.
    static MachineConfig update(const std::filesystem::path& folder, const std::function<void(MachineConfig&)>& change);

    // write() for a caller that already holds the bundle's Lock (a revert).
    static void writeLocked(const std::filesystem::path& folder, MachineConfig config);
};

}  // namespace brisel
