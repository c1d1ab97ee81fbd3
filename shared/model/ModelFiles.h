#pragma once
// The on-disk helpers the configuration and snapshot code share.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace brisel {

struct SnapshotWork;

// Copies one file or folder to a destination that does not exist yet. A folder is copied plainly; a
// file (or an item whose kind cannot be read) is cloned without following a final link, and when the
// volume cannot clone it is copied sparsely, reporting to and honouring `work` when one is given.
// Throws std::system_error, or SnapshotWork::Cancelled when the work was cancelled.
void cloneOrCopy(const std::filesystem::path& source, const std::filesystem::path& destination,
                 SnapshotWork* work = nullptr);

// A file's size, or for a folder the sum over the regular files inside it; 0 when unreadable.
uint64_t itemSize(const std::filesystem::path& path);

// Free bytes of the path's volume, nullopt when unknown.
std::optional<uint64_t> volumeSpace(const std::filesystem::path& path);

}  // namespace brisel
