#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brisel::containers {

// The pieces of `text` between `separator`s, empty ones dropped.
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);
// The text under `key` of a JSON object; empty when it is missing or not a text.
std::string textOf(const nlohmann::json& object, const char* key);
// POSIX single-quote escaping for the VM's shell: 'it'\''s'.
std::string shellQuoted(std::string_view text);

}  // namespace brisel::containers
