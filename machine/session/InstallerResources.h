#pragma once
// How many performance cores this host has, for the processor count of an installing run. The kernel's
// performance levels are read through a reader of named settings; on this host level 0 is the hybrid
// processor's performance cores ("cpu_core") and level 1 its efficiency cores ("cpu_atom"), and a
// processor without levels has none, so every active processor counts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brisel {

namespace InstallerResources {

struct Settings {
    std::function<std::optional<int64_t>(const std::string&)> integer;
    std::function<std::optional<std::string>(const std::string&)> text;
    int64_t activeProcessors = 1;
};

int64_t performanceCoreCount();
int64_t performanceCoreCount(const Settings& settings);
// This host's settings.
Settings hostSettings();

}  // namespace InstallerResources
}  // namespace brisel
