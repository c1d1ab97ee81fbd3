#pragma once
// The screen tree rendered for agents: lines and the structured object, with element references.
#include "foundation/UUID.h"
#include "machine/agents/VMScreenReading.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisel {

struct ScreenTree;
class VMControlServer;

std::pair<std::vector<std::string>, nlohmann::json> renderScreenTree(
    VMControlServer& server, const ScreenTree& tree, const std::optional<ScreenFrameInfo>& frame, const UUID& client,
    const std::optional<std::string>& filter, long long limit, bool shell, bool screenLine,
    const std::optional<std::pair<std::string, nlohmann::json>>& screenPrompt, int display);

}  // namespace brisel
