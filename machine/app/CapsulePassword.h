#pragma once
// The guest password typed into the status capsule goes to the main app to keep. It travels as a
// library tool request naming a file that holds it, never in a notification; the file and its folder
// live only for the call.
#include "machine/app/ToolForwarding.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brisel {

// None when the main app kept it; otherwise the one-line text the capsule shows. `scratch` is the
// folder the password's private folder is made in (the private per-user folder in the product).
dispatch::Task<std::optional<std::string>> keepCapsulePassword(std::string password, UUID machine,
                                                               std::filesystem::path scratch,
                                                               std::function<void()> wakeMainApp,
                                                               AsyncToolRequestSender send);

}  // namespace brisel
