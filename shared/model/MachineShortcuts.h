#pragma once
// The Mac shortcuts a machine uses: its own, then the app-wide ones for its guest kind whose Mac chord
// it does not take itself.
#include "shared/input/ShortcutSettings.h"
#include "shared/model/MachineConfig.h"

#include <optional>
#include <utility>
#include <vector>

namespace brisel {

struct MachineShortcuts {
    std::vector<ShortcutMapping> mappings;
    bool keepsRightCommand = true;
};

ShortcutGuest shortcutGuest(GuestOS guest);

// None for macOS machines and for an empty list.
std::optional<MachineShortcuts> macShortcuts(const MachineConfig& config, const ShortcutSettings& settings);
std::optional<MachineShortcuts> macShortcuts(const MachineConfig& config);  // the stored settings

}  // namespace brisel
