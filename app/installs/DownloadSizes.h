#pragma once
// How large a download is before and after asking its server, and the Windows version and release a
// user's ISO carries in its file name.
#include "app/installs/OSImage.h"
#include "platform/dispatch/Task.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace http {
class Client;
}

namespace brisel {

// The bytes a built-in download is expected to take before its server is asked. macOS downloads
// without a fixed release depend on the host's macOS major version (newer systems are larger).
int64_t expectedSize(Download download, int64_t hostMacOSMajor);

// The length a HEAD request for the URL announces with status 200; nothing on any other answer or
// failure (a size of 0 is no size).
dispatch::Task<std::optional<int64_t>> remoteSize(std::string url, http::Client* client = nullptr);

// ("11", "24H2") from a name holding "Win11_24h2"; ("11", "Arm64") when the name has no such part.
std::pair<std::string, std::string> windowsVersion(std::string_view fileName);

}  // namespace brisel
