#pragma once
// The act engine's tools as the server hands them on: brisel_act, brisel_observe, brisel_screenshot
// and the four single-event tools. Each answers a result now, nothing (it started a call task that
// answers later), or fails with VMControlFailure.
#include "foundation/UUID.h"
#include "platform/dispatch/Task.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brisel {

class VMScreenTools {
public:
    virtual ~VMScreenTools();
    virtual std::optional<nlohmann::json> actTool(const nlohmann::json& arguments, const nlohmann::json& id,
                                                  const UUID& client, int display) = 0;
    virtual std::optional<nlohmann::json> observeTool(const nlohmann::json& arguments, const nlohmann::json& id,
                                                      const UUID& client, int display) = 0;
    virtual std::optional<nlohmann::json> screenshotTool(const nlohmann::json& arguments, const nlohmann::json& id,
                                                         const UUID& client, int display) = 0;
    virtual std::optional<nlohmann::json> singleEventTool(const std::string& name, const nlohmann::json& arguments,
                                                          const nlohmann::json& id, const UUID& client, int display) = 0;
    // brisel/sign-in and brisel/type-password: a result object ("result", and "reason" on failure).
    virtual dispatch::Task<nlohmann::json> signInToGuest(std::optional<std::string> password,
                                                         std::vector<std::string> names, UUID client) = 0;
    virtual dispatch::Task<nlohmann::json> typePasswordIntoGuest(std::string password,
                                                                 std::optional<std::string> userName, bool submit,
                                                                 UUID client) = 0;
};

}  // namespace brisel
