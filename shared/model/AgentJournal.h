#pragma once
// The machine's agent journal that snapshots and reverts write to.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

struct MachineSnapshot;

// Who asked for a revert: the app (no token) or an agent, with the message it leaves for the next one.
struct RevertOrigin {
    std::optional<std::string> agentToken;
    std::optional<std::string> message;
};

namespace AgentJournal {

// Appends "- <time>: <message>" (and "  > " detail lines) to "Agent/timeline.md" when the machine has an
// "Agent" folder. Never fails. The message stays one line and each detail line stays one line, however
// they were given: see timelineText.
void appendTimeline(const std::string& message, const std::optional<std::string>& detail,
                    const std::filesystem::path& machineFolder);

// `text` as it may stand in one line of the timeline, which agents read as a list of genuine entries:
// line breaks, other control characters and the backslash are escaped ("\n", "\x00", "\\"), as are
// the Unicode line and paragraph separators and the C1 controls ("\u{2028}"), and bytes that are not
// UTF-8 become U+FFFD.
std::string timelineText(std::string_view text);

// Notes in "agent.json" and the timeline that the machine went back to `snapshot`. Never fails.
void recordRevert(const std::filesystem::path& machineFolder, const MachineSnapshot& snapshot, const RevertOrigin& origin);

}  // namespace AgentJournal

}  // namespace brisel
