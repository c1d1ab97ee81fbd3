#pragma once
// The machine's agent journal that snapshots and reverts write to.
#include <filesystem>
#include <optional>
#include <string>

namespace brisel {

struct MachineSnapshot;

// Who asked for a revert: the app (no token) or an agent, with the message it leaves for the next one.
struct RevertOrigin {
    std::optional<std::string> agentToken;
    std::optional<std::string> message;
};

namespace AgentJournal {

// Appends "- <time>: <message>" (and "  > " detail lines) to "Agent/timeline.md" when the machine has an
// "Agent" folder. Never fails.
void appendTimeline(const std::string& message, const std::optional<std::string>& detail,
                    const std::filesystem::path& machineFolder);

// Notes in "agent.json" and the timeline that the machine went back to `snapshot`. Never fails.
void recordRevert(const std::filesystem::path& machineFolder, const MachineSnapshot& snapshot, const RevertOrigin& origin);

}  // namespace AgentJournal

}  // namespace brisel
