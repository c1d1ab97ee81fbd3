#pragma once
// A machine's snapshots as the main app reports them to tools: the machine's name and state word, its
// snapshots, and the one an action took, reverted to or deleted.
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

struct SnapshotReport {
    struct Snapshot {
        UUID id;
        std::string name;
        Date createdAt;
        bool hasSession = false;  // keeps a running or suspended session
        std::optional<std::string> takenBy;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };
    std::string name;
    std::string state;
    std::vector<Snapshot> snapshots;
    std::optional<Snapshot> snapshot;
    friend bool operator==(const SnapshotReport&, const SnapshotReport&) = default;

    // JSON with the field names as keys; an absent snapshot or takenBy is left out.
    std::string encode() const;
    // Throws JSONRecord::Failure or FoundationError when a field is missing or of the wrong type.
    static SnapshotReport decode(std::string_view json);
};

}  // namespace brisel
