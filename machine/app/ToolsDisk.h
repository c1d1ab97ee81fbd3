#pragma once
// Older macOS guests get their tools on a small read-only CD image, "tools.img" in the machine folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brisel {

// The guest-tools folder of a macOS guest for a machine folder; none when it can't be made.
using ToolsPayload = std::function<std::optional<std::filesystem::path>(const std::filesystem::path& machine)>;

// Makes "tools.img" in the machine folder from the payload, volume "Brisel Tools"; an existing image is
// replaced only after a successful run, and a failed run leaves no output behind. Throws BriselError
// (message) or the system's error.
std::filesystem::path makeToolsDisk(const std::filesystem::path& folder, const ToolsPayload& payload,
                                    const std::filesystem::path& temporaryFolder,
                                    const std::string& tool = "/usr/bin/xorriso");

}  // namespace brisel
