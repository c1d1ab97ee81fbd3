#pragma once
// The private control folder and the machines' control sockets in it: the client side, with the
// checks a client makes before it trusts a socket. Failures are MCPRelayFailure with the texts users
// see. The folder is foundation's private per-user folder, found from the user id alone.
//
// Descriptors returned here have no SIGPIPE protection of their own (Linux has none per socket):
// write to them with send(…, MSG_NOSIGNAL).
#include "foundation/UUID.h"

#include <sys/stat.h>

#include <filesystem>

namespace brisel::MachineLink {

// The per-user control folder. Never fails; the folder is the private folder, made when missing.
std::filesystem::path controlDirectory();

// "<folder>/<id in lower case>.sock".
std::filesystem::path controlSocketPath(const UUID& machine, const std::filesystem::path& folder = controlDirectory());

// With `create`, makes the folder (mode 0700; an existing one is fine). Then checks that it opens as a
// directory without following a link and belongs to this user with mode exactly 0700.
void ensureControlDirectory(bool create, const std::filesystem::path& folder = controlDirectory());

// Opens and locks the machine's control-socket lock file ("<socket>.lock"); the descriptor holds the
// lock until it is closed.
int lockControlSocket(const UUID& machine, const std::filesystem::path& folder = controlDirectory());

// The socket's status when `path` is a socket of this user with mode exactly 0600; throws otherwise.
struct stat noControlSocketError(const std::filesystem::path& path);

// A connected, non-blocking, close-on-exec stream socket to the machine's control socket, with a
// 5-second send time-out and 1 MiB buffers, checked to be served by this user. A connect that cannot
// complete at once is tried again for up to 5 seconds (on the dispatch clock). No descriptor stays
// open after a failure.
int connectControlSocket(const UUID& machine, const std::filesystem::path& folder = controlDirectory());

// Whether a process holds the machine's control-socket lock (or the lock can't be tested); false when
// the folder is unusable or the lock file can't be opened. Never waits.
bool controlSocketIsLive(const UUID& machine, const std::filesystem::path& folder = controlDirectory());
bool isControlSocketHeld(const UUID& machine, const std::filesystem::path& folder = controlDirectory());

}  // namespace brisel::MachineLink
