#pragma once
// The rules Windows Setup applies to the name of the account it creates.
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

// None for a name Windows accepts, else the sentence that says what is wrong.
std::optional<std::string> windowsUserNameProblem(std::string_view name);

}  // namespace brisel
