#pragma once
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace brisel::containers {

// The engine's JSON writer: compact, "/" left as it is, any top-level value. Text that is not valid
// UTF-8 is repaired (U+FFFD) instead of failing the whole answer; "{}" when nothing can be written.
std::string encodeJSONObject(const nlohmann::json& value);

}  // namespace brisel::containers
