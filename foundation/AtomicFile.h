#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace brisel {

// Replaces `path` with `contents` so that readers see either the old file or the whole new one, even
// across a crash: a temporary file in the same folder is written, synced, renamed over `path`, and
// the folder is synced. The file gets exactly `mode` (the umask does not apply). On failure the old
// file is untouched, no temporary file is left behind, and FoundationError is thrown.
// The temporary is named ".<name>.writing-XXXXXX" and is locked (flock) by its writer from the moment
// it has that name until it is renamed, so that a process killed half way leaves one recognisable
// file that sweepStaleTemporaries can tell from a live writer's.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0644);

// Removes the temporaries of writeFileAtomically in `folder` whose writer is gone (killed before it
// could rename or remove them); a live writer's are left alone. Returns how many were removed.
// Failures are ignored: what cannot be removed now is tried again at the next sweep.
size_t sweepStaleTemporaries(const std::filesystem::path& folder);

// Reads a whole regular file. Files larger than `limit` bytes are refused with FoundationError, as is
// anything that cannot be read.
std::string readFileContents(const std::filesystem::path& path, size_t limit = 64u << 20);

}
