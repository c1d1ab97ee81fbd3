#include "app/library/CopiedMachines.h"

#include <cctype>
#include <map>
#include <set>

namespace brisel::CopiedMachines {

namespace {

// A known machine keeps its identity over an arrived copy; among equals the folder added first, then
// the earlier position.
bool replacesKeeper(const Member& candidate, size_t candidatePosition, const Member& keeper, size_t keeperPosition) {
    if (candidate.isNew != keeper.isNew) return !candidate.isNew;
    if (candidate.added != keeper.added) return candidate.added < keeper.added;
    return candidatePosition < keeperPosition;
}

template <class Key>
std::set<size_t> renewals(const std::vector<Member>& members, Key key) {
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < members.size(); ++i) groups[key(members[i])].push_back(i);
    std::set<size_t> renew;
    for (const auto& [_, positions] : groups) {
        if (positions.size() < 2) continue;
        size_t keeper = positions.front();
        for (size_t position : positions)
            if (position != keeper && replacesKeeper(members[position], position, members[keeper], keeper))
                keeper = position;
        for (size_t position : positions)
            if (position != keeper) renew.insert(position);
    }
    return renew;
}

}  // namespace

std::vector<Change> changes(const std::vector<Member>& members) {
    std::set<size_t> ids = renewals(members, [](const Member& m) { return m.id.string(); });
    std::set<size_t> macs = renewals(members, [](const Member& m) {
        std::string lower = m.macAddress;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    });
    std::vector<Change> result;
    for (size_t i = 0; i < members.size(); ++i)
        if (ids.contains(i) || macs.contains(i)) result.push_back({i, ids.contains(i), macs.contains(i)});
    return result;
}

}  // namespace brisel::CopiedMachines
