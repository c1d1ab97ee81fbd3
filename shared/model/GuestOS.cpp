#include "shared/model/GuestOS.h"

namespace brisel {

std::string_view guestOSText(GuestOS guest) {
    switch (guest) {
    case GuestOS::macOS: return "macOS";
    case GuestOS::windows: return "windows";
    case GuestOS::linux: return "linux";
    }
    return "macOS";
}

std::optional<GuestOS> guestOSFromText(std::string_view text) {
    if (text == "macOS") return GuestOS::macOS;
    if (text == "windows") return GuestOS::windows;
    if (text == "linux") return GuestOS::linux;
    return std::nullopt;
}

}  // namespace brisel
