#include "shared/link/MachineCommand.h"

#include <array>

namespace brisel {

namespace {

constexpr std::array<std::string_view, MachineLink::commandCount> commandWords{
    "show",           "reveal",          "dockClick",        "dockIcon",        "pause",         "resume",
    "stop",           "forceStop",       "suspend",          "restart",         "reset",         "restartToApply",
    "start",          "startFresh",      "close",            "reloadSettings",  "report",        "quit",
    "takeSnapshot",   "cancelSnapshot",  "revertToSnapshot", "reloadSnapshots", "reclaimSpace",  "drop",
    "registerAgent",  "unregisterAgent", "authorizeAgents",  "agentStatus",     "connectNetwork", "retryTerminal",
    "showScreen",     "showTerminal"};

constexpr std::array<std::string_view, machineMenuItemCount> menuWords{
    "pause",        "stop",         "shutDown",       "reinstallTools", "fullScreen",        "minimize",
    "zoom",         "close",        "bringAllToFront", "hide",          "hideOthers",        "takeSnapshot",
    "manageSnapshots", "restart",   "reset",          "cancelSnapshot", "copy",              "paste",
    "selectAll",    "find",         "clear",          "bigger",         "smaller",           "actualSize",
    "showTerminal", "showScreen",   "appsOnMac",      "startMenu",      "appWindow",         "quitApp",
    "showWindowsScreen", "addDisplay", "fillScreens"};

template <class Enum, size_t N>
std::optional<Enum> find(const std::array<std::string_view, N>& words, std::string_view word) {
    for (size_t i = 0; i < N; ++i)
        if (words[i] == word) return Enum(i);
    return std::nullopt;
}

}  // namespace

std::string_view MachineLink::rawValue(Command command) {
    return commandWords[size_t(command)];
}

std::optional<MachineLink::Command> MachineLink::command(std::string_view word) {
    return find<Command>(commandWords, word);
}

std::string_view rawValue(MachineMenuItem item) {
    return menuWords[size_t(item)];
}

std::optional<MachineMenuItem> machineMenuItem(std::string_view word) {
    return find<MachineMenuItem>(menuWords, word);
}

}  // namespace brisel
