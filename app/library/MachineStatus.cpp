#include "app/library/MachineStatus.h"

namespace brisel {

std::string_view machineStatusText(MachineStatus status) { return rawValue(status); }

std::optional<MachineStatus> machineStatusFromText(std::string_view text) { return machineStatus(text); }

bool isActive(MachineStatus status) { return status != MachineStatus::stopped && status != MachineStatus::suspended; }

}  // namespace brisel
