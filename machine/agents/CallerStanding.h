#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace brisel {

// Who sent a line, as its carrier vouches: allowed (with the guest user the connection proved, if any)
// or refused with the text that says why.
struct CallerStanding {
    std::optional<uint32_t> user;
    std::optional<std::string> refusal;

    static CallerStanding allowed(std::optional<uint32_t> user = std::nullopt) { return {user, std::nullopt}; }
    static CallerStanding refused(std::string text) { return {std::nullopt, std::move(text)}; }
    bool isAllowed() const { return !refusal.has_value(); }
};

}  // namespace brisel
