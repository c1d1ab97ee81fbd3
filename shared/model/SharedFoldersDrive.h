#pragma once
// The state of a Windows machine's shared-folders drive (WinFsp in the guest) as the machine process
// last reported it, and the texts that explain it.
#include "foundation/ISO8601.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisel {

struct SharedFoldersDrive {
    enum class State { ready, waiting, downloading, installing, deferred, restart, failed };
    enum class Problem { download, checksum, busy, installer, other };

    State state = State::ready;
    std::optional<std::string> winFsp;  // the version Windows already has
    std::optional<Problem> problem;
    std::optional<Date> nextTry;
    std::optional<std::string> detail;  // what the guest tools said, in English
    friend bool operator==(const SharedFoldersDrive&, const SharedFoldersDrive&) = default;

    // The explanation for the user; none for a ready drive. `now` and the next try are shown as a
    // short time in the user's locale.
    std::optional<std::string> footerText(bool networkOn, bool hostOnly, Date now) const;
    std::optional<std::string> note(bool networkOn, bool hostOnly, Date now) const {
        return footerText(networkOn, hostOnly, now);
    }

    // The drive's facts for tools and agents: "state", "winFsp" (text or null) and, as they apply,
    // "problem", "nextTry" (ISO 8601, the later of now and the next try), "detail" and "next" (what
    // happens next). `forAgents` adds that files can be sent meanwhile. Values are text or null.
    using Entry = std::map<std::string, std::optional<std::string>>;
    Entry reportEntry(bool networkOn, bool hostOnly, bool forAgents, Date now) const;
};

std::string_view rawValue(SharedFoldersDrive::State state);
std::optional<SharedFoldersDrive::State> sharedFoldersDriveState(std::string_view word);
std::string_view rawValue(SharedFoldersDrive::Problem problem);
std::optional<SharedFoldersDrive::Problem> sharedFoldersDriveProblem(std::string_view word);

}  // namespace brisel
