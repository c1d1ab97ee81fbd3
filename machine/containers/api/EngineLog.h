#pragma once
#include <filesystem>

namespace brisel::containers {

// In service mode everything the engine prints goes to one log file: standard output and error are
// moved onto it (line-buffered), it is rotated to "<name>.1<ext>" once it passes 10 MiB (looked at
// every ten minutes) and each start writes "<time> Brisel's container engine starting, pid <pid>".
// No failure is reported: output stays where it was.
void startEngineLog(const std::filesystem::path& file);

// Renames an over-large log to its rotated name and points descriptors 1 and 2 at a fresh open.
void reopenEngineLog(const std::filesystem::path& file);
void rotateEngineLogIfLarge(const std::filesystem::path& file);
// engine.log → engine.1.log; log → log.1.
std::filesystem::path rotatedLogName(const std::filesystem::path& file);

inline constexpr uintmax_t engineLogLimit = 10485760;

}  // namespace brisel::containers
