#include "machine/containers/api/JSONText.h"

#include <nlohmann/json.hpp>

namespace brisel::containers {

std::string encodeJSONObject(const nlohmann::json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return "{}";
    }
}

}  // namespace brisel::containers
