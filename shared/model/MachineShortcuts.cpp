#include "shared/model/MachineShortcuts.h"

#include <algorithm>

namespace brisel {

ShortcutGuest shortcutGuest(GuestOS guest) {
    switch (guest) {
    case GuestOS::macOS: return ShortcutGuest::macOS;
    case GuestOS::windows: return ShortcutGuest::windows;
    case GuestOS::linux: return ShortcutGuest::linux;
    }
    return ShortcutGuest::windows;
}

std::optional<MachineShortcuts> macShortcuts(const MachineConfig& config, const ShortcutSettings& settings) {
    if (config.guest == GuestOS::macOS) return std::nullopt;
    std::vector<ShortcutMapping> own;
    for (const auto& stored : config.ownShortcuts) {
        if (stored.mapping) own.push_back(*stored.mapping);
    }
    std::vector<ShortcutMapping> appWide;
    if (config.usesDefaultShortcuts && settings.isOn)
        appWide = ShortcutSettings::effectiveMappings(shortcutGuest(config.guest), settings.mappings);
    MachineShortcuts result{own, settings.keepsRightCommand};
    for (const auto& mapping : appWide) {
        bool taken = std::any_of(own.begin(), own.end(),
                                 [&](const ShortcutMapping& mine) { return chordsMatch(mine.mac, mapping.mac); });
        if (!taken) result.mappings.push_back(mapping);
    }
    if (result.mappings.empty()) return std::nullopt;
    return result;
}

std::optional<MachineShortcuts> macShortcuts(const MachineConfig& config) {
    return macShortcuts(config, ShortcutSettings::load(shortcutGuest(config.guest)));
}

}  // namespace brisel
