#include "app/library/MachineStatus.h"

#include <array>

namespace brisel {

namespace {
constexpr std::array<std::string_view, 9> texts = {"stopped", "suspended", "starting",       "running",  "paused",
                                                   "saving",  "stopping",  "takingSnapshot", "reverting"};
}

std::string_view machineStatusText(MachineStatus status) { return texts[size_t(status)]; }

std::optional<MachineStatus> machineStatusFromText(std::string_view text) {
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return MachineStatus(i);
    }
    return std::nullopt;
}

bool isActive(MachineStatus status) { return status != MachineStatus::stopped && status != MachineStatus::suspended; }

}  // namespace brisel
