#pragma once
// File operations the Mac's file system offers and Linux spells differently: copy-on-write clones
// (FICLONE) with a sparse copy as the fall-back, a file's private size (the bytes not shared with
// clones), a volume's clone support, name and free space.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace files {

// A sparse copy stopped because its caller asked it to.
struct CopyCancelled : std::exception {
    const char* what() const noexcept override;
};

// Clones the regular file `source` to `destination`, which must not exist yet, without following a
// final symbolic link of `source` (a link is recreated as a link). Throws std::system_error with the
// errno of the failure: EOPNOTSUPP/ENOTSUP or EXDEV when the file system cannot clone between the two.
// A failed clone leaves no destination behind.
void cloneFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// Whether an errno from cloneFile means "this volume cannot clone here" (so a copy should be made).
bool cloneUnsupported(int code);

struct CopyObserver {
    // Called with the bytes written so far of this file (not a delta), every few MiB and at the end.
    std::function<void(uint64_t copied)> progress;
    // Asked between chunks; true stops the copy with CopyCancelled.
    std::function<bool()> cancelled;
};

// Copies a regular file keeping its holes (SEEK_DATA/SEEK_HOLE) and its permission bits. The
// destination must not exist. On failure or cancellation the partial destination is removed and
// std::system_error or CopyCancelled is thrown.
void copySparse(const std::filesystem::path& source, const std::filesystem::path& destination,
                const CopyObserver& observer = {});

// Copies a file, symbolic link or folder tree (links are copied as links). Each file is cloned where
// the volume allows it and copied sparsely where it does not, as the Mac's own copy does. Throws
// std::system_error; a failed copy leaves what it made so far.
void copyItem(const std::filesystem::path& source, const std::filesystem::path& destination);

// The bytes that belong to this file alone: its allocated extents that the file system does not
// report as shared with another file (FIEMAP). nullopt when the extents cannot be read.
std::optional<uint64_t> privateSize(const std::filesystem::path& path);
// The file's allocated bytes (st_blocks), nullopt when it cannot be examined.
std::optional<uint64_t> allocatedSize(const std::filesystem::path& path);

// true on file systems that clone files (btrfs, bcachefs), false on those that cannot (ext2/3/4,
// tmpfs, vfat, ...), nullopt when the path cannot be examined or its file system is not known.
std::optional<bool> volumeClones(const std::filesystem::path& path);

// A name for the volume that holds `path`, for messages: the last component of its mount point;
// nullopt for the root file system or when it cannot be found.
std::optional<std::string> volumeName(const std::filesystem::path& path);

// Bytes an unprivileged user may still write on the volume of `path`; nullopt when unknown.
std::optional<uint64_t> volumeAvailableSpace(const std::filesystem::path& path);

}  // namespace files
