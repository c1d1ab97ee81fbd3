#include "shared/model/WindowsUserName.h"

#include <algorithm>
#include <cctype>

namespace brisel {

std::optional<std::string> windowsUserNameProblem(std::string_view name) {
    if (name.empty()) return "Enter a user name.";
    // Characters, not bytes: UTF-8 continuation bytes don't count.
    size_t characters = std::count_if(name.begin(), name.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; });
    if (characters > 20) return "A Windows user name can have at most 20 characters.";
    if (name.find_first_of("\"/\\[]:;|=,+*?<>@") != std::string_view::npos) {
        return "A Windows user name can't contain \" / \\ [ ] : ; | = , + * ? < > or @.";
    }
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const char* reserved : {"administrator", "guest", "defaultaccount", "wdagutilityaccount", "system",
                                 "localsystem", "localservice", "networkservice", "none"}) {
        if (lower == reserved) {
            return "Windows keeps \u201c" + std::string(name) + "\u201d for itself. Choose another user name.";
        }
    }
    return std::nullopt;
}

}  // namespace brisel
