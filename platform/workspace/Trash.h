#pragma once
// The desktop's trash (the freedesktop.org layout): the home trash for items on the home folder's
// volume, "<volume top>/.Trash-<uid>" for items elsewhere; each trashed item has its .trashinfo.
#include <filesystem>

namespace workspace {

struct TrashPlaces {
    std::filesystem::path home;  // the user's home folder (the password database's by default)
    uid_t user;
    static TrashPlaces current();
};

// Moves the item into the trash of its volume and returns where it now is. Throws
// std::system_error: nothing is moved when the trash can't take it.
std::filesystem::path moveToTrash(const std::filesystem::path& item, const TrashPlaces& places = TrashPlaces::current());

// Whether the path lies in a trash folder: a component ".Trash", ".Trashes" or ".Trash-<uid>", or
// the home trash.
bool isInTrash(const std::filesystem::path& path, const TrashPlaces& places = TrashPlaces::current());

}  // namespace workspace
