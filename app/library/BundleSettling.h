#pragma once
// Whether a bundle that showed up in a library folder has stopped changing, and when it was added.
#include "foundation/ISO8601.h"

#include <chrono>
#include <filesystem>

namespace brisel {

// The folder and every item directly inside it were created after 1970 (a copy still under way may
// carry dates of zero) and last changed more than 3 seconds before `now`. Items whose dates can't be
// read pass; a folder that can't be listed is judged by itself.
bool isSettled(const std::filesystem::path& folder,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// When the item was added to its folder: its birth time here; the distant past when unknown.
Date addedDate(const std::filesystem::path& item);

}  // namespace brisel
