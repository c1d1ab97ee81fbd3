#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

namespace brisel::containers {

// Who is at the other end of a Unix socket: the peer process and up to three ancestors, each as its
// program name and process id, joined with " ← ". Used in the engine's request log lines.
std::string clientDescription(int socket);

// A process's program name from its executable path; "name in App" when the path lies in an
// application bundle of another name. None when the path cannot be read.
std::optional<std::string> processName(pid_t pid);
// The name rule alone, for a given executable path.
std::string processNameFromPath(const std::string& path);

}  // namespace brisel::containers
