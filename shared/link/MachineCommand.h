#pragma once
// The words of the command and menu notifications. A word's position is its code.
#include <optional>
#include <string_view>

namespace brisel {

namespace MachineLink {

enum class Command {
    show, reveal, dockClick, dockIcon, pause, resume, stop, forceStop, suspend, restart, reset, restartToApply,
    start, startFresh, close, reloadSettings, report, quit, takeSnapshot, cancelSnapshot, revertToSnapshot,
    reloadSnapshots, reclaimSpace, drop, registerAgent, unregisterAgent, authorizeAgents, agentStatus,
    connectNetwork, retryTerminal, showScreen, showTerminal
};
inline constexpr int commandCount = 32;

std::string_view rawValue(Command command);
std::optional<Command> command(std::string_view word);

}  // namespace MachineLink

enum class MachineMenuItem {
    pause, stop, shutDown, reinstallTools, fullScreen, minimize, zoom, close, bringAllToFront, hide, hideOthers,
    takeSnapshot, manageSnapshots, restart, reset, cancelSnapshot, copy, paste, selectAll, find, clear, bigger,
    smaller, actualSize, showTerminal, showScreen, appsOnMac, startMenu, appWindow, quitApp, showWindowsScreen,
    addDisplay, fillScreens
};
inline constexpr int machineMenuItemCount = 33;

std::string_view rawValue(MachineMenuItem item);
std::optional<MachineMenuItem> machineMenuItem(std::string_view word);

}  // namespace brisel
