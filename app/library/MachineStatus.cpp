#include "app/library/MachineStatus.h"

namespace brisel {

bool isActive(MachineStatus status) { return status != MachineStatus::stopped && status != MachineStatus::suspended; }

}  // namespace brisel
