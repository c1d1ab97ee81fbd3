#include "shared/model/NetworkChoice.h"

#include "shared/model/ModelCoding.h"
#include "platform/defaults/Defaults.h"
#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

namespace brisel {

using nlohmann::json;

std::string_view networkModeText(NetworkMode mode) {
    switch (mode) {
    case NetworkMode::shared: return "shared";
    case NetworkMode::bridged: return "bridged";
    case NetworkMode::hostOnly: return "hostOnly";
    }
    return "shared";
}

std::optional<NetworkMode> networkModeFromText(std::string_view text) {
    for (NetworkMode mode : allNetworkModes)
        if (networkModeText(mode) == text) return mode;
    return std::nullopt;
}

std::string networkModeLabel(NetworkMode mode) {
    switch (mode) {
    case NetworkMode::shared: return "Shared";
    case NetworkMode::bridged: return "Bridged";
    case NetworkMode::hostOnly: return "Host-only";
    }
    return "Shared";
}

std::string NetworkChoice::compactJSON() const { return encodeCompactJSON(encodeNetworkChoice(*this)); }

std::optional<NetworkChoice> NetworkChoice::fromJSONText(std::string_view text) {
    try {
        json value = parseJSON(text, "the saved network choice");
        return decodeNetworkChoice(JSONRecord(value, "the saved network choice"));
    } catch (const FoundationError&) {
        return std::nullopt;  // malformed, or not a network choice
    }
}

NetworkChoice NetworkChoice::savedDefault() {
    auto data = defaults::mainAppDefaults().data("BriselNetwork");
    if (!data) return {};
    return fromJSONText(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))
        .value_or(NetworkChoice{});
}

void NetworkChoice::saveDefault(const NetworkChoice& choice) {
    std::string text = choice.compactJSON();
    defaults::Store& store = defaults::mainAppDefaults();
    store.set("BriselNetwork", defaults::Data(text.begin(), text.end()));
    store.synchronize();
}

bool savedDefaultLocalNetwork() { return defaults::mainAppDefaults().boolean("BriselLocalNetwork").value_or(true); }

}  // namespace brisel
