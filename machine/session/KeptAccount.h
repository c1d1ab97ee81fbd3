#pragma once
// The machine process's view of the folder's "kept-password.json", which the main app writes: the
// guest account's user name and the status of its kept password ("changed", …).
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

struct KeptAccount {
    std::string userName;
    std::optional<std::string> status;

    // Throws when the text is not a JSON object with a string "userName" (a "status" of another type
    // than string or null fails too); other keys are ignored.
    static KeptAccount decode(std::string_view json);
};

}  // namespace brisel
