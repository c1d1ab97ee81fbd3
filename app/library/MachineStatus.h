#pragma once
// What the machine link says of a machine's state and its install progress. Kept here, small, until
// the link's own records take their place.
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

enum class MachineStatus { stopped, suspended, starting, running, paused, saving, stopping, takingSnapshot, reverting };

std::string_view machineStatusText(MachineStatus status);
std::optional<MachineStatus> machineStatusFromText(std::string_view text);
// starting through reverting: a process works on the machine.
bool isActive(MachineStatus status);

struct InstallStatus {
    std::string title;
    std::optional<double> fraction;
    std::optional<std::string> detail;
    bool operator==(const InstallStatus&) const = default;
};

}  // namespace brisel
