#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

// The kind of guest system; stored as "macOS", "windows" or "linux".
enum class GuestOS { macOS, windows, linux };

std::string_view guestOSText(GuestOS guest);
std::optional<GuestOS> guestOSFromText(std::string_view text);

}  // namespace brisel
