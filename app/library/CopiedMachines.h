#pragma once
// Which machines must take a new id or MAC address so that exactly one machine keeps each: a bundle
// copied beside its original carries both of the original's.
#include "foundation/ISO8601.h"
#include "foundation/UUID.h"

#include <string>
#include <vector>

namespace brisel::CopiedMachines {

struct Member {
    UUID id;
    std::string macAddress;
    bool isNew = false;  // one of the bundles that just arrived
    Date added;          // when the bundle folder was added to its folder, else the distant past
};

struct Change {
    size_t member = 0;  // position in the given list
    bool newID = false;
    bool newMACAddress = false;
    friend bool operator==(const Change&, const Change&) = default;
};

// One change per member that must renew something, ordered by position.
std::vector<Change> changes(const std::vector<Member>& members);

}  // namespace brisel::CopiedMachines
