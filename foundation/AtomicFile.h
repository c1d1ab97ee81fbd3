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
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0644);

// Reads a whole regular file. Files larger than `limit` bytes are refused with FoundationError, as is
// anything that cannot be read.
std::string readFileContents(const std::filesystem::path& path, size_t limit = 64u << 20);

}
