#pragma once
// Which Linux kernel the engine's machine boots, read from the version banner inside its "Image".
#include "app/containers/DockerContainerRecords.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brisel {

struct ContainerKernel {
    std::string version;  // the first word after "Linux version "
    std::optional<DockerTime> built;
    bool operator==(const ContainerKernel&) const = default;

    // The first banner with a build date, else the first whose first word begins with a digit; nothing
    // for a file that can't be read or has no such banner. Never throws.
    static std::optional<ContainerKernel> read(const std::filesystem::path& image);
    static std::optional<ContainerKernel> find(std::span<const uint8_t> bytes);
    // The date in a banner's last six words: "Tue Jan 14 10:00:00 +0000 2025" or "… UTC 2025".
    static std::optional<DockerTime> builtDate(std::string_view line);
};

}  // namespace brisel
