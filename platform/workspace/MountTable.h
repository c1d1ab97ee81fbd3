#pragma once
// The mounts the kernel lists in /proc/self/mountinfo: which volume holds a path, where it is mounted
// and what file system it has. Stands in for the Mac's volume resource values.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace workspace {

struct Mount {
    dev_t device = 0;                 // major:minor of the mounted file system
    std::filesystem::path root;       // the folder of the file system that is mounted here
    std::filesystem::path mountPoint;
    std::string fileSystemType;       // "ext4", "fuseblk", ...
    std::string source;               // "/dev/vda", "tmpfs", ...
    std::vector<std::string> options; // per-mount options ("ro", "noexec", ...)
};

class MountTable {
public:
    // Parses mountinfo text. Lines that do not have the kernel's shape are skipped; octal escapes
    // ("\040") in paths are decoded.
    static MountTable parse(std::string_view text);
    // The calling process's table; empty when it cannot be read.
    static MountTable current();

    const std::vector<Mount>& mounts() const { return m_mounts; }
    // The mount that holds `path`: the last-listed mount whose mount point is the longest prefix of
    // the path's canonical form.
    std::optional<Mount> mountOf(const std::filesystem::path& path) const;

private:
    std::vector<Mount> m_mounts;
};

// Fuzz entry: a hostile mountinfo text.
void fuzzMountTable(std::span<const uint8_t> input);

}  // namespace workspace
