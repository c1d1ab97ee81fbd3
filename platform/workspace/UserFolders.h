#pragma once
// The user's named folders as the desktop keeps them (user-dirs.dirs), with the home folder from the
// password database so that every process of the user agrees.
#include <filesystem>

namespace workspace {

// XDG_DOWNLOAD_DIR of "<home>/.config/user-dirs.dirs" when it is set, else "<home>/Downloads". Not
// created; the caller checks that it exists.
std::filesystem::path downloadsFolder();
std::filesystem::path downloadsFolder(const std::filesystem::path& home);

}  // namespace workspace
