#pragma once
// What the library's import jobs ask of the system: whether another process still holds a machine's
// files (the other app may still run it).
#include <filesystem>
#include <span>
#include <vector>

namespace brisel {

// True when another process has one of `anyOpen` open in any way, or one of `openForWriting` open for
// writing. Files that can't be examined, and this process's own, don't count; never fails.
bool filesInUse(const std::vector<std::filesystem::path>& anyOpen,
                const std::vector<std::filesystem::path>& openForWriting);
// The same over a given /proc (tests and the fuzz target give their own).
bool filesInUse(const std::vector<std::filesystem::path>& anyOpen,
                const std::vector<std::filesystem::path>& openForWriting, const std::filesystem::path& proc);

}  // namespace brisel
